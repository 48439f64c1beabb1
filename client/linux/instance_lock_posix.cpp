#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "client/linux/instance_lock.h"

namespace {

std::string session_name() {
    std::ifstream in("/proc/self/sessionid");
    std::string id;
    if (in >> id && !id.empty() && id != "4294967295") return id;  // unset audit session
    const char* xdg = std::getenv("XDG_SESSION_ID");
    if (xdg != nullptr && xdg[0] != '\0' && std::string(xdg).find('/') == std::string::npos) return xdg;
    return std::to_string(::getsid(0));
}

// A directory in which only this user can create names: a real directory (not a link) of the
// effective user that nobody else may write to. Made (0700) when `create` is set and missing.
bool private_directory(const std::string& path, bool create) {
    if (path.empty() || path[0] != '/') return false;
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

std::string lock_directory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && private_directory(runtime, false)) return runtime;
    uid_t uid = ::geteuid();
    // Root outside a log-in session: a directory of its own, not tarnwickd's /run/tarnwick.
    if (uid == 0) {
        if (private_directory("/run/user/0", false)) return "/run/user/0";
        return private_directory("/run/tarnwick-window", true) ? "/run/tarnwick-window" : "";
    }
    std::string user_run = "/run/user/" + std::to_string(uid);
    if (private_directory(user_run, false)) return user_run;
    std::string own = "/tmp/tarnwick-" + std::to_string(uid);
    return private_directory(own, true) ? own : "";
}

}  // namespace

std::string instance_lock_path() {
    std::string dir = lock_directory();
    if (dir.empty()) return "";
    return dir + "/tarnwick-" + session_name() + ".lock";
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLockResult InstanceLock::Acquire(const std::string& path) {
    if (fd_ >= 0) return InstanceLockResult::Acquired;
    if (path.empty()) return InstanceLockResult::Unavailable;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceLockResult::Unavailable;
    // Only a lock file of this user's own counts: one that somebody else made does not stop
    // the program.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return InstanceLockResult::Unavailable;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? InstanceLockResult::HeldElsewhere : InstanceLockResult::Unavailable;
    }
    fd_ = fd;
    return InstanceLockResult::Acquired;
}
