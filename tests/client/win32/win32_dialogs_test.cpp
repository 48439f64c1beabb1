// The Win32 dialogs of tarnwick.exe, built from its resources and driven by the same window
// logic as the Qt ones, on a display (under wine: an X display of the test run's own). The
// tunnel service, settings key and Run entry are the recording fakes; message boxes and menus
// are answered through the hooks of win32_common.h.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/status_text.h"
#include "client/win32/main_window.h"
#include "client/win32/resource.h"
#include "client/win32/win32_common.h"
#include "client/windows/wide_text_win32.h"
#include "tests/client/client_fakes.h"

namespace {

INT_PTR CALLBACK plain_proc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG ? TRUE : FALSE; }

// A control as the resource must make it: class, text, rectangle in dialog units and the
// styles it must have (and those it must not).
struct ControlSpec {
    int id;  // -1: a label, found by its text
    const wchar_t* klass;
    const char* text;
    RECT rect;  // x, y, width, height
    DWORD styles = 0;
    DWORD absent = 0;
};

struct DialogSpec {
    int template_id;
    const char* caption;
    int width, height;
    std::vector<ControlSpec> controls;
};

const DialogSpec kDialogs[] = {
    {IDD_TARNWICK_DIALOG, "QuenthalVPN客户端 V1.2.4", 170, 153,
     {
         {-1, L"Static", "网关序列号：", {10, 27, 42, 8}},
         {-1, L"Static", "客户端帐号：", {10, 47, 42, 8}},
         {-1, L"Static", "客户端密码：", {10, 66, 42, 8}},
         {1000, L"Button", "记住密码", {38, 85, 43, 10}, BS_AUTOCHECKBOX | WS_TABSTOP},
         {1001, L"Edit", "", {53, 26, 90, 12}, WS_TABSTOP, ES_PASSWORD},
         {1002, L"Edit", "", {53, 45, 90, 12}, WS_TABSTOP, ES_PASSWORD},
         {1003, L"Edit", "", {53, 64, 90, 12}, ES_PASSWORD},
         {1004, L"Edit", "", {0, 139, 170, 14}, ES_CENTER | WS_DISABLED},
         {1005, L"Button", "连接", {53, 118, 63, 14}, BS_DEFPUSHBUTTON},
         {1006, L"Button", "自动连接", {88, 85, 43, 10}, BS_AUTOCHECKBOX},
         {1007, L"Button", "开机启动", {38, 100, 43, 10}, BS_AUTOCHECKBOX},
         {1008, L"Button", "默认路由", {88, 100, 43, 10}, BS_AUTOCHECKBOX, WS_VISIBLE},
         {1013, L"Button", "...", {147, 8, 16, 12}},
         {1014, L"ComboBox", "", {53, 8, 91, 95}, CBS_DROPDOWNLIST, CBS_SORT},
         {-1, L"Static", "选择网关：", {17, 9, 35, 8}},
     }},
    {IDD_UID_MNG, "网关管理", 355, 178,
     {
         {1006, L"SysListView32", "", {0, 0, 282, 178}, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS},
         {1010, L"Button", "添加", {293, 15, 50, 14}},
         {1011, L"Button", "删除", {293, 35, 50, 14}},
     }},
    {IDD_UID_ADD, "添加网关", 219, 133,
     {
         {1, L"Button", "确定", {51, 109, 50, 14}, BS_DEFPUSHBUTTON},
         {2, L"Button", "取消", {117, 109, 50, 14}},
         {-1, L"Static", "网关序列号：", {29, 39, 58, 8}},
         {-1, L"Static", "客户端帐号：", {29, 61, 59, 8}},
         {-1, L"Static", "客户端密码：", {29, 84, 58, 8}},
         {-1, L"Static", "名称备注：", {36, 17, 41, 8}},
         {1007, L"Edit", "", {83, 16, 105, 14}},
         {1008, L"Edit", "", {83, 36, 105, 14}},
         {1009, L"Edit", "", {83, 57, 105, 14}},
         {1010, L"Edit", "", {83, 81, 105, 14}, 0, ES_PASSWORD},
     }},
    {IDD_ABOUTBOX, "关于", 170, 62,
     {
         {-1, L"Static", "QuenthalVPN客户端 V1.2.4", {42, 14, 114, 8}},
         {1, L"Button", "确定", {113, 41, 50, 14}, BS_DEFPUSHBUTTON},
     }},
};

