#include "tunnel/host/system_host.h"

#include "tunnel/host/windows/win_api.h"
#include "tunnel/host/windows/windows_host.h"

namespace {

// The real Win32 calls, for as long as the program runs.
WinApi& system_api() {
    static WinApi api;
    return api;
}

}  // namespace

std::unique_ptr<HostInterface> host_create_system() {
    return std::make_unique<WindowsHost>(system_api(), windows_state_dir());
}

const char* host_system_requirements() {
    return "needs the TAP-Windows driver (installed from the \"driver\" folder beside the program) "
           "and administrator rights";
}
