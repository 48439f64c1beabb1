/*
 * Drives the main window's logic, CTarnwickDlg, through fake view, tunnel, store and autostart
 * objects, so every effect can be read back. The view records texts, checks, messages, tray
 * changes, timers and dialogs. The tunnel records each call as a string and plays back queued
 * states and results. The store keeps values and counts writes. Tests call the handlers in the
 * order the window would: OnInitDialog, then OnConnect, then OnTimer for each poll, then
 * OnDestroy. They then check the resulting calls and screen state. The last test runs CTarnwickApp
 * start-up through a fake platform that logs the instance guard, messages and the window run.
 */
#include "client/tarnwick_dlg.h"
#include "client/tarnwick_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "client/status_text.h"
#include "client_fakes.h"
#include "control/message.h"
#include "test_env.h"

namespace {

// One dialog wired to shared fakes. Table tests that need a fresh dialog for each row build their
// own local set, because the dialog keeps state between calls.
class MainWindowLogic : public ::testing::Test {
protected:
    // Clears the rendezvous host variable so each test starts from the default host; the test that
    // sets it also clears it at its end.
    void SetUp() override { test_env::set("TARNWICK_RENDEZVOUS_HOST", nullptr); }

    // Fills the three fields as a user would before pressing Connect.
    void Type(const std::string& serial, const std::string& account, const std::string& password) {
        view.texts[IDC_SERIAL] = serial;
        view.texts[IDC_ACCOUNT] = account;
        view.texts[IDC_PASSWORD] = password;
    }
    // Leaves the dialog in connect mode with the fake's default connect result. A failed ASSERT
    // inside this helper returns only from the helper, not from the calling test.
    void ConnectAccepted() {
        Type("GW01", "alice", "secret");
        dlg.OnConnect();
        ASSERT_TRUE(dlg.connect_mode());
    }
    // Each call stands for one expiry of the poll timer; any other timer id is not a poll.
    void Tick() { dlg.OnTimer(kPollTimer); }
    // Index of the first recorded call equal to the string, or -1 when the tunnel never received
    // it.
    int CallIndex(const std::string& call) {
        auto it = std::find(tunnel.calls.begin(), tunnel.calls.end(), call);
        return it == tunnel.calls.end() ? -1 : static_cast<int>(it - tunnel.calls.begin());
    }

    MemoryStore store;
    FakeAutoStart autostart;
    FakeTunnel tunnel;
    FakeMainView view;
    GatewayList gateways{store};
    // Declared after every object it is built from, since members are constructed in declaration
    // order.
    CTarnwickDlg dlg{view, tunnel, store, autostart, gateways};
};

TEST_F(MainWindowLogic, ConnectChecksFieldsInOrderAndPassesThemWhole) {
    // Each 密 takes three bytes in the UTF-8 source but two in the code page, so han15 is 30
    // code-page bytes and han16 is 32.
    std::string han15, han16;  // two bytes each in the gateway's code page
    for (int i = 0; i < 15; ++i) han15 += "密";
    han16 = han15 + "密";
    // Limits are counted in code-page bytes: 35 for the serial, 31 each for account and password.
    // So 35 'S' and han15 plus one ASCII byte (30 + 1 = 31) pass, while 36 'S' and han16 (32)
    // fail. The serial is checked whole, length included, before the account is found empty. Only
    // the serial refuses '|', and also a character whose second code-page byte is 0x7C, the '|'
    // byte.
    struct Case {
        std::string serial;
        std::string account;
        std::string password;
        const char* message;  // null: accepted and passed on unchanged
    } cases[] = {
        {"", "", "", "请输入网关序列号!"},
        {"", "alice", "pw", "请输入网关序列号!"},
        {"GW01", "", "", "请输入帐号!"},
        {"GW01", "alice", "", "请输入密码!"},
        {" ", " ", " ", nullptr},  // blanks are text
        {std::string(35, 'S'), std::string(31, 'a'), han15 + "x", nullptr},
        {std::string(36, 'S'), "", "pw", "网关序列号太长，最多35个字节(一个汉字占2个)!"},
        {"GW|01", "alice", "pw", "网关序列号不能包含“|”!"},
        {"GW亅", "alice", "pw", "网关序列号含有无法传送的字符!"},  // 0x81 0x7C in the code page
        {"GW01", std::string(32, 'a'), "pw", "帐号太长，最多31个字节(一个汉字占2个)!"},
        {"GW01", "alice", han16, "密码太长，最多31个字节(一个汉字占2个)!"},
        {"G-W.01", "a.b@c|d", "p@ss |w", nullptr},  // the login carries any byte
    };
    // Fresh fakes for each row keep the messages, calls and write counts to that row alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial + "/" + c.account + "/" + c.password);
        MemoryStore s;
        FakeTunnel t;
        FakeMainView v;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
        v.texts[IDC_SERIAL] = c.serial;
        v.texts[IDC_ACCOUNT] = c.account;
        v.texts[IDC_PASSWORD] = c.password;
        d.OnConnect();
        // A refused row shows exactly one message and reaches neither the tunnel nor the store, so
        // validation finishes before any call or save.
        if (c.message) {
            EXPECT_EQ(v.messages, std::vector<std::string>{c.message});
            EXPECT_TRUE(t.calls.empty());
            EXPECT_FALSE(d.connect_mode());
            EXPECT_EQ(s.writes, 0);
        } else {
            EXPECT_TRUE(v.messages.empty());
            EXPECT_TRUE(d.connect_mode());
            // The fake joins the three fields with '/', so an accepted row proves that every byte
            // passes on unchanged, blanks and '|' in the login included.
            EXPECT_EQ(t.calls.back(), "connect " + c.serial + "/" + c.account + "/" + c.password);
        }
    }
}