HWND find_label(HWND dialog, const std::string& text) {
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(child) == -1 || GetDlgCtrlID(child) == 0xFFFF) {
            if (win32_get_text(child) == text) return child;
        }
    }
    return nullptr;
}

TEST(Win32Resources, DialogsHaveTheirControlsTextsAndSizes) {
    for (const DialogSpec& spec : kDialogs) {
        SCOPED_TRACE(spec.caption);
        HWND dialog = CreateDialogParamW(win32_instance(), MAKEINTRESOURCEW(spec.template_id), nullptr, plain_proc, 0);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(win32_get_text(dialog), spec.caption);
        RECT size{0, 0, spec.width, spec.height};
        MapDialogRect(dialog, &size);
        RECT client{};
        GetClientRect(dialog, &client);
        EXPECT_EQ(client.right, size.right);
        EXPECT_EQ(client.bottom, size.bottom);
        for (const ControlSpec& c : spec.controls) {
            SCOPED_TRACE(c.text + std::string(" ") + std::to_string(c.id));
            HWND control = c.id == -1 ? find_label(dialog, c.text) : GetDlgItem(dialog, c.id);
            ASSERT_NE(control, nullptr);
            wchar_t klass[64] = {};
            GetClassNameW(control, klass, 64);
            EXPECT_EQ(lstrcmpiW(klass, c.klass), 0) << win_utf8(klass);
            if (c.id != 1014 && c.id != 1006) {
                EXPECT_EQ(win32_get_text(control), c.text);
            }
            // The dialog manager converts position and size each on its own.
            RECT at{c.rect.left, c.rect.top, c.rect.right, c.rect.bottom};
            MapDialogRect(dialog, &at);
            RECT expected{at.left, at.top, at.left + at.right, at.top + at.bottom};
            RECT actual{};
            GetWindowRect(control, &actual);
            MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
            EXPECT_EQ(actual.left, expected.left);
            EXPECT_EQ(actual.top, expected.top);
            EXPECT_EQ(actual.right - actual.left, expected.right - expected.left);
            if (c.id != 1014) {
                EXPECT_EQ(actual.bottom - actual.top, expected.bottom - expected.top);
            }
            LONG style = GetWindowLongW(control, GWL_STYLE);
            EXPECT_EQ(static_cast<DWORD>(style) & c.styles, c.styles);
            EXPECT_EQ(static_cast<DWORD>(style) & c.absent, 0u);
        }
        DestroyWindow(dialog);
    }
    // The main window: a minimise box, no maximise box, a taskbar button of its own.
    HWND main = CreateDialogParamW(win32_instance(), MAKEINTRESOURCEW(IDD_TARNWICK_DIALOG), nullptr, plain_proc, 0);
    ASSERT_NE(main, nullptr);
    LONG style = GetWindowLongW(main, GWL_STYLE);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(GetWindowLongW(main, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    DestroyWindow(main);
    wchar_t text[64] = {};
    LoadStringW(win32_instance(), IDS_ABOUTBOX, text, 64);
    EXPECT_EQ(win_utf8(text), "关于(&A)...");
    LoadStringW(win32_instance(), IDS_SOCKETS_INIT_FAILED, text, 64);
    EXPECT_EQ(win_utf8(text), "Windows 套接字初始化失败。");
}

// Steps run one per tick of a thread timer, so they also run inside the modal loops of the
// dialogs they open. A step returns false while what it waits for has not happened yet.
class ModalScript {
public:
    explicit ModalScript(std::deque<std::function<bool()>> steps) : steps_(std::move(steps)) {
        script_ = this;
        timer_ = SetTimer(nullptr, 0, 10, Tick);
    }
    ~ModalScript() {
        KillTimer(nullptr, timer_);
        script_ = nullptr;
    }
    bool done() const { return steps_.empty(); }
    size_t left() const { return steps_.size(); }

private:
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        ModalScript* s = script_;
        if (s == nullptr || s->running_ || s->steps_.empty()) return;
        s->running_ = true;
        if (s->steps_.front()()) {
            s->steps_.pop_front();
            s->waited_ = 0;
        } else if (++s->waited_ > kPatience) {
            // What the step waits for never came: end every dialog of the thread, so the test
            // fails instead of waiting in a modal loop for ever.
            ADD_FAILURE() << "a step waited in vain; " << s->steps_.size() << " steps left";
            s->steps_.clear();
            EnumThreadWindows(GetCurrentThreadId(), [](HWND w, LPARAM) {
                PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
                return TRUE;
            }, 0);
        }
        s->running_ = false;
    }
    static constexpr int kPatience = 6000;  // ticks of 10 ms: a minute on a loaded machine
    static inline ModalScript* script_ = nullptr;
    std::deque<std::function<bool()>> steps_;
    UINT_PTR timer_ = 0;
    int waited_ = 0;
    bool running_ = false;
};

// The main window with the fakes around it; message boxes answer OK (or `answer`) and are
// recorded, as are the menus shown.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32_set_message_hook([this](const std::string& text, UINT type) {
            messages.push_back(text);
            types.push_back(type);
            return (type & MB_OKCANCEL) ? answer : IDOK;
        });
        win32_set_menu_hook([this](const std::vector<MenuItem>& items) {
            menus.push_back(items);
            return menu_choice;
        });
    }
    void TearDown() override {
        if (window) window->Destroy();
        win32_set_message_hook(nullptr);
        win32_set_menu_hook(nullptr);
    }
    void Open() {
        window = std::make_unique<Win32MainWindow>(app, tunnel, store, autostart);
        ASSERT_NE(window->Create(), nullptr);
        hwnd = window->hwnd();
    }
    std::string Text(int id) { return win32_dlg_text(hwnd, id); }
    void Type(int id, const char* text) { SetDlgItemTextW(hwnd, id, win_wide(text).c_str()); }
    void Click(int id) { SendMessageW(GetDlgItem(hwnd, id), BM_CLICK, 0, 0); }
    void Tick() { SendMessageW(hwnd, WM_TIMER, kPollTimer, 0); }
    void Tray(UINT mouse) { SendMessageW(hwnd, WM_TRAY_NOTIFY, kTrayIconId, mouse); }
    bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(hwnd, id)) != FALSE; }

    MemoryStore store;
    FakeTunnel tunnel;
    FakeAutoStart autostart;
    CTarnwickApp app{store};
    std::unique_ptr<Win32MainWindow> window;
    HWND hwnd = nullptr;
    std::vector<std::string> messages;
    std::vector<UINT> types;
    int answer = IDOK;
    std::vector<std::vector<MenuItem>> menus;
    int menu_choice = 0;
};

