#include "client/tarnwick_dlg.h"
#include "client/tarnwick_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "client/status_text.h"
#include "client_fakes.h"

namespace {

// Sets (value not null) or removes an environment variable of this process.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

class MainWindowLogic : public ::testing::Test {
protected:
    void SetUp() override { set_env("TARNWICK_RENDEZVOUS_HOST", nullptr); }

    // Fills the three fields as a user would before pressing Connect.
    void Type(const std::string& serial, const std::string& account, const std::string& password) {
        view.texts[IDC_SERIAL] = serial;
        view.texts[IDC_ACCOUNT] = account;
        view.texts[IDC_PASSWORD] = password;
    }
    void ConnectAccepted() {
        Type("GW01", "alice", "secret");
        dlg.OnConnect();
        ASSERT_TRUE(dlg.connect_mode());
    }
    void Tick() { dlg.OnTimer(kPollTimer); }
    int CallIndex(const std::string& call) {
        auto it = std::find(tunnel.calls.begin(), tunnel.calls.end(), call);
        return it == tunnel.calls.end() ? -1 : static_cast<int>(it - tunnel.calls.begin());
    }

    MemoryStore store;
    FakeAutoStart autostart;
    FakeTunnel tunnel;
    FakeMainView view;
    GatewayList gateways{store};
    CTarnwickDlg dlg{view, tunnel, store, autostart, gateways};
};

TEST_F(MainWindowLogic, ConnectChecksFieldsInOrderWithoutTrimming) {
    struct Case {
        const char* serial;
        const char* account;
        const char* password;
        const char* message;  // null: accepted
    } cases[] = {
        {"", "", "", "请输入网关序列号!"},
        {"", "alice", "pw", "请输入网关序列号!"},
        {"GW01", "", "", "请输入帐号!"},
        {"GW01", "alice", "", "请输入密码!"},
        {" ", " ", " ", nullptr},  // blanks are text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + "/" + c.account + "/" + c.password);
        MemoryStore s;
        FakeTunnel t;
        FakeMainView v;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
        v.texts[IDC_SERIAL] = c.serial;
        v.texts[IDC_ACCOUNT] = c.account;
        v.texts[IDC_PASSWORD] = c.password;
        d.OnConnect();
        if (c.message) {
            EXPECT_EQ(v.messages, std::vector<std::string>{c.message});
            EXPECT_TRUE(t.calls.empty());
            EXPECT_FALSE(d.connect_mode());
            EXPECT_EQ(s.writes, 0);
        } else {
            EXPECT_TRUE(v.messages.empty());
            EXPECT_TRUE(d.connect_mode());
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
    };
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
        ASSERT_EQ(t.calls.size(), 2u);
        EXPECT_EQ(t.calls[0], "default_route 1");
        EXPECT_EQ(t.calls[1], "connect GW01/alice/secret");
        if (c.message) {
            EXPECT_EQ(v.messages, std::vector<std::string>{c.message});
            EXPECT_FALSE(d.connect_mode());
            EXPECT_FALSE(v.timer_running());
            EXPECT_EQ(s.writes, 0);
            EXPECT_EQ(v.texts[IDC_STATUS], "");
        } else {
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
    dlg.OnTimer(2);
    EXPECT_EQ(view.texts[IDC_STATUS], "连接中断，稍候重连!");
}

TEST_F(MainWindowLogic, ConnectedStateWhoseRecordFailsShowsCodeOne) {
    ConnectAccepted();
    tunnel.info_result = -1;
    tunnel.states = {1, 1, -4};
    Tick();
    EXPECT_EQ(view.texts[IDC_STATUS], "连接失败! ret:1");
    EXPECT_EQ(view.tip(), "QuenthalVPN客户端\n连接失败! ret:1\n");
    EXPECT_EQ(dlg.last_shown(), 1);
    Tick();  // still 1: the text stays, even though the record would now be readable
    tunnel.info_result = 0;
    EXPECT_EQ(view.texts[IDC_STATUS], "连接失败! ret:1");
    Tick();
    EXPECT_EQ(view.texts[IDC_STATUS], "连接中断，稍候重连!");
}

TEST_F(MainWindowLogic, AuthenticationFailureEndsConnectModeAndKeepsTheText) {
    gateways.Add("GW01", "alice", "secret", "office");
    ConnectAccepted();
    tunnel.states = {-10};
    tunnel.calls.clear();
    Tick();
    EXPECT_FALSE(dlg.connect_mode());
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
    set_env("TARNWICK_RENDEZVOUS_HOST", "10.99.0.1");
    store.values = {{"UUID", "GW02"}, {"USER", "bob"}, {"PASS", "pw"}, {"SAVE", "1"}, {"AUTO", "1"}, {"DEFRT", "0"}};
    gateways.Add("GW01", "a", "b", "one");
    gateways.Add("GW02", "bob", "pw", "two");
    dlg.OnInitDialog();
    EXPECT_EQ(view.texts[IDC_SERIAL], "GW02");
    EXPECT_EQ(view.chooser, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(view.selected, 1);
    EXPECT_EQ(view.tray_log.front(), "add");
    EXPECT_EQ(tunnel.calls, (std::vector<std::string>{"start 10.99.0.1:8888", "default_route 0", "connect GW02/bob/pw"}));
    EXPECT_TRUE(dlg.connect_mode());
    EXPECT_TRUE(view.messages.empty());
    set_env("TARNWICK_RENDEZVOUS_HOST", nullptr);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.save) + c.autoc + c.user + std::to_string(c.start_result));
        MemoryStore s;
        FakeTunnel t;
        FakeMainView v;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
        s.values = {{"UUID", "GW02"}, {"USER", c.user}, {"PASS", "pw"}, {"SAVE", c.save}, {"AUTO", c.autoc}};
        t.start_result = c.start_result;
        if (c.start_result == -1) t.connect_result = -1;
        d.OnInitDialog();
        EXPECT_EQ(v.messages, c.messages);
        EXPECT_EQ(d.connect_mode(), c.connected);
    }
}

TEST_F(MainWindowLogic, DestructionDisconnectsOnlyInConnectModeAndRunsOnce) {
    dlg.OnInitDialog();
    tunnel.calls.clear();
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
    d.OnDestroy();
    EXPECT_EQ(t.calls, (std::vector<std::string>{"disconnect", "stop"}));
    EXPECT_EQ(v.tray_log.back(), "delete");
    // A gone window never reaches the service again: no connect, no poll.
    t.calls.clear();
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
    view.on_message = [this] { dlg.OnDestroy(); };
    dlg.OnInitDialog();
    EXPECT_EQ(view.messages, std::vector<std::string>{"无法打开网卡驱动!"});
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        MemoryStore s;
        FakeMainView v;
        FakeTunnel t;
        GatewayList g{s};
        CTarnwickDlg d{v, t, s, autostart, g};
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
    store.values = {{"UUID", long_serial}, {"PASS", std::string("pw\0junk", 7)}, {"USER", std::string(1024, 'u')}};
    view.texts[IDC_ACCOUNT] = "typed";
    dlg.LoadSettings();
    EXPECT_EQ(view.texts[IDC_SERIAL], long_serial);
    EXPECT_EQ(view.texts[IDC_PASSWORD], "pw");
    EXPECT_EQ(view.texts[IDC_ACCOUNT], "");  // too long for the read buffer: read as missing
    EXPECT_GE(store.creates, 1);

    MemoryStore empty;
    FakeMainView v;
    CTarnwickDlg d{v, tunnel, empty, autostart, gateways};
    v.texts[IDC_SERIAL] = "x";
    d.LoadSettings();
    EXPECT_EQ(v.texts[IDC_SERIAL], "");
    EXPECT_EQ(v.texts[IDC_PASSWORD], "");
}

TEST_F(MainWindowLogic, SettingsRoundTripAndSaveRules) {
    Type("GW01", "alice", "secret");
    view.checks[IDC_REMEMBER] = true;
    view.checks[IDC_AUTOCONNECT] = true;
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
    dlg.SaveSettings();
    EXPECT_EQ(store.values["UUID"], "");
}

TEST_F(MainWindowLogic, StartAtLoginEntryFollowsTheBoxAndNamesThisProgram) {
    dlg.LoadSettings();
    EXPECT_FALSE(view.checks[IDC_AUTOSTART]);

    autostart.entry = "/old/place/tarnwick";  // the program was moved
    dlg.LoadSettings();
    EXPECT_FALSE(view.checks[IDC_AUTOSTART]);
    EXPECT_EQ(autostart.entry, "/old/place/tarnwick");

    view.checks[IDC_AUTOSTART] = true;
    dlg.OnCheckClicked(IDC_AUTOSTART);
    EXPECT_EQ(autostart.entry, autostart.program);
    FakeMainView v;
    CTarnwickDlg d{v, tunnel, store, autostart, gateways};
    d.LoadSettings();
    EXPECT_TRUE(v.checks[IDC_AUTOSTART]);

    view.checks[IDC_AUTOSTART] = false;
    dlg.OnCheckClicked(IDC_AUTOSTART);
    EXPECT_FALSE(autostart.entry.has_value());
    EXPECT_TRUE(store.values.empty());
}

TEST_F(MainWindowLogic, ChooserListsOldestFirstAndCopiesTheChosenEntry) {
    gateways.Add("GW01", "a1", "p1", "first");
    gateways.Add("GW02", "a2", "p2", "second");
    gateways.Add("GW02", "a3", "p3", "third");
    gateways.Add("GW04", "a4", "p4", "fourth");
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

TEST_F(MainWindowLogic, TrayMinimiseCloseAndAbout) {
    dlg.OnInitDialog();
    for (TrayEvent e : {TrayEvent::Click, TrayEvent::RightClick, TrayEvent::Other}) dlg.OnTrayNotify(e);
    EXPECT_EQ(view.shows, 0);
    dlg.OnTrayNotify(TrayEvent::DoubleClick);
    EXPECT_EQ(view.shows, 1);

    dlg.OnMinimized();
    EXPECT_EQ(view.hides, 1);
    view.tray_available = false;
    dlg.OnMinimized();
    EXPECT_EQ(view.hides, 1);

    view.answer_ok = false;
    EXPECT_FALSE(dlg.OnCloseRequest());
    view.answer_ok = true;
    EXPECT_TRUE(dlg.OnCloseRequest());
    EXPECT_EQ(view.questions, (std::vector<std::string>{"是否退出客户端程序？", "是否退出客户端程序？"}));

    EXPECT_TRUE(dlg.OnSysCommand(16));
    EXPECT_TRUE(dlg.OnSysCommand(16 | 0x3));  // the low four bits are the system's
    EXPECT_FALSE(dlg.OnSysCommand(0xF020));   // minimise goes to the default handling
    EXPECT_EQ(view.about_runs, 2);
}

}  // namespace

namespace {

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
    store.values["UUIDS"] = std::string("GW01|a|p|one\nGW02|b|p|two\n") + '\0';
    CTarnwickApp app{store};
    FakePlatform platform;
    EXPECT_EQ(app.InitInstance(platform), 0);
    EXPECT_EQ(platform.log, (std::vector<std::string>{"guard", "window with 2 gateways"}));

    CTarnwickApp second{store};
    FakePlatform taken;
    taken.guard_free = false;
    EXPECT_NE(second.InitInstance(taken), 0);
    EXPECT_EQ(taken.log, (std::vector<std::string>{"guard", "message 应用程序不可以重复启动"}));
    EXPECT_EQ(taken.icons, std::vector<MessageIcon>{MessageIcon::Error});
    EXPECT_EQ(second.gateways().count(), 0);  // nothing else ran
}

}  // namespace
