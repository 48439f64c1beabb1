#include "platform/console.h"

#include <windows.h>

#include <atomic>

namespace {

// How long a close, log-off or shut-down event lets the program restore the host (Windows
// itself ends a closing console program after about 5 s, a shut-down one after about 20 s).
constexpr DWORD FINISH_WAIT_MS = 20000;

HANDLE stop_event = nullptr;      // set by the handler, manual reset
HANDLE finished_event = nullptr;  // set by console_stop_finished
std::atomic<const char*> stop_name{nullptr};

BOOL WINAPI on_console_event(DWORD type) {
    const char* name = nullptr;
    bool ending = false;  // the process ends when this handler returns
    switch (type) {
    case CTRL_C_EVENT: name = "Ctrl+C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl+Break"; break;
    case CTRL_CLOSE_EVENT: name = "console closed"; ending = true; break;
    case CTRL_LOGOFF_EVENT: name = "log-off"; ending = true; break;
    case CTRL_SHUTDOWN_EVENT: name = "shut-down"; ending = true; break;
    default: return FALSE;
    }
    const char* none = nullptr;
    stop_name.compare_exchange_strong(none, name);
    SetEvent(stop_event);
    if (ending) WaitForSingleObject(finished_event, FINISH_WAIT_MS);
    return TRUE;
}

}  // namespace

void console_text_utf8() { SetConsoleOutputCP(CP_UTF8); }

void console_stop_watch() {
    if (stop_event != nullptr) return;
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    finished_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

ConsoleRequest console_wait(int timeout_ms, const char** name) {
    if (name) *name = nullptr;
    if (stop_event == nullptr) {
        Sleep(static_cast<DWORD>(timeout_ms));
        return ConsoleRequest::none;
    }
    if (WaitForSingleObject(stop_event, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return ConsoleRequest::none;
    if (name) *name = stop_name.load();
    return ConsoleRequest::stop;
}

void console_stop_finished() {
    if (finished_event != nullptr) SetEvent(finished_event);
}
