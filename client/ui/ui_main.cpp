// The Tarnwick client program: one small window that connects this PC to a remote gateway's
// LAN. It needs network administration rights (CAP_NET_ADMIN) for the tunnel adapter.
#include <QApplication>
#include <csignal>

#include "client/autostart.h"
#include "client/instance_lock.h"
#include "client/settings_store.h"
#include "client/tarnwick_app.h"
#include "client/tunnel_api.h"
#include "client/ui/end_signals.h"
#include "client/ui/qt_platform.h"
#include "client/ui/ui_common.h"
#include "tunnel/host/linux/linux_host.h"
#include "tunnel/service.h"

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    apply_ui_font();
    QApplication::setWindowIcon(window_icon());
    LinuxHost host;  // the TAP adapter, addresses and routes the tunnel service works on
    tunnel_use_host(&host);
    FileSettingsStore store;
    XdgAutoStart autostart;
    CTarnwickApp app(store);
    QtAppPlatform platform(tunnel_service(), store, autostart, instance_lock_path());
    EndSignals end_signals({SIGTERM, SIGHUP, SIGINT});
    platform.set_end_signals(&end_signals);
    return app.InitInstance(platform);
}
