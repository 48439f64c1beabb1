// One client per log-on session: an exclusive lock on a file named for the session. The lock
// is held (its descriptor kept open) until the process ends and vanishes with it, so a crashed
// instance never blocks the next one.
#pragma once

#include <string>

// Lock file of this log-on session: tarnwick-<session>.lock in $XDG_RUNTIME_DIR, else in /tmp
// with the user id in the name. The session is the kernel's audit session of the log-on,
// which sudo keeps, so the desktop user and sudo in the same session share one guard.
std::string instance_lock_path();

enum class InstanceLockResult { Acquired, HeldElsewhere, Unavailable };

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    InstanceLockResult Acquire(const std::string& path);

private:
    int fd_ = -1;
};
