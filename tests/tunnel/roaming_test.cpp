// Roaming, step by step on a local record: a change of the host's network that moves the way
// to the rendezvous server or the gateway makes the engine register again and the session
// reopen at once; the adapter's and the service's own route changes do not count; a flapping
// link gives a few reopens; a resume reopens a failed session at once; in default-route mode
// the saved gateway follows the network the host is on now. Scripted engine, recording fake
// host, manual clock.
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
#include "tunnel/roaming.h"
#include "tunnel/service.h"
#include "tunnel/tunnel.h"

namespace {

constexpr int64_t kStart = 1'700'000'000;
constexpr uint32_t kUplink1 = 2;
constexpr uint32_t kUplink2 = 3;

// The gateway's LAN lies apart from the networks the host joins in these tests.
std::vector<uint8_t> login_reply(int32_t result) {
    return ::login_reply(result, 1400,
                         {"10.8.0.6", "255.255.255.0", "192.168.9.1", "255.255.255.0", "10.8.0.1"});
}
std::vector<uint8_t> login_accepted() { return login_reply(1); }
std::vector<uint8_t> login_reply_in_use() { return login_reply(-1); }

class RoamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted().reset();
        time_source_install(&clock);
        at(0);
        s = std::make_unique<TunnelServiceState>();
        host = std::make_unique<FakeHost>();
        host->watchable = true;
        host->answers_lookups = true;
        join_network(kUplink1, "192.168.1");
        ASSERT_EQ(open_adapter(*s, *host), 0);
        roaming_start(*s, *host);
        ASSERT_EQ(s->network_watched, 1);
        std::strcpy(s->serial, "GW-0001");
        std::strcpy(s->account, "demo");
        std::strcpy(s->password, "secret");
    }
    void TearDown() override { time_source_install(nullptr); }

    void cycle(bool resumed = false) {
        supervisor_cycle(*s, *host, scripted_peer(), last_route_pass, buffer, resumed);
    }
    void at(int64_t seconds) { at_us(seconds * 1'000'000); }
    void at_us(int64_t us) {
        int64_t target = kStart * 1'000'000 + us;
        clock.advance(target - clock.monotonic_us());
        clock.set_us(target);
    }
    void session_state(int32_t st) {
        scripted().info = SessionInfo{};
        scripted().info.state = st;
        std::strcpy(scripted().info.peer_addr, "198.51.100.7");
    }
    // The host on a network `prefix`.0/24 through interface `index`: its address .50, the
    // subnet on the link and the default route through .1, as a DHCP client leaves them.
    void join_network(uint32_t index, const std::string& prefix, int32_t metric = 100) {
        host->addresses.push_back(HostAddress{});
        copy_text(host->addresses.back().ip, (prefix + ".50").c_str());
        host->addresses.back().if_index = index;
        host->add_row((prefix + ".0").c_str(), "255.255.255.0", (prefix + ".50").c_str(), index,
                      metric, 1);
        host->add_row("0.0.0.0", "0.0.0.0", (prefix + ".1").c_str(), index, metric);
    }
    // The link `index` went down: its routes and address are gone.
    void leave_network(uint32_t index) {
        auto& t = host->table;
        t.erase(std::remove_if(t.begin(), t.end(),
                               [&](const HostRoute& r) { return r.if_index == index; }),
                t.end());
        auto& a = host->addresses;
        a.erase(std::remove_if(a.begin(), a.end(),
                               [&](const HostAddress& h) { return h.if_index == index; }),
                a.end());
    }
    // Connected at kStart + 3, the first route pass made at kStart + 10.
    void connect() {
        at(0);
        cycle();
        ASSERT_EQ(s->session.load(), 1);
        session_state(1);
        cycle();
        scripted().inbox.push_back(login_accepted());
        at(3);
        cycle();
        ASSERT_EQ(s->state, TUNNEL_CONNECTED);
        cycle();
        at(10);
        cycle();
        ASSERT_EQ(s->login_phase, 2);
    }
    size_t opens() { return scripted().opened.size(); }
    // The second uplink takes over: the first one's routes go, the second network comes.
    void move_to_uplink2() {
        auto& table = host->table;
        table.erase(std::remove_if(table.begin(), table.end(),
                                   [](const HostRoute& r) { return r.if_index == kUplink1; }),
                    table.end());
        join_network(kUplink2, "10.0.2");
        host->network_event(HOST_NET_ROUTE, kUplink2);
    }
    // After `failure_at` the next open follows exactly `wait` seconds later: the retry table.
    void expect_retry_after(int64_t failure_at, int64_t wait) {
        const size_t before = opens();
        at(failure_at + wait - 1);
        cycle();
        EXPECT_EQ(opens(), before) << "opened too early";
        at(failure_at + wait);
        cycle();
        EXPECT_EQ(opens(), before + 1);
    }

    ManualClock clock;
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<TunnelServiceState> s;
    int64_t last_route_pass = 0;
    uint8_t buffer[TUNNEL_CONTROL_CAPACITY + 1];
};