TEST_F(MainWindowTest, ConnectFlowAndStatusTexts) {
    store.values["UUID"] = "SN-0001";
    store.values["USER"] = "张三";
    Open();
    EXPECT_EQ(tunnel.calls.front(), std::string("start ") + rendezvous_host() + ":8888");
    EXPECT_EQ(Text(IDC_SERIAL), "SN-0001");
    EXPECT_EQ(Text(IDC_ACCOUNT), "张三");
    EXPECT_EQ(win_utf8(window->tray_tip()), kTipIdle);
    EXPECT_FALSE(Enabled(IDC_CHOOSER));  // no saved gateway

    // Empty fields are refused in the order serial, account, password; only the first is told.
    const struct {
        const char* serial;
        const char* account;
        const char* password;
        const char* message;
    } refusals[] = {{"", "", "", "请输入网关序列号!"}, {"SN", "", "pw", "请输入帐号!"}, {"SN", "a", "", "请输入密码!"}};
    for (const auto& r : refusals) {
        messages.clear();
        Type(IDC_SERIAL, r.serial);
        Type(IDC_ACCOUNT, r.account);
        Type(IDC_PASSWORD, r.password);
        Click(IDC_CONNECT);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], r.message);
        EXPECT_EQ(types[0] & MB_ICONMASK, static_cast<UINT>(MB_ICONEXCLAMATION));
        EXPECT_EQ(Text(IDC_CONNECT), "连接");
    }

    Type(IDC_SERIAL, "SN-0001");
    Type(IDC_ACCOUNT, "张三");
    Type(IDC_PASSWORD, "secret");
    tunnel.states = {0, 0, 1, 1, -3, 0, -10};
    Click(IDC_CONNECT);
    EXPECT_EQ(tunnel.calls.back(), "connect SN-0001/张三/secret");
    EXPECT_EQ(Text(IDC_CONNECT), "断开连接");
    EXPECT_EQ(Text(IDC_STATUS), "正在连接");
    EXPECT_FALSE(Enabled(IDC_CHOOSER));
    EXPECT_EQ(win_utf8(window->tray_tip()), kTipIdle);  // until the first change

    // The poll: each change of the state, as the table of texts says.
    const struct {
        const char* status;
        const char* tip;
    } polls[] = {
        {"正在连接", kTipIdle},  // 0 = the last shown state: nothing changes
        {"正在连接", kTipIdle},
        {"连接成功! IP:10.8.0.6 网关:192.168.1.1", "QuenthalVPN客户端\nIP:10.8.0.6\n网关:192.168.1.1\n掩码:255.255.255.0\n"},
        {"连接成功! IP:10.8.0.6 网关:192.168.1.1", "QuenthalVPN客户端\nIP:10.8.0.6\n网关:192.168.1.1\n掩码:255.255.255.0\n"},
        {"连接中断，稍候重连!", "QuenthalVPN客户端\n连接中断，稍候重连!\n"},
        {"正在连接……", "QuenthalVPN客户端\n正在连接……\n"},
        {"认证失败！帐号或密码错误！", "QuenthalVPN客户端\n认证失败！帐号或密码错误！\n"},
    };
    for (size_t i = 0; i < std::size(polls); ++i) {
        SCOPED_TRACE(i);
        Tick();
        EXPECT_EQ(Text(IDC_STATUS), polls[i].status);
        EXPECT_EQ(win_utf8(window->tray_tip()), polls[i].tip);
    }
    // -10 ended connect mode: the button reads Connect, the chooser stays disabled.
    EXPECT_EQ(Text(IDC_CONNECT), "连接");
    EXPECT_TRUE(Enabled(IDC_CONNECT));
    EXPECT_FALSE(window->logic().connect_mode());
    EXPECT_EQ(tunnel.calls.back(), "disconnect");
    EXPECT_EQ(store.values["USER"], "张三");  // saved when the connect was accepted
    EXPECT_EQ(store.values["PASS"], "");      // remember-password is off
}

