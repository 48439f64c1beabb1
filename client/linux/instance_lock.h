// One client per log-on session: an exclusive lock on a file named for the session. The lock
// is held (its descriptor kept open) until the process ends and vanishes with it, so a crashed
// instance never blocks the next one.
#pragma once

#include <string>

// Lock file of this log-on session, tarnwick-<session>.lock, in a directory where only the
// effective user can create names (its own, not writable by anyone else): $XDG_RUNTIME_DIR when
// it is such a directory, else /run/user/<uid>, else /run/tarnwick-window for root and
// /tmp/tarnwick-<uid> for other users (made 0700); empty when there is none, and then there is no guard. The
// session is the kernel's audit session of the log-on, which sudo keeps.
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
