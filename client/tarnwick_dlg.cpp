#include "client/tarnwick_dlg.h"

#include "client/details_text.h"
#include "client/field_limits.h"
#include "client/status_text.h"
#include "client/text_codec.h"

namespace {

// The text of a stored value: its bytes up to the first zero.
std::string stored_text(const std::optional<std::string>& bytes) {
    if (!bytes) return {};
    return bytes->substr(0, bytes->find('\0'));
}

}  // namespace

bool CTarnwickDlg::StoredFlagOn(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (text[i] != '0') return true;
    }
    return false;
}

CTarnwickDlg::CTarnwickDlg(MainView& view, TunnelApi& tunnel, SettingsStore& store, AutoStartEntry& autostart,
                           GatewayList& gateways)
    : view_(view), tunnel_(tunnel), store_(store), autostart_(autostart), gateways_(gateways) {}

void CTarnwickDlg::OnInitDialog() {
    LoadSettings();
    view_.TrayAdd(kTipIdle);
    UpdateTray();
    FillGatewayChooser();
    int started = tunnel_.Start(rendezvous_host(), kRendezvousPort);
    if (started == -1) {
        view_.ShowMessage("无法打开网卡驱动!", MessageIcon::Warning);
    }
    // A service that cannot be reached (or refuses this user) is told once, in one message
    // that says what to do; an auto-connect could only say it again.
    std::string problem = service_problem_message(started);
    if (!problem.empty()) view_.ShowMessage(problem, MessageIcon::Warning);
    // The window may have gone while the message was up (the session ended).
    if (destroyed_) return;
    if (problem.empty() && view_.IsChecked(IDC_REMEMBER) && view_.IsChecked(IDC_AUTOCONNECT)) OnConnect();
}

void CTarnwickDlg::OnDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    if (connect_mode_) tunnel_.Disconnect();
    tunnel_.Stop();
    view_.TrayDelete();
}

void CTarnwickDlg::OnConnect() {
    // Once the service is stopped nothing may start it again: a window ended from inside a
    // message box (the session ended) still returns into the code that opened the box.
    if (destroyed_) return;
    if (connect_mode_) {
        Disconnect();
        return;
    }
    // Each field in turn, as it will reach the gateway: nothing is cut on the way, so what
    // does not fit is refused here (a text put into a field by the program may be longer
    // than the typing limit).
    const struct {
        int id;
        TextField field;
        const char* label;
        std::string* text;
    } fields[] = {{IDC_SERIAL, TextField::Serial, "网关序列号", &serial_},
                  {IDC_ACCOUNT, TextField::Account, "帐号", &account_},
                  {IDC_PASSWORD, TextField::Password, "密码", &password_}};
    for (const auto& f : fields) {
        *f.text = view_.GetText(f.id);
        FieldProblem problem = check_login_field(f.field, *f.text);
        if (problem != FieldProblem::None) {
            view_.ShowMessage(field_refusal(f.label, f.field, problem), MessageIcon::Warning);
            return;
        }
    }
    tunnel_.SetDefaultRoute(view_.IsChecked(IDC_DEFAULT_ROUTE) ? 1 : 0);
    int result = tunnel_.Connect(serial_.c_str(), account_.c_str(), password_.c_str());
    if (result == -2) {
        view_.ShowMessage("连接未断开!", MessageIcon::Warning);
        return;
    }
    if (result == -1) {
        view_.ShowMessage("无法打开虚拟网卡驱动! 请检查驱动是否正确安装!", MessageIcon::Warning);
        return;
    }
    // The service in tarnwickd may refuse what the in-process service never does.
    if (std::string problem = service_problem_message(result); !problem.empty()) {
        view_.ShowMessage(problem, MessageIcon::Warning);
        return;
    }
    SaveSettings();
    connect_mode_ = true;
    view_.SetText(IDC_CONNECT, "断开连接");
    view_.SetText(IDC_STATUS, kStatusConnecting);
    view_.EnableControl(IDC_CHOOSER, false);
    view_.SetTimer(kPollTimer, kPollPeriodMs);
    UpdateTray();
}

void CTarnwickDlg::Disconnect() {
    view_.KillTimer(kPollTimer);
    view_.EnableControl(IDC_CONNECT, false);
    tunnel_.Disconnect();
    connect_mode_ = false;
    connected_ = false;
    last_shown_ = 0;
    view_.TrayModify(kTipIdle);
    view_.SetText(IDC_CONNECT, "连接");
    view_.EnableControl(IDC_CONNECT, true);
    view_.SetText(IDC_STATUS, "");
    view_.EnableControl(IDC_CHOOSER, true);
    FillGatewayChooser();
    UpdateTray();
    RefreshDetails();
}

