// A client killed while the default route and the DNS point into its tunnel: the next start
// gives both back. A running client's changes are never undone by another start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "login_config.h"
#include "linux_host_options.h"
#include "netns_support.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/host/linux/linux_host.h"

using namespace netns_test;

namespace {

constexpr const char* kOldDefault = "default via 192.168.0.1 dev lan0 proto dhcp metric 100";
const std::string kResolver = "nameserver 192.168.0.1\noptions timeout:2\n";


LinuxHostOptions options(const TempDir& dir) { return test_host_options(dir); }

std::string routes() { return sh("ip -4 route show table main"); }

// A client that connects in default-route mode, says so on `ready`, and then waits to be
// killed.
pid_t start_client(const TempDir& dir, int ready_fd) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    LinuxHost host(options(dir));
    auto st = std::make_unique<TunnelServiceState>();
    TunnelServiceState& s = *st;
    char ok = 'x';
    if (open_adapter(s, host) == 0) {
        apply_login_config(s);
        s.default_route = 1;
        configure_host(s, host, 0);
        int64_t last_pass = 0;
        maintain_routes(s, host, last_pass, 1000);
        if (s.default_replaced == 1) ok = 'o';
    }
    ssize_t w = write(ready_fd, &ok, 1);
    (void)w;
    for (int i = 0; i < 600; ++i) sleep(1);  // killed long before
    _exit(0);
}

TEST(CrashNetns, NextStartGivesDefaultRouteAndDnsBack) {
    in_fresh_netns([] {
        sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && "
           "ip link set lan0 up && ip addr add 192.168.0.50/24 dev lan0 && "
           "ip route add default via 192.168.0.1 dev lan0 proto dhcp metric 100");
        const std::string v6_before = sh("ip -6 route show table main");
        TempDir dir;
        write_file(dir.file("resolv.conf"), kResolver);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t client = start_client(dir, ready[1]);
        ASSERT_GT(client, 0);
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, 'o');
        ASSERT_TRUE(contains(routes(), "default via 10.8.0.1 dev tarnwick0")) << routes();
        ASSERT_TRUE(contains(read_file(dir.file("resolv.conf")), "nameserver 10.8.0.1"));

        // Another start while that client runs leaves its changes alone.
        {
            LinuxHost other(options(dir));
            other.recover();
            EXPECT_TRUE(contains(routes(), "default via 10.8.0.1 dev tarnwick0")) << routes();
            EXPECT_TRUE(contains(read_file(dir.file("resolv.conf")), "nameserver 10.8.0.1"));
        }

        kill(client, SIGKILL);
        EXPECT_EQ(wait_child(client, std::chrono::seconds(10)), -1);
        // The adapter died with the client, and its default route with it: the host has none.
        EXPECT_EQ(count_lines(routes(), "default"), 0) << routes();
        EXPECT_TRUE(contains(routes(), "203.0.113.5 via 192.168.0.1 dev lan0")) << routes();
        EXPECT_TRUE(contains(sh("ip -6 route show table main"), "unreachable ::/1")) << "IPv6 blocked";

        // The next start.
        LinuxHost host(options(dir));
        auto st = std::make_unique<TunnelServiceState>();
        ASSERT_EQ(open_adapter(*st, host), 0);
        std::string table = routes();
        EXPECT_TRUE(contains(table, kOldDefault)) << table;
        EXPECT_EQ(count_lines(table, "default"), 1) << table;
        EXPECT_FALSE(contains(table, "203.0.113.5")) << table;
        EXPECT_FALSE(contains(table, "198.51.100.7")) << table;
        EXPECT_EQ(read_file(dir.file("resolv.conf")), kResolver);
        EXPECT_EQ(sh("ip -6 route show table main"), v6_before);
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("state")));
        close_adapter(*st);
    });
}

TEST(CrashNetns, JournalFromAnotherNamespaceIsLeftForItsOwn) {
    TempDir dir;
    write_file(dir.file("resolv.conf"), kResolver);
    // Written in one namespace by a client that then died...
    in_fresh_netns([&] {
        sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && "
           "ip link set lan0 up && ip addr add 192.168.0.50/24 dev lan0 && "
           "ip route add default via 192.168.0.1 dev lan0 proto dhcp metric 100");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t client = start_client(dir, ready[1]);
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, 'o');
        kill(client, SIGKILL);
        wait_child(client, std::chrono::seconds(10));
    });
    // ...a start in another namespace does not apply it there.
    in_fresh_netns([&] {
        LinuxHost host(options(dir));
        host.recover();
        EXPECT_FALSE(std::filesystem::is_empty(dir.file("state")));
        EXPECT_TRUE(contains(read_file(dir.file("resolv.conf")), "nameserver 10.8.0.1"));
    });
}

}  // namespace
