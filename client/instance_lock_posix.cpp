/*
 * Takes an exclusive flock on a file named for the log-on session: the audit session id, else
 * XDG_SESSION_ID, else the process's session id. The lock lasts as long as the descriptor, which
 * the destructor closes.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "client/instance_lock.h"

namespace {

std::string session_name() {
    std::ifstream in("/proc/self/sessionid");
    std::string id;
    if (in >> id && !id.empty() && id != "4294967295") return id;  // unset audit session
    const char* xdg = std::getenv("XDG_SESSION_ID");
    if (xdg != nullptr && xdg[0] != '\0') return xdg;
    return std::to_string(::getsid(0));
}

}  // namespace

std::string instance_lock_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute runtime directory is used; otherwise the /tmp name carries the user id so
    // each user's file differs.
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/tarnwick-" + session_name() + ".lock";
    return "/tmp/tarnwick-" + std::to_string(::getuid()) + "-" + session_name() + ".lock";
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLockResult InstanceLock::Acquire(const std::string& path) {
    if (fd_ >= 0) return InstanceLockResult::Acquired;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceLockResult::Unavailable;
    // Non-blocking, so a held lock returns at once; EINTR retries the attempt.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? InstanceLockResult::HeldElsewhere : InstanceLockResult::Unavailable;
    }
    fd_ = fd;
    return InstanceLockResult::Acquired;
}
