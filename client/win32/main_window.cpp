/*
 * Carries the main window's Win32 messages to CTarnwickDlg and carries out that logic's MainView
 * calls on the dialog's controls, the shell tray icon, a non-modal details box and the nested
 * modal dialogs. DialogProc binds this object to the window at WM_INITDIALOG. Handle then turns
 * commands, timers, tray notifications, close requests and system commands into calls on the
 * logic's handlers. The window runs either modally through Run or without a loop of its own
 * through Create, and EndDialog ends both kinds after closing the dialogs stacked above it. The
 * tray's state is kept here so the icon can be built again at any time, including after the
 * taskbar restarts.
 */
#include "client/win32/main_window.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "client/field_limits.h"
#include "client/win32/gateway_dialogs.h"
#include "client/win32/resource.h"
#include "client/windows/wide_text_win32.h"

namespace {

HICON load_icon(int id, int size) {
    return static_cast<HICON>(LoadImageW(win32_instance(), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_SHARED));
}

}  // namespace

Win32MainWindow::Win32MainWindow(CTarnwickApp& app, TunnelApi& tunnel, SettingsStore& store,
                                 AutoStartEntry& autostart)
    : app_(app), logic_(*this, tunnel, store, autostart, app.gateways()) {
    // Icons loaded with LR_SHARED are owned by the system, so none of them is destroyed here or in
    // the destructor.
    icon_big_ = load_icon(IDI_TARNWICK, GetSystemMetrics(SM_CXICON));
    icon_small_ = load_icon(IDI_TARNWICK, GetSystemMetrics(SM_CXSMICON));
    int tray = GetSystemMetrics(SM_CXSMICON);
    // The index follows TrayIcon's order (Idle 0, Connecting 1, Connected 2), which TrayCall
    // relies on when it casts tray_icon_ to an index.
    tray_icons_[0] = load_icon(IDI_TARNWICK, tray);
    tray_icons_[1] = load_icon(IDI_TRAY_CONNECTING, tray);
    tray_icons_[2] = load_icon(IDI_TRAY_CONNECTED, tray);
    // This is zero when registration fails, and Handle tests for that case.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
}

Win32MainWindow::~Win32MainWindow() {
    // Destroying the window here still sends WM_DESTROY, so the logic's OnDestroy runs even when
    // Destroy or EndDialog was never called.
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

void Win32MainWindow::Run() {
    // Returns once EndDialog's ::EndDialog has ended the modal loop.
    DialogBoxParamW(win32_instance(), MAKEINTRESOURCEW(IDD_TARNWICK_DIALOG), nullptr, DialogProc,
                    reinterpret_cast<LPARAM>(this));
}

HWND Win32MainWindow::Create() {
    // Set before creation so that EndDialog, which may run from any message, destroys the window
    // instead of calling ::EndDialog.
    modeless_ = true;
    return CreateDialogParamW(win32_instance(), MAKEINTRESOURCEW(IDD_TARNWICK_DIALOG), nullptr, DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

void Win32MainWindow::Destroy() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

INT_PTR CALLBACK Win32MainWindow::DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        // Messages that come before WM_INITDIALOG find no pointer and get default handling further
        // down.
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        auto* self = reinterpret_cast<Win32MainWindow*>(lp);
        self->hwnd_ = hwnd;
        self->OnInitDialog();
        return TRUE;
    }
    auto* self = reinterpret_cast<Win32MainWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (self == nullptr) return FALSE;
    return self->Handle(msg, wp, lp);
}

void Win32MainWindow::OnInitDialog() {
    // The About item of the system menu, when the string is there.
    wchar_t about[64] = {};
    HMENU system_menu = GetSystemMenu(hwnd_, FALSE);
    // With no string or no system menu, the About item is left out.
    if (system_menu != nullptr && LoadStringW(win32_instance(), IDS_ABOUTBOX, about, 64) > 0) {
        AppendMenuW(system_menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(system_menu, MF_STRING, IDM_ABOUTBOX, about);
    }
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big_));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_small_));
    // Typing limits: what the login carries, in bytes of the gateway's code page.
    edits_.Limit(hwnd_, IDC_SERIAL, field_width(TextField::Serial));
    edits_.Limit(hwnd_, IDC_ACCOUNT, field_width(TextField::Account));
    edits_.Limit(hwnd_, IDC_PASSWORD, field_width(TextField::Password));
    // Runs last, so the logic starts with the icons and the typing limits already in place.
    logic_.OnInitDialog();
}

