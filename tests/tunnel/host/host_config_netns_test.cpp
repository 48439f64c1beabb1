// Host configuration, routes and their restore against the real kernel, each test in a fresh
// network namespace: a veth "lan0" plays the host's LAN with its default route.
#include <gtest/gtest.h>
#include <net/if.h>

#include <memory>

#include "login_config.h"
#include "linux_host_options.h"
#include "netns_support.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/host/linux/linux_host.h"

using namespace netns_test;

namespace {

constexpr const char* kOldDefault = "default via 192.168.0.1 dev lan0 proto dhcp metric 100";

void set(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }
#define SET(field, text) set(field, sizeof field, text)

// The host before the tunnel.
void make_lan(const std::string& default_route = kOldDefault) {
    sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && ip link set lan0 up && "
       "ip addr add 192.168.0.50/24 dev lan0 && "
       "ip route add " + default_route);
}

std::string routes() { return sh("ip -4 route show table main"); }

struct Fixture {
    explicit Fixture(const TempDir& dir) : host(options(dir)) {}

    static LinuxHostOptions options(const TempDir& dir) { return test_host_options(dir); }

    // Opens the adapter and fills in what the gateway's login reply would bring.
    void open() {
        ASSERT_EQ(open_adapter(s, host), 0);
        sh("sysctl -qw net.ipv6.conf.tarnwick0.disable_ipv6=1");
        apply_login_config(s);
    }

    // Opens, configures in default-route mode and runs the first route pass.
    void connect_all_traffic() {
        open();
        s.default_route = 1;
        ASSERT_EQ(configure_host(s, host, 0), HOST_CONFIG_DONE);
        maintain_routes(s, host, last_pass, 1000);
    }

    LinuxHost host;
    std::unique_ptr<TunnelServiceState> state = std::make_unique<TunnelServiceState>();
    TunnelServiceState& s = *state;
    int64_t last_pass = 0;
};

TEST(HostConfigNetns, MtuAndAddressAreSetAndReplaced) {
    in_fresh_netns([] {
        TempDir dir;
        Fixture f(dir);
        f.open();
        configure_host(f.s, f.host, 0);
        std::string link = sh("ip -o link show dev tarnwick0");
        EXPECT_TRUE(contains(link, "mtu 1400")) << link;
        EXPECT_TRUE(contains(link, ",UP,LOWER_UP>")) << link;
        std::string addr = sh("ip -o -4 addr show dev tarnwick0");
        EXPECT_TRUE(contains(addr, "inet 10.8.0.2/24 ")) << addr;
        EXPECT_TRUE(contains(addr, "brd 10.8.0.255 ")) << addr;
        EXPECT_EQ(adapter_has_address(f.s, f.host), 1);
        // The kernel's route to the adapter's subnet carries the adapter's metric.
        EXPECT_TRUE(contains(routes(), "10.8.0.0/24 dev tarnwick0 proto kernel scope link src 10.8.0.2 metric 50"))
            << routes();
        EXPECT_EQ(find_adapter_metric(f.s, f.host), 50);

        // A new configuration replaces the address; no second one stays behind.
        SET(f.s.local_ip, "10.9.0.7");
        SET(f.s.local_mask, "255.255.0.0");
        f.s.mtu = 1300;
        configure_host(f.s, f.host, 0);
        addr = sh("ip -o -4 addr show dev tarnwick0");
        EXPECT_EQ(count_lines(addr, "inet "), 1) << addr;
        EXPECT_TRUE(contains(addr, "inet 10.9.0.7/16")) << addr;
        EXPECT_TRUE(contains(sh("ip -o link show dev tarnwick0"), "mtu 1300"));
        EXPECT_EQ(adapter_has_address(f.s, f.host), 1);
    });
}

TEST(HostConfigNetns, RoutePassAddsTheLanRouteWithTheAdapterMetric) {
    in_fresh_netns([] {
        make_lan();
        TempDir dir;
        Fixture f(dir);
        f.open();
        // Configured in name only: no address yet, so no subnet route, so no route.
        f.s.host_configured = 1;
        maintain_routes(f.s, f.host, f.last_pass, 1000);
        EXPECT_FALSE(contains(routes(), "tarnwick0")) << routes();
        EXPECT_EQ(f.s.adapter_metric, -1);

        configure_host(f.s, f.host, 0);
        EXPECT_STREQ(f.s.saved_gateway, "192.168.0.1");
        maintain_routes(f.s, f.host, f.last_pass, 1005);
        EXPECT_TRUE(contains(routes(), "192.168.1.0/24 via 10.8.0.1 dev tarnwick0 proto static metric 50"))
            << routes();
        EXPECT_TRUE(contains(routes(), kOldDefault)) << routes();

        // Deleted behind the service's back: back within one pass.
        sh("ip route del 192.168.1.0/24 dev tarnwick0");
        maintain_routes(f.s, f.host, f.last_pass, 1010);
        EXPECT_TRUE(contains(routes(), "192.168.1.0/24 via 10.8.0.1 dev tarnwick0")) << routes();

        restore_host(f.s, f.host);
        EXPECT_FALSE(contains(routes(), "tarnwick0")) << routes();
        EXPECT_TRUE(contains(routes(), kOldDefault)) << routes();
    });
}