TEST_F(MainWindowLogic, ConnectResultsRejectedOrAccepted) {
    struct Case {
        int result;
        const char* message;  // null: accepted
    } cases[] = {
        {-1, "无法打开虚拟网卡驱动! 请检查驱动是否正确安装!"},
        {-2, "连接未断开!"},
        {0, nullptr},
        {3, nullptr},
        {-5, nullptr},  // any other result counts as accepted
        // tarnwickd's refusals
        {TUNNEL_SERVICE_UNREACHABLE, "无法连接VPN服务(tarnwickd)! 请先启动服务: sudo systemctl start tarnwickd"},
        {TUNNEL_SERVICE_REFUSED, "无权使用VPN服务! 请将本用户加入tarnwick组(sudo adduser 用户名 tarnwick)，然后重新登录"},
        {TUNNEL_SERVICE_BUSY, "VPN服务忙，请稍后再试!"},
        {TUNNEL_SERVICE_MISMATCH, "VPN服务与本程序版本不符! 请重新安装Tarnwick"},
        {CONTROL_OTHER_USER, "本机的VPN连接正由其他用户使用，请待其断开后再连接!"},
        {CONTROL_BAD_FIELD, "VPN服务不接受所填的网关序列号、帐号或密码!"},
    };
    // Only -1, -2 and the listed service and control codes carry a message; 0, positive and other
    // negative results all enter connect mode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        MemoryStore s;
        FakeTunnel t;
        FakeMainView v;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
        v.TrayAdd(kTipIdle);
        v.texts[IDC_SERIAL] = "GW01";
        v.texts[IDC_ACCOUNT] = "alice";
        v.texts[IDC_PASSWORD] = "secret";
        v.checks[IDC_DEFAULT_ROUTE] = true;
        t.connect_result = c.result;
        d.OnConnect();
        // The default-route setting reaches the tunnel before connect, whatever connect then
        // returns.
        ASSERT_EQ(t.calls.size(), 2u);
        EXPECT_EQ(t.calls[0], "default_route 1");
        EXPECT_EQ(t.calls[1], "connect GW01/alice/secret");
        // A refused connect leaves the dialog idle: no settings saved, no poll timer, an empty
        // status line.
        if (c.message) {
            EXPECT_EQ(v.messages, std::vector<std::string>{c.message});
            EXPECT_FALSE(d.connect_mode());
            EXPECT_FALSE(v.timer_running());
            EXPECT_EQ(s.writes, 0);
            EXPECT_EQ(v.texts[IDC_STATUS], "");
        } else {
            // On acceptance the serial and default route are stored, the chooser is locked and
            // polling starts every 200 ms. last_shown starts at 0, so a first polled 0 changes
            // nothing.
            EXPECT_TRUE(v.messages.empty());
            EXPECT_TRUE(d.connect_mode());
            EXPECT_EQ(v.texts[IDC_CONNECT], "断开连接");
            EXPECT_EQ(v.texts[IDC_STATUS], "正在连接");
            EXPECT_TRUE(v.disabled[IDC_CHOOSER]);
            EXPECT_EQ(v.timers[kPollTimer], 200);
            EXPECT_EQ(s.values["UUID"], "GW01");
            EXPECT_EQ(s.values["DEFRT"], "1");
            EXPECT_EQ(v.tip(), kTipIdle);  // untouched until the first change of state
            EXPECT_EQ(d.last_shown(), 0);
        }
    }
}

TEST_F(MainWindowLogic, PollShowsEachChangeOnceWithTheLostRule) {
    view.TrayAdd(kTipIdle);
    ConnectAccepted();
    // Nine queued states, one for each step below; the first 0 equals last_shown, so the screen
    // keeps the text set by Connect.
    tunnel.states = {0, 1, 1, -1, -1, -3, 0, 1, -6};
    struct Step {
        const char* status;
        const char* tip;
    } steps[] = {
        {"正在连接", kTipIdle},  // 0 equals the last shown state: nothing changes
        {"连接成功! IP:10.8.0.6 网关:192.168.1.1", "QuenthalVPN客户端\nIP:10.8.0.6\n网关:192.168.1.1\n掩码:255.255.255.0\n"},
        {"连接成功! IP:10.8.0.6 网关:192.168.1.1", "QuenthalVPN客户端\nIP:10.8.0.6\n网关:192.168.1.1\n掩码:255.255.255.0\n"},
        {"连接中断，稍候重连!", "QuenthalVPN客户端\n连接中断，稍候重连!\n"},
        {"连接中断，稍候重连!", "QuenthalVPN客户端\n连接中断，稍候重连!\n"},
        {"连接超时", "QuenthalVPN客户端\n连接超时\n"},
        {"正在连接……", "QuenthalVPN客户端\n正在连接……\n"},
        {"连接成功! IP:10.8.0.6 网关:192.168.1.1", "QuenthalVPN客户端\nIP:10.8.0.6\n网关:192.168.1.1\n掩码:255.255.255.0\n"},
        {"连接中断，稍候重连!", "QuenthalVPN客户端\n连接中断，稍候重连!\n"},
    };
    size_t modifies = 0;
    // Running count of tip updates: it rises only when the shown text changes. The repeated 1 and
    // the repeated -1 add nothing. -3 after -1 shows its own text, 0 after a failure shows the
    // connecting text with the ellipsis, and 1 and then -6 each add one.
    int expected_modifies[] = {0, 1, 1, 2, 2, 3, 4, 5, 6};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        Tick();
        EXPECT_EQ(view.texts[IDC_STATUS], steps[i].status);
        EXPECT_EQ(view.tip(), steps[i].tip);
        modifies = std::count(view.tray_log.begin(), view.tray_log.end(), "modify");
        EXPECT_EQ(modifies, static_cast<size_t>(expected_modifies[i]));
        EXPECT_TRUE(dlg.connect_mode());
    }
    // tunnel_info is asked only for a positive state that changed.
    EXPECT_EQ(std::count(tunnel.calls.begin(), tunnel.calls.end(), "info"), 2);
    // Other timers are not the poll.
    tunnel.states = {-9};
    // Id 2 is not kPollTimer, so -9 is never polled and the status keeps the lost text from the
    // last step.
    dlg.OnTimer(2);
    EXPECT_EQ(view.texts[IDC_STATUS], "连接中断，稍候重连!");
}

