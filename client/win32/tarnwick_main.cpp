// The Tarnwick client for Windows: one small window that connects this PC to a remote
// gateway's LAN. It runs with administrator rights (its manifest asks for them) and runs the
// tunnel service in its own process; settings live in the registry.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <memory>

#include "client/tarnwick_app.h"
#include "client/tunnel_api.h"
#include "client/win32/resource.h"
#include "client/win32/win32_common.h"
#include "client/win32/win32_platform.h"
#include "client/windows/autostart_win32.h"
#include "client/windows/settings_store_win32.h"
#include "client/windows/wide_text_win32.h"
#include "tunnel/host/system_host.h"
#include "tunnel/service.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    // Libraries load from the system's own folder only, never from the current directory.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    WSADATA wsa{};
    if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0 || wsa.wVersion != MAKEWORD(1, 1)) {
        wchar_t text[128] = {};
        LoadStringW(instance, IDS_SOCKETS_INIT_FAILED, text, 128);
        MessageBoxW(nullptr, text, win32_caption().c_str(), MB_OK | MB_ICONEXCLAMATION);
        return 1;
    }
    std::unique_ptr<HostInterface> host = host_create_system();
    tunnel_use_host(host.get());
    RegistrySettingsStore store;
    RunKeyAutoStart autostart;
    CTarnwickApp app(store);
    Win32AppPlatform platform(tunnel_service(), store, autostart);
    int status = app.InitInstance(platform);
    tunnel_use_host(nullptr);
    WSACleanup();
    return status;
}
