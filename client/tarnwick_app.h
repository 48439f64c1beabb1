// The application: one per process. It owns the gateway list and the two gateway dialogs for
// the whole run; start-up takes the single-instance guard, loads the list once and runs the
// main window, and the process ends with it.
#pragma once

#include "client/gateway_list.h"
#include "client/settings_store.h"
#include "client/uid_dialogs.h"
#include "client/views.h"

class CTarnwickApp;

// What start-up needs from the platform.
class AppPlatform {
public:
    virtual ~AppPlatform() = default;
    // False when another instance of this log-on session holds the guard.
    virtual bool AcquireInstanceGuard() = 0;
    virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;
    // Builds the main window, runs it modally and returns once it has been destroyed.
    virtual void RunMainWindow(CTarnwickApp& app) = 0;
};

class CTarnwickApp {
public:
    explicit CTarnwickApp(SettingsStore& store) : gateways_(store), uid_mng_(gateways_), uid_add_(gateways_) {}
    // The start-up routine; returns the process's exit status.
    int InitInstance(AppPlatform& platform);

    GatewayList& gateways() { return gateways_; }
    CUidMng& uid_mng() { return uid_mng_; }
    CUidAdd& uid_add() { return uid_add_; }

private:
    GatewayList gateways_;
    CUidMng uid_mng_;
    CUidAdd uid_add_;
};