TEST_F(RoamingTest, AMovedDefaultRouteReRegistersAndReopensAtOnce) {
    connect();
    LogLines log;
    move_to_uplink2();
    at(20);
    cycle();
    EXPECT_EQ(scripted().network_changes, 1);
    EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
    EXPECT_EQ(s->state, TUNNEL_CONNECTING) << "reconnecting, not a failure of the gateway";
    EXPECT_EQ(s->host_configured, HOST_NOT_CONFIGURED);
    EXPECT_NE(log.all().find("network change: the way to the rendezvous server or the gateway "
                             "moved; registering again and reopening the session at once"),
              std::string::npos)
        << log.all();
    EXPECT_NE(log.all().find("next attempt in 1 s"), std::string::npos) << log.all();

    session_state(0);
    at(21);
    cycle();
    EXPECT_EQ(opens(), 2u) << "opened again at once, not after the 30-s retry";
    EXPECT_EQ(s->roam_reopens, 1);
    EXPECT_EQ(s->last_change, NETWORK_PATH_CHANGED);
    EXPECT_EQ(s->last_change_action, NETWORK_ACTION_REOPENED);
}

// The gateway still holds the session the move cut off: its "account in use" is retried after
// a few seconds, not after the 60 s the retry table gives a refusal.
TEST_F(RoamingTest, AfterAMoveTheLoginInUseIsTheCutOffSessionAndRetriedSoon) {
    connect();
    move_to_uplink2();
    at(20);
    cycle();
    session_state(0);
    at(21);
    cycle();
    ASSERT_EQ(opens(), 2u);
    session_state(1);
    cycle();
    scripted().inbox.push_back(login_reply_in_use());
    cycle();
    EXPECT_EQ(s->state, TUNNEL_ACCOUNT_IN_USE);
    session_state(0);
    expect_retry_after(21, ROAM_IN_USE_RETRY_SECONDS);

    // Without a move before it, the refusal waits as long as ever.
    session_state(1);
    cycle();
    scripted().inbox.push_back(login_reply_in_use());
    at(200);
    cycle();
    ASSERT_EQ(s->state, TUNNEL_ACCOUNT_IN_USE);
    session_state(0);
    expect_retry_after(200, 60);
}

// Waiting out the retry after a failure of the way, a new network retries at once; a refusal
// of the gateway keeps its wait.
TEST_F(RoamingTest, ANewNetworkCutsTheRetryAfterAFailureOfTheWayButNotAfterARefusal) {
    connect();
    session_state(-8);  // no answer from the gateway
    at(20);
    cycle();
    ASSERT_EQ(s->state, TUNNEL_GATEWAY_SILENT);
    session_state(0);
    move_to_uplink2();
    at(22);
    cycle();
    EXPECT_EQ(s->last_change_action, NETWORK_ACTION_RETRY_NOW);
    at(23);
    cycle();
    EXPECT_EQ(opens(), 2u) << "not 30 s after the failure";

    session_state(1);
    cycle();
    scripted().inbox.push_back(login_reply(0));  // wrong password
    at(40);
    cycle();
    ASSERT_EQ(s->state, TUNNEL_AUTH_FAILED);
    session_state(0);
    leave_network(kUplink2);
    join_network(kUplink1, "192.168.1");
    host->network_event(HOST_NET_ROUTE, kUplink1);
    at(50);
    cycle();
    EXPECT_EQ(s->last_change_action, NETWORK_ACTION_REREGISTERED);
    expect_retry_after(40, 330);
}

