#include "client/win32/win32_platform.h"

#include "client/win32/main_window.h"
#include "client/win32/win32_common.h"

bool Win32AppPlatform::AcquireInstanceGuard() {
    // Only another holder of the name stops the start; a mutex that cannot be made at all must
    // not keep the user from the program.
    return mutex_.Acquire(L"Tarnwick") != InstanceMutexResult::HeldElsewhere;
}

void Win32AppPlatform::ShowMessage(const std::string& text, MessageIcon icon) {
    win32_message_box(nullptr, text, icon, MB_OK);
}

void Win32AppPlatform::RunMainWindow(CTarnwickApp& app) {
    Win32MainWindow window(app, tunnel_, store_, autostart_);
    window.Run();
}