TEST_F(MainWindowTest, TypingStopsAtTheFieldsWidthButLoadedTextsStayWhole) {
    std::string long_serial(50, 'S');
    store.values["UUID"] = long_serial;
    Open();
    EXPECT_EQ(Text(IDC_SERIAL), long_serial);
    // Typing into the account: 31 bytes of the code page; a Chinese character takes two.
    HWND account = GetDlgItem(hwnd, IDC_ACCOUNT);
    SetFocus(account);
    for (int i = 0; i < 20; ++i) SendMessageW(account, WM_CHAR, L'帐', 0);
    std::string typed = Text(IDC_ACCOUNT);
    EXPECT_EQ(typed.size(), 15u * 3);  // 15 characters of 3 UTF-8 bytes: 30 bytes of GBK
    SendMessageW(account, WM_CHAR, L'x', 0);
    EXPECT_EQ(Text(IDC_ACCOUNT), typed + "x");
    SendMessageW(account, WM_CHAR, L'y', 0);
    EXPECT_EQ(Text(IDC_ACCOUNT), typed + "x");
}

TEST_F(MainWindowTest, TrayClicksMenuAndWindowBehaviour) {
    Open();
    ASSERT_TRUE(window->tray_shown());
    // Minimised, the window hides; one click or a double click on the icon brings it back.
    for (UINT click : {static_cast<UINT>(WM_LBUTTONUP), static_cast<UINT>(WM_LBUTTONDBLCLK)}) {
        ShowWindow(hwnd, SW_MINIMIZE);
        EXPECT_FALSE(IsWindowVisible(hwnd));
        Tray(click);
        EXPECT_TRUE(IsWindowVisible(hwnd));
        EXPECT_FALSE(IsIconic(hwnd));
    }
    // The middle button does nothing; the right button shows the tray menu.
    ShowWindow(hwnd, SW_HIDE);
    Tray(WM_MBUTTONUP);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_TRUE(menus.empty());
    menu_choice = IDM_SHOW;
    Tray(WM_RBUTTONUP);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0], window->logic().TrayMenu());
    EXPECT_TRUE(IsWindowVisible(hwnd));

    // The default-route item flips the hidden box and saves it.
    menu_choice = IDM_DEFAULT_ROUTE;
    Tray(WM_RBUTTONUP);
    EXPECT_EQ(IsDlgButtonChecked(hwnd, IDC_DEFAULT_ROUTE), BST_CHECKED);
    EXPECT_EQ(store.values["DEFRT"], "1");

    // About from the system menu: the About box, modal, until its OK.
    bool about_seen = false;
    {
        ModalScript script({[&] {
            HWND d = window->open_dialog();
            if (d == nullptr || win32_get_text(d) != "关于") return false;
            about_seen = true;
            PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            return true;
        }});
        SendMessageW(hwnd, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    }
    EXPECT_TRUE(about_seen);
    EXPECT_EQ(window->open_dialog(), nullptr);
    HMENU system_menu = GetSystemMenu(hwnd, FALSE);
    wchar_t about[64] = {};
    GetMenuStringW(system_menu, IDM_ABOUTBOX, about, 64, MF_BYCOMMAND);
    EXPECT_EQ(win_utf8(about), "关于(&A)...");

    // Closing asks; Cancel keeps the window, OK ends it, stopping the service and the icon.
    answer = IDCANCEL;
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(messages.back(), "是否退出客户端程序？");
    EXPECT_EQ(types.back() & (MB_ICONMASK | MB_TYPEMASK), static_cast<UINT>(MB_ICONEXCLAMATION | MB_OKCANCEL));
    EXPECT_TRUE(IsWindow(hwnd));
    answer = IDOK;
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(tunnel.calls.back(), "stop");
    EXPECT_FALSE(window->tray_shown());
}

