// Failures and recovery end to end in the namespace lab: the gateway dies, the client's NAT
// forgets its mappings, the rendezvous servers restart. In each case the client shows the
// failure, gives the host its network back, and comes back on its own once the way is open
// again. Client and gateway run their clocks five times faster than real time, so the 30-s retry
// and the 20-keepalive time-out pass in seconds; the rendezvous servers keep real time.
#include "e2e_lab.h"

namespace {

using namespace e2e;

class Recovery : public LabTest {
protected:
    void SetUp() override {
        LabTest::SetUp();
        time_scale_ = 5;
    }
};

TEST_F(Recovery, GatewayKilledWhileConnected) {
    up("port-restricted-cone", "port-restricted-cone");
    const std::string routes_before = client_routes();
    const std::string resolv_before = client_resolv_conf();
    Process& gateway = start_gateway();
    // In default-route mode, so that giving the host back means the most.
    Process& client = connect_client({"--default-route"});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_until([&] { return client_routes().find("default via 192.168.20.1") != std::string::npos; }, 10000))
        << client_routes();

    gateway.kill_now();  // no goodbye: the client finds out by its keepalives going unanswered
    ASSERT_TRUE(client.wait_for(LOST, 30000)) << client.log();
    EXPECT_NE(client.log().find(std::string(LOST) + "  (state -3: 连接超时)"), std::string::npos) << client.log();
    // The host is given back: its own default route and resolver, no tunnel routes, no pins.
    EXPECT_TRUE(wait_until([&] { return client_routes() == routes_before; }, 5000)) << client_routes();
    EXPECT_EQ(client_resolv_conf(), resolv_before);

    // The client keeps trying every 30 s (6 s here) while the gateway is away: the next
    // attempt fails too, with the code of its own.
    ASSERT_TRUE(client.wait_for("  (state -", 30000, 2)) << client.log();
    Process& again = start_gateway("gw2");
    ASSERT_TRUE(client.wait_for(CONNECTED, 60000, 2)) << client.log() << again.log();
    EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
    EXPECT_TRUE(client.alive());
}

// A NAT that keeps the inside port maps the socket to the same public endpoint again, and the
// session never notices a flush. A symmetric NAT picks a fresh random port, as a rebooted NAT
// would: the gateway's datagrams go to the old mapping and are dropped, the session times out.
TEST_F(Recovery, ClientNatFlushedTheSessionTimesOutAndComesBack) {
    up("symmetric", "full-cone");
    Process& gateway = start_gateway();
    Process& client = connect_client();
    ASSERT_FALSE(HasFailure());

    Result flush = run({lab_script(), "flush", "--run", run_, "client"});
    ASSERT_EQ(flush.status, 0) << flush.out;
    ASSERT_TRUE(client.wait_for(LOST, 30000)) << client.log();
    EXPECT_NE(client.log().find(std::string(LOST) + "  (state -3: 连接超时)"), std::string::npos) << client.log();
    ASSERT_TRUE(client.wait_for(CONNECTED, 60000, 2)) << client.log() << gateway.log();
    EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
    // The gateway let the old session go and took the new login (on a session of a new id).
    EXPECT_TRUE(gateway.wait_for("): accepted, ", 5000, 2)) << gateway.log();
    EXPECT_EQ(gateway.count("login alice (session "), 2) << gateway.log();
}

// Both rendezvous servers restart and forget every registration. The engines notice (the
// gateway's keepalives are refused, the client's keepalives go unanswered for a while) and
// register again; a new session after that is set up through the new servers.
TEST_F(Recovery, RendezvousRestartedRegistrationRecovers) {
    up("symmetric", "full-cone");
    Process& gateway = start_gateway();
    Process& client = connect_client();
    ASSERT_FALSE(HasFailure());
    // The client's engine identity, as the servers saw its keepalives.
    std::string rv_log = find("rv1")->log() + find("rv2")->log();
    size_t at = rv_log.find("flag=1 accepted");
    ASSERT_NE(at, std::string::npos) << rv_log;
    size_t id = rv_log.rfind("identity=", at);
    ASSERT_NE(id, std::string::npos);
    const std::string client_identity = rv_log.substr(id + 9, 32);

    for (const char* name : {"rv1", "rv2"}) ASSERT_TRUE(find(name)->stop(SIGTERM, 5000));
    start_rendezvous("b");
    auto registered = [&](const std::string& identity) {
        return wait_until(
            [&] {
                std::string text = find("rv1b")->log() + find("rv2b")->log();
                return text.find("identity=" + identity + " version=22") != std::string::npos &&
                       text.find(" accepted", text.find("identity=" + identity + " version=22")) !=
                           std::string::npos;
            },
            60000);
    };
    EXPECT_TRUE(registered(SERIAL)) << find("rv1b")->log() << find("rv2b")->log() << gateway.log();
    EXPECT_TRUE(registered(client_identity)) << find("rv1b")->log() << find("rv2b")->log();
    // The tunnel itself never needed the servers.
    EXPECT_EQ(client.count(LOST), 0) << client.log();

    // A new session needs both registrations: break the old one and watch it come back.
    Result flush = run({lab_script(), "flush", "--run", run_, "client"});
    ASSERT_EQ(flush.status, 0) << flush.out;
    ASSERT_TRUE(client.wait_for(LOST, 30000)) << client.log();
    ASSERT_TRUE(client.wait_for(CONNECTED, 60000, 2)) << client.log() << gateway.log();
    EXPECT_TRUE(ping(LAN_HOST)) << client_routes();
}

}  // namespace
