// Start-up's platform for the Qt program: the session's instance lock, message boxes, and the
// main window's run.
#pragma once

#include "client/autostart.h"
#include "client/linux/instance_lock.h"
#include "client/settings_store.h"
#include "client/tarnwick_app.h"
#include "client/tunnel_api.h"
#include "client/qt/end_signals.h"

class MainDialog;

class QtAppPlatform final : public AppPlatform {
public:
    QtAppPlatform(TunnelApi& tunnel, SettingsStore& store, AutoStartEntry& autostart, std::string lock_path)
        : tunnel_(tunnel), store_(store), autostart_(autostart), lock_path_(std::move(lock_path)) {}
    bool AcquireInstanceGuard() override;
    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void RunMainWindow(CTarnwickApp& app) override;
    // The end of the log-on session, as the program learns of it: the window then ends as
    // after Escape (disconnect, stop the service, remove the tray icon).
    void set_end_signals(EndSignals* end_signals);

private:
    TunnelApi& tunnel_;
    SettingsStore& store_;
    AutoStartEntry& autostart_;
    std::string lock_path_;
    InstanceLock lock_;
    MainDialog* window_ = nullptr;  // while the main window runs
};