TEST_F(RoamingTest, TheAdaptersAndTheServicesOwnRouteChangesAreNoChange) {
    s->default_route = 1;
    connect();
    ASSERT_EQ(s->default_replaced, 1) << "the route pass moved the default route";
    ASSERT_FALSE(host->rows_to("127.0.0.1", kUplink1).empty()) << "server pinned";
    // What the kernel reports about the service's own steps: the tunnel's routes on the
    // adapter, the pinned host routes and the removed default route on the uplink, and an
    // unrelated interface coming up.
    for (auto [kind, index] : {std::pair{HOST_NET_ROUTE, 7u}, std::pair{HOST_NET_ADDRESS, 7u},
                               std::pair{HOST_NET_ROUTE, kUplink1}, std::pair{HOST_NET_LINK, 9u}}) {
        host->network_event(kind, index);
    }
    at(11);
    cycle();
    at(16);
    cycle();  // and a route pass
    EXPECT_EQ(scripted().network_changes, 0);
    EXPECT_TRUE(scripted().closed.empty());
    EXPECT_EQ(s->state, TUNNEL_CONNECTED);
}

TEST_F(RoamingTest, AFlappingLinkGivesAFewReopens) {
    connect();
    at(20);
    session_state(0);  // sessions opened from here on stay connecting
    // Down and up ten times in one second, a cycle after each.
    int64_t t = 20'000'000;
    for (int i = 0; i < 10; ++i) {
        leave_network(kUplink1);
        host->network_event(HOST_NET_LINK, kUplink1);
        at_us(t += 50'000);
        cycle();
        join_network(kUplink1, "192.168.1");
        host->network_event(HOST_NET_LINK, kUplink1);
        at_us(t += 50'000);
        cycle();
    }
    for (int i = 0; i < 150; ++i) {  // 15 s more
        at_us(t += 100'000);
        cycle();
    }
    EXPECT_GE(scripted().network_changes, 1);
    EXPECT_LE(scripted().network_changes, 3);
    EXPECT_GE(opens() - 1, 1u);
    EXPECT_LE(opens() - 1, 3u) << "a flapping link must not storm the servers";
}

TEST_F(RoamingTest, AResumeKeepsAWorkingSessionAndReopensAFailedOneAtOnce) {
    connect();
    LogLines log;
    at(20);
    cycle(true);
    EXPECT_EQ(scripted().network_changes, 1);
    EXPECT_TRUE(scripted().closed.empty()) << "a session that survived the sleep stays";
    EXPECT_NE(log.all().find("network change: resumed after a sleep or a stop; registering again"),
              std::string::npos)
        << log.all();

    session_state(-4);  // the gateway had given up on us meanwhile
    at(21);
    cycle();
    EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
    EXPECT_EQ(s->state, TUNNEL_GATEWAY_CLOSED);
    session_state(0);
    at(22);
    cycle();
    EXPECT_EQ(opens(), 2u) << "no 30-s wait after a resume";

    // Once per change: a gateway that fails again gets the retry table.
    session_state(-1);
    at(23);
    cycle();
    EXPECT_EQ(s->state, TUNNEL_GATEWAY_OFFLINE);
    session_state(0);
    expect_retry_after(23, 30);

    // And long after a change the retry table holds anyway.
    session_state(-4);
    at(200);
    cycle();
    expect_retry_after(200, 30);
}

TEST_F(RoamingTest, DefaultRouteModeFollowsTheNetworkTheHostIsOnNow) {
    s->default_route = 1;
    connect();
    ASSERT_EQ(s->default_replaced, 1);
    // The laptop moves: the first uplink goes down, the second one gets a network.
    leave_network(kUplink1);
    join_network(kUplink2, "10.0.2");
    host->network_event(HOST_NET_LINK, kUplink1);
    host->network_event(HOST_NET_ROUTE, kUplink2);
    at(20);
    cycle();
    EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
    EXPECT_STREQ(s->saved_gateway, "10.0.2.1");
    EXPECT_EQ(s->saved_gateway_index, kUplink2);
    EXPECT_TRUE(host->calls_starting("route_add_via 0.0.0.0/0.0.0.0 via 192.168.1.1").empty())
        << "nothing put back for a network the host left";

    // Connected again on the new network: pinned there, and given back there.
    session_state(0);
    at(21);
    cycle();
    ASSERT_EQ(s->session.load(), 2);
    session_state(1);
    cycle();
    scripted().inbox.push_back(login_accepted());
    cycle();
    ASSERT_EQ(s->state, TUNNEL_CONNECTED);
    cycle();
    at(30);
    cycle();
    EXPECT_FALSE(host->rows_to("127.0.0.1", kUplink2).empty()) << "server pinned on the new uplink";
    EXPECT_EQ(s->default_replaced, 1);
    disconnect_target(*s, host.get(), scripted_peer());
    EXPECT_FALSE(host->rows_to("0.0.0.0", kUplink2).empty());
    EXPECT_TRUE(host->rows_to("0.0.0.0", kUplink1).empty());
}

// A second network that the host would not prefer (a greater metric) while the first is still
// up changes nothing; once the first goes down, the second is the host's network.
TEST_F(RoamingTest, DefaultRouteModeKeepsThePreferredNetworkWhileItIsUp) {
    s->default_route = 1;
    connect();
    join_network(kUplink2, "10.0.2", 600);
    host->network_event(HOST_NET_ROUTE, kUplink2);
    at(20);
    cycle();
    EXPECT_EQ(scripted().network_changes, 0);
    EXPECT_STREQ(s->saved_gateway, "192.168.1.1");

    leave_network(kUplink1);
    host->network_event(HOST_NET_LINK, kUplink1);
    at(30);
    cycle();
    EXPECT_EQ(scripted().network_changes, 1);
    EXPECT_STREQ(s->saved_gateway, "10.0.2.1");
    EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
}

// The gateway's LAN overlaps the host's own network: the tunnel's route for it wins the
// kernel's lookup of the host's own default gateway, which is still right there on its link.
// No change of network, and the default route goes back through it on disconnect.
TEST_F(RoamingTest, AGatewayLanOverlappingTheHostsOwnIsNoNewNetwork) {
    s->default_route = 1;
    connect();
    ASSERT_EQ(s->default_replaced, 1);
    host->add_row("192.168.1.0", "255.255.255.0", "10.8.0.1", s->adapter_index, 50, 0);
    host->network_event(HOST_NET_ADDRESS, kUplink1);
    at(20);
    cycle();
    EXPECT_EQ(scripted().network_changes, 0);
    EXPECT_TRUE(scripted().closed.empty());
    EXPECT_STREQ(s->saved_gateway, "192.168.1.1");
    disconnect_target(*s, host.get(), scripted_peer());
    EXPECT_FALSE(host->rows_to("0.0.0.0", kUplink1).empty()) << "the default route given back";
}

TEST_F(RoamingTest, NoDefaultRouteIsPutBackThroughAGatewayNoUpLinkReaches) {
    s->default_route = 1;
    connect();
    ASSERT_EQ(s->default_replaced, 1);
    LogLines log;
    const size_t default_adds = host->calls_starting("route_add_via 0.0.0.0/0.0.0.0").size();
    leave_network(kUplink1);  // and no other network
    host->network_event(HOST_NET_LINK, kUplink1);
    at(20);
    cycle();
    EXPECT_EQ(s->last_change, NETWORK_PATH_LOST);
    EXPECT_EQ(s->session.load(), 0);
    EXPECT_EQ(host->calls_starting("route_add_via 0.0.0.0/0.0.0.0").size(), default_adds);
    for (const HostRoute& r : host->table) EXPECT_NE(std::string(r.dest), "0.0.0.0");
    EXPECT_NE(log.all().find("not reachable on any up link"), std::string::npos) << log.all();
}

// A host that cannot report changes: the service goes on as before and says so.
TEST(RoamingWithoutWatch, AHostWithoutChangeReportsLeavesTheRetryAsItWas) {
    LogLines log;
    FakeHost host;
    TunnelServiceState s;
    roaming_start(s, host);
    EXPECT_EQ(s.network_watched, 0);
    EXPECT_NE(log.all().find("cannot be watched"), std::string::npos);
    host.network_event(HOST_NET_ROUTE, 2);
    roaming_step(s, host, scripted_peer(), false, 100);
    EXPECT_EQ(s.network_changes, 0);
}

}  // namespace