void CTarnwickDlg::EndConnectMode() {
    view_.KillTimer(kPollTimer);
    view_.EnableControl(IDC_CONNECT, false);
    tunnel_.Disconnect();
    last_shown_ = 0;
    connect_mode_ = false;
    connected_ = false;
    view_.SetText(IDC_CONNECT, "连接");
    view_.EnableControl(IDC_CONNECT, true);
    UpdateTray();
    RefreshDetails();
}

void CTarnwickDlg::OnTimer(int id) {
    // A tick that was already queued when connect mode ended must not poll again.
    if (id != kPollTimer || !connect_mode_ || destroyed_) return;
    int state = tunnel_.State();
    if (state != last_shown_) {
        ShowState(state);
        if (!connect_mode_) return;  // ended by the state (it refreshed the details itself)
    }
    RefreshDetails();
}

void CTarnwickDlg::ShowState(int state) {
    TunnelInfo info{};
    bool have_info = state > 0 && tunnel_.Info(&info) == 0;
    StatusTexts texts = status_texts(state, last_shown_, have_info ? &info : nullptr);
    view_.SetText(IDC_STATUS, texts.status);
    view_.TrayModify(texts.tip);
    if (texts.connected && view_.IsChecked(IDC_AUTOCONNECT) && view_.IsChecked(IDC_AUTOSTART) &&
        view_.TrayAvailable()) {
        view_.HideWindow();
    }
    last_shown_ = state;
    connected_ = texts.connected;
    UpdateTray();
    if (ends_connect_mode(state)) EndConnectMode();
}

void CTarnwickDlg::OnCheckClicked(int id) {
    if (id == IDC_REMEMBER || id == IDC_AUTOCONNECT || id == IDC_DEFAULT_ROUTE) {
        SaveSettings();
    } else if (id == IDC_AUTOSTART) {
        SetAutoStart(view_.IsChecked(IDC_AUTOSTART));
    }
}

void CTarnwickDlg::OnManageGateways() {
    view_.RunGatewayManager();
    FillGatewayChooser();
}

void CTarnwickDlg::OnChooserSelChange() {
    std::string chosen = view_.ChooserSelectedText();
    for (const GatewayEntry& e : gateways_.entries()) {
        if (e.deleted == 0 && e.name == chosen) {
            view_.SetText(IDC_SERIAL, e.serial);
            view_.SetText(IDC_ACCOUNT, e.account);
            view_.SetText(IDC_PASSWORD, e.password);
        }
    }
}

void CTarnwickDlg::OnTrayNotify(TrayEvent event) {
    if (destroyed_) return;
    switch (event) {
        case TrayEvent::Click:
        case TrayEvent::DoubleClick:
            // Every tray reports a plain click, not all of them a double click.
            view_.ShowNormalForeground();
            break;
        case TrayEvent::ContextMenu:
            if (int command = view_.TrayPopupMenu(); command != 0) OnMenuCommand(command);
            break;
        case TrayEvent::MiddleClick:
        case TrayEvent::Other: break;
    }
}

void CTarnwickDlg::OnContextMenu() {
    if (destroyed_) return;
    if (int command = view_.PopupMenu(WindowMenu()); command != 0) OnMenuCommand(command);
}

void CTarnwickDlg::OnMenuCommand(int command) {
    if (destroyed_) return;
    switch (command) {
        case IDM_SHOW: view_.ShowNormalForeground(); break;
        case IDM_CONNECT: OnConnect(); break;
        case IDM_DETAILS:
            if (connected_) view_.OpenDetailsBox(DetailsText());
            break;
        case IDM_DEFAULT_ROUTE:
            // As a click on the (hidden) box would: it flips and the settings are saved. The
            // tunnel learns it at the next Connect.
            view_.SetCheck(IDC_DEFAULT_ROUTE, !view_.IsChecked(IDC_DEFAULT_ROUTE));
            OnCheckClicked(IDC_DEFAULT_ROUTE);
            UpdateTray();
            break;
        case IDM_QUIT: view_.EndDialog(); break;
        case IDM_ABOUTBOX: OnSysCommand(IDM_ABOUTBOX); break;
        default: break;
    }
}

