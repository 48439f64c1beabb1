// The supervisor's cycle, step by step on a local record: open, login, configuration, ready
// notice, route lists, failures and the retry table, against a scripted engine and the
// recording fake host under a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/test_clock.h"
#include "log_lines.h"
#include "p2p/wire.h"
#include "tests/tunnel/scripted_peer.h"
#include "tests/tunnel/tunnel_messages.h"
#include "tunnel/control.h"
#include "tunnel/host/fake/fake_host.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/relay.h"
#include "tunnel/service.h"
#include "tunnel/tunnel.h"

namespace {

constexpr int64_t kStart = 1'700'000'000;

std::vector<uint8_t> route_list(const std::string& text) {
    return tunnel_message(TUN_ROUTES, std::vector<uint8_t>(text.begin(), text.end()));
}

// Positions of the calls named `names` (by prefix) in the fake's log, -1 when absent.
std::vector<long> positions(const std::vector<std::string>& calls, const std::vector<std::string>& names) {
    std::vector<long> at;
    for (const std::string& name : names) {
        auto it = std::find_if(calls.begin(), calls.end(),
                               [&](const std::string& c) { return c.rfind(name, 0) == 0; });
        at.push_back(it == calls.end() ? -1 : it - calls.begin());
    }
    return at;
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted().reset();
        at(0);
        time_source_install(&clock);
        s = std::make_unique<TunnelServiceState>();
        host = std::make_unique<FakeHost>();
        ASSERT_EQ(open_adapter(*s, *host), 0);
        std::strcpy(s->serial, "GW-0001");
        std::strcpy(s->account, "demo");
        std::strcpy(s->password, "secret");
        last_route_pass = 0;
    }
    void TearDown() override { time_source_install(nullptr); }

    void cycle() { supervisor_cycle(*s, *host, scripted_peer(), last_route_pass, buffer); }
    // Moves the test's clock to kStart + seconds, time of day and monotonic reading alike.
    void at(int64_t seconds) {
        int64_t target = (kStart + seconds) * 1'000'000;
        clock.advance(target - clock.monotonic_us());
        clock.set_us(target);
    }
    void session_state(int32_t st) {
        scripted().info = SessionInfo{};
        scripted().info.state = st;
        std::strcpy(scripted().info.peer_addr, "198.51.100.7");
    }
    // Opens a session at kStart and brings it to "login sent".
    void up_and_logged_in() {
        at(0);
        cycle();
        ASSERT_EQ(s->session.load(), 1);
        session_state(1);
        cycle();
        ASSERT_EQ(s->login_phase, 1);
    }

    ManualClock clock;
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<TunnelServiceState> s;
    int64_t last_route_pass = 0;
    uint8_t buffer[TUNNEL_CONTROL_CAPACITY + 1];
};

TEST_F(SupervisorTest, OpensLogsInConfiguresSendsReadyThenReadsRoutes) {
    at(0);
    cycle();
    EXPECT_EQ(scripted().opened, std::vector<std::string>{"GW-0001"});
    EXPECT_EQ(s->session.load(), 1);
    EXPECT_EQ(s->state, 0);
    EXPECT_EQ(s->since, kStart);

    session_state(0);  // still punching: nothing this cycle
    cycle();
    EXPECT_TRUE(scripted().sent.empty());

    session_state(1);
    cycle();
    ASSERT_EQ(scripted().sent.size(), 1u);
    EXPECT_EQ(scripted().sent[0].size(), 80u);
    EXPECT_STREQ(s->server_addr_text, "127.0.0.1");
    EXPECT_STREQ(s->peer_addr_text, "198.51.100.7");

    scripted().inbox.push_back(login_reply(1));
    scripted().inbox.push_back(route_list("10.1.0.0|255.255.0.0\n10.2.0.0|255.255.0.0\n"));
    at(3);
    cycle();
    EXPECT_EQ(s->state, 1);
    EXPECT_EQ(s->host_configured, 1);
    std::vector<long> order = positions(
        host->calls(), {"set_mtu 7 1400", "adapter_set_media 1", "set_address 7 10.8.0.6 255.255.255.0",
                        "first_address 7"});
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.front() >= 0)
        << "configuration applied out of order";

    cycle();  // configured: the ready notice goes before any further read
    ASSERT_EQ(scripted().sent.size(), 2u);
    EXPECT_EQ(scripted().sent[1].size(), 8u);
    EXPECT_EQ(s->login_phase, 2);
    EXPECT_EQ(s->route_count, 0);

    cycle();
    EXPECT_EQ(s->route_count, 2);

    at(9);  // the next route pass adds the gateway's LAN and the pushed routes on the adapter
    cycle();
    EXPECT_FALSE(host->rows_to("192.168.1.0", 7).empty());
    EXPECT_FALSE(host->rows_to("10.1.0.0", 7).empty());
    EXPECT_FALSE(host->rows_to("10.2.0.0", 7).empty());
    EXPECT_EQ(s->lan_routes_added, 1);
}

