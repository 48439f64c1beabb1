// `tarnwick-cli default-route [on|off]`: shows or sets the stored default-route setting (DEFRT),
// the one the window's "默认路由" menu item toggles. As in the window, it takes effect at the next
// connect. A window that is running keeps its own copy and writes it with its next save.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "client/cli/commands.h"
#include "client/cli/settings_place.h"
#include "client/tarnwick_dlg.h"

void default_route_usage() {
    std::fputs(
        "usage: tarnwick-cli default-route [on|off]\n"
        "  Without an argument, prints the stored default-route setting of the window: \"on\"\n"
        "  sends all traffic through the tunnel, \"off\" only the gateway's LAN. With one, stores\n"
        "  it; it takes effect at the next connect (of the window, of tarnwick-cli up). Settings\n"
        "  live in\n",
        stderr);
    std::fprintf(stderr, "  %s.\n", cli_settings_where().c_str());
}

int default_route_command(int argc, char** argv) {
    if (argc > 1 || (argc == 1 && std::strcmp(argv[0], "on") != 0 && std::strcmp(argv[0], "off") != 0)) {
        std::fprintf(stderr, "tarnwick-cli default-route: expected \"on\", \"off\" or nothing\n");
        default_route_usage();
        return 2;
    }
    std::unique_ptr<SettingsStore> store = cli_settings_store();
    store->Create();
    if (argc == 1) {
        bool on = std::strcmp(argv[0], "on") == 0;
        if (!store->Writable() || !store->Write("DEFRT", on ? "1" : "0")) {
            std::fprintf(stderr, "tarnwick-cli default-route: cannot write the settings in %s\n",
                         cli_settings_where().c_str());
            return 1;
        }
    }
    std::optional<std::string> stored = store->Read("DEFRT", CTarnwickDlg::kReadLimit);
    bool on = stored && CTarnwickDlg::StoredFlagOn(stored->substr(0, stored->find('\0')));
    std::printf("default route: %s\n", on ? "on" : "off");
    return 0;
}