INT_PTR Win32MainWindow::Handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_COMMAND:
            OnCommand(LOWORD(wp), HIWORD(wp));
            return TRUE;
        case WM_TIMER:
            logic_.OnTimer(static_cast<int>(wp));
            return TRUE;
        case WM_TRAY_NOTIFY: {
            TrayEvent event = TrayEvent::Other;
            // The low word of lp holds the mouse message that the shell reports for the icon.
            switch (LOWORD(lp)) {
                case WM_LBUTTONUP: event = TrayEvent::Click; break;
                case WM_LBUTTONDBLCLK: event = TrayEvent::DoubleClick; break;
                case WM_RBUTTONUP:
                case WM_CONTEXTMENU: event = TrayEvent::ContextMenu; break;
                case WM_MBUTTONUP: event = TrayEvent::MiddleClick; break;
                default: return TRUE;  // mouse moves and button presses: nothing to do
            }
            logic_.OnTrayNotify(event);
            SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        case WM_SIZE:
            if (wp == SIZE_MINIMIZED) logic_.OnMinimized();
            // Returning FALSE lets the default handling finish the minimise.
            return FALSE;
        case WM_CLOSE:
            // The close button, Alt+F4, Close on the system menu: only after the question.
            if (logic_.OnCloseRequest()) EndDialog();
            return TRUE;
        case WM_SYSCOMMAND:
            // When the logic takes the command, such as the About item, default handling is
            // skipped; otherwise the system menu behaves as usual.
            if (logic_.OnSysCommand(static_cast<int>(wp))) {
                SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;
        case WM_CONTEXTMENU:
            menu_at_ = POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
            // The pair -1, -1 means the menu came from the keyboard. A window whose top-left
            // corner is at (100, 50) then gets its menu at (120, 70).
            if (menu_at_.x == -1 && menu_at_.y == -1) {  // from the keyboard: at the window
                RECT r{};
                GetWindowRect(hwnd_, &r);
                menu_at_ = POINT{r.left + 20, r.top + 20};
            }
            // menu_at_ is set first because PopupMenu, which the logic may call from here, opens
            // the menu at that point.
            logic_.OnContextMenu();
            return TRUE;
        case WM_PAINT:
            // Only the minimised window is painted here; otherwise the dialog paints itself.
            if (IsIconic(hwnd_)) {
                Paint();
                return TRUE;
            }
            return FALSE;
        case WM_QUERYDRAGICON:
            SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(icon_small_));
            return TRUE;
        case WM_ENDSESSION:
            // The log-on session ends: the process ends once this returns, so the tunnel is
            // given up and the host restored now, as when the window is destroyed.
            if (wp) {
                // The nested dialogs are closed before the logic runs, in the same order EndDialog
                // uses.
                CloseOpenDialogs();
                logic_.OnDestroy();
            }
            SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
            return TRUE;
        case WM_DESTROY:
            logic_.OnDestroy();
            // The details box goes down with the window, and DetailsProc then clears details_.
            if (details_ != nullptr) DestroyWindow(details_);
            return FALSE;
        case WM_NCDESTROY:
            // Cleared last, so that the destructor, Destroy and EndDialog do nothing once the
            // window is gone.
            hwnd_ = nullptr;
            return FALSE;
        default:
            // Only an icon that had been shown is added again, and the result decides what
            // TrayAvailable reports afterwards.
            if (msg == taskbar_created_ && taskbar_created_ != 0 && tray_added_) {
                // Explorer started again: the icon must be added anew.
                tray_added_ = false;
                tray_added_ = TrayCall(NIM_ADD);
                return TRUE;
            }
            return FALSE;
    }
}

void Win32MainWindow::OnCommand(int id, int code) {
    switch (id) {
        case IDOK:  // Enter where the default button is not asked directly
        case IDC_CONNECT:
            // Only clicks reach OnConnect; the button's other notifications are ignored.
            if (code == BN_CLICKED) logic_.OnConnect();
            break;
        case IDCANCEL: EndDialog(); break;  // Escape: no question
        case IDC_REMEMBER:
        case IDC_AUTOCONNECT:
        case IDC_AUTOSTART:
        case IDC_DEFAULT_ROUTE:
            if (code == BN_CLICKED) logic_.OnCheckClicked(id);
            break;
        case IDC_MANAGE:
            if (code == BN_CLICKED) logic_.OnManageGateways();
            break;
        case IDC_CHOOSER:
            if (code == CBN_SELCHANGE) logic_.OnChooserSelChange();
            break;
        case IDC_SERIAL:
        case IDC_ACCOUNT:
        case IDC_PASSWORD:
            // EN_UPDATE comes before the edit shows the change, so edits_ sees every change to
            // these three fields before it is displayed.
            if (code == EN_UPDATE) edits_.OnUpdate(hwnd_, id);
            break;
        default: break;
    }
}