// How long the supervisor sleeps between cycles: the 100 ms cycle through opening, login and
// configuration and right after a control message; once connected it sleeps until the next
// route pass (1 s at most), and the pass still comes exactly when due.
TEST_F(SupervisorTest, WaitsShortWhileWorkingAndUntilTheRoutePassOnceConnected) {
    auto step = [&] {
        bool busy = supervisor_cycle(*s, *host, scripted_peer(), last_route_pass, buffer);
        return supervisor_wait_us(*s, last_route_pass, busy);
    };
    at(0);
    EXPECT_EQ(step(), SUPERVISOR_CYCLE_US);  // opened
    session_state(1);
    EXPECT_EQ(step(), SUPERVISOR_CYCLE_US);  // login sent
    scripted().inbox.push_back(login_reply(1));
    scripted().inbox.push_back(route_list("10.1.0.0|255.255.0.0\n"));
    EXPECT_EQ(step(), SUPERVISOR_CYCLE_US);  // configured
    EXPECT_EQ(step(), SUPERVISOR_CYCLE_US);  // ready sent
    EXPECT_EQ(step(), SUPERVISOR_CYCLE_US);  // the route list was read: another may wait
    ASSERT_EQ(s->route_count, 1);
    EXPECT_EQ(step(), SUPERVISOR_IDLE_US);  // nothing more to read

    // Connected, nothing to read: sleeps up to the route pass, 1 s at a time.
    int64_t pass_before = last_route_pass;
    int cycles = 0;
    while (last_route_pass == pass_before && cycles < 100) {
        clock.advance(step());
        ++cycles;
    }
    EXPECT_LE(cycles, ROUTE_PASS_SECONDS + 1);
    EXPECT_EQ(last_route_pass, pass_before + ROUTE_PASS_SECONDS);
    EXPECT_FALSE(host->rows_to("10.1.0.0", 7).empty());
    EXPECT_EQ(step(), SUPERVISOR_IDLE_US);

    // No target: nothing to do until a window call wakes it.
    disconnect_target(*s, host.get(), scripted_peer());
    EXPECT_EQ(step(), SUPERVISOR_IDLE_US);
}

// Frames from the gateway reach the adapter only on the tunnel's own session, and only once the
// login has gone out on it: a gateway may send them as soon as it has accepted the login, before
// the supervisor has read the reply (here: the reply waits in the inbox). A refused login ends
// them with its session; the next session starts without them until its own login.
TEST_F(SupervisorTest, GatewayFramesCountFromTheLoginOnOnlyOnTheTunnelsSession) {
    at(0);
    cycle();
    const int32_t first = s->session.load();
    ASSERT_GT(first, 0);
    EXPECT_FALSE(relay_takes_frame(*s, first)) << "session open, not logged in";
    session_state(1);
    cycle();  // TUN_LOGIN goes out
    EXPECT_TRUE(relay_takes_frame(*s, first));
    EXPECT_FALSE(relay_takes_frame(*s, first + 1)) << "another session of the engine";
    EXPECT_FALSE(relay_takes_frame(*s, 0));

    scripted().inbox.push_back(login_reply(0));  // wrong password
    at(1);
    cycle();
    EXPECT_EQ(s->session.load(), 0);
    EXPECT_FALSE(relay_takes_frame(*s, first));

    scripted().open_results.push_back(first);  // even were the engine to hand out the same id
    session_state(0);
    at(1 + 330);
    cycle();
    ASSERT_EQ(s->session.load(), first);
    EXPECT_FALSE(relay_takes_frame(*s, first)) << "a new session waits for its own login";
}

