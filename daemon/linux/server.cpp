#include "daemon/linux/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "daemon/linux/peer.h"

namespace {

constexpr int kAcceptsPerPass = 16;   // new connections taken per loop pass
constexpr int kPollCapMs = 1000;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- worker

// Never full: a slot has at most a request and its end queued (it is not reused before the
// worker has seen the end), and there is one shutdown.
void push_job(ControlServer& s, const ControlJob& job) {
    {
        std::lock_guard<std::mutex> guard(s.queue_lock);
        if (s.job_count < CONTROL_QUEUE_SLOTS) s.jobs[(s.job_first + s.job_count++) % CONTROL_QUEUE_SLOTS] = job;
    }
    s.queue_signal.notify_one();
}

void wake_loop(ControlServer& s) {
    uint64_t one = 1;
    ssize_t n = write(s.wake_fd, &one, sizeof one);
    (void)n;  // a counter that is already non-zero wakes the loop all the same
}

void hand_back(ControlServer& s, const ControlDone& done) {
    {
        std::lock_guard<std::mutex> guard(s.queue_lock);
        if (s.done_count < CONTROL_QUEUE_SLOTS) s.done[(s.done_first + s.done_count++) % CONTROL_QUEUE_SLOTS] = done;
    }
    wake_loop(s);
}

void worker_main(ControlServer* server) {
    ControlServer& s = *server;
    for (;;) {
        ControlJob job;
        {
            std::unique_lock<std::mutex> lock(s.queue_lock);
            s.queue_signal.wait(lock, [&] { return s.job_count > 0; });
            job = s.jobs[s.job_first];
            s.job_first = (s.job_first + 1) % CONTROL_QUEUE_SLOTS;
            --s.job_count;
        }
        ControlDone done;
        done.client = job.caller.client;
        switch (job.kind) {
        case ControlJobKind::shutdown: daemon_shutdown(*s.daemon); return;
        case ControlJobKind::gone:
            daemon_client_gone(*s.daemon, job.caller);
            done.gone = true;
            break;
        case ControlJobKind::request: done.reply = daemon_call(*s.daemon, job.caller, job.request); break;
        }
        hand_back(s, done);
    }
}

// ---------------------------------------------------------------- connections

// Lines about clients are limited: a member of the group must not be able to fill the journal.
void log_client(ControlServer& s, LogLevel level, const PeerCredentials& peer, const char* what) {
    int32_t held = 0;
    if (!log_limit_pass(s.refusal_log, now_ms() / 1000, 20, 60, &held)) return;
    log_write(level, "control client uid %u (pid %d) %s%s", unsigned{peer.uid}, int{peer.pid}, what,
              held > 0 ? " (earlier lines like this were held back)" : "");
}

void log_client(ControlServer& s, LogLevel level, const ControlClient& c, const char* what) {
    PeerCredentials peer;
    peer.uid = c.caller.uid;
    peer.pid = c.caller.pid;
    log_client(s, level, peer, what);
}

// A reply to a connection that is not served: a few bytes, sent if the socket takes them now.
void refuse(int fd, int32_t code) {
    uint8_t message[CONTROL_MESSAGE_MAX];
    int n = control_encode_reply(control_error_reply(code), message, sizeof message);
    if (n > 0) {
        ssize_t sent = send(fd, message, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)sent;
    }
    close(fd);
}

void close_client(ControlServer& s, ControlClient& c) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    c.retiring = true;
    ControlJob gone;
    gone.kind = ControlJobKind::gone;
    gone.caller = c.caller;
    push_job(s, gone);
}

void queue_reply(ControlClient& c, const ControlReply& reply, bool then_close) {
    int n = control_encode_reply(reply, c.out, sizeof c.out);
    if (n < 0) {
        n = control_encode_reply(control_error_reply(CONTROL_ERROR_MALFORMED), c.out, sizeof c.out);
        then_close = true;
    }
    c.out_length = n;
    c.out_sent = 0;
    c.out_since_ms = now_ms();
    c.closing = c.closing || then_close;
}

// Sends what the socket takes of the queued reply. False when the connection is finished.
bool flush(ControlServer& s, ControlClient& c) {
    while (c.out_sent < c.out_length) {
        ssize_t n = send(c.fd, c.out + c.out_sent, static_cast<size_t>(c.out_length - c.out_sent),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            close_client(s, c);
            return false;
        }
        c.out_sent += static_cast<int>(n);
    }
    c.out_length = c.out_sent = 0;
    c.out_since_ms = 0;
    if (c.closing) {
        close_client(s, c);
        return false;
    }
    return true;
}