// Escape ends the window at once; at the end of the log-on session the process ends as soon as
// WM_ENDSESSION returns. Either way the tunnel is disconnected and stopped first, unasked.
TEST_F(MainWindowTest, EscapeAndTheSessionsEndDisconnectWithoutAQuestion) {
    const struct {
        const char* name;
        UINT message;
        WPARAM wp;
    } ends[] = {{"Escape", WM_COMMAND, IDCANCEL}, {"end of session", WM_ENDSESSION, TRUE}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        tunnel.calls.clear();
        Open();
        Type(IDC_SERIAL, "SN");
        Type(IDC_ACCOUNT, "a");
        Type(IDC_PASSWORD, "p");
        Click(IDC_CONNECT);
        ASSERT_TRUE(window->logic().connect_mode());
        SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0);
        EXPECT_EQ(tunnel.calls.back(), "connect SN/a/p");  // only asked: nothing ends yet
        SendMessageW(hwnd, end.message, end.wp, 0);
        EXPECT_TRUE(messages.empty());
        ASSERT_GE(tunnel.calls.size(), 2u);
        EXPECT_EQ(tunnel.calls[tunnel.calls.size() - 2], "disconnect");
        EXPECT_EQ(tunnel.calls.back(), "stop");
        EXPECT_FALSE(window->tray_shown());
        window->Destroy();
    }
}