TEST_F(MainWindowLogic, PollSaysWhenTheServiceWentAwayAndWhenItIsBack) {
    view.TrayAdd(kTipIdle);
    ConnectAccepted();
    // The service-gone code shows in both status and tip. TUNNEL_NO_TARGET then falls to the
    // generic failure text, which the expected words show as -998.
    tunnel.states = {TUNNEL_SERVICE_UNREACHABLE, TUNNEL_NO_TARGET};
    Tick();
    EXPECT_EQ(view.texts[IDC_STATUS], "VPN服务未运行!");
    EXPECT_EQ(view.tip(), "QuenthalVPN客户端\nVPN服务未运行!\n");
    EXPECT_TRUE(view.messages.empty()) << "the status line tells it; no box on every tick";
    // A restarted daemon has no target: the state says so, and the window stays in connect
    // mode until the user disconnects, as after any other failure.
    Tick();
    EXPECT_EQ(view.texts[IDC_STATUS], "连接失败! ret:-998");
    EXPECT_TRUE(dlg.connect_mode());
}

TEST_F(MainWindowLogic, ConnectedStateWhoseRecordFailsShowsCodeOne) {
    ConnectAccepted();
    // info_result -1 makes the record read fail, so state 1 falls back to code 1's failure text,
    // as status_texts does with a null record.
    tunnel.info_result = -1;
    tunnel.states = {1, 1, -4};
    Tick();
    EXPECT_EQ(view.texts[IDC_STATUS], "连接失败! ret:1");
    EXPECT_EQ(view.tip(), "QuenthalVPN客户端\n连接失败! ret:1\n");
    EXPECT_EQ(dlg.last_shown(), 1);
    Tick();  // still 1: the text stays, even though the record would now be readable
    tunnel.info_result = 0;
    EXPECT_EQ(view.texts[IDC_STATUS], "连接失败! ret:1");
    // -4 after a shown 1 takes the lost rule.
    Tick();
    EXPECT_EQ(view.texts[IDC_STATUS], "连接中断，稍候重连!");
}

TEST_F(MainWindowLogic, AuthenticationFailureEndsConnectModeAndKeepsTheText) {
    // A stored entry lets the refill after the manager enable the chooser; with no entry it would
    // stay disabled.
    gateways.Add("GW01", "alice", "secret", "office");
    ConnectAccepted();
    tunnel.states = {-10};
    // Clearing the calls leaves only what the -10 tick itself causes.
    tunnel.calls.clear();
    Tick();
    EXPECT_FALSE(dlg.connect_mode());
    // last_shown returns to 0 as after a user disconnect, yet the failure text stays on screen.
    EXPECT_EQ(dlg.last_shown(), 0);
    EXPECT_FALSE(view.timer_running());
    EXPECT_EQ(tunnel.calls, std::vector<std::string>{"disconnect"});
    EXPECT_EQ(view.texts[IDC_CONNECT], "连接");
    EXPECT_FALSE(view.disabled[IDC_CONNECT]);
    EXPECT_EQ(view.texts[IDC_STATUS], "认证失败！帐号或密码错误！");
    EXPECT_EQ(view.tip(), "QuenthalVPN客户端\n认证失败！帐号或密码错误！\n");
    EXPECT_TRUE(view.disabled[IDC_CHOOSER]);  // until the manager closes or a later disconnect
    Tick();  // a stray tick after the end of connect mode polls nothing
    EXPECT_EQ(tunnel.calls.size(), 1u);

    // Closing the gateway manager enables the chooser again.
    dlg.OnManageGateways();
    EXPECT_FALSE(view.disabled[IDC_CHOOSER]);
    // The next Connect starts over.
    dlg.OnConnect();
    EXPECT_TRUE(dlg.connect_mode());
    EXPECT_EQ(view.texts[IDC_STATUS], "正在连接");
}

TEST_F(MainWindowLogic, HidesOnEveryConnectOnlyWithAutoConnectAndStartAtLogin) {
    struct Case {
        bool autoconnect, autostart, tray;
        int hides;
    } cases[] = {
        {true, true, true, 2},
        {true, false, true, 0},
        {false, true, true, 0},
        {true, true, false, 0},  // no tray: hiding would lose the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.autoconnect) + std::to_string(c.autostart) + std::to_string(c.tray));
        MemoryStore s;
        FakeTunnel t;
        FakeMainView v;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
        v.checks[IDC_AUTOCONNECT] = c.autoconnect;
        v.checks[IDC_AUTOSTART] = c.autostart;
        v.tray_available = c.tray;
        v.texts[IDC_SERIAL] = "GW01";
        v.texts[IDC_ACCOUNT] = "alice";
        v.texts[IDC_PASSWORD] = "secret";
        d.OnConnect();
        // The polls read 1, -1, 0, 1: two entries into state 1. Each one hides the window only
        // when all three conditions hold. The double click after the first tick shows the window
        // again, so the second hide is counted as well.
        t.states = {1, -1, 0, 1};
        for (int i = 0; i < 4; ++i) {
            d.OnTimer(kPollTimer);
            if (i == 0) d.OnTrayNotify(TrayEvent::DoubleClick);  // the user brings it back
        }
        EXPECT_EQ(v.hides, c.hides);
    }
}

