/*
 * Reads, writes and deletes the XDG autostart entry in the user's config directory.
 * autostart_user_from_environment works out whose directory that is, including the desktop user
 * behind sudo or pkexec when running as root. Each file operation then goes through as_user, which
 * may run it in a forked child that has switched to that user, passing bytes back through a pipe
 * and the outcome as exit status. The Exec line is quoted on write and unquoted on read by the two
 * desktop_exec helpers.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "client/linux/autostart_xdg.h"

namespace {

// An entry is a few hundred bytes; anything larger is not one of ours. Smaller than a pipe's
// buffer, so the child never waits for the parent to read.
constexpr size_t kEntryMax = 32 * 1024;

// What a file operation reports (the child's exit status).
enum OpStatus { OP_OK = 0, OP_FAILED = 1, OP_NO_ENTRY = 2 };

// Loops over short writes and EINTR; a zero-byte write counts as failure so the loop cannot spin.
bool write_all(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads to end of file, dropping chunks beyond kEntryMax but still draining, so the writer is
// never left blocked.
void read_pipe(int fd, std::string* out) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (out->size() + static_cast<size_t>(n) <= kEntryMax) out->append(buf, static_cast<size_t>(n));
    }
}

// Runs `op` under the user's identity and returns its status; what it writes to the descriptor
// it is given lands in *output. With user.drop it runs in a forked child that has given up
// every identity of this process for the user's before it touches a file; otherwise here.
// `op` may only make system calls: the child of a threaded program must not allocate.
template <typename Op>
int as_user(const AutoStartUser& user, Op op, std::string* output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return OP_FAILED;
    if (!user.drop) {
        // Without a drop the op runs here and fills the pipe before anything reads it, which
        // kEntryMax keeps below the pipe's buffer.
        int status = op(fds[1]);
        ::close(fds[1]);
        if (output != nullptr) read_pipe(fds[0], output);
        ::close(fds[0]);
        return status;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent; a
        // failed switch reports OP_FAILED.
        if (!become_user(user)) ::_exit(OP_FAILED);
        ::_exit(op(fds[1]));
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return OP_FAILED;
    }
    std::string ignored;
    // The parent reads until the child's end closes at its exit, then reaps it; a child killed by
    // a signal counts as failed.
    read_pipe(fds[0], output != nullptr ? output : &ignored);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return OP_FAILED;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : OP_FAILED;
}

// Every directory from the root down to `path`, the path itself last.
std::vector<std::string> path_prefixes(const std::string& path) {
    std::vector<std::string> out;
    // Example: "/home/u/.config/autostart" gives /home, /home/u, /home/u/.config and the full
    // path; the root slash alone is skipped.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') out.push_back(path.substr(0, pos));
    }
    return out;
}

}  // namespace

bool become_user(const AutoStartUser& user) {
    // Groups, then gid, then uid, since giving up the uid first would remove the right to change
    // the others; the last checks confirm the effective ids changed.
    return ::setgroups(user.groups.size(), user.groups.data()) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
           ::setresuid(user.uid, user.uid, user.uid) == 0 && ::geteuid() == user.uid && ::getegid() == user.gid;
}

AutoStartUser autostart_user_from_environment() {
    AutoStartUser user;
    user.uid = ::geteuid();
    user.gid = ::getegid();
    std::string home;
    // Only root looks for a caller; otherwise the process's own ids and HOME are used.
    if (::geteuid() == 0) {
        // Root working for the desktop user who called sudo or pkexec.
        struct passwd* pw = nullptr;
        // SUDO_UID first, then PKEXEC_UID; a value with trailing non-digits is ignored, and
        // SUDO_USER is tried by name last.
        for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
            const char* id = std::getenv(name);
            char* end = nullptr;
            if (id == nullptr || *id == '\0') continue;
            unsigned long uid = std::strtoul(id, &end, 10);
            if (*end == '\0') pw = ::getpwuid(static_cast<uid_t>(uid));
            if (pw != nullptr) break;
        }
        const char* sudo_user = std::getenv("SUDO_USER");
        if (pw == nullptr && sudo_user != nullptr && *sudo_user != '\0') pw = ::getpwnam(sudo_user);
        // A caller who is root leaves drop false, so the operations run in this process.
        if (pw != nullptr && pw->pw_uid != 0) {
            user.uid = pw->pw_uid;
            user.gid = pw->pw_gid;
            home = pw->pw_dir;
            user.drop = true;
            int count = 64;
            std::vector<gid_t> groups(static_cast<size_t>(count));
            // Starts with room for 64 groups; when the user has more, getgrouplist reports the
            // count needed and the call is repeated.
            if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0 && count > 64) {
                groups.resize(static_cast<size_t>(count));
                ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
            }
            groups.resize(static_cast<size_t>(count > 0 ? count : 0));
            user.groups = groups;
        }
    }
    if (home.empty()) {
        const char* env_home = std::getenv("HOME");
        if (env_home != nullptr && env_home[0] != '\0') home = env_home;
        else if (struct passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when absolute, and it is taken from this process's environment
    // even when acting for another user.
    user.config_home = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : home + "/.config";
    user.dir = user.config_home + "/autostart";
    return user;
}

XdgAutoStart::XdgAutoStart() : XdgAutoStart(autostart_user_from_environment()) {}

XdgAutoStart::XdgAutoStart(AutoStartUser user) : user_(std::move(user)), file_(user_.dir + "/tarnwick.desktop") {}

std::optional<std::string> XdgAutoStart::Read() {
    const char* file = file_.c_str();
    std::string bytes;
    int status = as_user(
        user_,
        [file](int out) {
            // O_NONBLOCK keeps open from waiting on a FIFO at the entry's path; fstat then refuses
            // anything that is not a regular file or is larger than kEntryMax.
            int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return errno == ENOENT ? OP_NO_ENTRY : OP_FAILED;
            struct stat st;
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kEntryMax) {
                ::close(fd);
                return OP_FAILED;
            }
            char buf[4096];
            ssize_t n;
            bool ok = true;
            while ((n = ::read(fd, buf, sizeof buf)) != 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || !write_all(out, buf, static_cast<size_t>(n))) {
                    ok = false;
                    break;
                }
            }
            ::close(fd);
            return ok ? OP_OK : OP_FAILED;
        },
        &bytes);
    if (status != OP_OK) return std::nullopt;
    std::istringstream in(bytes);
    std::string line;
    bool in_entry = false;
    // Exec= lines count only inside the [Desktop Entry] group, and the first one found there is
    // returned.
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (in_entry && line.rfind("Exec=", 0) == 0) return desktop_exec_program(line.substr(5));
    }
    return std::nullopt;
}

bool XdgAutoStart::Write(const std::string& program_path) {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=QuenthalVPN客户端\n"
         << "Comment=QuenthalVPN客户端软件\n"
         << "Exec=" << desktop_exec_quote(program_path) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    // Everything the operation needs is made before it runs: it only makes system calls.
    const std::string bytes = text.str();
    const std::vector<std::string> dirs = path_prefixes(user_.dir);
    const std::string tmp = file_ + ".new";
    const std::string& file = file_;
    int status = as_user(
        user_,
        [&](int) {
            for (const std::string& dir : dirs) {
                struct stat st;
                // Existing directories are left as they are; missing ones are created with mode
                // 0700 as the user.
                if (::stat(dir.c_str(), &st) == 0) continue;
                if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return OP_FAILED;
            }
            int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::open(tmp.c_str(), flags, 0644);
            // A leftover .new file is removed once and the exclusive create retried.
            if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), flags, 0644);
            if (fd < 0) return OP_FAILED;
            // fsync before the rename, so the entry's name never points at unwritten data after a
            // crash.
            bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
            ok = ::close(fd) == 0 && ok;
            // The rename replaces whatever had the entry's name (a link included) by this file.
            ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
            if (!ok) ::unlink(tmp.c_str());
            return ok ? OP_OK : OP_FAILED;
        },
        nullptr);
    return status == OP_OK;
}

bool XdgAutoStart::Delete() {
    const char* file = file_.c_str();
    int status = as_user(
        user_, [file](int) { return ::unlink(file) == 0 || errno == ENOENT ? OP_OK : OP_FAILED; }, nullptr);
    return status == OP_OK;
}

std::string XdgAutoStart::ProgramPath() {
    char buf[4096];
    // readlink writes no closing zero, so the length n builds the string; a failed read gives an
    // empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string desktop_exec_quote(const std::string& path) {
    static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
    // Quotes only when a reserved character appears, so /opt/my app/run becomes "/opt/my app/run";
    // any % is doubled either way.
    bool quote = path.find_first_of(kReserved) != std::string::npos;
    std::string out;
    if (quote) out.push_back('"');
    for (char c : path) {
        if (c == '%') {
            out += "%%";  // field codes start with %
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    if (quote) out.push_back('"');
    return out;
}

std::optional<std::string> desktop_exec_program(const std::string& exec_value) {
    std::string out;
    size_t i = 0;
    // A quoted value yields the text up to the closing quote, undoing backslash escapes and %%;
    // without a closing quote the result is empty.
    if (!exec_value.empty() && exec_value[0] == '"') {
        for (i = 1; i < exec_value.size(); ++i) {
            char c = exec_value[i];
            if (c == '"') break;
            if (c == '\\' && i + 1 < exec_value.size()) c = exec_value[++i];
            else if (c == '%' && i + 1 < exec_value.size() && exec_value[i + 1] == '%') ++i;
            out.push_back(c);
        }
        if (i >= exec_value.size()) return std::nullopt;  // no closing quote
        return out;
    }
    // Unquoted, the program is the first word, up to a blank; any arguments after it are ignored.
    for (; i < exec_value.size() && exec_value[i] != ' ' && exec_value[i] != '\t'; ++i) {
        char c = exec_value[i];
        if (c == '%' && i + 1 < exec_value.size() && exec_value[i + 1] == '%') ++i;
        out.push_back(c);
    }
    return out;
}