void Win32MainWindow::Paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd_, &ps);
    SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT r{};
    GetClientRect(hwnd_, &r);
    // With a 36-pixel-wide client area and a 32-pixel icon, x = (36 - 32 + 1) / 2 = 2, which
    // centres the icon.
    int x = (r.right - r.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (r.bottom - r.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, icon_big_);
    EndPaint(hwnd_, &ps);
}

std::string Win32MainWindow::GetText(int id) { return win32_dlg_text(hwnd_, id); }

// Text is written through edits_, the same object that sets the typing limits, rather than
// directly to the control.
void Win32MainWindow::SetText(int id, const std::string& text) { edits_.Set(hwnd_, id, text); }

bool Win32MainWindow::IsChecked(int id) { return IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; }

void Win32MainWindow::SetCheck(int id, bool checked) { CheckDlgButton(hwnd_, id, checked ? BST_CHECKED : BST_UNCHECKED); }

void Win32MainWindow::EnableControl(int id, bool enabled) { EnableWindow(GetDlgItem(hwnd_, id), enabled); }

void Win32MainWindow::ShowMessage(const std::string& text, MessageIcon icon) {
    win32_message_box(hwnd_, text, icon, MB_OK);
}

bool Win32MainWindow::AskOkCancel(const std::string& text) {
    return win32_message_box(hwnd_, text, MessageIcon::Warning, MB_OKCANCEL) == IDOK;
}

// One Win32 timer per id; setting the same id again replaces its period.
void Win32MainWindow::SetTimer(int id, int period_ms) {
    ::SetTimer(hwnd_, static_cast<UINT_PTR>(id), static_cast<UINT>(period_ms), nullptr);
}

void Win32MainWindow::KillTimer(int id) { ::KillTimer(hwnd_, static_cast<UINT_PTR>(id)); }

bool Win32MainWindow::TrayCall(DWORD message) {
    // Every field is filled on each call, so ADD, MODIFY and DELETE each carry the current icon,
    // tip and callback message.
    tray_.cbSize = sizeof tray_;
    tray_.hWnd = hwnd_;
    tray_.uID = kTrayIconId;
    tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_.uCallbackMessage = WM_TRAY_NOTIFY;
    tray_.hIcon = tray_icons_[static_cast<int>(tray_icon_)];
    return Shell_NotifyIconW(message, &tray_) != FALSE;
}

void Win32MainWindow::SetTrayTip(const std::string& tip) {
    tray_tip_ = win_wide(tip);
    // The tip holds 127 characters and its zero; a surrogate pair is never split.
    size_t n = std::min(tray_tip_.size(), std::size(tray_.szTip) - 1);
    if (n > 0 && n < tray_tip_.size() && IS_HIGH_SURROGATE(tray_tip_[n - 1])) --n;
    // The buffer is zero-filled first, so the copied text always ends with a terminator.
    std::fill(std::begin(tray_.szTip), std::end(tray_.szTip), L'\0');
    std::copy_n(tray_tip_.begin(), n, tray_.szTip);
}

void Win32MainWindow::TrayAdd(const std::string& tip) {
    SetTrayTip(tip);
    // tray_added_ records whether the shell accepted the icon; TrayModify, TraySetIcon and
    // TrayDelete contact the shell only while it is true.
    tray_added_ = TrayCall(NIM_ADD);
}

void Win32MainWindow::TrayModify(const std::string& tip) {
    // The tip is stored even without an icon, so a later re-add on TaskbarCreated shows the
    // current text.
    SetTrayTip(tip);
    if (tray_added_) TrayCall(NIM_MODIFY);
}

void Win32MainWindow::TrayDelete() {
    if (tray_added_) TrayCall(NIM_DELETE);
    tray_added_ = false;
}

void Win32MainWindow::TraySetIcon(TrayIcon icon) {
    // Makes no shell call when the picture is unchanged, but the picture is still recorded while
    // no icon is shown.
    if (icon == tray_icon_) return;
    tray_icon_ = icon;
    if (tray_added_) TrayCall(NIM_MODIFY);
}

// Only stored here; TrayPopupMenu shows it.
void Win32MainWindow::TraySetMenu(const std::vector<MenuItem>& items) { tray_menu_ = items; }

int Win32MainWindow::TrayPopupMenu() {
    POINT at{};
    // This toolkit shows the menu itself at the pointer and returns the chosen command, rather
    // than 0.
    GetCursorPos(&at);
    return win32_track_menu(hwnd_, tray_menu_, at);
}

// True only while this window's icon is in the tray, as Shell_NotifyIcon last reported.
bool Win32MainWindow::TrayAvailable() { return tray_added_; }

void Win32MainWindow::HideWindow() { ShowWindow(hwnd_, SW_HIDE); }

void Win32MainWindow::ShowNormalForeground() {
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd_);
}