TEST_F(SupervisorTest, RetryTable) {
    enum Event { kOpenFails, kSessionFails, kRefused, kBadConfig, kConfigFails };
    struct Case {
        const char* name;
        Event event;
        int32_t code;       // reply result or session state
        int32_t state;      // what tunnel_state reports afterwards
        int64_t next_open;  // seconds after the event
        const char* line;   // the one log line that says what happened and what follows
    } cases[] = {
        {"open returns 0", kOpenFails, 0, 0, 30,
         "no session to gateway \"GW-0001\" could be opened (0); next attempt in 30 s"},
        {"session timed out", kSessionFails, -3, -3, 30,
         "session ended: the session timed out (state -3); next attempt in 30 s"},
        {"gateway offline", kSessionFails, -1, -1, 30,
         "session ended: the gateway is not online at the rendezvous server (state -1); next attempt in 30 s"},
        {"wrong password", kRefused, 0, -10, 330,
         "session ended: the gateway refused the account or password (state -10); next attempt in 330 s"},
        {"account in use", kRefused, -1, -11, 60,
         "session ended: the account is logged in already (state -11); next attempt in 60 s"},
        {"gateway full", kRefused, -5, -9, 330,
         "session ended: the gateway has no free connection (state -9); next attempt in 330 s"},
        // The same gateway would send the same configuration again: asked again after as long
        // as after a refusal. A failed host step may pass the next time: the usual 30 s.
        {"configuration refused", kBadConfig, 1, TUNNEL_CONFIG_REFUSED, 330,
         "session ended: the gateway's configuration was refused (state -12); next attempt in 330 s"},
        {"host configuration failed", kConfigFails, 1, TUNNEL_HOST_CONFIG_FAILED, 30,
         "session ended: the host's network could not be configured (state -13); next attempt in 30 s"},
    };
    log_open(LogStyle::none, LogLevel::info);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        LogLines log;
        const int64_t event_at = 100;
        if (c.event == kOpenFails) {
            scripted().open_results.push_back(0);
            at(event_at);
            cycle();
        } else {
            up_and_logged_in();
            at(event_at);
            if (c.event == kSessionFails) {
                session_state(c.code);
            } else if (c.event == kBadConfig) {
                scripted().inbox.push_back(
                    login_reply(c.code, 1400, {"127.0.0.2", "255.0.0.0", "192.168.1.1", "255.255.255.0", "10.8.0.1"}));
            } else {
                host->address_fails = c.event == kConfigFails;
                scripted().inbox.push_back(login_reply(c.code));
            }
            cycle();
            EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
        }
        EXPECT_EQ(s->session.load(), 0);
        EXPECT_EQ(s->state, c.state);
        std::vector<std::string> lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.line)), 1) << log.all();
        size_t opens = scripted().opened.size();
        at(event_at + c.next_open - 1);
        cycle();
        EXPECT_EQ(scripted().opened.size(), opens) << "opened too early";
        EXPECT_EQ(s->state, c.state) << "the code stays until the next open";
        at(event_at + c.next_open);
        cycle();
        EXPECT_EQ(scripted().opened.size(), opens + 1);
        EXPECT_EQ(s->state, 0);
    }
}

TEST_F(SupervisorTest, SessionFailureAfterConfigurationRestoresTheHost) {
    up_and_logged_in();
    scripted().inbox.push_back(login_reply(1));
    scripted().inbox.push_back(route_list("10.1.0.0|255.255.0.0\n"));
    cycle();
    cycle();
    cycle();
    at(10);
    cycle();
    ASSERT_FALSE(host->rows_to("10.1.0.0", 7).empty());
    ASSERT_EQ(host->media, 1);

    session_state(-4);
    at(20);
    cycle();
    EXPECT_EQ(s->state, -4);
    EXPECT_EQ(s->host_configured, 0);
    EXPECT_EQ(host->media, 0);
    EXPECT_TRUE(host->rows_to("10.1.0.0", 7).empty());
    EXPECT_TRUE(host->rows_to("192.168.1.0", 7).empty());
    EXPECT_EQ(s->route_count, 0);
    EXPECT_EQ(s->lan_routes_added, 0);
}

TEST_F(SupervisorTest, IdleWhileOfflineWithoutTargetOrWhenQueryFails) {
    // engine never online: no open, state stays 0
    scripted().online = 0;
    for (int t = 0; t < 100; t += 10) {
        at(t);
        cycle();
    }
    EXPECT_TRUE(scripted().opened.empty());
    EXPECT_EQ(s->state, 0);

    // a failing query changes nothing
    scripted().online = 1;
    cycle();
    scripted().query_result = -1;
    session_state(-3);
    at(200);
    cycle();
    EXPECT_EQ(s->session.load(), 1);
    EXPECT_TRUE(scripted().closed.empty());

    // no target: nothing at all, route maintenance included
    s->serial[0] = '\0';
    s->host_configured = 1;
    std::vector<std::string> before = host->calls();
    at(300);
    cycle();
    at(310);
    cycle();
    EXPECT_EQ(host->calls(), before);
}