TEST_F(MainWindowLogic, DisconnectRestoresIdleAndRefillsTheChooser) {
    gateways.Add("GW01", "alice", "secret", "office");
    ConnectAccepted();
    tunnel.states = {1};
    Tick();
    tunnel.calls.clear();
    // In connect mode the Connect button acts as Disconnect.
    dlg.OnConnect();
    EXPECT_EQ(tunnel.calls, std::vector<std::string>{"disconnect"});
    EXPECT_FALSE(dlg.connect_mode());
    EXPECT_EQ(dlg.last_shown(), 0);
    EXPECT_FALSE(view.timer_running());
    EXPECT_EQ(view.tip(), kTipIdle);
    EXPECT_EQ(view.texts[IDC_CONNECT], "连接");
    EXPECT_FALSE(view.disabled[IDC_CONNECT]);
    EXPECT_EQ(view.texts[IDC_STATUS], "");
    EXPECT_FALSE(view.disabled[IDC_CHOOSER]);
    // The refilled chooser selects the entry whose serial matches the field, here the only one.
    EXPECT_EQ(view.chooser, std::vector<std::string>{"office"});
    EXPECT_EQ(view.selected, 0);

    // With no live entry the refilled chooser is disabled again.
    gateways.Remove("GW01", "alice");
    dlg.OnConnect();
    dlg.OnConnect();
    EXPECT_TRUE(view.chooser.empty());
    EXPECT_TRUE(view.disabled[IDC_CHOOSER]);
}

TEST_F(MainWindowLogic, InitialisationLoadsStartsAndAutoConnectsInOrder) {
    // The start call carries this host with port 8888.
    test_env::set("TARNWICK_RENDEZVOUS_HOST", "10.99.0.1");
    // SAVE and AUTO both set: initialisation loads the fields, adds the tray icon and starts the
    // service, then connects with the stored values. DEFRT 0 reaches the tunnel before connect.
    store.values = {{"UUID", "GW02"}, {"USER", "bob"}, {"PASS", "pw"}, {"SAVE", "1"}, {"AUTO", "1"}, {"DEFRT", "0"}};
    gateways.Add("GW01", "a", "b", "one");
    gateways.Add("GW02", "bob", "pw", "two");
    dlg.OnInitDialog();
    EXPECT_EQ(view.texts[IDC_SERIAL], "GW02");
    EXPECT_EQ(view.chooser, (std::vector<std::string>{"one", "two"}));
    // Index 1, because the stored serial GW02 matches the second entry.
    EXPECT_EQ(view.selected, 1);
    EXPECT_EQ(view.tray_log.front(), "add");
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"start 10.99.0.1:8888", "default_route 0", "connect GW02/bob/pw"}));
    EXPECT_TRUE(dlg.connect_mode());
    EXPECT_TRUE(view.messages.empty());
    // Cleared here too, so tests outside this fixture, which do not clear it, see no leftover
    // value.
    test_env::set("TARNWICK_RENDEZVOUS_HOST", nullptr);
}

TEST_F(MainWindowLogic, AutoConnectNeedsBothBoxesAndReportsEachFailure) {
    struct Case {
        const char* save;
        const char* autoc;
        const char* user;
        int start_result;
        std::vector<std::string> messages;
        bool connected;
    } cases[] = {
        {"1", "1", "bob", 0, {}, true},
        {"0", "1", "bob", 0, {}, false},
        {"1", "0", "bob", 0, {}, false},
        {"1", "1", "", 0, {"请输入帐号!"}, false},
        {"1", "1", "bob", -1, {"无法打开网卡驱动!", "无法打开虚拟网卡驱动! 请检查驱动是否正确安装!"}, false},
        {"0", "0", "bob", -1, {"无法打开网卡驱动!"}, false},
        {"1", "1", "bob", -2, {}, true},  // only -1 means the service did not start
        // No tarnwickd, or one that refuses this user: one message that says what to do, and
        // no auto-connect to repeat it.
        {"1", "1", "bob", TUNNEL_SERVICE_UNREACHABLE,
         {"无法连接VPN服务(tarnwickd)! 请先启动服务: sudo systemctl start tarnwickd"}, false},
        {"1", "1", "bob", TUNNEL_SERVICE_REFUSED,
         {"无权使用VPN服务! 请将本用户加入tarnwick组(sudo adduser 用户名 tarnwick)，然后重新登录"}, false},
    };
    // Auto-connect runs only when both SAVE and AUTO are "1". An empty account gives the account
    // message instead of a connect. A start result of -2 still lets connect run. The service codes
    // stop everything after their one message.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.save) + c.autoc + c.user + std::to_string(c.start_result));
        MemoryStore s;
        FakeTunnel t;
        FakeMainView v;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
        s.values = {{"UUID", "GW02"}, {"USER", c.user}, {"PASS", "pw"}, {"SAVE", c.save}, {"AUTO", c.autoc}};
        t.start_result = c.start_result;
        // Connect also fails with -1 here, so when auto-connect still runs after the start
        // failure, it adds its own driver message.
        if (c.start_result == -1) t.connect_result = -1;
        d.OnInitDialog();
        EXPECT_EQ(v.messages, c.messages);
        EXPECT_EQ(d.connect_mode(), c.connected);
    }
}