TEST_F(MainWindowTest, GatewayManagerAndAddDialog) {
    store.values["UUIDS"] = std::string("SN1|acct1|pw1|办公室\nSN2|acct2|pw2|home\n") + '\0';
    app.gateways().Load();
    store.values["UUID"] = "SN2";
    Open();
    // The chooser lists the oldest first and selects the entry of the loaded serial.
    ASSERT_EQ(SendDlgItemMessageW(hwnd, IDC_CHOOSER, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(window->ChooserSelectedText(), "home");
    SendDlgItemMessageW(hwnd, IDC_CHOOSER, CB_SETCURSEL, 0, 0);
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDC_CHOOSER, CBN_SELCHANGE), 0);
    EXPECT_EQ(Text(IDC_SERIAL), "SN1");
    EXPECT_EQ(Text(IDC_PASSWORD), "pw1");

    auto dialog_is = [this](const char* caption) {
        HWND d = window->open_dialog();
        return d != nullptr && IsWindowVisible(d) && win32_get_text(d) == caption;
    };
    auto list = [this] { return GetDlgItem(window->open_dialog(), IDC_MNG_LIST); };
    auto post = [this](int id) {
        HWND d = window->open_dialog();
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(d, id)));
    };
    auto row_text = [&](int row, int column) {
        wchar_t buf[128] = {};
        ListView_GetItemText(list(), row, column, buf, 128);
        return win_utf8(buf);
    };
    auto click_row = [&](int row) {
        NMITEMACTIVATE n{};
        n.hdr.hwndFrom = list();
        n.hdr.idFrom = IDC_MNG_LIST;
        n.hdr.code = NM_CLICK;
        n.iItem = row;
        n.ptAction = POINT{200, 5};  // on the row's text, away from its check box
        SendMessageW(window->open_dialog(), WM_NOTIFY, IDC_MNG_LIST, reinterpret_cast<LPARAM>(&n));
    };
    std::vector<std::string> seen;
    ModalScript script({
        [&] {
            if (!dialog_is("网关管理")) return false;
            // Newest first; the password is never shown.
            EXPECT_EQ(ListView_GetItemCount(list()), 2);
            EXPECT_EQ(row_text(0, 0), "home");
            EXPECT_EQ(row_text(1, 0), "办公室");
            EXPECT_EQ(row_text(1, 1), "SN1");
            EXPECT_EQ(row_text(1, 2), "acct1");
            EXPECT_TRUE(ListView_GetExtendedListViewStyle(list()) & LVS_EX_CHECKBOXES);
            post(IDC_MNG_ADD);
            return true;
        },
        [&] {
            if (!dialog_is("添加网关")) return false;
            post(IDOK);  // every field empty
            return true;
        },
        [&] {
            if (messages.empty()) return false;
            seen.push_back(messages.back());
            HWND d = window->open_dialog();
            SetDlgItemTextW(d, IDC_ADD_NAME, L"home");
            SetDlgItemTextW(d, IDC_ADD_SERIAL, L"SN3");
            SetDlgItemTextW(d, IDC_ADD_ACCOUNT, L"张三");
            SetDlgItemTextW(d, IDC_ADD_PASSWORD, L"p w");
            post(IDOK);  // the name is taken
            return true;
        },
        [&] {
            if (messages.size() < 2) return false;
            seen.push_back(messages.back());
            SetDlgItemTextW(window->open_dialog(), IDC_ADD_NAME, L"新 网关");
            post(IDOK);
            return true;
        },
        [&] {
            if (!dialog_is("网关管理")) return false;
            EXPECT_EQ(ListView_GetItemCount(list()), 3);
            EXPECT_EQ(row_text(0, 0), "新 网关");
            // Mark the oldest row, then turn the mark over twice more: a click elsewhere in
            // the list takes every mark away.
            click_row(2);
            EXPECT_TRUE(ListView_GetCheckState(list(), 2));
            click_row(-1);
            EXPECT_FALSE(ListView_GetCheckState(list(), 2));
            click_row(2);
            post(IDC_MNG_REMOVE);
            return true;
        },
        [&] {
            if (ListView_GetItemCount(list()) != 2) return false;
            EXPECT_EQ(row_text(1, 0), "home");
            PostMessageW(window->open_dialog(), WM_COMMAND, IDCANCEL, 0);  // Escape
            return true;
        },
    });
    Click(IDC_MANAGE);  // returns when the manager has closed
    EXPECT_TRUE(script.done()) << script.left() << " steps left";
    EXPECT_EQ(seen, (std::vector<std::string>{"请输入名称!", "名称已存在，请勿重复添加!"}));
    // Saved at once; the chooser follows when the manager has closed.
    EXPECT_EQ(store.values["UUIDS"], std::string("SN2|acct2|pw2|home\nSN3|张三|p w|新 网关\n") + '\0');
    ASSERT_EQ(SendDlgItemMessageW(hwnd, IDC_CHOOSER, CB_GETCOUNT, 0, 0), 2);
}

}  // namespace

