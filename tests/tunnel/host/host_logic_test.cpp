// The host logic (adapter, configuration, restore, route pass) on the recording fake host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "login_config.h"
#include "base/test_clock.h"
#include "tunnel/host/fake/fake_host.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/service_state.h"

namespace {

using Calls = std::vector<std::string>;

// Interface index of the host's LAN in the table that SetUp builds.
constexpr uint32_t kEth = 2;
// Index that FakeHost gives the adapter, as the first test asserts.
constexpr uint32_t kTap = 7;

// Copies into a fixed char field and cuts the text short rather than overflowing it.
void set(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }
#define SET(field, text) set(field, sizeof field, text)

// Each test starts with an opened adapter carrying the login configuration, on a host whose table
// has a LAN with its default route on kEth.
class HostLogic : public ::testing::Test {
protected:
    void SetUp() override {
        // The host before the tunnel: a LAN on eth with its default route.
        host.add_row("0.0.0.0", "0.0.0.0", "192.168.0.1", kEth, 100);
        host.add_row("192.168.0.0", "255.255.255.0", "192.168.0.50", kEth, 100, 1);
        // open_adapter returns 0 on success; recover and adapter_open are then the first recorded
        // calls.
        ASSERT_EQ(open_adapter(s, host), 0);
        apply_login_config(s);
    }

    // Configures, then runs a route pass at `now`.
    void connect(int64_t now = 1000) {
        // Passes 0 as the time; the fixture checks only the state that results, not the result
        // code.
        configure_host(s, host, 0);
        maintain_routes(s, host, last_pass, now);
    }

    std::vector<HostRoute> defaults_outside_tunnel() const {
        std::vector<HostRoute> out;
        for (const HostRoute& r : host.rows_to("0.0.0.0")) {
            if (r.if_index != kTap) out.push_back(r);
        }
        return out;
    }