TEST(HostConfigNetns, MasksWithoutANetworkAddNoRoute) {
    in_fresh_netns([] {
        make_lan();
        TempDir dir;
        Fixture f(dir);
        f.open();
        const char* cases[][2] = {{"192.168.1.1", "0.0.0.0"}, {"255.255.255.255", "255.255.255.255"}};
        int64_t now = 1000;
        for (auto& c : cases) {
            SET(f.s.gateway_lan_ip, c[0]);
            SET(f.s.gateway_lan_mask, c[1]);
            configure_host(f.s, f.host, 0);
            maintain_routes(f.s, f.host, f.last_pass, now += 5);
            EXPECT_EQ(count_lines(routes(), "via 10.8.0.1"), 0) << c[1] << "\n" << routes();
            restore_host(f.s, f.host);
        }
    });
}

TEST(HostConfigNetns, DefaultRouteModeMovesTheDefaultAndRestoreGivesItBack) {
    // The host's default route with a metric of its own, and without one: then it shares
    // destination and metric with the tunnel's, and is still another route to be moved.
    for (const std::string& old_default :
         {std::string(kOldDefault), std::string("default via 192.168.0.1 dev lan0")}) {
        SCOPED_TRACE(old_default);
        in_fresh_netns([&] {
            make_lan(old_default);
            // A second default route on another interface: it goes too, and comes back too.
            sh("ip link add wan1 type veth peer name wan1p && ip link set wan1p up && ip link set wan1 up && "
               "ip addr add 172.20.0.9/24 dev wan1 && "
               "ip route add default via 172.20.0.1 dev wan1 metric 600");
            TempDir dir;
            Fixture f(dir);
            ASSERT_NO_FATAL_FAILURE(f.connect_all_traffic());

            std::string table = routes();
            EXPECT_TRUE(contains(table, "203.0.113.5 via 192.168.0.1 dev lan0")) << table;
            EXPECT_TRUE(contains(table, "198.51.100.7 via 192.168.0.1 dev lan0")) << table;
            EXPECT_TRUE(contains(table, "default via 10.8.0.1 dev tarnwick0")) << table;
            EXPECT_EQ(count_lines(table, "default"), 1) << table;
            EXPECT_EQ(f.s.default_replaced, 1);

            restore_host(f.s, f.host);
            table = routes();
            EXPECT_FALSE(contains(table, "tarnwick0")) << table;
            EXPECT_FALSE(contains(table, "203.0.113.5")) << table;
            EXPECT_FALSE(contains(table, "198.51.100.7")) << table;
            // The old default route exactly as it was: interface, origin and metric.
            EXPECT_TRUE(contains(table, old_default)) << table;
            EXPECT_TRUE(contains(table, "default via 172.20.0.1 dev wan1")) << table;
            EXPECT_EQ(count_lines(table, "default"), 2) << table;
            EXPECT_EQ(f.s.default_replaced, 0);
            EXPECT_EQ(f.s.host_configured, 0);
            // Nothing left to undo: the journal is gone.
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("state")) ||
                        !std::filesystem::exists(dir.file("state")));
        });
    }
}

TEST(HostConfigNetns, DefaultRouteModeBlocksIpv6ToTheOutsideUntilRestore) {
    in_fresh_netns([] {
        make_lan();
        sh("ip -6 addr add fd00:1::50/64 dev lan0 nodad && ip -6 route add default via fd00:1::1 dev lan0");
        const std::string v6_before = sh("ip -6 route show table main");
        ASSERT_TRUE(contains(sh("ip -6 route get 2001:db8::1"), "via fd00:1::1 dev lan0"));
        TempDir dir;
        Fixture f(dir);
        ASSERT_NO_FATAL_FAILURE(f.connect_all_traffic());
        ASSERT_EQ(f.s.default_replaced, 1);
        // The tunnel carries IPv4 only: IPv6 to the outside is refused rather than sent past it,
        // while the host's own IPv6 network stays reachable.
        EXPECT_TRUE(contains(sh("ip -6 route get 2001:db8::1"), "No route to host")) << sh("ip -6 route");
        EXPECT_TRUE(contains(sh("ip -6 route get 8000::1"), "No route to host")) << sh("ip -6 route");
        EXPECT_TRUE(contains(sh("ip -6 route get fd00:1::9"), "dev lan0")) << sh("ip -6 route");

        restore_host(f.s, f.host);
        EXPECT_EQ(sh("ip -6 route show table main"), v6_before);
        EXPECT_TRUE(contains(sh("ip -6 route get 2001:db8::1"), "via fd00:1::1 dev lan0"));
    });
}