// Takes the whole requests from the buffer, one at a time, while the connection is free for the
// next: queries are answered at once, calls go to the worker (and the rest waits for its reply).
void next_request(ControlServer& s, ControlClient& c) {
    while (c.fd >= 0 && !c.waiting && !c.closing && c.out_length == 0 && c.in_length > 0) {
        int length = control_message_length(c.in, c.in_length);
        if (length < 0) {
            log_client(s, LogLevel::notice, c, "dropped: the length of its request is out of bounds");
            c.in_length = 0;
            queue_reply(c, control_error_reply(CONTROL_ERROR_MALFORMED), true);
            break;
        }
        if (length == 0 || length > c.in_length) {
            if (c.in_since_ms == 0) c.in_since_ms = now_ms();
            break;
        }
        ControlRequest request;
        int error = control_decode_request(c.in, length, &request);
        std::memmove(c.in, c.in + length, static_cast<size_t>(c.in_length - length));
        c.in_length -= length;
        c.in_since_ms = 0;
        if (error != 0) {
            log_client(s, LogLevel::notice, c,
                       error == CONTROL_ERROR_VERSION ? "dropped: another protocol version"
                                                      : "dropped: its request does not decode");
            c.in_length = 0;
            queue_reply(c, control_error_reply(error), true);
            break;
        }
        if (daemon_is_query(request.type)) {
            queue_reply(c, daemon_query(*s.daemon, request), false);
            if (!flush(s, c)) return;
            continue;  // a request sent right behind it is in the buffer already
        }
        ControlJob job;
        job.caller = c.caller;
        job.request = request;
        c.waiting = true;
        push_job(s, job);
    }
    if (c.fd >= 0 && c.out_length > 0 && !flush(s, c)) return;
    // A client that sends nothing more gets the replies to what it sent whole, then it is closed.
    if (c.fd >= 0 && c.eof && !c.waiting && c.out_length == 0) close_client(s, c);
}

void read_client(ControlServer& s, ControlClient& c) {
    while (c.in_length < static_cast<int>(sizeof c.in)) {
        ssize_t n = recv(c.fd, c.in + c.in_length, sizeof c.in - static_cast<size_t>(c.in_length), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) {  // the client sends nothing more
            c.eof = true;
            break;
        }
        if (n < 0) {  // the connection broke
            close_client(s, c);
            return;
        }
        c.in_length += static_cast<int>(n);
    }
    next_request(s, c);
}

int count_user(const ControlServer& s, uid_t uid) {
    int n = 0;
    for (const ControlClient& c : s.clients) n += c.fd >= 0 && c.caller.uid == uid ? 1 : 0;
    return n;
}

void accept_clients(ControlServer& s) {
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // none waiting (or a connection that went away again)
        PeerCredentials peer;
        if (!peer_credentials(fd, s.options.group, &peer)) {
            close(fd);
            continue;
        }
        if (!peer_authorized(peer)) {
            std::string why = "refused: neither root nor in group " +
                              (s.options.group_name.empty() ? std::string("(none)") : s.options.group_name);
            log_client(s, LogLevel::warning, peer, why.c_str());
            refuse(fd, CONTROL_ERROR_REFUSED);
            continue;
        }
        ControlClient* slot = nullptr;
        for (ControlClient& c : s.clients) {
            if (c.fd < 0 && !c.retiring) {
                slot = &c;
                break;
            }
        }
        if (slot == nullptr || (peer.uid != 0 && count_user(s, peer.uid) >= s.options.per_user_max)) {
            log_client(s, LogLevel::warning, peer,
                       slot == nullptr ? "refused: as many clients as the daemon serves are connected"
                                       : "refused: that user has as many connections as one user may have");
            refuse(fd, CONTROL_ERROR_BUSY);
            continue;
        }
        *slot = ControlClient{};
        slot->fd = fd;
        slot->caller.client = s.next_client++;
        slot->caller.uid = peer.uid;
        slot->caller.pid = peer.pid;
    }
}

void take_done(ControlServer& s) {
    uint64_t counter = 0;
    ssize_t n = read(s.wake_fd, &counter, sizeof counter);
    (void)n;
    for (;;) {
        ControlDone d;
        {
            std::lock_guard<std::mutex> guard(s.queue_lock);
            if (s.done_count == 0) return;
            d = s.done[s.done_first];
            s.done_first = (s.done_first + 1) % CONTROL_QUEUE_SLOTS;
            --s.done_count;
        }
        for (ControlClient& c : s.clients) {
            if (c.caller.client != d.client) continue;
            if (d.gone) {
                c.retiring = false;  // free for the next connection
                break;
            }
            if (c.fd < 0) break;  // closed while the worker had its request
            c.waiting = false;
            queue_reply(c, d.reply, false);
            if (flush(s, c)) next_request(s, c);
            break;
        }
    }
}

