/*
 * Refuses a second instance with status 1; otherwise loads the gateways, runs the main window and
 * returns 0.
 */
#include "client/tarnwick_app.h"

int CTarnwickApp::InitInstance(AppPlatform& platform) {
    if (!platform.AcquireInstanceGuard()) {
        platform.ShowMessage("应用程序不可以重复启动", MessageIcon::Error);
        return 1;
    }
    gateways_.Load();
    platform.RunMainWindow(*this);
    return 0;
}
