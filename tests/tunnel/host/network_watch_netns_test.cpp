// The Linux host's view of network changes against the real kernel, in a fresh network
// namespace: the events rtnetlink reports for links, addresses and routes, and the kernel's
// route lookup that tells whether the way to an address moved.
#include <gtest/gtest.h>
#include <net/if.h>

#include <set>
#include <string>
#include <vector>

#include "linux_host_options.h"
#include "netns_support.h"
#include "tunnel/host/linux/linux_host.h"

using namespace netns_test;

namespace {

// Two uplinks, lan0 with the default route and wan1 beside it.
void make_uplinks() {
    sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && ip link set lan0 up && "
       "ip addr add 192.168.0.50/24 dev lan0 && ip route add default via 192.168.0.1 dev lan0 && "
       "ip link add wan1 type veth peer name wan1p && ip link set wan1p up && ip link set wan1 up && "
       "ip addr add 172.20.0.9/24 dev wan1");
}

// Every event waiting now, as (kind, interface) pairs. The kernel queues a notification on the
// socket before it answers the request that caused it, so everything the commands before this
// call changed is there.
std::set<std::pair<int32_t, uint32_t>> drain(LinuxHost& host) {
    std::set<std::pair<int32_t, uint32_t>> seen;
    HostNetworkEvent events[HOST_NETWORK_EVENTS_MAX];
    for (;;) {
        int n = host.network_events(events, HOST_NETWORK_EVENTS_MAX);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) seen.insert({events[i].kind, events[i].if_index});
    }
    return seen;
}

LinuxHostOptions options(const TempDir& dir) { return test_host_options(dir); }

TEST(NetworkWatchNetns, EventsNameTheInterfaceAndLookupsFollowTheDefaultRoute) {
    in_fresh_netns([] {
        make_uplinks();
        TempDir dir;
        LinuxHost host(options(dir));
        ASSERT_EQ(host.network_watch(1), 0);
        const uint32_t lan0 = if_nametoindex("lan0");
        const uint32_t wan1 = if_nametoindex("wan1");
        EXPECT_TRUE(drain(host).empty()) << "nothing changed yet";

        HostPath path{};
        ASSERT_EQ(host.route_lookup("203.0.113.5", &path), 0);
        EXPECT_EQ(path.if_index, lan0);
        EXPECT_STREQ(path.gateway, "192.168.0.1");
        EXPECT_STREQ(path.source, "192.168.0.50");
        ASSERT_EQ(host.route_lookup("192.168.0.7", &path), 0);
        EXPECT_STREQ(path.gateway, "0.0.0.0") << "on the link: no next hop";

        sh("ip route replace default via 172.20.0.1 dev wan1");
        auto seen = drain(host);
        EXPECT_TRUE(seen.count({HOST_NET_ROUTE, wan1})) << "the new default route";
        ASSERT_EQ(host.route_lookup("203.0.113.5", &path), 0);
        EXPECT_EQ(path.if_index, wan1);
        EXPECT_STREQ(path.gateway, "172.20.0.1");
        EXPECT_STREQ(path.source, "172.20.0.9");

        sh("ip addr add 172.20.0.10/24 dev wan1");
        EXPECT_TRUE(drain(host).count({HOST_NET_ADDRESS, wan1}));
        // The kernel drops the link's routes without a word: the link's own notice is the news.
        sh("ip link set lan0 down");
        EXPECT_TRUE(drain(host).count({HOST_NET_LINK, lan0}));

        sh("ip link set wan1 down");
        drain(host);
        EXPECT_EQ(host.route_lookup("203.0.113.5", &path), -1) << "no way out at all";
        EXPECT_EQ(host.route_lookup("not an address", &path), -1);

        ASSERT_EQ(host.network_watch(0), 0);
        sh("ip link set wan1 up");
        EXPECT_EQ(host.network_events(nullptr, 0), 0);
        HostNetworkEvent one[1];
        EXPECT_EQ(host.network_events(one, 1), 0) << "no longer watching";
    });
}

// More changes than one call takes: the rest wait for the next call, none are made up.
TEST(NetworkWatchNetns, AFloodOfChangesComesInBatches) {
    in_fresh_netns([] {
        make_uplinks();
        TempDir dir;
        LinuxHost host(options(dir));
        ASSERT_EQ(host.network_watch(1), 0);
        for (int i = 0; i < 40; ++i) sh("ip link set wan1 down && ip link set wan1 up");
        HostNetworkEvent events[4];
        int total = 0;
        int calls = 0;
        bool overflow = false;
        for (int n; (n = host.network_events(events, 4)) > 0; ++calls) {
            EXPECT_LE(n, 4);
            total += n;
            for (int i = 0; i < n; ++i) overflow |= events[i].kind == HOST_NET_OVERFLOW;
        }
        EXPECT_FALSE(overflow) << "a burst of eighty fits the socket's buffer";
        EXPECT_GE(total, 80);
        EXPECT_GT(calls, 20) << "four at a time";
    });
}

}  // namespace