TEST_F(MainWindowLogic, DestructionDisconnectsOnlyInConnectModeAndRunsOnce) {
    dlg.OnInitDialog();
    tunnel.calls.clear();
    // The second OnDestroy adds nothing. Outside connect mode, tear-down stops the service without
    // a disconnect and removes the tray icon.
    dlg.OnDestroy();
    dlg.OnDestroy();
    EXPECT_EQ(tunnel.calls, std::vector<std::string>{"stop"});
    EXPECT_FALSE(view.tray_present);

    FakeTunnel t;
    FakeMainView v;
    CTarnwickDlg d{v, t, store, autostart, gateways};
    d.OnInitDialog();
    v.texts[IDC_SERIAL] = "GW01";
    v.texts[IDC_ACCOUNT] = "alice";
    v.texts[IDC_PASSWORD] = "secret";
    d.OnConnect();
    t.calls.clear();
    // In connect mode the disconnect comes before stop, and deleting the tray icon is the last
    // tray action.
    d.OnDestroy();
    EXPECT_EQ(t.calls, (std::vector<std::string>{"disconnect", "stop"}));
    EXPECT_EQ(v.tray_log.back(), "delete");
    // A gone window never reaches the service again: no connect, no poll.
    t.calls.clear();
    // After OnDestroy both handlers return without touching the tunnel.
    d.OnConnect();
    d.OnTimer(kPollTimer);
    EXPECT_TRUE(t.calls.empty());
}

TEST_F(MainWindowLogic, WindowEndedWhileTheStartFailureIsShownDoesNotAutoConnect) {
    // The session ends (the window goes) while "无法打开网卡驱动!" is up; the initialisation
    // that opened the box then returns into a destroyed window.
    store.values = {{"UUID", "GW02"}, {"USER", "bob"}, {"PASS", "pw"}, {"SAVE", "1"}, {"AUTO", "1"}};
    tunnel.start_result = -1;
    tunnel.connect_result = -1;
    // The fake view runs OnDestroy while the message box is up, as the end of a session would.
    view.on_message = [this] { dlg.OnDestroy(); };
    dlg.OnInitDialog();
    EXPECT_EQ(view.messages, std::vector<std::string>{"无法打开网卡驱动!"});
    // Only start and, from the destroy, stop: the auto-connect that would follow the box is
    // dropped because the window is gone.
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"start " + std::string(rendezvous_host()) + ":8888", "stop"}));
    EXPECT_FALSE(dlg.connect_mode());
}

TEST_F(MainWindowLogic, StoredFlagsLoadByTheirLeadingNumber) {
    struct Case {
        const char* stored;  // null: value missing
        bool before;
        bool after;
    } cases[] = {
        {"1", false, true},   {"2", false, true},   {"-1", false, true}, {" 7", false, true},
        {"0", true, false},   {"x1", true, false},  {"", true, false},   {"+0", true, false},
        {"00", true, false},  {"1x", false, true},  {nullptr, true, true}, {nullptr, false, false},
    };
    // Flags load by their leading number. Any non-zero one checks the box, -1 and a leading blank
    // included. A non-digit start, empty text, "+0" or "00" unchecks it. A missing value leaves
    // the box as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        MemoryStore s;
        FakeMainView v;
        FakeTunnel t;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
        // The same text goes into all three flags, so one row checks all three boxes.
        for (const char* name : {"SAVE", "AUTO", "DEFRT"}) {
            if (c.stored) s.values[name] = c.stored;
        }
        for (int id : {IDC_REMEMBER, IDC_AUTOCONNECT, IDC_DEFAULT_ROUTE}) v.checks[id] = c.before;
        d.LoadSettings();
        for (int id : {IDC_REMEMBER, IDC_AUTOCONNECT, IDC_DEFAULT_ROUTE}) EXPECT_EQ(v.checks[id], c.after) << id;
    }
}

TEST_F(MainWindowLogic, StoredTextsLoadWholeOrEmpty) {
    std::string long_serial(60, 'S');  // longer than the typing limit: shown whole
    // The password holds a zero byte and is read only up to it.
    store.values = {{"UUID", long_serial}, {"PASS", std::string("pw\0junk", 7)}, {"USER", std::string(1024, 'u')}};
    view.texts[IDC_ACCOUNT] = "typed";
    dlg.LoadSettings();
    EXPECT_EQ(view.texts[IDC_SERIAL], long_serial);
    EXPECT_EQ(view.texts[IDC_PASSWORD], "pw");
    EXPECT_EQ(view.texts[IDC_ACCOUNT], "");  // too long for the read buffer: read as missing
    // At least one create call reaches the store while loading, even though the values already
    // exist.
    EXPECT_GE(store.creates, 1);

    MemoryStore empty;
    FakeMainView v;
    CTarnwickDlg d{v, tunnel, empty, autostart, gateways};
    // A missing text value empties a field that held text, unlike a missing flag, which leaves its
    // box alone.
    v.texts[IDC_SERIAL] = "x";
    d.LoadSettings();
    EXPECT_EQ(v.texts[IDC_SERIAL], "");
    EXPECT_EQ(v.texts[IDC_PASSWORD], "");
}

