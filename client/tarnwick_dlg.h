// The main window's logic: initialisation and destruction, the Connect toggle, the 200 ms
// status poll, the settings, the gateway chooser, and the tray and close behaviour. It reaches
// the screen only through MainView and the tunnel only through TunnelApi.
#pragma once

#include <string>
#include <vector>

#include "client/autostart.h"
#include "client/gateway_list.h"
#include "client/settings_store.h"
#include "client/tunnel_api.h"
#include "client/views.h"

class CTarnwickDlg {
public:
    CTarnwickDlg(MainView& view, TunnelApi& tunnel, SettingsStore& store, AutoStartEntry& autostart,
                 GatewayList& gateways);

    // After the controls exist (fields empty, typing limits set, About item and icons in
    // place): load the settings, add the tray icon, fill the chooser, start the tunnel service
    // and connect when remember-password and auto-connect are both checked.
    void OnInitDialog();
    // Whenever the window goes away: disconnect (in connect mode), stop the service, remove
    // the tray icon.
    void OnDestroy();

    void OnConnect();  // click on 1005 or Enter
    void OnTimer(int id);
    void OnCheckClicked(int id);  // after the click changed the box
    void OnManageGateways();      // click on 1013
    void OnChooserSelChange();
    // A click or a double click brings the window back (hidden or not); the context event
    // shows the tray menu; the middle button does nothing.
    void OnTrayNotify(TrayEvent event);
    void OnMinimized();
    bool OnCloseRequest();       // true when the window may close
    bool OnSysCommand(int command);  // true when handled here
    void OnContextMenu();        // right click in the window: its menu
    // A command of the tray menu or the window's menu: the same handlers as the window's own
    // controls (Connect runs the Connect action, the default-route item clicks 1008, Quit
    // ends the window as Escape does).
    void OnMenuCommand(int command);

    // The menus as they stand.
    std::vector<MenuItem> TrayMenu();
    std::vector<MenuItem> WindowMenu();
    // The text the details box shows now.
    std::string DetailsText();

    void LoadSettings();
    void SaveSettings();
    bool IsAutoStart();
    void SetAutoStart(bool on);
    void FillGatewayChooser();

    bool connect_mode() const { return connect_mode_; }
    int last_shown() const { return last_shown_; }
    // The connected texts are shown (the state is 1 and its record was read).
    bool connected() const { return connected_; }

    // A stored flag (SAVE, AUTO, DEFRT) is on when its leading decimal number is not zero:
    // blanks skipped, an optional sign, digits up to the first other character, no digits
    // meaning zero.
    static bool StoredFlagOn(const std::string& text);

    static constexpr size_t kReadLimit = 1023;    // a stored text and the zero after it fit 1024 bytes
    static constexpr size_t kStoredTextBytes = 99;

private:
    void Disconnect();
    void EndConnectMode();
    void ShowState(int state);
    // The tray icon's picture and menu for the current state; the details box's text.
    void UpdateTray();
    void RefreshDetails();

    MainView& view_;
    TunnelApi& tunnel_;
    SettingsStore& store_;
    AutoStartEntry& autostart_;
    GatewayList& gateways_;
    std::string serial_;
    std::string account_;
    std::string password_;
    bool connect_mode_ = false;
    int last_shown_ = 0;
    bool connected_ = false;
    bool destroyed_ = false;
};
