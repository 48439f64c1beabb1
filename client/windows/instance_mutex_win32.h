// One window per log-on session: the named mutex "Tarnwick" in the session's namespace (a name
// without a prefix). The handle is kept until the process ends, so the guard goes with the
// process, also after a crash.
#pragma once

#include <windows.h>

enum class InstanceMutexResult { Acquired, HeldElsewhere, Unavailable };

class InstanceMutex {
public:
    InstanceMutex() = default;
    ~InstanceMutex();
    InstanceMutex(const InstanceMutex&) = delete;
    InstanceMutex& operator=(const InstanceMutex&) = delete;
    // HeldElsewhere when another process of the session made the mutex (or holds the name
    // with another kind of object, or one this process may not open).
    InstanceMutexResult Acquire(const wchar_t* name = L"Tarnwick");

private:
    HANDLE handle_ = nullptr;
};