TEST_F(MainWindowLogic, SettingsRoundTripAndSaveRules) {
    Type("GW01", "alice", "secret");
    view.checks[IDC_REMEMBER] = true;
    view.checks[IDC_AUTOCONNECT] = true;
    // Clicking the remember box saves every field and flag at once; the unchecked route box is
    // saved as "0".
    dlg.OnCheckClicked(IDC_REMEMBER);
    EXPECT_EQ(store.values, (std::map<std::string, std::string>{
                                {"UUID", "GW01"}, {"USER", "alice"}, {"PASS", "secret"},
                                {"SAVE", "1"}, {"AUTO", "1"}, {"DEFRT", "0"}}));
    FakeMainView reloaded;
    CTarnwickDlg d{reloaded, tunnel, store, autostart, gateways};
    d.LoadSettings();
    EXPECT_EQ(reloaded.texts[IDC_SERIAL], "GW01");
    EXPECT_EQ(reloaded.texts[IDC_ACCOUNT], "alice");
    EXPECT_EQ(reloaded.texts[IDC_PASSWORD], "secret");
    EXPECT_TRUE(reloaded.checks[IDC_REMEMBER]);
    EXPECT_TRUE(reloaded.checks[IDC_AUTOCONNECT]);
    EXPECT_FALSE(reloaded.checks[IDC_DEFAULT_ROUTE]);

    // Remember off: the password is emptied, even though the field still holds it.
    view.checks[IDC_REMEMBER] = false;
    dlg.OnCheckClicked(IDC_REMEMBER);
    EXPECT_EQ(store.values["PASS"], "");
    EXPECT_EQ(store.values["SAVE"], "0");

    // Every stored text is cut to 99 bytes, never inside a character.
    Type(std::string(120, 'a'), std::string(98, 'b') + "账", "pw");
    // Any of the setting boxes triggers the save; here it is the route box.
    dlg.OnCheckClicked(IDC_DEFAULT_ROUTE);
    EXPECT_EQ(store.values["UUID"], std::string(99, 'a'));
    EXPECT_EQ(store.values["USER"], std::string(98, 'b'));

    // Empty fields are saved as they are; the start-at-login box never saves the settings.
    Type("", "", "");
    dlg.OnCheckClicked(IDC_AUTOCONNECT);
    EXPECT_EQ(store.values["UUID"], "");
    int writes = store.writes;
    view.checks[IDC_AUTOSTART] = true;
    dlg.OnCheckClicked(IDC_AUTOSTART);
    EXPECT_EQ(store.writes, writes);

    // A key that cannot be written saves nothing.
    store.writable = false;
    Type("GW09", "x", "y");
    // With the store unwritable, nothing is written, so UUID keeps the empty value saved before.
    dlg.SaveSettings();
    EXPECT_EQ(store.values["UUID"], "");
}

TEST_F(MainWindowLogic, StartAtLoginEntryFollowsTheBoxAndNamesThisProgram) {
    dlg.LoadSettings();
    EXPECT_FALSE(view.checks[IDC_AUTOSTART]);

    // An entry that names another path counts as off, and loading leaves it untouched.
    autostart.entry = "/old/place/tarnwick";  // the program was moved
    dlg.LoadSettings();
    EXPECT_FALSE(view.checks[IDC_AUTOSTART]);
    EXPECT_EQ(autostart.entry, "/old/place/tarnwick");

    view.checks[IDC_AUTOSTART] = true;
    dlg.OnCheckClicked(IDC_AUTOSTART);
    // Checking the box writes an entry with this program's path; a new dialog then loads the box
    // as checked.
    EXPECT_EQ(autostart.entry, autostart.program);
    FakeMainView v;
    CTarnwickDlg d{v, tunnel, store, autostart, gateways};
    d.LoadSettings();
    EXPECT_TRUE(v.checks[IDC_AUTOSTART]);

    view.checks[IDC_AUTOSTART] = false;
    dlg.OnCheckClicked(IDC_AUTOSTART);
    // Unchecking removes the entry; the settings store stays empty because this box never saves.
    EXPECT_FALSE(autostart.entry.has_value());
    EXPECT_TRUE(store.values.empty());
}

