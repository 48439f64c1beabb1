// What a gateway hands out must never break the client's host, end to end in the namespace lab.
// Lab gateways push hostile configurations (routes over the engine's own peers and special
// ranges, MTUs a frame cannot carry or none, a /32 tunnel mask, the host's own address, a LAN
// mask that covers half the internet, a LAN that overlaps the client's own, a refusal after
// the acceptance): the client either works with the sanitised setting or fails with its code,
// the engine's traffic never enters the tunnel, and after the client stops the host's routes,
// addresses and resolver file are exactly what they were before.
#include "e2e_lab.h"

namespace {

using namespace e2e;

constexpr const char* GATEWAY_PUBLIC = "192.0.2.130";  // the gateway's NAT, as the client sees it

class HostSafety : public LabTest {
protected:
    // Everything of the client's host a tunnel may touch.
    std::string host_snapshot() {
        return exec("cli", "ip -4 route show table all; ip -6 route show table all; ip -o addr show").out +
               "resolv.conf:\n" + client_resolv_conf();
    }
    // The routes and resolver file alone (the adapter, with its address, stays while the client runs).
    std::string routes_and_dns() {
        return exec("cli", "ip -4 route show table main; ip -6 route show table main").out + "resolv.conf:\n" +
               client_resolv_conf();
    }

    // A lab gateway of its own serial with extra tunnel-side options.
    Process& gateway(const std::string& name, const std::string& serial, std::vector<std::string> extra) {
        std::vector<std::string> command{bin_dir() + "/tarnwick-gateway", "--server", RV1, "--serial", serial,
                                         "--accounts", dir() + "/accounts", "--verbose"};
        command.insert(command.end(), extra.begin(), extra.end());
        Process& p = spawn(name, "gw", command);
        EXPECT_TRUE(p.wait_for("online as", 20000)) << p.log();
        return p;
    }

    std::string routes_file(const std::string& name, const std::string& text) {
        std::string path = dir() + "/" + name;
        write_file(path, text);
        return path;
    }

    // The rendezvous server the client's engine uses (of the two the lab runs), from its log.
    static std::string server_in_use(Process& client) {
        const std::string key = "rendezvous server ";
        std::string log = client.log();
        size_t at = log.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return log.substr(at, log.find_first_of(" \n", at) - at);
    }