// Drops connections whose request or reply has been on the way too long; returns the time to
// the next such deadline (capped).
int expire(ControlServer& s) {
    const int64_t now = now_ms();
    const int64_t limit = s.options.message_timeout_ms;
    int64_t next = kPollCapMs;
    for (ControlClient& c : s.clients) {
        if (c.fd < 0) continue;
        const int64_t since = c.out_length > 0 ? c.out_since_ms : c.waiting ? 0 : c.in_since_ms;
        if (since == 0) continue;
        if (now - since >= limit) {
            log_client(s, LogLevel::notice, c,
                       c.out_length > 0 ? "dropped: it does not take its reply"
                                        : "dropped: its request did not arrive whole in time");
            close_client(s, c);
            continue;
        }
        if (since + limit - now < next) next = since + limit - now;
    }
    return static_cast<int>(next);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The socket's directory: this user's, and nobody else may create names in it.
bool socket_directory(const std::string& path, std::string* error) {
    size_t slash = path.rfind('/');
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    if (slash == std::string::npos || path[0] != '/') {
        *error = "the socket path " + path + " is not absolute";
        return false;
    }
    if (mkdir(dir.c_str(), 0755) == 0) {
        chmod(dir.c_str(), 0755);  // whatever the umask: clients must reach the socket
    } else if (errno != EEXIST) {
        *error = dir + " cannot be made: " + strerror(errno);
        return false;
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        *error = dir + " must be a directory of this user that nobody else can write to";
        return false;
    }
    // The group's members reach the socket through it (an older window kept a private lock
    // directory of root's under the same name).
    if ((st.st_mode & 0005) != 0005) {
        log_write(LogLevel::notice, "%s was mode %04o: opened to 0755 so that clients reach the socket", dir.c_str(),
                  static_cast<unsigned>(st.st_mode & 07777));
        chmod(dir.c_str(), 0755);
    }
    return true;
}

}  // namespace

bool control_server_open(ControlServer& s, const ControlServerOptions& options, std::string* error) {
    s.options = options;
    const std::string& path = options.socket_path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "the socket path " + path + " is too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (!socket_directory(path, error)) return false;

    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        // A socket someone answers on belongs to a running daemon; a dead one is replaced.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool answered = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (answered) {
            *error = "another tarnwickd serves " + path;
            return false;
        }
        unlink(path.c_str());
    }

    s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listen_fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Made for the owner alone, then opened to the group: nobody else can connect in between.
    mode_t old_mask = umask(0177);
    int bound = bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old_mask);
    if (bound != 0) {
        *error = "bind " + path + ": " + strerror(errno);
        control_server_close(s);
        return false;
    }
    if (options.group != static_cast<gid_t>(-1)) {
        if (chown(path.c_str(), static_cast<uid_t>(-1), options.group) != 0 || chmod(path.c_str(), 0660) != 0) {
            *error = "the socket cannot be given to group " + options.group_name + ": " + strerror(errno) +
                     " (the daemon runs as root or in that group)";
            control_server_close(s);
            return false;
        }
    }
    if (listen(s.listen_fd, SOMAXCONN) != 0) {
        *error = std::string("listen: ") + strerror(errno);
        control_server_close(s);
        return false;
    }
    return true;
}

void control_server_close(ControlServer& s) {
    if (s.listen_fd < 0) return;
    close(s.listen_fd);
    s.listen_fd = -1;
    struct stat st{};
    if (lstat(s.options.socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(s.options.socket_path.c_str());
}

void control_server_run(ControlServer& s, DaemonState& daemon) {
    s.daemon = &daemon;
    s.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.worker = std::thread(worker_main, &s);

    pollfd fds[3 + DAEMON_CLIENTS_MAX];
    ControlClient* owners[3 + DAEMON_CLIENTS_MAX];
    for (;;) {
        int timeout = expire(s);
        int n = 0;
        fds[n++] = {s.options.stop_fd, POLLIN, 0};
        fds[n++] = {s.wake_fd, POLLIN, 0};
        fds[n++] = {s.listen_fd, POLLIN, 0};
        for (ControlClient& c : s.clients) {
            if (c.fd < 0) continue;
            // A client that has sent everything is watched only while a reply waits for it:
            // its hang-up would be reported on every pass.
            if (c.eof && c.out_length == 0) continue;
            short events = c.out_length > 0 ? POLLOUT : c.waiting || c.closing ? 0 : POLLIN;
            owners[n] = &c;
            fds[n++] = {c.fd, events, 0};
        }
        if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;
        if (s.options.stop_fd >= 0 && readable(s.options.stop_fd)) break;
        if (fds[1].revents & POLLIN) take_done(s);
        if (fds[2].revents & POLLIN) accept_clients(s);
        for (int i = 3; i < n; ++i) {
            ControlClient& c = *owners[i];
            if (c.fd != fds[i].fd || fds[i].revents == 0) continue;  // closed or reused meanwhile
            if (fds[i].revents & POLLOUT) {
                if (flush(s, c)) next_request(s, c);
            } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                read_client(s, c);
            }
        }
    }
}

void control_server_shutdown(ControlServer& s) {
    if (!s.worker.joinable()) return;
    // Nothing more is taken; the worker finishes what it has, then disconnects and stops the
    // service.
    control_server_close(s);
    for (ControlClient& c : s.clients) {
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
    }
    ControlJob stop;
    stop.kind = ControlJobKind::shutdown;
    push_job(s, stop);
    s.worker.join();
    close(s.wake_fd);
    s.wake_fd = -1;
}
