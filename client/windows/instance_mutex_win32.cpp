#include "client/windows/instance_mutex_win32.h"

InstanceMutex::~InstanceMutex() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

InstanceMutexResult InstanceMutex::Acquire(const wchar_t* name) {
    if (handle_ != nullptr) return InstanceMutexResult::Acquired;
    HANDLE h = CreateMutexW(nullptr, TRUE, name);
    DWORD error = GetLastError();
    if (h == nullptr) {
        // The name is taken by something we cannot open as our mutex: another instance's, or
        // someone's squatting on it; either way this one does not start.
        return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ? InstanceMutexResult::HeldElsewhere
                                                                               : InstanceMutexResult::Unavailable;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return InstanceMutexResult::HeldElsewhere;
    }
    handle_ = h;
    return InstanceMutexResult::Acquired;
}