    // The engine's own peers leave by the host's interface, never by the tunnel.
    void expect_engine_traffic_outside_tunnel(Process& client) {
        std::string server = server_in_use(client);
        EXPECT_TRUE(server == RV1 || server == RV2) << client.log();
        for (const std::string& peer : {server, std::string(GATEWAY_PUBLIC)}) {
            std::string way = exec("cli", "ip route get " + peer).out;
            EXPECT_EQ(way.find("tarnwick0"), std::string::npos) << peer << ": " << way << client_routes();
        }
    }
};

TEST_F(HostSafety, HostileConfigurationsWorkSanitisedOrFailWithTheirCode) {
    up("port-restricted-cone", "port-restricted-cone");
    const std::string hostile_routes =
        "0.0.0.0|0.0.0.0\n"          // everything, outside default-route mode
        "0.0.0.0|128.0.0.0\n"        // half of everything, loopback included
        "198.51.100.0|255.255.255.0\n"  // the two rendezvous servers: the one in use is refused
        "203.0.113.0|255.255.255.0\n"        "192.0.2.128|255.255.255.192\n"  // the gateway's own endpoint
        "127.0.0.0|255.0.0.0\n"
        "224.0.0.0|240.0.0.0\n"
        "169.254.0.0|255.255.0.0\n"
        "10.99.0.0|255.255.0.0\n";   // the one route that belongs in the tunnel
    const std::string wide_lan = "255.255.255.0";
    struct Case {
        const char* name;
        std::vector<std::string> gateway;  // tunnel-side options
        bool connects;
        const char* expect;   // a text the client's log must show
        const char* route;    // a route of the client's table while connected
        bool ping_1400;       // a 1400-byte ping with don't-fragment reaches the LAN host
    } cases[] = {
        {"routes", {"--routes", routes_file("routes", hostile_routes)}, true,
         "pushed route 0.0.0.0/0.0.0.0 skipped: a default route outside default-route mode",
         "10.99.0.0/16 via 192.168.20.1 dev tarnwick0", false},
        {"mtu1500", {"--mtu", "1500"}, true, "gateway MTU 1500 adjusted to 1466", "mtu 1466", true},
        {"mtu0", {"--mtu", "0"}, true, "gateway MTU 0 adjusted to 1466", "mtu 1466", true},
        {"slash32", {"--client-mask", "255.255.255.255"}, true, CONNECTED,
         "192.168.20.1 dev tarnwick0 proto static scope link src 192.168.20.200", false},
        {"ownip", {"--client-ip", "10.1.0.2"}, false,
         "网关下发的配置无效，已拒绝！稍候重连！  (state -12)", nullptr, false},
        {"widelan", {"--lan-mask", "128.0.0.0"}, false,
         "gateway configuration refused: LAN 192.168.20.1", nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> options = c.gateway;
        if (c.connects) {
            options.insert(options.end(), {"--bridge", "br0", "--tap", "tgw" + std::to_string(n), "--forward"});
        }
        gateway("gw-" + std::string(c.name), "GW-E2E-" + std::to_string(n++), options);
    }

    const std::string before = host_snapshot();
    n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string serial = "GW-E2E-" + std::to_string(n++);
        Process& client = start_client("cli-" + std::string(c.name), "alice", "secret", {"-v"}, serial);
        EXPECT_TRUE(client.wait_for(c.connects ? CONNECTED : c.expect, 30000)) << client.log();
        EXPECT_TRUE(client.wait_for(c.expect, 15000)) << client.log();
        if (c.connects) {
            EXPECT_TRUE(wait_until(
                [&] { return exec("cli", "ip route; ip link show tarnwick0").out.find(c.route) != std::string::npos; },
                15000))
                << exec("cli", "ip route; ip link show tarnwick0").out;
            expect_engine_traffic_outside_tunnel(client);
            EXPECT_EQ(client_routes().find("default via 192.168.20.1"), std::string::npos) << client_routes();
            if (c.ping_1400) {
                bool passed = false;
                for (int i = 0; i < 5 && !passed; ++i) {
                    passed = exec("cli", std::string("ping -M do -s 1400 -c 1 -W 2 ") + LAN_HOST).status == 0;
                }
                EXPECT_TRUE(passed) << "a full-size packet does not pass";
            } else {
                EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
            }
        } else {
            EXPECT_EQ(client.count(CONNECTED), 0) << client.log();
            EXPECT_EQ(exec("cli", "ip route").out.find("tarnwick0"), std::string::npos) << client_routes();
        }
        ASSERT_TRUE(client.stop(SIGTERM, 10000)) << client.log();
        EXPECT_EQ(client.exit_code(), 0) << client.log();
        EXPECT_EQ(host_snapshot(), before);
    }
}

TEST_F(HostSafety, DefaultRouteModeKeepsTheEnginesPeersOutsideAndGivesEverythingBack) {
    up("port-restricted-cone", "port-restricted-cone");
    ASSERT_NO_FATAL_FAILURE(masquerade_at_gateway());
    // The client's home LAN at metric 100, as a network manager sets it: a LAN route on the
    // adapter (metric 50) for the same network wins over it.
    Result home = exec("cli", "ip route del 10.1.0.0/24 dev eth0 && ip route add 10.1.0.0/24 dev eth0 src 10.1.0.2 "
                              "metric 100 && ip route replace default via 10.1.0.1 dev eth0");
    ASSERT_EQ(home.status, 0) << home.out;
    const std::string before = host_snapshot();
    const std::string routes_before = routes_and_dns();

    // The gateway's LAN overlaps the client's own, and a pushed route covers the server.
    gateway("gw-overlap", "GW-E2E-OVERLAP",
            {"--lan-ip", "10.1.0.1", "--tunnel-gateway", LAN_GATEWAY, "--routes",
             routes_file("routes", "198.51.100.0|255.255.255.0\n203.0.113.0|255.255.255.0\n10.99.0.0|255.255.0.0\n"),
             "--bridge", "br0",
             "--tap", "tgw0", "--forward"});
    gateway("gw-refuse", "GW-E2E-REFUSE",
            {"--refuse-after-ready", "-1", "--bridge", "br0", "--tap", "tgw1", "--forward"});

    {
        Process& client = start_client("cli-overlap", "alice", "secret", {"-v", "--default-route"}, "GW-E2E-OVERLAP");
        ASSERT_TRUE(client.wait_for(CONNECTED, 30000)) << client.log();
        ASSERT_TRUE(wait_until([&] { return client_routes().find("default via 192.168.20.1 dev tarnwick0") !=
                                            std::string::npos; },
                               15000))
            << client_routes();
        EXPECT_TRUE(wait_until([&] { return client_routes().find("10.99.0.0/16") != std::string::npos; }, 15000))
            << client_routes();
        std::string routes = client_routes();
        EXPECT_NE(routes.find("10.1.0.0/24 via 192.168.20.1 dev tarnwick0"), std::string::npos) << routes;
        // Pinned through the home interface and its gateway, though the adapter's LAN route
        // would win for that gateway.
        const std::string server = server_in_use(client);
        ASSERT_TRUE(server == RV1 || server == RV2) << client.log();
        for (const std::string& peer : {server, std::string(GATEWAY_PUBLIC)}) {
            EXPECT_NE(exec("cli", "ip route get " + peer).out.find("via 10.1.0.1 dev eth0"), std::string::npos)
                << peer << "\n" << routes;
        }
        // The pushed route over the server in use is refused; the other server is reached
        // through the tunnel like everything else, and the session carries it.
        const std::string other = server == RV1 ? RV2 : RV1;
        EXPECT_TRUE(client.wait_for(server == RV1 ? "pushed route 198.51.100.0/255.255.255.0 skipped"
                                                  : "pushed route 203.0.113.0/255.255.255.0 skipped",
                                    5000))
            << client.log();
        EXPECT_NE(exec("cli", "ip route get " + other).out.find("dev tarnwick0"), std::string::npos);
        EXPECT_TRUE(ping(other)) << routes;
        EXPECT_TRUE(ping(LAN_HOST)) << routes;
        EXPECT_EQ(client.count(LOST), 0) << client.log();
        // A dropped terminal stops the client like SIGTERM: the host is given back.
        ASSERT_TRUE(client.stop(SIGHUP, 10000)) << client.log();
        EXPECT_EQ(client.exit_code(), 0) << client.log();
        EXPECT_TRUE(client.wait_for("SIGHUP: disconnecting", 1000)) << client.log();
        EXPECT_EQ(host_snapshot(), before);
    }
    {
        // Accepted, configured, then refused: the host is given back at once, while the client
        // goes on waiting to try again.
        Process& client = start_client("cli-refused", "alice", "secret", {"-v", "--default-route"}, "GW-E2E-REFUSE");
        // The connected state may last less than one poll of the client: the configuration
        // shows in its log, the refusal in its state.
        ASSERT_TRUE(client.wait_for("  (state -11", 30000)) << client.log();
        EXPECT_NE(client.log().find("host configured: 192.168.20.200/255.255.255.0"), std::string::npos)
            << client.log();
        EXPECT_NE(find("gw-refuse")->log().find("refused -1 after the acceptance"), std::string::npos);
        EXPECT_EQ(routes_and_dns(), routes_before);
        EXPECT_TRUE(client.alive()) << client.log();
        ASSERT_TRUE(client.stop(SIGTERM, 10000)) << client.log();
        EXPECT_EQ(host_snapshot(), before);
    }
}

}  // namespace