TEST(HostConfigNetns, OverlappingLansNeverTakeTheEnginesPeersIntoTheTunnel) {
    // Home and remote LAN are both 192.168.1.0/24, the home route at metric 100 (as a network
    // manager sets it), the tunnel's LAN route at 50: the host's own next hop is reached through
    // the adapter. The pinned routes must still leave through the home interface.
    in_fresh_netns([] {
        sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && ip link set lan0 up && "
           "ip addr add 192.168.1.50/24 dev lan0 metric 100 && "
           "ip route add default via 192.168.1.1 dev lan0 metric 100");
        TempDir dir;
        Fixture f(dir);
        ASSERT_NO_FATAL_FAILURE(f.connect_all_traffic());
        ASSERT_EQ(f.s.default_replaced, 1) << routes();
        EXPECT_TRUE(contains(routes(), "192.168.1.0/24 via 10.8.0.1 dev tarnwick0")) << routes();
        for (const char* peer : {"203.0.113.5", "198.51.100.7"}) {
            std::string way = sh(std::string("ip route get ") + peer);
            EXPECT_TRUE(contains(way, "via 192.168.1.1 dev lan0")) << peer << ": " << way << routes();
        }
        restore_host(f.s, f.host);
        EXPECT_FALSE(contains(routes(), "tarnwick0")) << routes();
        EXPECT_TRUE(contains(routes(), "default via 192.168.1.1 dev lan0 metric 100")) << routes();
    });
}

TEST(HostConfigNetns, SlashThirtyTwoTunnelGetsADeviceRouteAndItsRoutes) {
    in_fresh_netns([] {
        make_lan();
        TempDir dir;
        Fixture f(dir);
        f.open();
        SET(f.s.local_mask, "255.255.255.255");
        ASSERT_EQ(configure_host(f.s, f.host, 0), HOST_CONFIG_DONE);
        maintain_routes(f.s, f.host, f.last_pass, 1000);
        std::string table = routes();
        EXPECT_TRUE(contains(table, "10.8.0.1 dev tarnwick0 proto static scope link src 10.8.0.2 metric 50")) << table;
        EXPECT_TRUE(contains(table, "192.168.1.0/24 via 10.8.0.1 dev tarnwick0 proto static metric 50")) << table;
        EXPECT_TRUE(contains(sh("ip route get 192.168.1.9"), "via 10.8.0.1 dev tarnwick0 src 10.8.0.2"));
        restore_host(f.s, f.host);
        EXPECT_FALSE(contains(routes(), "tarnwick0")) << routes();
    });
}

TEST(HostConfigNetns, DnsIsSetAndGivenBackByteForByte) {
    in_fresh_netns([] {
        make_lan();
        TempDir dir;
        const std::string original =
            "# from dhcp\nnameserver 192.168.0.1\nsearch lan.example\noptions edns0  \n\n"
            "nameserver 192.168.0.2";  // no final line feed
        // With the default route moved, and without (restore must still give the DNS back).
        for (bool route_pass : {true, false}) {
            Fixture f(dir);
            write_file(f.host.options().resolv_conf, original);
            f.open();
            f.s.default_route = 1;
            configure_host(f.s, f.host, 0);
            if (route_pass) maintain_routes(f.s, f.host, f.last_pass, 1000);
            std::string during = read_file(f.host.options().resolv_conf);
            EXPECT_TRUE(contains(during, "nameserver 10.8.0.1\n")) << during;
            EXPECT_FALSE(contains(during, "192.168.0.1")) << during;
            EXPECT_TRUE(contains(during, "search lan.example\n")) << during;
            EXPECT_TRUE(contains(during, "options edns0")) << during;

            restore_host(f.s, f.host);
            EXPECT_EQ(read_file(f.host.options().resolv_conf), original) << route_pass;
            close_adapter(f.s);
        }
    });
}

TEST(HostConfigNetns, DnsFileThatDidNotExistIsRemovedAgain) {
    in_fresh_netns([] {
        TempDir dir;
        Fixture f(dir);
        f.open();
        f.s.default_route = 1;
        configure_host(f.s, f.host, 0);
        bool exists = false;
        EXPECT_TRUE(contains(read_file(f.host.options().resolv_conf, &exists), "nameserver 10.8.0.1"));
        restore_host(f.s, f.host);
        read_file(f.host.options().resolv_conf, &exists);
        EXPECT_FALSE(exists);
    });
}

TEST(HostConfigNetns, DefaultRouteModeWithoutDefaultRouteLeavesNone) {
    in_fresh_netns([] {
        sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && ip link set lan0 up && ip addr add 192.168.0.50/24 dev lan0");
        TempDir dir;
        Fixture f(dir);
        f.open();
        f.s.default_route = 1;
        configure_host(f.s, f.host, 0);
        EXPECT_STREQ(f.s.saved_gateway, "");
        maintain_routes(f.s, f.host, f.last_pass, 1000);
        EXPECT_TRUE(contains(routes(), "default via 10.8.0.1 dev tarnwick0")) << routes();
        restore_host(f.s, f.host);
        EXPECT_EQ(count_lines(routes(), "default"), 0) << routes();
    });
}

}  // namespace
