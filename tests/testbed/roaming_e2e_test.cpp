// Roaming end to end in the namespace lab: the client has two uplinks behind two different NATs
// (lab.sh --second-uplink). While connected, the default route moves from one uplink to the
// other and then the first goes down; the process is stopped for longer than the gateway's
// keepalive time-out and continued; a link flaps. Each time the client notices the change
// itself, registers again and reopens the session without the 30-s retry, and the LAN answers
// again. Client and gateway run five times faster than real time. The tests assert on what
// happened (log lines, the host's routes), never on how long it took; the times are printed
// for the record.
#include <chrono>
#include <cstdio>

#include "e2e_lab.h"

namespace {

using namespace e2e;

constexpr const char* UPLINK2_ROUTER = "10.3.0.1";  // the second uplink's NAT router
constexpr const char* MOVED = "network change: the way to the rendezvous server or the gateway moved";
constexpr const char* REOPENED = "registering again and reopening the session at once";
constexpr const char* RETRY_WAIT = "next attempt in 30 s";

class Roaming : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        time_scale_ = 5;
    }

    // Runs `change` in the client's namespace and waits for the next connection; prints how
    // long that took (real time, and what the client's clock counted).
    bool change_and_reconnect(Process& client, const std::string& what, const std::string& change) {
        const int connected = client.count(CONNECTED);
        auto start = std::chrono::steady_clock::now();
        Result r = exec("cli", change);
        EXPECT_EQ(r.status, 0) << r.out;
        bool back = client.wait_for(CONNECTED, 60000, connected + 1);
        double real_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ roaming  ] %s: connected again after %.2f s real, %.1f s of the client's "
                    "clock (scale %.0f)\n",
                    what.c_str(), real_s, real_s * time_scale_, time_scale_);
        return back;
    }

    std::string default_routes() { return exec("cli", "ip -4 route show default").out; }

    // The default route moves to the second uplink, then the first uplink goes down. In
    // default-route mode, where the tunnel holds the default route, the second network's DHCP
    // client adds a default route of its own; less preferred than the first network's, it moves
    // nothing until the first uplink is gone.
    void uplink_move(bool all_traffic) {
        up("port-restricted-cone", "port-restricted-cone", {}, {"--second-uplink"});
        Process& gateway = start_gateway();
        Process& client = connect_client(all_traffic ? std::vector<std::string>{"--default-route"}
                                                     : std::vector<std::string>{});
        ASSERT_FALSE(HasFailure());
        if (all_traffic) {
            ASSERT_TRUE(wait_until([&] { return default_routes().find("tarnwick") != std::string::npos; },
                                   10000))
                << client_routes();
        }
        const std::string down = "ip link set eth0 down";
        if (all_traffic) {
            Result r = exec("cli", std::string("ip route add default via ") + UPLINK2_ROUTER +
                                       " dev eth1 metric 600");
            ASSERT_EQ(r.status, 0) << r.out;
            ASSERT_TRUE(change_and_reconnect(client, "first uplink down, default-route mode", down))
                << client.log() << gateway.log();
        } else {
            ASSERT_TRUE(change_and_reconnect(
                client, "default route moved, route mode",
                std::string("ip route replace default via ") + UPLINK2_ROUTER + " dev eth1"))
                << client.log() << gateway.log();
            EXPECT_EQ(client.count(MOVED), 1) << client.log();
            const int connected = client.count(CONNECTED);
            Result r = exec("cli", down);
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(ping(LAN_HOST)) << "the session on the second uplink stays\n" << client_routes();
            EXPECT_EQ(client.count(CONNECTED), connected) << client.log();
        }
        EXPECT_NE(client.log().find(REOPENED), std::string::npos) << client.log();
        EXPECT_EQ(client.count(RETRY_WAIT), 0) << "no 30-s wait was needed\n" << client.log();
        EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
        // The session goes over the second NAT now.
        EXPECT_TRUE(gateway.wait_for("198.18.0.2", 5000)) << gateway.log();

        ASSERT_TRUE(client.stop(SIGTERM, 15000)) << client.log();
        const std::string defaults = default_routes();
        EXPECT_NE(defaults.find(std::string("default via ") + UPLINK2_ROUTER + " dev eth1"),
                  std::string::npos)
            << defaults;
        EXPECT_EQ(defaults.find("eth0"), std::string::npos) << defaults;
        EXPECT_EQ(defaults.find("tarnwick"), std::string::npos) << defaults;
    }
};