TEST_F(MainWindowLogic, ChooserListsOldestFirstAndCopiesTheChosenEntry) {
    gateways.Add("GW01", "a1", "p1", "first");
    gateways.Add("GW02", "a2", "p2", "second");
    gateways.Add("GW02", "a3", "p3", "third");
    gateways.Add("GW04", "a4", "p4", "fourth");
    // Removed entries are not listed; the rest keep insertion order.
    gateways.Remove("GW04", "a4");
    view.texts[IDC_SERIAL] = "GW02";
    dlg.FillGatewayChooser();
    EXPECT_EQ(view.chooser, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(view.selected, 2);  // several with that serial: the last one stays selected
    EXPECT_FALSE(view.disabled[IDC_CHOOSER]);

    view.texts[IDC_SERIAL] = "nothing";
    dlg.FillGatewayChooser();
    EXPECT_EQ(view.selected, -1);

    view.selected = 0;
    view.checks[IDC_REMEMBER] = false;
    // Choosing an entry copies serial, account and password into the fields but leaves the
    // remember box as it was.
    dlg.OnChooserSelChange();
    EXPECT_EQ(view.texts[IDC_SERIAL], "GW01");
    EXPECT_EQ(view.texts[IDC_ACCOUNT], "a1");
    EXPECT_EQ(view.texts[IDC_PASSWORD], "p1");
    EXPECT_FALSE(view.checks[IDC_REMEMBER]);
    int writes = store.writes;
    view.selected = 1;
    dlg.OnChooserSelChange();
    EXPECT_EQ(view.texts[IDC_ACCOUNT], "a2");
    EXPECT_EQ(store.writes, writes);  // choosing saves nothing

    // The manager may change the list: the chooser follows once it closes.
    view.on_manager = [&] { gateways.Add("GW05", "a5", "p5", "fifth"); };
    dlg.OnManageGateways();
    EXPECT_EQ(view.manager_runs, 1);
    EXPECT_EQ(view.chooser.back(), "fifth");
}

TEST_F(MainWindowLogic, TrayActivationTable) {
    struct Case {
        TrayEvent event;
        int shows;
        int tray_popups;
    } cases[] = {
        {TrayEvent::Click, 1, 0},  // a single click is all most trays report
        {TrayEvent::DoubleClick, 1, 0},
        {TrayEvent::ContextMenu, 0, 1},
        {TrayEvent::MiddleClick, 0, 0},
        {TrayEvent::Other, 0, 0},
    };
    // Each row starts from a window hidden into the tray by OnMinimized, so hides is 1. The second
    // event on the shown window repeats only the show.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.event));
        FakeMainView v;
        FakeTunnel t;
        CTarnwickDlg d{v, t, store, autostart, gateways};
        d.OnInitDialog();
        d.OnMinimized();  // hidden into the tray
        ASSERT_FALSE(v.visible);
        d.OnTrayNotify(c.event);
        EXPECT_EQ(v.shows, c.shows);
        EXPECT_EQ(v.visible, c.shows > 0);
        EXPECT_EQ(v.tray_popups, c.tray_popups);
        d.OnTrayNotify(c.event);  // the same again on a window that is shown: no other change
        EXPECT_EQ(v.shows, 2 * c.shows);
        EXPECT_EQ(v.hides, 1);
    }
    // A command picked in a menu the tray pops up itself runs like any other menu command.
    view.popup_choice = IDM_SHOW;
    dlg.OnInitDialog();
    dlg.OnTrayNotify(TrayEvent::ContextMenu);
    EXPECT_EQ(view.shows, 1);
}

TEST_F(MainWindowLogic, MenusDriveTheWindowsOwnHandlers) {
    dlg.OnInitDialog();
    // Idle tray menu: details disabled, the route item checkable and unchecked, and a
    // default-constructed entry as the separator.
    const std::vector<MenuItem> idle_menu{
        {IDM_SHOW, "显示主窗口"},
        {IDM_CONNECT, "连接"},
        {IDM_DETAILS, "连接详情", false},
        {IDM_DEFAULT_ROUTE, "默认路由", true, true, false},
        {},
        {IDM_QUIT, "退出"},
    };
    EXPECT_EQ(view.tray_menu, idle_menu);
    EXPECT_EQ(view.tray_icon, TrayIcon::Idle);

    // Connect from the menu: the Connect action, its checks included.
    dlg.OnMenuCommand(IDM_CONNECT);
    // The menu's Connect runs the same field checks as the button, so an empty serial gives its
    // message.
    EXPECT_EQ(view.messages, std::vector<std::string>{"请输入网关序列号!"});
    Type("GW01", "alice", "secret");
    dlg.OnMenuCommand(IDM_CONNECT);
    EXPECT_TRUE(dlg.connect_mode());
    EXPECT_EQ(tunnel.calls.back(), "connect GW01/alice/secret");
    EXPECT_EQ(view.tray_icon, TrayIcon::Connecting);
    EXPECT_EQ(view.tray_menu[1].text, "断开连接");
    EXPECT_FALSE(view.tray_menu[2].enabled);
    dlg.OnMenuCommand(IDM_DETAILS);  // nothing to show yet
    EXPECT_EQ(view.details_opens, 0);

    tunnel.states = {1};
    // Polling state 1 makes the window connected, which enables the details item and switches the
    // icon.
    Tick();
    EXPECT_TRUE(dlg.connected());
    EXPECT_EQ(view.tray_icon, TrayIcon::Connected);
    EXPECT_TRUE(view.tray_menu[2].enabled);
    tunnel.details.path = 2;
    std::snprintf(tunnel.details.peer_addr, sizeof tunnel.details.peer_addr, "203.0.113.7");
    tunnel.details.peer_port = 40001;
    tunnel.details.frames_sent = 5;
    // The details box text is built from the tunnel's details record; the test looks for the
    // address, the port and the sent frame count in it.
    dlg.OnMenuCommand(IDM_DETAILS);
    ASSERT_TRUE(view.details_open);
    EXPECT_NE(view.details_text.find("路径：打洞直连（网关公网地址 203.0.113.7:40001）"), std::string::npos);
    EXPECT_NE(view.details_text.find("已发送：5 帧"), std::string::npos);
    // The open box follows every poll, also without a change of state.
    tunnel.details.frames_sent = 9;
    Tick();
    EXPECT_NE(view.details_text.find("已发送：9 帧"), std::string::npos);
    // Losing the connection: the box says so; the icon shows the retry.
    tunnel.states = {-1};
    Tick();
    EXPECT_EQ(view.details_text, "状态：连接中断，稍候重连!");
    EXPECT_EQ(view.tray_icon, TrayIcon::Connecting);
    EXPECT_FALSE(view.tray_menu[2].enabled);
    tunnel.states = {1};
    Tick();
    EXPECT_NE(view.details_text.find("状态：已连接"), std::string::npos);
    // Disconnect from the menu: the button's handler; the box and the icon follow.
    dlg.OnMenuCommand(IDM_CONNECT);
    EXPECT_FALSE(dlg.connect_mode());
    EXPECT_EQ(tunnel.calls.back(), "disconnect");
    EXPECT_EQ(view.details_text, "状态：未连接");
    EXPECT_EQ(view.tray_menu, idle_menu);
    EXPECT_EQ(view.tray_icon, TrayIcon::Idle);

    // The default-route item clicks the stored setting's box: saved at once, checked in the menu.
    int writes = store.writes;
    dlg.OnMenuCommand(IDM_DEFAULT_ROUTE);
    EXPECT_TRUE(view.checks[IDC_DEFAULT_ROUTE]);
    EXPECT_EQ(store.values["DEFRT"], "1");
    EXPECT_GT(store.writes, writes);
    EXPECT_TRUE(view.tray_menu[3].checked);
    dlg.OnMenuCommand(IDM_DEFAULT_ROUTE);
    EXPECT_EQ(store.values["DEFRT"], "0");
    EXPECT_FALSE(view.tray_menu[3].checked);
    tunnel.calls.clear();
    // A third toggle leaves the box checked, and the next connect sends default_route 1 before any
    // other call.
    dlg.OnMenuCommand(IDM_DEFAULT_ROUTE);
    dlg.OnConnect();  // takes effect at the next Connect
    EXPECT_EQ(tunnel.calls.front(), "default_route 1");

    // The window's own menu: details, the default route, About.
    view.popup_choice = IDM_ABOUTBOX;
    dlg.OnContextMenu();
    // The window's own menu shows the route item checked, because the last toggle left it on.
    EXPECT_EQ(view.popup_items, (std::vector<MenuItem>{{IDM_DETAILS, "连接详情", false},
                                                       {IDM_DEFAULT_ROUTE, "默认路由", true, true, true},
                                                       {},
                                                       {IDM_ABOUTBOX, "关于(&A)..."}}));
    EXPECT_EQ(view.about_runs, 1);

    // Quit ends the window as Escape does: disconnected first, then stopped, no question.
    view.on_end_dialog = [this] { dlg.OnDestroy(); };
    tunnel.calls.clear();
    dlg.OnMenuCommand(IDM_QUIT);
    EXPECT_EQ(view.end_dialogs, 1);
    EXPECT_TRUE(view.questions.empty());
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"disconnect", "stop"}));
    EXPECT_FALSE(view.tray_present);
    // A gone window takes no more commands.
    dlg.OnMenuCommand(IDM_CONNECT);
    dlg.OnTrayNotify(TrayEvent::Click);
    EXPECT_EQ(tunnel.calls.size(), 2u);
}