namespace {

// The window as it is on the screen, as a 24-bit BMP file.
bool save_window_bmp(HWND window, const std::string& path) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    RECT r{};
    GetWindowRect(window, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    // From the window's own surface, which holds what it and its children last painted.
    HDC screen = GetWindowDC(window);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bitmap);
    BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    GdiFlush();
    DWORD row = static_cast<DWORD>((w * 3 + 3) & ~3), size = row * static_cast<DWORD>(h);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + size;
    info.bmiHeader.biSizeImage = size;
    bool ok = false;
    HANDLE out = CreateFileW(win_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        DWORD n = 0;
        ok = WriteFile(out, &file, sizeof file, &n, nullptr) && WriteFile(out, &info.bmiHeader, sizeof info.bmiHeader, &n, nullptr) &&
             WriteFile(out, bits, size, &n, nullptr);
        CloseHandle(out);
    }
    SelectObject(mem, old);
    DeleteObject(bitmap);
    DeleteDC(mem);
    ReleaseDC(window, screen);
    return ok;
}

// Pictures of the four dialogs for the documentation, when TARNWICK_SCREENSHOTS names a folder
// (scripts/screenshots-windows): the main window connected, the gateway manager with two
// gateways, the add dialog filled in, the About box.
TEST_F(MainWindowTest, Screenshots) {
    const char* dir = getenv("TARNWICK_SCREENSHOTS");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "TARNWICK_SCREENSHOTS is not set";
    std::string out = dir;
    store.values["UUIDS"] = std::string("SN-0001|zhangsan|pw|办公室\nSN-0002|lisi|pw|仓库\n") + '\0';
    app.gateways().Load();
    store.values["UUID"] = "SN-0001";
    store.values["USER"] = "zhangsan";
    store.values["PASS"] = "secret";
    store.values["SAVE"] = "1";
    Open();
    SetWindowPos(hwnd, HWND_TOP, 40, 40, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
    tunnel.states = {1};
    Click(IDC_CONNECT);
    Tick();
    ASSERT_TRUE(save_window_bmp(hwnd, out + "/windows-main.bmp"));

    // A dialog is pictured at the tick after the one that found it on the screen.
    HWND seen = nullptr;
    auto shown = [&seen](HWND d, const char* caption) {
        if (d == nullptr || !IsWindowVisible(d) || win32_get_text(d) != caption) return false;
        if (seen != d) {
            seen = d;
            return false;
        }
        return true;
    };
    ModalScript script({
        [&] {
            HWND d = window->open_dialog();
            if (!shown(d, "网关管理")) return false;
            ListView_SetCheckState(GetDlgItem(d, IDC_MNG_LIST), 1, TRUE);
            EXPECT_TRUE(save_window_bmp(d, out + "/windows-gateway-manager.bmp"));
            PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDC_MNG_ADD, BN_CLICKED), 0);
            return true;
        },
        [&] {
            HWND d = window->open_dialog();
            if (!shown(d, "添加网关")) return false;
            SetDlgItemTextW(d, IDC_ADD_NAME, L"总部");
            SetDlgItemTextW(d, IDC_ADD_SERIAL, L"SN-0003");
            SetDlgItemTextW(d, IDC_ADD_ACCOUNT, L"wangwu");
            SetDlgItemTextW(d, IDC_ADD_PASSWORD, L"123456");
            EXPECT_TRUE(save_window_bmp(d, out + "/windows-add-gateway.bmp"));
            PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
            return true;
        },
        [&] {
            HWND d = window->open_dialog();
            if (d == nullptr || win32_get_text(d) != "网关管理") return false;
            PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
            return true;
        },
    });
    Click(IDC_MANAGE);
    EXPECT_TRUE(script.done());
    ModalScript about({[&] {
        HWND d = window->open_dialog();
        if (!shown(d, "关于")) return false;
        EXPECT_TRUE(save_window_bmp(d, out + "/windows-about.bmp"));
        PostMessageW(d, WM_COMMAND, IDOK, 0);
        return true;
    }});
    SendMessageW(hwnd, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    EXPECT_TRUE(about.done());
}

}  // namespace