std::vector<MenuItem> CTarnwickDlg::TrayMenu() {
    return {
        {IDM_SHOW, "显示主窗口"},
        {IDM_CONNECT, connect_mode_ ? "断开连接" : "连接"},
        {IDM_DETAILS, "连接详情", connected_},
        {IDM_DEFAULT_ROUTE, "默认路由", true, true, view_.IsChecked(IDC_DEFAULT_ROUTE)},
        {},
        {IDM_QUIT, "退出"},
    };
}

std::vector<MenuItem> CTarnwickDlg::WindowMenu() {
    return {
        {IDM_DETAILS, "连接详情", connected_},
        {IDM_DEFAULT_ROUTE, "默认路由", true, true, view_.IsChecked(IDC_DEFAULT_ROUTE)},
        {},
        {IDM_ABOUTBOX, "关于(&A)..."},
    };
}

std::string CTarnwickDlg::DetailsText() {
    TunnelDetails details{};
    if (connected_ && tunnel_.Details(&details) == 0) return details_text(details);
    return details_text_not_connected(view_.GetText(IDC_STATUS));
}

void CTarnwickDlg::UpdateTray() {
    if (destroyed_) return;
    view_.TraySetIcon(!connect_mode_ ? TrayIcon::Idle : connected_ ? TrayIcon::Connected : TrayIcon::Connecting);
    view_.TraySetMenu(TrayMenu());
}

void CTarnwickDlg::RefreshDetails() {
    if (!destroyed_ && view_.DetailsBoxOpen()) view_.SetDetailsText(DetailsText());
}

void CTarnwickDlg::OnMinimized() {
    // Without a tray the window stays minimised: hidden it could never be brought back.
    if (view_.TrayAvailable()) view_.HideWindow();
}

bool CTarnwickDlg::OnCloseRequest() { return view_.AskOkCancel("是否退出客户端程序？"); }

bool CTarnwickDlg::OnSysCommand(int command) {
    if ((command & 0xFFF0) != IDM_ABOUTBOX) return false;
    view_.RunAboutBox();
    return true;
}

void CTarnwickDlg::LoadSettings() {
    store_.Create();
    view_.SetText(IDC_SERIAL, stored_text(store_.Read("UUID", kReadLimit)));
    view_.SetText(IDC_ACCOUNT, stored_text(store_.Read("USER", kReadLimit)));
    view_.SetText(IDC_PASSWORD, stored_text(store_.Read("PASS", kReadLimit)));
    const struct {
        const char* name;
        int id;
    } flags[] = {{"SAVE", IDC_REMEMBER}, {"DEFRT", IDC_DEFAULT_ROUTE}, {"AUTO", IDC_AUTOCONNECT}};
    for (const auto& flag : flags) {
        if (std::optional<std::string> value = store_.Read(flag.name, kReadLimit)) {
            view_.SetCheck(flag.id, StoredFlagOn(stored_text(value)));
        }
    }
    if (IsAutoStart()) view_.SetCheck(IDC_AUTOSTART, true);
}

void CTarnwickDlg::SaveSettings() {
    if (!store_.Writable()) return;
    auto write_text = [this](const char* name, const std::string& text) {
        store_.Write(name, utf8_cut(text, kStoredTextBytes));
    };
    write_text("UUID", view_.GetText(IDC_SERIAL));
    write_text("USER", view_.GetText(IDC_ACCOUNT));
    if (view_.IsChecked(IDC_REMEMBER)) {
        write_text("PASS", view_.GetText(IDC_PASSWORD));
        store_.Write("SAVE", "1");
    } else {
        store_.Write("PASS", "");
        store_.Write("SAVE", "0");
    }
    store_.Write("AUTO", view_.IsChecked(IDC_AUTOCONNECT) ? "1" : "0");
    store_.Write("DEFRT", view_.IsChecked(IDC_DEFAULT_ROUTE) ? "1" : "0");
}

bool CTarnwickDlg::IsAutoStart() {
    std::optional<std::string> entry = autostart_.Read();
    if (!entry || entry->empty()) return false;
    return *entry == autostart_.ProgramPath();
}

void CTarnwickDlg::SetAutoStart(bool on) {
    if (on) autostart_.Write(autostart_.ProgramPath());
    else autostart_.Delete();
}

void CTarnwickDlg::FillGatewayChooser() {
    std::string serial = view_.GetText(IDC_SERIAL);
    view_.ChooserReset();
    bool added = false;
    for (const GatewayEntry& e : gateways_.entries()) {
        if (e.deleted != 0) continue;
        int index = view_.ChooserAdd(e.name);
        added = true;
        if (e.serial == serial) view_.ChooserSelect(index);
    }
    view_.EnableControl(IDC_CHOOSER, added);
}