TEST_F(Roaming, UplinkMoveRouteMode) { uplink_move(false); }
TEST_F(Roaming, UplinkMoveDefaultRouteMode) { uplink_move(true); }

// The client stopped for longer than the gateway's keepalive time-out: the gateway has let the
// session go. On continuing the client notices the gap, registers again and reopens at once.
TEST_F(Roaming, AResumeReopensAtOnce) {
    up("port-restricted-cone", "port-restricted-cone");
    Process& gateway = start_gateway();
    Process& client = connect_client();
    ASSERT_FALSE(HasFailure());
    const int connected = client.count(CONNECTED);
    ASSERT_EQ(::kill(client.pid(), SIGSTOP), 0);
    // The gateway gives up on the session (its time-out runs on its faster clock).
    bool gone = gateway.wait_for("ended: state", 60000);
    std::this_thread::sleep_for(std::chrono::seconds(6));  // and the stop outlasts a resume gap
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(client.pid(), SIGCONT), 0);
    ASSERT_TRUE(client.wait_for(CONNECTED, 60000, connected + 1)) << client.log() << gateway.log();
    double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ roaming  ] resume: connected again after %.2f s real, %.1f s of the client's "
                "clock (scale %.0f); the gateway %s the session meanwhile\n",
                real_s, real_s * time_scale_, time_scale_, gone ? "had closed" : "had not closed");
    EXPECT_NE(client.log().find("network change: resumed after a sleep or a stop; registering again"),
              std::string::npos)
        << client.log();
    EXPECT_EQ(client.count(RETRY_WAIT), 0) << client.log();
    EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
}

// Down and up ten times in one second: a few reopens, not one per change.
TEST_F(Roaming, AFlappingUplinkGivesAFewReopens) {
    up("port-restricted-cone", "port-restricted-cone", {}, {"--second-uplink"});
    Process& gateway = start_gateway();
    Process& client = connect_client();
    ASSERT_FALSE(HasFailure());
    Result flap = exec("cli",
                       "for i in $(seq 10); do ip link set eth0 down; sleep 0.05; "
                       "ip link set eth0 up; sleep 0.05; done; "
                       "ip route replace default via 10.1.0.1 dev eth0");
    ASSERT_EQ(flap.status, 0) << flap.out;
    const int connected = client.count(CONNECTED);
    ASSERT_TRUE(client.wait_for(CONNECTED, 60000, connected + 1)) << client.log() << gateway.log();
    // Give the debounce time to act on anything still held (ten of the client's seconds).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int changes = client.count("network change: ");
    std::printf("[ roaming  ] flapping uplink: %d network changes acted on, %d reopens\n", changes,
                client.count(REOPENED));
    EXPECT_GE(changes, 1) << client.log();
    EXPECT_LE(changes, 4) << client.log();
    EXPECT_LE(client.count(REOPENED), 4) << client.log();
    ASSERT_TRUE(client.wait_for(CONNECTED, 60000, client.count(CONNECTED))) << client.log();
    EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
}

}  // namespace

namespace {

using namespace e2e;

// tarnwick-cli netcheck --watch names a change of the way to the server in one line, registers
// again and reports the way and the public endpoint anew.
TEST_F(LabTest, NetcheckWatchNamesAMoveAndRegistersAgain) {
    up("port-restricted-cone", "port-restricted-cone", {}, {"--second-uplink"});
    Process& check = spawn("netcheck", "cli",
                           {bin_dir() + "/tarnwick-cli", "netcheck", "--server", RENDEZVOUS_NAME,
                            "--timeout", "20", "--watch", "60"});
    ASSERT_TRUE(check.wait_for("online:           yes", 30000)) << check.log();
    EXPECT_TRUE(check.wait_for("next hop 10.1.0.1", 1000)) << check.log();
    Result r = exec("cli", std::string("ip route replace default via ") + UPLINK2_ROUTER + " dev eth1");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(check.wait_for("network change: the way to the rendezvous server or the gateway moved; "
                               "registering again\n",
                               10000))
        << check.log();
    ASSERT_TRUE(check.wait_for("online:           yes", 30000, 2)) << check.log();
    EXPECT_TRUE(check.wait_for("next hop 10.3.0.1", 1000)) << check.log();
    EXPECT_TRUE(check.wait_for("saw 198.18.0.2:", 1000)) << "the second NAT's public address\n" << check.log();
    EXPECT_EQ(check.count("network change: "), 1) << check.log();
}

}  // namespace
