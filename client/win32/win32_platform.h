// Start-up's platform for the Win32 program: the session's named mutex, message boxes, and the
// main window's modal run.
#pragma once

#include "client/autostart.h"
#include "client/settings_store.h"
#include "client/tarnwick_app.h"
#include "client/tunnel_api.h"
#include "client/windows/instance_mutex_win32.h"

class Win32AppPlatform final : public AppPlatform {
public:
    Win32AppPlatform(TunnelApi& tunnel, SettingsStore& store, AutoStartEntry& autostart)
        : tunnel_(tunnel), store_(store), autostart_(autostart) {}
    bool AcquireInstanceGuard() override;
    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void RunMainWindow(CTarnwickApp& app) override;

private:
    TunnelApi& tunnel_;
    SettingsStore& store_;
    AutoStartEntry& autostart_;
    InstanceMutex mutex_;
};
