/*
 * Carries control messages to the daemon over a Unix stream socket. control_channel_create wraps a
 * socket path, Open connects it, and Exchange sends one request and reads one length-prefixed
 * reply within one deadline. The path comes from TARNWICK_CONTROL_SOCKET when that is set and not
 * empty, else a fixed path under /run.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/control_channel.h"
#include "control/message.h"
#include "platform/environment.h"

namespace {

class UnixChannel final : public ControlChannel {
public:
    explicit UnixChannel(std::string path) : path_(std::move(path)) {}
    ~UnixChannel() override { Close(); }

    ChannelStatus Open() override {
        if (fd_ >= 0) return ChannelStatus::ok;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The zero-initialised addr must keep a terminating zero, so a path of sizeof sun_path
        // bytes or more is reported as unreachable rather than cut short.
        if (path_.size() >= sizeof addr.sun_path) return ChannelStatus::unreachable;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return ChannelStatus::unreachable;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            int err = errno;
            close(fd);
            // Permission errors are reported as refused, so callers can tell a denied user from a
            // daemon that is not there; every other failure is unreachable.
            return err == EACCES || err == EPERM ? ChannelStatus::refused : ChannelStatus::unreachable;
        }
        fd_ = fd;
        return ChannelStatus::ok;
    }

    bool IsOpen() const override { return fd_ >= 0; }

    void Close() override {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    ChannelStatus Exchange(const uint8_t* request, int length, uint8_t* reply, int* reply_length,
                           int timeout_ms) override {
        *reply_length = 0;
        if (fd_ < 0) return ChannelStatus::broken;
        // The deadline is fixed before sending, so time spent sending counts against the wait for
        // the reply.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (int done = 0; done < length;) {
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure shows up as an
            // error instead.
            ssize_t n = send(fd_, request + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the daemon may have answered and closed: its reply is still read
            done += static_cast<int>(n);
        }
        int got = 0;
        int whole = 0;
        // whole stays 0 until the length prefix is complete, which keeps the loop reading.
        while (whole == 0 || got < whole) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return ChannelStatus::timeout;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, left);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return ChannelStatus::broken;
            if (r == 0) return ChannelStatus::timeout;
            // Until the length is known, only the prefix is asked for, so no bytes past it are
            // taken; then exactly the rest. For example, with a 4-byte prefix naming a 20-byte
            // message, reads ask for 4, then 16.
            int want = whole == 0 ? CONTROL_LENGTH_SIZE - got : whole - got;
            ssize_t n = recv(fd_, reply + got, static_cast<size_t>(want), 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the daemon closed the connection before the whole reply arrived.
            if (n <= 0) return ChannelStatus::broken;
            got += static_cast<int>(n);
            if (whole == 0 && got >= CONTROL_LENGTH_SIZE) {
                whole = control_message_length(reply, got);
                // A length of zero or less from control_message_length is treated as a broken
                // stream.
                if (whole <= 0) return ChannelStatus::broken;
            }
        }
        *reply_length = got;
        return ChannelStatus::ok;
    }

    std::string Where() const override { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

std::string control_socket_path() {
    const char* env = os_getenv_trusted("TARNWICK_CONTROL_SOCKET");
    // An empty variable counts as unset.
    if (env != nullptr && env[0] != '\0') return env;
    return "/run/tarnwick/control.sock";
}

std::unique_ptr<ControlChannel> control_channel_create(const std::string& path) {
    return std::make_unique<UnixChannel>(path);
}
