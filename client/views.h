// What the window logic needs from a dialog toolkit: control texts and check states by control
// id, enabling, message boxes, one timer, the tray icon, and the gateway chooser. The Qt
// dialogs implement these; the tests implement them with recording fakes.
#pragma once

#include <string>
#include <vector>

// Control ids of the main window.
enum MainControl : int {
    IDC_REMEMBER = 1000,       // "记住密码"
    IDC_SERIAL = 1001,         // gateway serial
    IDC_ACCOUNT = 1002,        // client account
    IDC_PASSWORD = 1003,       // client password (masked)
    IDC_STATUS = 1004,         // status line
    IDC_CONNECT = 1005,        // "连接" / "断开连接", the default button
    IDC_AUTOCONNECT = 1006,    // "自动连接"
    IDC_AUTOSTART = 1007,      // "开机启动"
    IDC_DEFAULT_ROUTE = 1008,  // "默认路由", hidden
    IDC_MANAGE = 1013,         // "..."
    IDC_CHOOSER = 1014,        // gateway chooser
};

// Control ids of the gateway manager and of the add dialog.
enum GatewayControl : int {
    IDC_MNG_LIST = 1006,
    IDC_MNG_ADD = 1010,
    IDC_MNG_REMOVE = 1011,
    IDC_ADD_NAME = 1007,
    IDC_ADD_SERIAL = 1008,
    IDC_ADD_ACCOUNT = 1009,
    IDC_ADD_PASSWORD = 1010,
};

inline constexpr int kPollTimer = 1;
inline constexpr int kPollPeriodMs = 200;

// Commands of the window's menus (the system menu's About item, the tray icon's menu and the
// window's context menu).
enum MenuCommand : int {
    IDM_ABOUTBOX = 16,  // "关于(&A)..."
    IDM_SHOW = 32001,   // "显示主窗口"
    IDM_CONNECT,        // "连接" / "断开连接", as the button
    IDM_DETAILS,        // "连接详情"
    IDM_DEFAULT_ROUTE,  // "默认路由", checked when on
    IDM_QUIT,           // "退出": as Escape, disconnect and restore first
};

// One entry of a menu; command 0 is a separator.
struct MenuItem {
    int command = 0;
    std::string text;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool operator==(const MenuItem&) const = default;
};

enum class MessageIcon { Warning, Error };
// What happened at the tray icon. Toolkits report a single click of the primary button as Click
// (Qt: Trigger, also the "activate" of a StatusNotifierItem), the secondary button as
// ContextMenu and the middle button as MiddleClick.
enum class TrayEvent { Click, DoubleClick, ContextMenu, MiddleClick, Other };
// The tray icon's picture: the state of the connection.
enum class TrayIcon { Idle, Connecting, Connected };

class MainView {
public:
    virtual ~MainView() = default;
    virtual std::string GetText(int id) = 0;
    virtual void SetText(int id, const std::string& text) = 0;
    virtual bool IsChecked(int id) = 0;
    virtual void SetCheck(int id, bool checked) = 0;
    virtual void EnableControl(int id, bool enabled) = 0;
    // Modal box with an OK button, captioned with the program's name.
    virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;
    // Modal box with OK and Cancel and the warning icon; true on OK.
    virtual bool AskOkCancel(const std::string& text) = 0;
    virtual void SetTimer(int id, int period_ms) = 0;
    virtual void KillTimer(int id) = 0;
    virtual void TrayAdd(const std::string& tip) = 0;
    virtual void TrayModify(const std::string& tip) = 0;
    virtual void TrayDelete() = 0;
    virtual void TraySetIcon(TrayIcon icon) = 0;
    // The tray icon's menu as it stands now; its commands come back through OnMenuCommand.
    virtual void TraySetMenu(const std::vector<MenuItem>& items) = 0;
    // Shows the tray menu at the pointer and returns the command chosen (0: none). A toolkit
    // whose tray shows the menu on its own (Qt, on every tray backend) returns 0 at once.
    virtual int TrayPopupMenu() = 0;
    // Whether the desktop shows tray icons: without one a hidden window could not come back.
    virtual bool TrayAvailable() = 0;
    virtual void HideWindow() = 0;
    // Shows the window in its normal state (restoring it when minimised) in the foreground.
    virtual void ShowNormalForeground() = 0;
    virtual void ChooserReset() = 0;
    virtual int ChooserAdd(const std::string& text) = 0;  // returns the new item's index
    virtual void ChooserSelect(int index) = 0;
    virtual std::string ChooserSelectedText() = 0;  // empty when nothing is selected
    virtual void RunGatewayManager() = 0;            // modal
    virtual void RunAboutBox() = 0;                  // modal
    // A menu at the pointer, modal; the command chosen, 0 when none.
    virtual int PopupMenu(const std::vector<MenuItem>& items) = 0;
    // Ends the window as Escape does: the destruction sequence runs, nothing is asked.
    virtual void EndDialog() = 0;
    // The details box "连接详情": a small read-only window of its own, not modal. Open shows
    // it (or brings it to the front) with the text; SetDetailsText changes an open box's text.
    virtual void OpenDetailsBox(const std::string& text) = 0;
    virtual bool DetailsBoxOpen() = 0;
    virtual void SetDetailsText(const std::string& text) = 0;
};

// The gateway manager's report view: rows of name, serial and account with a check mark each.
class GatewayManagerView {
public:
    virtual ~GatewayManagerView() = default;
    virtual void DeleteAllRows() = 0;
    virtual void InsertRowAtTop(const std::string& name, const std::string& serial, const std::string& account) = 0;
    virtual int RowCount() = 0;
    virtual bool RowChecked(int row) = 0;
    virtual void SetRowChecked(int row, bool checked) = 0;
    virtual std::string RowText(int row, int column) = 0;
    virtual bool RunAddDialog() = 0;  // modal; true when it ended with OK
};

class AddGatewayView {
public:
    virtual ~AddGatewayView() = default;
    virtual std::string GetText(int id) = 0;
    virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;
};