void Win32MainWindow::ChooserReset() { SendDlgItemMessageW(hwnd_, IDC_CHOOSER, CB_RESETCONTENT, 0, 0); }

int Win32MainWindow::ChooserAdd(const std::string& text) {
    std::wstring wide = win_wide(text);
    // CB_ADDSTRING returns the new item's index, which in a sorted box need not be the last, or a
    // negative error value.
    return static_cast<int>(SendDlgItemMessageW(hwnd_, IDC_CHOOSER, CB_ADDSTRING, 0,
                                                reinterpret_cast<LPARAM>(wide.c_str())));
}

void Win32MainWindow::ChooserSelect(int index) {
    SendDlgItemMessageW(hwnd_, IDC_CHOOSER, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

std::string Win32MainWindow::ChooserSelectedText() {
    LRESULT index = SendDlgItemMessageW(hwnd_, IDC_CHOOSER, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) return {};
    LRESULT length = SendDlgItemMessageW(hwnd_, IDC_CHOOSER, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR || length < 0) return {};
    // One extra character for the terminator that the combo box writes.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    LRESULT got = SendDlgItemMessageW(hwnd_, IDC_CHOOSER, CB_GETLBTEXT, static_cast<WPARAM>(index),
                                      reinterpret_cast<LPARAM>(text.data()));
    if (got == CB_ERR || got < 0) return {};
    // got is the length without the terminator, so the string ends right after the text.
    text.resize(static_cast<size_t>(got));
    return win_utf8(text);
}

void Win32MainWindow::RunGatewayManager() {
    // The manager exists only for its modal run; it shares dialogs_ so that CloseOpenDialogs can
    // end it.
    Win32GatewayManager manager(app_.uid_mng(), app_.uid_add(), dialogs_);
    manager.Run(hwnd_);
}

void Win32MainWindow::RunAboutBox() {
    Win32AboutBox about(dialogs_);
    about.Run(hwnd_);
}

int Win32MainWindow::PopupMenu(const std::vector<MenuItem>& items) { return win32_track_menu(hwnd_, items, menu_at_); }

void Win32MainWindow::CloseOpenDialogs() {
    // Innermost first: each ends its own modal run, which returns once control comes back.
    for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it) ::EndDialog(*it, IDCANCEL);
}

void Win32MainWindow::EndDialog() {
    // ending_ is never reset, so a second request, such as WM_CLOSE followed by IDCANCEL, does
    // nothing; a window that is already gone is skipped as well.
    if (ending_ || hwnd_ == nullptr) return;
    ending_ = true;
    CloseOpenDialogs();
    // A window made by Create has no modal loop to end, so it is destroyed, and WM_DESTROY then
    // runs the logic's OnDestroy.
    if (modeless_) DestroyWindow(hwnd_);
    else ::EndDialog(hwnd_, IDCANCEL);
}

INT_PTR CALLBACK Win32MainWindow::DetailsProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_INITDIALOG: SetWindowLongPtrW(hwnd, DWLP_USER, lp); return TRUE;
        case WM_COMMAND:
            // A non-modal box is destroyed rather than ended with EndDialog.
            if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) DestroyWindow(hwnd);
            return TRUE;
        case WM_DESTROY: {
            auto* self = reinterpret_cast<Win32MainWindow*>(GetWindowLongPtrW(hwnd, DWLP_USER));
            // Cleared only when the pointer still names this box.
            if (self != nullptr && self->details_ == hwnd) self->details_ = nullptr;
            return FALSE;
        }
        default: return FALSE;
    }
}

void Win32MainWindow::OpenDetailsBox(const std::string& text) {
    if (details_ == nullptr) {
        details_ = CreateDialogParamW(win32_instance(), MAKEINTRESOURCEW(IDD_DETAILS), hwnd_, DetailsProc,
                                      reinterpret_cast<LPARAM>(this));
        // When creation fails nothing is shown, and DetailsBoxOpen stays false.
        if (details_ == nullptr) return;
    }
    SetDetailsText(text);
    // Whether new or already open, the box is shown and brought to the front on every call.
    ShowWindow(details_, SW_SHOWNORMAL);
    SetForegroundWindow(details_);
}

bool Win32MainWindow::DetailsBoxOpen() { return details_ != nullptr; }

void Win32MainWindow::SetDetailsText(const std::string& text) {
    if (details_ == nullptr) return;
    // A multi-line edit breaks lines at "\r\n".
    std::string lines;
    for (char c : text) {
        // For example, "a\nb" becomes "a\r\nb".
        if (c == '\n') lines += '\r';
        lines += c;
    }
    win32_set_dlg_text(details_, IDC_DETAILS_TEXT, lines);
}