TEST_F(MainWindowLogic, MinimiseCloseAndAbout) {
    dlg.OnInitDialog();
    dlg.OnMinimized();
    EXPECT_EQ(view.hides, 1);
    // Without a tray, minimising does not hide the window, so the count stays 1.
    view.tray_available = false;
    dlg.OnMinimized();
    EXPECT_EQ(view.hides, 1);

    // Each close request asks the same question, and the answer is the result.
    view.answer_ok = false;
    EXPECT_FALSE(dlg.OnCloseRequest());
    view.answer_ok = true;
    EXPECT_TRUE(dlg.OnCloseRequest());
    EXPECT_EQ(view.questions, (std::vector<std::string>{"是否退出客户端程序？", "是否退出客户端程序？"}));

    // True means the dialog handled the command itself. Both forms of 16 run About, so about_runs
    // reaches 2; the other value is left to default handling.
    EXPECT_TRUE(dlg.OnSysCommand(16));
    EXPECT_TRUE(dlg.OnSysCommand(16 | 0x3));  // the low four bits are the system's
    EXPECT_FALSE(dlg.OnSysCommand(0xF020));   // minimise goes to the default handling
    EXPECT_EQ(view.about_runs, 2);
}

}  // namespace

namespace {

// Records each platform call in order, returns guard_free from the guard and logs the gateway
// count the window would start with.
class FakePlatform : public AppPlatform {
public:
    bool AcquireInstanceGuard() override {
        log.push_back("guard");
        return guard_free;
    }
    void ShowMessage(const std::string& text, MessageIcon icon) override {
        log.push_back("message " + text);
        icons.push_back(icon);
    }
    void RunMainWindow(CTarnwickApp& app) override {
        log.push_back("window with " + std::to_string(app.gateways().count()) + " gateways");
    }
    bool guard_free = true;
    std::vector<std::string> log;
    std::vector<MessageIcon> icons;
};

TEST(StartUp, GuardThenListThenWindow) {
    MemoryStore store;
    // One line for each gateway, fields split by '|', with a trailing zero byte; two lines give
    // two gateways.
    store.values["UUIDS"] = std::string("GW01|a|p|one\nGW02|b|p|two\n") + '\0';
    CTarnwickApp app{store};
    FakePlatform platform;
    EXPECT_EQ(app.InitInstance(platform), 0);
    EXPECT_EQ(platform.log, (std::vector<std::string>{"guard", "window with 2 gateways"}));

    // A second app whose guard is already taken shows the error with the error icon and returns
    // non-zero.
    CTarnwickApp second{store};
    FakePlatform taken;
    taken.guard_free = false;
    EXPECT_NE(second.InitInstance(taken), 0);
    EXPECT_EQ(taken.log, (std::vector<std::string>{"guard", "message 应用程序不可以重复启动"}));
    EXPECT_EQ(taken.icons, std::vector<MessageIcon>{MessageIcon::Error});
    EXPECT_EQ(second.gateways().count(), 0);  // nothing else ran
}

}  // namespace