TEST_F(SupervisorTest, RefusalAfterAcceptanceGivesTheHostBackFirst) {
    s->default_route = 1;
    host->add_row("0.0.0.0", "0.0.0.0", "192.168.0.1", 2, 100);
    host->add_row("192.168.0.0", "255.255.255.0", "192.168.0.50", 2, 100, 1);
    up_and_logged_in();
    scripted().inbox.push_back(login_reply(1));
    cycle();
    cycle();  // ready
    at(10);
    cycle();  // route pass: default route moved, DNS on the tunnel
    ASSERT_EQ(s->default_replaced, 1);
    ASSERT_EQ(host->dns, "10.8.0.1");

    scripted().inbox.push_back(login_reply(-1));  // "already logged in", after all
    at(20);
    cycle();
    EXPECT_EQ(s->state, TUNNEL_ACCOUNT_IN_USE);
    EXPECT_EQ(s->session.load(), 0);
    EXPECT_EQ(s->host_configured, HOST_NOT_CONFIGURED);
    EXPECT_EQ(s->default_replaced, 0);
    EXPECT_EQ(host->dns, "");
    EXPECT_EQ(host->media, 0);
    EXPECT_EQ(host->rows_to("0.0.0.0", 2).size(), 1u);
    EXPECT_TRUE(host->rows_to("0.0.0.0", 7).empty());
}

TEST_F(SupervisorTest, ConfigurationAppliesTheSanitisedMtuAndRefusesNothingElseForIt) {
    for (int32_t mtu : {1500, 0}) {
        SetUp();
        up_and_logged_in();
        scripted().inbox.push_back(login_reply(1, mtu));
        cycle();
        EXPECT_EQ(s->state, TUNNEL_CONNECTED) << mtu;
        EXPECT_EQ(s->mtu, 1466) << mtu;
        EXPECT_EQ(host->mtu, 1466) << mtu;
    }
}

TEST_F(SupervisorTest, AddressWaitGoesOnAcrossCyclesWithoutHoldingTheSupervisor) {
    up_and_logged_in();
    host->address_late_checks = 3;
    scripted().inbox.push_back(login_reply(1));
    cycle();
    EXPECT_EQ(s->host_configured, HOST_CONFIGURING);
    EXPECT_EQ(s->state, 0) << "not connected before the address shows";
    // Every cycle returns at once: the test clock moves only when the test moves it.
    int64_t before = clock.now_us();
    for (int tenth = 1; tenth <= 40 && s->state != TUNNEL_CONNECTED; ++tenth) {
        clock.advance(100'000);
        cycle();
    }
    EXPECT_EQ(s->state, TUNNEL_CONNECTED);
    EXPECT_EQ(host->calls_starting("first_address").size(), 4u);
    EXPECT_EQ((clock.now_us() - before) / 1'000'000, 3);
    EXPECT_EQ(scripted().sent.size(), 1u) << "the ready notice waits for the configuration";
    cycle();
    EXPECT_EQ(scripted().sent.size(), 2u);

    // An address that never shows ends the session as a configuration failure, host restored.
    SetUp();
    up_and_logged_in();
    host->address_late_checks = 1000;
    scripted().inbox.push_back(login_reply(1));
    for (int tenth = 0; tenth < 700 && s->session.load() > 0; ++tenth) {
        clock.advance(100'000);
        cycle();
    }
    EXPECT_EQ(s->state, TUNNEL_HOST_CONFIG_FAILED);
    EXPECT_EQ(host->calls_starting("first_address").size(), static_cast<size_t>(HOST_ADDRESS_CHECKS));
    EXPECT_EQ(s->host_configured, HOST_NOT_CONFIGURED);
    EXPECT_EQ(host->media, 0);
}

TEST_F(SupervisorTest, ClockSteppedBackDoesNotDelayTheRetry) {
    up_and_logged_in();
    session_state(-3);
    at(100);
    cycle();
    ASSERT_EQ(s->state, -3);
    size_t opens = scripted().opened.size();
    clock.set_us(clock.now_us() - 3600LL * 1'000'000);  // NTP steps the time of day back an hour
    at(129);
    clock.set_us(clock.now_us() - 3600LL * 1'000'000);
    cycle();
    EXPECT_EQ(scripted().opened.size(), opens);
    at(130);
    clock.set_us(clock.now_us() - 3600LL * 1'000'000);
    cycle();
    EXPECT_EQ(scripted().opened.size(), opens + 1);
}

TEST_F(SupervisorTest, DisconnectClosesAndRestoresAtOnce) {
    up_and_logged_in();
    scripted().inbox.push_back(login_reply(1));
    cycle();
    ASSERT_EQ(s->host_configured, 1);
    disconnect_target(*s, host.get(), scripted_peer());
    EXPECT_EQ(s->serial[0], '\0');
    EXPECT_EQ(s->session.load(), 0);
    EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
    EXPECT_EQ(s->host_configured, 0);
    EXPECT_EQ(host->media, 0);
    EXPECT_EQ(s->state, 0);
    EXPECT_EQ(s->since, 0);
    EXPECT_EQ(s->login_phase, 1) << "the login phase is left for the next open to reset";
}

}  // namespace