    FakeHost host;
    // Members are destroyed in reverse order, so the state, which points at host as its adapter,
    // goes before host.
    std::unique_ptr<TunnelServiceState> state = std::make_unique<TunnelServiceState>();
    TunnelServiceState& s = *state;
    // Time of the last route pass; maintain_routes reads it and updates it.
    int64_t last_pass = 0;
};

// recover comes before adapter_open, so work left by an earlier run is undone before the adapter
// is taken.
TEST_F(HostLogic, OpenTakesTheAdapterAndUndoesAnEarlierRunFirst) {
    EXPECT_EQ(s.adapter.load(), &host);
    EXPECT_EQ(s.adapter_index, kTap);
    EXPECT_STREQ(s.adapter_guid, "tarnwick0");
    EXPECT_STREQ(s.connection_name, "tarnwick0");
    EXPECT_EQ(host.calls(), (Calls{"recover", "adapter_open"}));
}

// In the first case, the first open fails until the driver is loaded, and the second open
// succeeds. In the second case, both opens are refused: the driver is still loaded only once, with
// no third try, and the result is -1.
TEST_F(HostLogic, OpenLoadsTheDriverOnceWhenNoAdapterOpens) {
    struct Case {
        bool need_driver;
        int refusals;
        int result;
        Calls calls;
    } cases[] = {
        {true, 0, 0, {"recover", "adapter_open", "load_driver", "adapter_open"}},
        {false, 2, -1, {"recover", "adapter_open", "load_driver", "adapter_open"}},
    };
    for (const Case& c : cases) {
        FakeHost h;
        h.adapters_need_driver = c.need_driver;
        h.open_refusals = c.refusals;
        auto st = std::make_unique<TunnelServiceState>();
        EXPECT_EQ(open_adapter(*st, h), c.result);
        EXPECT_EQ(h.calls(), c.calls);
        // The adapter pointer is set only when opening succeeds.
        EXPECT_EQ(st->adapter.load() != nullptr, c.result == 0);
    }
}

// With no adapter, each call returns -1 and leaves the caller's buffers untouched (mac[0] stays
// 1); set_media reaches no host call at all.
TEST_F(HostLogic, AdapterCallsWithoutAnAdapterFailQuietly) {
    close_adapter(s);
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    uint8_t frame[60] = {};
    EXPECT_EQ(adapter_get_mac(s, mac), -1);
    EXPECT_EQ(mac[0], 1);
    EXPECT_EQ(adapter_read(s, frame, sizeof frame), -1);
    EXPECT_EQ(adapter_write(s, frame, sizeof frame), -1);
    adapter_set_media(s, 1);
    EXPECT_TRUE(host.calls_starting("adapter_set_media").empty());

    // An open adapter whose MAC read fails also gives -1, and the buffer again stays untouched.
    FakeHost failing;
    failing.mac_fails = true;
    auto st = std::make_unique<TunnelServiceState>();
    ASSERT_EQ(open_adapter(*st, failing), 0);
    EXPECT_EQ(adapter_get_mac(*st, mac), -1);
    EXPECT_EQ(mac[0], 1);
}

TEST_F(HostLogic, FramesPassAndCloseWakesABlockedReader) {
    host.push_frame(std::vector<uint8_t>(60, 0xab));
    uint8_t buffer[2040];
    EXPECT_EQ(adapter_read(s, buffer, sizeof buffer), 60);
    EXPECT_EQ(adapter_write(s, buffer, 42), 42);
    ASSERT_EQ(host.written().size(), 1u);
    EXPECT_EQ(host.written()[0].size(), 42u);

    // The queue is empty, so the reader blocks. The 50 ms timeout shows it is waiting, and
    // close_adapter must wake it with -1 within 5 s.
    auto reader = std::async(std::launch::async, [&] { return adapter_read(s, buffer, sizeof buffer); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    close_adapter(s);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    EXPECT_EQ(s.adapter.load(), nullptr);
    EXPECT_FALSE(host.open);
}

// Runs both modes on a fresh host. The address is there at once, so configure_host finishes in one
// call with time 0. DNS is set only in default-route mode.
TEST_F(HostLogic, ConfigureHostRunsItsStepsInOrder) {
    for (int default_route : {0, 1}) {
        FakeHost h;
        h.add_row("0.0.0.0", "0.0.0.0", "192.168.0.1", kEth, 100);
        auto st = std::make_unique<TunnelServiceState>();
        TunnelServiceState& c = *st;
        ASSERT_EQ(open_adapter(c, h), 0);
        c.mtu = 1400;
        SET(c.local_ip, "10.8.0.2");
        SET(c.local_mask, "255.255.255.0");
        SET(c.tunnel_gateway, "10.8.0.1");
        c.default_route = default_route;
        EXPECT_EQ(configure_host(c, h, 0), HOST_CONFIG_DONE);

        Calls expected = {"recover", "adapter_open",
                          "route_list",  // remember_default_gateway
                          "set_mtu 7 1400", "adapter_set_media 1",
                          "route_list",  // remove_tunnel_routes
                          "set_address 7 10.8.0.2 255.255.255.0", "first_address 7"};
        if (default_route) expected.push_back("set_dns 7 10.8.0.1");
        EXPECT_EQ(h.calls(), expected) << "default_route " << default_route;
        EXPECT_STREQ(c.saved_gateway, "192.168.0.1");
        EXPECT_EQ(c.host_configured, 1);
        EXPECT_EQ(h.media, 1);
    }
}

TEST_F(HostLogic, ConfigureClearsRoutesOfAnEarlierConnection) {
    host.add_row("172.16.0.0", "255.255.0.0", "10.8.0.1", kTap, 25);
    host.add_row("203.0.113.5", "255.255.255.255", "192.168.0.1", kEth, 1);
    host.add_row("10.20.0.0", "255.255.0.0", "192.168.0.1", kEth, 1);
    configure_host(s, host, 0);
    EXPECT_TRUE(host.rows_to("172.16.0.0").empty());
    EXPECT_TRUE(host.rows_to("203.0.113.5").empty());
    // Another route of the interface that carried the host route stays.
    EXPECT_EQ(host.rows_to("10.20.0.0").size(), 1u);
}

// The metric of the LAN route is taken from the adapter's subnet route, and the same value is
// stored as adapter_metric.
TEST_F(HostLogic, LanRouteGoesThroughTheTunnelGatewayWithTheAdapterMetric) {
    connect();
    auto lan = host.rows_to("192.168.1.0");
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_STREQ(lan[0].mask, "255.255.255.0");
    EXPECT_STREQ(lan[0].next_hop, "10.8.0.1");
    EXPECT_EQ(lan[0].if_index, kTap);
    EXPECT_EQ(lan[0].metric, host.subnet_metric);
    EXPECT_EQ(s.adapter_metric, host.subnet_metric);
    EXPECT_EQ(last_pass, 1000);
}

// Neither gateway LAN address and mask pair yields a route, yet the pass still counts: pass
// becomes 1000.
TEST_F(HostLogic, MasksThatGiveNoNetworkAddNothing) {
    struct Case {
        const char* ip;
        const char* mask;
    } cases[] = {{"192.168.1.1", "0.0.0.0"}, {"255.255.255.255", "255.255.255.255"}};
    for (const Case& c : cases) {
        FakeHost h;
        auto st = std::make_unique<TunnelServiceState>();
        ASSERT_EQ(open_adapter(*st, h), 0);
        SET(st->local_ip, "10.8.0.2");
        SET(st->local_mask, "255.255.255.0");
        SET(st->tunnel_gateway, "10.8.0.1");
        SET(st->gateway_lan_ip, c.ip);
        SET(st->gateway_lan_mask, c.mask);
        configure_host(*st, h, 0);
        int64_t pass = 0;
        maintain_routes(*st, h, pass, 1000);
        EXPECT_TRUE(h.calls_starting("route_create").empty()) << c.ip << "/" << c.mask;
        EXPECT_EQ(pass, 1000);
    }
}

// With no subnet route, no metric is found (-1) and nothing is added, but last_pass still becomes
// 1000. Once the route appears, the pass at 1004 is skipped (under 5 s) and the one at 1005 adds
// both routes.
TEST_F(HostLogic, NothingIsAddedBeforeTheAdapterSubnetRouteExists) {
    host.make_subnet_route = false;
    s.default_route = 1;
    connect(1000);
    EXPECT_TRUE(host.calls_starting("route_create").empty());
    EXPECT_TRUE(host.calls_starting("route_add_via").empty());
    EXPECT_EQ(s.adapter_metric, -1);
    EXPECT_EQ(last_pass, 1000);

    host.add_subnet_route();
    maintain_routes(s, host, last_pass, 1004);  // too early: the pass waits 5 s
    EXPECT_TRUE(host.rows_to("192.168.1.0").empty());
    maintain_routes(s, host, last_pass, 1005);
    EXPECT_EQ(host.rows_to("192.168.1.0").size(), 1u);
    EXPECT_EQ(s.default_replaced, 1);
}

// An unconfigured host gets no pass: the table is not listed, and last_pass stays 0.
TEST_F(HostLogic, NoPassWhileTheHostIsNotConfigured) {
    maintain_routes(s, host, last_pass, 1000);
    EXPECT_TRUE(host.calls_starting("route_list").empty());
    EXPECT_EQ(last_pass, 0);
}

// At 1003, only 3 s after the pass at 1000, nothing runs; at 1005 the LAN route is back.
TEST_F(HostLogic, DeletedLanRouteIsBackWithinOnePass) {
    connect(1000);
    HostRoute lan = host.rows_to("192.168.1.0")[0];
    ASSERT_EQ(host.route_delete(lan), 0);
    maintain_routes(s, host, last_pass, 1003);
    EXPECT_TRUE(host.rows_to("192.168.1.0").empty());
    maintain_routes(s, host, last_pass, 1005);
    EXPECT_EQ(host.rows_to("192.168.1.0").size(), 1u);
}

// A time of 400, earlier than last_pass 1000, runs a pass at once and stores 400. Without this, no
// pass would run until the clock passed 1005.
TEST_F(HostLogic, ClockSetBackDoesNotHoldPassesOff) {
    connect(1000);
    HostRoute lan = host.rows_to("192.168.1.0")[0];
    host.route_delete(lan);
    maintain_routes(s, host, last_pass, 400);
    EXPECT_EQ(host.rows_to("192.168.1.0").size(), 1u);
    EXPECT_EQ(last_pass, 400);
}

// After the first pass, lan_routes_added is 1. A pushed route deleted later stays gone at 1005,
// unlike the LAN route.
TEST_F(HostLogic, PushedRoutesAreAddedOncePerSession) {
    SET(s.routes[0].dest, "10.1.0.0");
    SET(s.routes[0].mask, "255.255.0.0");
    SET(s.routes[1].dest, "10.2.0.0");
    SET(s.routes[1].mask, "255.255.0.0");
    s.route_count = 2;
    connect(1000);
    for (const char* dest : {"10.1.0.0", "10.2.0.0"}) {
        auto rows = host.rows_to(dest, kTap);
        ASSERT_EQ(rows.size(), 1u) << dest;
        EXPECT_STREQ(rows[0].next_hop, "10.8.0.1");
        EXPECT_EQ(rows[0].metric, host.subnet_metric);
    }
    EXPECT_EQ(s.lan_routes_added, 1);
    host.route_delete(host.rows_to("10.1.0.0")[0]);
    maintain_routes(s, host, last_pass, 1005);
    EXPECT_TRUE(host.rows_to("10.1.0.0").empty());
}

TEST_F(HostLogic, DefaultRouteModePinsHostRoutesAndMovesTheDefault) {
    s.default_route = 1;
    connect(1000);
    for (const char* peer : {"203.0.113.5", "198.51.100.7"}) {
        auto rows = host.rows_to(peer);
        ASSERT_EQ(rows.size(), 1u) << peer;
        EXPECT_STREQ(rows[0].mask, "255.255.255.255");
        EXPECT_STREQ(rows[0].next_hop, "192.168.0.1");
        EXPECT_EQ(rows[0].if_index, kEth);
    }
    auto tunnel_default = host.rows_to("0.0.0.0", kTap);
    ASSERT_EQ(tunnel_default.size(), 1u);
    EXPECT_STREQ(tunnel_default[0].next_hop, "10.8.0.1");
    EXPECT_TRUE(defaults_outside_tunnel().empty());
    EXPECT_EQ(s.default_replaced, 1);
    EXPECT_EQ(host.dns, "10.8.0.1");
    EXPECT_EQ(host.ipv6_blocked, 1);
    // Pins first, on the interface of the host's default route, then IPv6 blocked, then the
    // default into the tunnel.
    Calls order;
    for (const std::string& c : host.calls()) {
        // rfind(prefix, 0) == 0 is a starts-with test; only pin, IPv6 and default-route calls are
        // kept, in call order.
        if (c.rfind("route_add_via", 0) == 0 || c.rfind("set_ipv6_blocked", 0) == 0) order.push_back(c);
    }
    EXPECT_EQ(order, (Calls{"route_add_via 203.0.113.5/255.255.255.255 via 192.168.0.1 if 2",
                            "route_add_via 198.51.100.7/255.255.255.255 via 192.168.0.1 if 2",
                            "set_ipv6_blocked 1", "route_add_via 0.0.0.0/0.0.0.0 via 10.8.0.1 if 7"}));
}

TEST_F(HostLogic, EveryForeignDefaultRouteGoes) {
    host.add_row("0.0.0.0", "0.0.0.0", "172.20.0.1", 3, 600);
    host.add_row("0.0.0.0", "128.0.0.0", "172.20.0.1", 3, 600);
    s.default_route = 1;
    connect(1000);
    EXPECT_TRUE(defaults_outside_tunnel().empty());
    // The remembered gateway is the one the host preferred.
    EXPECT_STREQ(s.saved_gateway, "192.168.0.1");
}

// Each case makes one step fail through a pointer to a FakeHost flag. The pass at 1000 must leave
// the kEth default, IPv6 and default_replaced untouched; after clearing the flag, the pass at 1005
// completes the move.
TEST_F(HostLogic, HostKeepsItsDefaultRouteUntilEveryStepOfTheMoveSucceeds) {
    // Any step that fails leaves the host's own default route (and IPv6) as they were; the
    // next pass tries again.
    struct Case {
        const char* name;
        bool FakeHost::*fails;
    } cases[] = {
        {"pinning the engine's peers", &FakeHost::add_via_fails_off_adapter},
        {"blocking IPv6", &FakeHost::ipv6_block_fails},
        {"the tunnel's default route", &FakeHost::add_via_fails_on_adapter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.add_row("0.0.0.0", "0.0.0.0", "192.168.0.1", kEth, 100);
        h.add_row("192.168.0.0", "255.255.255.0", "192.168.0.50", kEth, 100, 1);
        auto st = std::make_unique<TunnelServiceState>();
        ASSERT_EQ(open_adapter(*st, h), 0);
        apply_login_config(*st);
        st->default_route = 1;
        // h.*c.fails sets the flag member that this case names.
        h.*c.fails = true;
        ASSERT_EQ(configure_host(*st, h, 0), HOST_CONFIG_DONE);
        int64_t pass = 0;
        maintain_routes(*st, h, pass, 1000);
        EXPECT_EQ(h.rows_to("0.0.0.0", kEth).size(), 1u);
        EXPECT_TRUE(h.rows_to("0.0.0.0", kTap).empty());
        EXPECT_EQ(st->default_replaced, 0);
        EXPECT_EQ(h.ipv6_blocked, 0);
        h.*c.fails = false;
        maintain_routes(*st, h, pass, 1005);
        EXPECT_TRUE(h.rows_to("0.0.0.0", kEth).empty());
        EXPECT_EQ(h.rows_to("0.0.0.0", kTap).size(), 1u);
        EXPECT_EQ(st->default_replaced, 1);
        EXPECT_EQ(h.ipv6_blocked, 1);
    }
}

TEST_F(HostLogic, PinsFollowTheDefaultRoutesInterfaceWhenTheGatewaysLanOverlapsTheHosts) {
    // Home and remote LAN are both 192.168.0.0/24; the adapter's LAN route has the better
    // metric, so the host's own next hop is reached through the tunnel, but the pins must not be.
    copy_text(s.gateway_lan_ip, "192.168.0.1");
    s.default_route = 1;
    connect(1000);
    ASSERT_EQ(host.rows_to("192.168.0.0", kTap).size(), 1u);
    for (const char* peer : {"203.0.113.5", "198.51.100.7"}) {
        auto rows = host.rows_to(peer);
        ASSERT_EQ(rows.size(), 1u) << peer;
        EXPECT_EQ(rows[0].if_index, kEth) << peer;
        EXPECT_STREQ(rows[0].next_hop, "192.168.0.1");
    }
    EXPECT_EQ(s.default_replaced, 1);
}

// With no default route, no gateway is saved (index 0) and nothing is pinned, but the tunnel
// default is still added and counted as replaced.
TEST_F(HostLogic, HostWithoutDefaultRoutePinsNothingAndStillMovesNone) {
    FakeHost bare;
    auto st = std::make_unique<TunnelServiceState>();
    ASSERT_EQ(open_adapter(*st, bare), 0);
    apply_login_config(*st);
    st->default_route = 1;
    ASSERT_EQ(configure_host(*st, bare, 0), HOST_CONFIG_DONE);
    int64_t pass = 0;
    maintain_routes(*st, bare, pass, 1000);
    EXPECT_EQ(st->saved_gateway_index, 0u);
    EXPECT_TRUE(bare.rows_to("203.0.113.5").empty());
    EXPECT_EQ(bare.rows_to("0.0.0.0", kTap).size(), 1u);
    EXPECT_EQ(st->default_replaced, 1);
}

// A /32 gets no subnet route, so an on-link device route to the gateway is added. Its next hop is
// the local address, and its metric, TUNNEL_DEVICE_ROUTE_METRIC, becomes adapter_metric for the
// LAN route and the pushed routes. The device route is restored by the next pass.
TEST_F(HostLogic, SlashThirtyTwoTunnelGetsADeviceRouteToItsGatewayAndThenItsRoutes) {
    copy_text(s.local_mask, "255.255.255.255");
    SET(s.routes[0].dest, "10.1.0.0");
    SET(s.routes[0].mask, "255.255.0.0");
    s.route_count = 1;
    connect(1000);  // the host makes no subnet route for a /32
    auto device = host.rows_to("10.8.0.1", kTap);
    ASSERT_EQ(device.size(), 1u);
    EXPECT_STREQ(device[0].mask, "255.255.255.255");
    EXPECT_EQ(device[0].on_link, 1);
    EXPECT_STREQ(device[0].next_hop, "10.8.0.2");
    EXPECT_EQ(device[0].metric, TUNNEL_DEVICE_ROUTE_METRIC);
    EXPECT_EQ(s.adapter_metric, TUNNEL_DEVICE_ROUTE_METRIC);
    for (const char* dest : {"192.168.1.0", "10.1.0.0"}) {
        auto rows = host.rows_to(dest, kTap);
        ASSERT_EQ(rows.size(), 1u) << dest;
        EXPECT_STREQ(rows[0].next_hop, "10.8.0.1");
    }
    // Deleted behind the service's back: back within one pass.
    host.route_delete(device[0]);
    maintain_routes(s, host, last_pass, 1005);
    EXPECT_EQ(host.rows_to("10.8.0.1", kTap).size(), 1u);
}

TEST_F(HostLogic, PushedRoutesThePolicyRefusesAreSkippedAndTheRestGoIn) {
    const char* list[][2] = {
        {"0.0.0.0", "0.0.0.0"},           {"203.0.113.0", "255.255.255.0"}, {"198.51.100.7", "255.255.255.255"},
        {"127.0.0.0", "255.0.0.0"},       {"224.0.0.0", "240.0.0.0"},       {"169.254.0.0", "255.255.0.0"},
        {"10.1.0.0", "255.0.255.0"},      {"10.1.0.1", "255.255.0.0"},      {"10.1.0.0", "255.255.0.0"},
        {"172.16.0.0", "255.240.0.0"},
    };
    for (auto& r : list) {
        SET(s.routes[s.route_count].dest, r[0]);
        SET(s.routes[s.route_count].mask, r[1]);
        ++s.route_count;
    }
    connect(1000);
    std::vector<std::string> added;
    // substr(13) drops the "route_create " prefix, which is 13 characters long.
    for (const std::string& c : host.calls_starting("route_create")) added.push_back(c.substr(13));
    EXPECT_EQ(added, (Calls{"192.168.1.0/255.255.255.0 via 10.8.0.1 if 7 metric 25",
                            "10.1.0.0/255.255.0.0 via 10.8.0.1 if 7 metric 25",
                            "172.16.0.0/255.240.0.0 via 10.8.0.1 if 7 metric 25"}));
}

// Restore leaves no row on kTap, removes the pins, and puts a single default back on kEth via
// 192.168.0.1. It clears the state fields and turns media off.
TEST_F(HostLogic, RestoreRemovesTheTunnelAndGivesTheDefaultBack) {
    s.default_route = 1;
    connect(1000);
    size_t before = host.calls().size();
    EXPECT_EQ(restore_host(s, host), 0);

    for (const HostRoute& r : host.table) EXPECT_NE(r.if_index, kTap) << r.dest;
    EXPECT_TRUE(host.rows_to("203.0.113.5").empty());
    EXPECT_TRUE(host.rows_to("198.51.100.7").empty());
    auto defaults = defaults_outside_tunnel();
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_STREQ(defaults[0].next_hop, "192.168.0.1");
    EXPECT_EQ(defaults[0].if_index, kEth);
    EXPECT_EQ(host.dns, "");
    EXPECT_EQ(s.host_configured, 0);
    EXPECT_EQ(s.adapter_metric, 0);
    EXPECT_EQ(s.default_replaced, 0);
    EXPECT_EQ(host.media, 0);

    Calls all = host.calls();
    // Starts at the count taken before restore, so only restore's own calls are compared.
    Calls after(all.begin() + static_cast<long>(before), all.end());
    Calls order;
    for (const std::string& c : after) {
        if (c.rfind("route_list", 0) == 0 || c.rfind("route_delete", 0) == 0) continue;
        order.push_back(c);
    }
    // Media goes off first. The default comes back before DNS and IPv6 are restored, and recover
    // runs last.
    EXPECT_EQ(order, (Calls{"adapter_set_media 0", "route_add_via 0.0.0.0/0.0.0.0 via 192.168.0.1 if 0",
                            "restore_dns 7", "set_ipv6_blocked 0", "recover"}));
    EXPECT_EQ(host.ipv6_blocked, 0);
}

// Without default-route mode, restore adds no default and touches no DNS; the host default stays,
// and only the LAN route goes.
TEST_F(HostLogic, RestoreWithoutDefaultRouteModeTouchesNoDefaultRouteOrDns) {
    connect(1000);
    restore_host(s, host);
    EXPECT_TRUE(host.calls_starting("route_add_via").empty());
    EXPECT_TRUE(host.calls_starting("restore_dns").empty());
    EXPECT_EQ(defaults_outside_tunnel().size(), 1u);
    EXPECT_TRUE(host.rows_to("192.168.1.0").empty());
}

// The second configuration's clean-up removes the tunnel default and puts the host's back, with
// the saved gateway kept. The pass at 1005 moves it again, and restore still gives back
// 192.168.0.1.
TEST_F(HostLogic, SecondConfigurationMovesTheDefaultRouteAgain) {
    s.default_route = 1;
    connect(1000);
    ASSERT_EQ(s.default_replaced, 1);
    configure_host(s, host, 0);  // a second accepted reply in the same session
    // Its clean-up took the tunnel's default route away: the host's own is back meanwhile.
    EXPECT_EQ(defaults_outside_tunnel().size(), 1u);
    EXPECT_STREQ(s.saved_gateway, "192.168.0.1");
    maintain_routes(s, host, last_pass, 1005);
    EXPECT_TRUE(defaults_outside_tunnel().empty());
    EXPECT_EQ(host.rows_to("0.0.0.0", kTap).size(), 1u);
    restore_host(s, host);
    ASSERT_EQ(defaults_outside_tunnel().size(), 1u);
    EXPECT_STREQ(defaults_outside_tunnel()[0].next_hop, "192.168.0.1");
}

// When route_list fails, nothing is added or deleted. Each helper answers as if no route were
// found: no gateway, no LAN route, metric -1.
TEST_F(HostLogic, UnreadableForwardTableAddsNothingAndRemovesNothing) {
    host.list_fails = true;
    s.default_route = 1;
    connect(1000);
    EXPECT_EQ(s.adapter_metric, -1);
    EXPECT_TRUE(host.calls_starting("route_create").empty());
    EXPECT_TRUE(host.calls_starting("route_delete").empty());
    EXPECT_EQ(remember_default_gateway(s, host), 0);
    EXPECT_EQ(lan_route_exists(s, host, "192.168.1.0"), 0);
    EXPECT_EQ(find_adapter_metric(s, host), -1);
}

// A check happens once per second of now. With 0 late checks, there is 1 check and configuration
// is done at 0 s; with 3, there are 4 checks and it is done at 3 s. When the address never shows,
// it fails after 60 checks at 59 s.
TEST_F(HostLogic, AddressWaitChecksOnceASecondWithoutBlockingAndGivesUpAfterSixty) {
    struct Case {
        int late_checks;
        size_t checks;
        HostConfigResult result;
        int64_t ended_at;  // seconds after the start
    } cases[] = {{0, 1, HOST_CONFIG_DONE, 0}, {3, 4, HOST_CONFIG_DONE, 3}, {1000, 60, HOST_CONFIG_FAILED, 59}};
    for (const Case& c : cases) {
        FakeHost h;
        auto st = std::make_unique<TunnelServiceState>();
        ASSERT_EQ(open_adapter(*st, h), 0);
        apply_login_config(*st);
        st->default_route = 1;
        h.address_late_checks = c.late_checks;
        const int64_t start = 500;
        HostConfigResult r = configure_host(*st, h, start);
        int64_t now = start;
        // Cycles come every 100 ms; a check is made once its second has come.
        for (int cycle = 0; r == HOST_CONFIG_WAITING && cycle < 10 * 100; ++cycle) {
            // Every tenth cycle advances now by one second, so cycle 9 gives 501 and cycle 19
            // gives 502. The loop allows 1000 cycles, or 100 s.
            if (cycle % 10 == 9) ++now;
            r = continue_host_config(*st, h, now);
        }
        EXPECT_EQ(r, c.result) << c.late_checks;
        EXPECT_EQ(now - start, c.ended_at) << c.late_checks;
        EXPECT_EQ(h.calls_starting("first_address").size(), c.checks) << c.late_checks;
        if (c.result == HOST_CONFIG_DONE) {
            EXPECT_EQ(h.calls().back(), "set_dns 7 10.8.0.1");
            EXPECT_EQ(st->host_configured, HOST_CONFIGURED);
        } else {
            // No DNS for an address that never showed; the restore still has work to do.
            EXPECT_TRUE(h.calls_starting("set_dns").empty());
            EXPECT_EQ(st->host_configured, HOST_CONFIGURING);
        }
    }
}

// In each case, the failing step is the last recorded call, so no later step runs. The state is
// not configured, and restore still turns media off and leaves DNS empty.
TEST_F(HostLogic, FailedStepsReportFailureAndRestoreUndoesWhatWasApplied) {
    struct Case {
        const char* name;
        bool FakeHost::*fails;
        const char* last_call;
    } cases[] = {
        {"mtu", &FakeHost::mtu_fails, "set_mtu 7 1400"},
        {"address", &FakeHost::address_fails, "set_address 7 10.8.0.2 255.255.255.0"},
        {"dns", &FakeHost::dns_fails, "set_dns 7 10.8.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        h.add_row("0.0.0.0", "0.0.0.0", "192.168.0.1", kEth, 100);
        auto st = std::make_unique<TunnelServiceState>();
        ASSERT_EQ(open_adapter(*st, h), 0);
        apply_login_config(*st);
        st->default_route = 1;
        h.*c.fails = true;
        EXPECT_EQ(configure_host(*st, h, 0), HOST_CONFIG_FAILED);
        EXPECT_EQ(h.calls().back(), c.last_call);
        EXPECT_NE(st->host_configured, HOST_CONFIGURED);
        restore_host(*st, h);
        EXPECT_EQ(st->host_configured, HOST_NOT_CONFIGURED);
        EXPECT_EQ(h.media, 0);
        EXPECT_EQ(h.dns, "");
    }
}

TEST_F(HostLogic, HasAddressComparesTheFirstAddressWithTheTunnelAddress) {
    EXPECT_EQ(adapter_has_address(s, host), 0);  // none yet
    configure_host(s, host, 0);
    EXPECT_EQ(adapter_has_address(s, host), 1);
    SET(s.local_ip, "10.8.0.3");
    EXPECT_EQ(adapter_has_address(s, host), 0);
}

// Sets fields of several kinds, atomics, counters, strings and the last route slot 511, and
// expects service_state_reset to clear each of them.
TEST(ServiceState, ResetPutsEveryFieldBack) {
    auto s = std::make_unique<TunnelServiceState>();
    FakeHost host;
    s->running = 1;
    s->adapter = &host;
    s->session = 5;
    s->route_count = 3;
    SET(s->serial, "ABC");
    SET(s->routes[511].dest, "10.0.0.0");
    s->default_replaced = 1;
    service_state_reset(*s);
    EXPECT_EQ(s->running.load(), 0);
    EXPECT_EQ(s->adapter.load(), nullptr);
    EXPECT_EQ(s->session.load(), 0);
    EXPECT_EQ(s->route_count, 0);
    EXPECT_STREQ(s->serial, "");
    EXPECT_STREQ(s->routes[511].dest, "");
    EXPECT_EQ(s->default_replaced, 0);
}

}  // namespace
