// The running engine (its four threads, the process's record) against the lab rendezvous server
// on loopback. Long protocol waits run under the scaled clock.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "p2p/engine.h"
#include "p2p/p2p.h"
#include "base/test_clock.h"
#include "p2p/test_datagrams.h"
#include "testbed/rendezvous/rendezvous.h"

namespace {

// Polls cond every 10 ms for at most `seconds` of real time. Bounds only, never a measurement.
bool wait_until(const std::function<bool()>& cond, double seconds = 20) {
    // The deadline is taken on the steady clock, not the installed scaled clock, so a wait bounds
    // real time however fast the engine's clock runs.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that turns true during the final sleep
    // still counts.
    return cond();
}

bool is_hex32(const std::string& s) {
    if (s.size() != 32) return false;
    // Only lowercase hex digits count; an uppercase letter fails the check.
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

EngineReport report() {
    EngineReport r;
    // A snapshot of the single process-wide engine record that every test here shares.
    engine_report(engine_state(), &r);
    return r;
}

class Engine : public ::testing::Test {
protected:
    void TearDown() override {
        // The engine stops before the lab server and before the clock is removed, because its
        // threads still send to the server and read the clock until they end.
        p2p_shutdown();
        if (lab) lab->stop();
        // Clears the installed clock before the fixture's ScaledClock is destroyed with the
        // fixture.
        time_source_install(nullptr);
    }

    // Installs the clock first: the lab server and the engine both read it.
    void use_clock(double factor) {
        clock = std::make_unique<ScaledClock>(factor);
        time_source_install(clock.get());
    }

    // A lab server on 127.0.0.1 and 127.0.0.2 at a free port.
    bool start_lab(RendezvousOptions options = {}) {
        // Two loopback addresses make the engine see two servers; the server_count and
        // server_addr_text checks below depend on this.
        options.bind_addresses = {"127.0.0.1", "127.0.0.2"};
        std::random_device random;
        // Up to 50 tries on random ports in 20000..59999 (20000 plus 0..39999); a port already in
        // use makes start fail, and the next try picks another port.
        for (int i = 0; i < 50; ++i) {
            options.port = static_cast<uint16_t>(20000 + random() % 40000);
            lab = std::make_unique<RendezvousServer>(options);
            std::string error;
            if (lab->start(&error)) return true;
        }
        // When every try fails, no server object is left, so TearDown skips stop.
        lab.reset();
        return false;
    }

    std::unique_ptr<ScaledClock> clock;
    std::unique_ptr<RendezvousServer> lab;
};

TEST_F(Engine, InitRejectsBadArgumentsAndStartsNothing) {
    // A null host fails with -1 and starts no thread, so the engine reports -1 (not running)
    // rather than 0 (offline).
    EXPECT_EQ(p2p_init(nullptr, 8888, nullptr, nullptr), -1);
    EXPECT_EQ(p2p_online(), -1);
    EXPECT_EQ(engine_state().threads_alive.load(), 0);
    // Port 0 is refused the same way.
    EXPECT_EQ(p2p_init("127.0.0.1", 0, nullptr, nullptr), -1);
    EXPECT_EQ(p2p_online(), -1);
    EXPECT_EQ(engine_state().running.load(), 0);
}

TEST_F(Engine, InitSetsUpTheRecordAndTheFirstDatagramCarriesSequenceOne) {
    FakeServer silent;
    ASSERT_TRUE(silent.ok());
    const std::string long_identity(150, 'g');
    // A 150-character identity: the report keeps only its first 99 characters.
    ASSERT_EQ(p2p_init("127.0.0.1", silent.port(), long_identity.c_str(), nullptr), 0);
    EngineState& engine = engine_state();
    EXPECT_EQ(report().identity, long_identity.substr(0, 99));
    // A given identity starts in mode 0; a null or empty one starts in mode 2, as the loop below
    // checks.
    EXPECT_EQ(engine.reg_mode.load(), 0);
    // The engine picks its local port in 2000..64999.
    EXPECT_GE(engine.local_port.load(), 2000);
    EXPECT_LE(engine.local_port.load(), 64999);
    // 0 means running but not yet online; after shutdown the result is -1.
    EXPECT_EQ(p2p_online(), 0);

    std::vector<Received> got;
    // The fake server never answers, so the first datagram it gets is the engine's first server
    // list request.
    ASSERT_TRUE(wait_until([&] {
        auto more = silent.drain(0);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
    }));
    EXPECT_EQ(got[0].type, MSG_SERVER_LIST_REQUEST);
    EXPECT_EQ(got[0].sequence, 1u);
    EXPECT_EQ(got[0].from_port, engine.local_port.load());
    p2p_shutdown();
    EXPECT_EQ(p2p_online(), -1);

    // Null and empty identities are treated alike.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_EQ(p2p_init("127.0.0.1", silent.port(), none, nullptr), 0);
        EXPECT_EQ(engine.reg_mode.load(), 2);
        EXPECT_EQ(report().identity, std::string());
        p2p_shutdown();
    }
}

TEST_F(Engine, ComesOnlineAgainstTheLabServerAndStopsCleanly) {
    ASSERT_TRUE(start_lab());
    for (int run = 0; run < 2; ++run) {  // a second start after a stop works the same
        SCOPED_TRACE(run);
        ASSERT_EQ(p2p_init("127.0.0.1", lab->port(), nullptr, nullptr), 0);
        ASSERT_TRUE(wait_until([] { return p2p_online() == 1; }));
        EngineReport r = report();
        EXPECT_EQ(r.nat_type, 2);  // loopback lets every reply through
        EXPECT_TRUE(is_hex32(r.identity)) << r.identity;
        // The lab listens on two addresses, so there are two servers; each reports the engine's
        // own local port as the reflexive endpoint, because loopback passes through no NAT.
        ASSERT_EQ(r.server_count, 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_STREQ(r.servers[i].reflexive_text, "127.0.0.1");
            EXPECT_EQ(r.servers[i].reflexive_port, r.local_port);
        }
        EXPECT_TRUE(std::string(r.server_addr_text) == "127.0.0.1" ||
                    std::string(r.server_addr_text) == "127.0.0.2");

        RendezvousStats s = lab->stats();
        EXPECT_GE(s.keepalives_ok, 1);
        EXPECT_EQ(s.keepalives_bad, 0);
        // The third field is the NAT type 2 reported above; in the registration tests the last
        // field is 1 for an engine without a gateway identity and 0 for one with it.
        EXPECT_EQ(std::string(s.last_keepalive), std::string(r.identity) + "|22|2|2|0|1");
        RendezvousPeer peer{};
        ASSERT_TRUE(lab->find_peer(r.identity, &peer));
        // 1 for an engine without an identity; the gateway test below expects 0.
        EXPECT_EQ(peer.flag, 1);
        EXPECT_EQ(ntohs(peer.endpoint.sin_port), r.local_port);

        p2p_shutdown();
        EXPECT_EQ(p2p_online(), -1);
        // Shutdown returns only after every thread has ended and the server list has been freed.
        EXPECT_EQ(engine_state().threads_alive.load(), 0);
        EXPECT_EQ(engine_state().server_list, nullptr);
    }
}

TEST_F(Engine, GatewayIdentityRegistersAndKeepsAlive) {
    ASSERT_TRUE(start_lab());
    ASSERT_EQ(p2p_init("127.0.0.1", lab->port(), "GW-LAB-0001", nullptr), 0);
    ASSERT_TRUE(wait_until([] { return p2p_online() == 1; }));
    // With a gateway identity the mode goes from 0 to 1 once the server accepts the registration.
    EXPECT_EQ(engine_state().reg_mode.load(), 1);
    EXPECT_EQ(engine_state().reg_session_limit.load(), 3);
    RendezvousPeer peer{};
    ASSERT_TRUE(lab->find_peer("GW-LAB-0001", &peer));
    EXPECT_TRUE(peer.registered);
    EXPECT_EQ(peer.flag, 0);
    EXPECT_EQ(lab->stats().keepalives_bad, 0);
}

TEST_F(Engine, RestartsWhenTheServerFallsSilentAndComesBack) {
    // Factor 20: ten retries 5 s apart take about 50 s of engine time, roughly 2.5 s of real time,
    // well inside the 20 s a wait allows.
    use_clock(20);
    RendezvousOptions o;
    o.keepalive_interval = 6;
    ASSERT_TRUE(start_lab(o));
    ASSERT_EQ(p2p_init("127.0.0.1", lab->port(), nullptr, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return p2p_online() == 1; }));
    const uint16_t first_port = engine_state().local_port.load();
    const std::string identity = report().identity;

    // A silent server makes the engine restart from a new local port; the port change is how the
    // test detects the restart.
    lab->set_silent(true);
    ASSERT_TRUE(wait_until([&] { return engine_state().local_port.load() != first_port; }));
    EXPECT_EQ(p2p_online(), 0);
    lab->set_silent(false);
    ASSERT_TRUE(wait_until([] { return p2p_online() == 1; }));
    EXPECT_EQ(report().identity, identity);  // kept across the restart
    EXPECT_EQ(lab->stats().keepalives_bad, 0);
}

TEST_F(Engine, RefusedKeepalivePausesThenRestarts) {
    use_clock(20);
    RendezvousOptions o;
    o.keepalive_interval = 6;
    ASSERT_TRUE(start_lab(o));
    ASSERT_EQ(p2p_init("127.0.0.1", lab->port(), nullptr, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return p2p_online() == 1; }));
    const uint16_t first_port = engine_state().local_port.load();
    const int list_requests = lab->stats().list_requests;

    // The refusal shows first as keepalive_interval 0, then, after the pause, as a restart on a
    // new port.
    lab->set_refuse_keepalive(true);
    ASSERT_TRUE(wait_until([] { return engine_state().keepalive_interval.load() == 0; }));
    ASSERT_TRUE(wait_until([&] { return engine_state().local_port.load() != first_port; }));
    lab->set_refuse_keepalive(false);
    ASSERT_TRUE(wait_until([] { return p2p_online() == 1; }));
    // The restart asks the server for its list again.
    EXPECT_GT(lab->stats().list_requests, list_requests);
}

// A refused keepalive makes the main loop pause for 5 to 59 s; at half speed that is 2.5 s or
// more of real time, longer than a join waits. Stopping must not wait for the pause.
TEST_F(Engine, StopDuringTheRefusalPauseEndsEveryThread) {
    // Factor 2 keeps the pause long in real time, so shutdown is certain to arrive while it is
    // still running.
    use_clock(2);
    RendezvousOptions o;
    o.refuse_keepalive = true;
    ASSERT_TRUE(start_lab(o));
    ASSERT_EQ(p2p_init("127.0.0.1", lab->port(), nullptr, nullptr), 0);
    EngineState& engine = engine_state();
    ASSERT_TRUE(wait_until([&] { return engine.keepalive_interval.load() == 0; }));
    // The keepalive step sets the interval back to 30 as the pause begins.
    ASSERT_TRUE(wait_until([&] { return engine.keepalive_interval.load() == 30; }));
    const uint16_t port_in_pause = engine.local_port.load();
    // threads_alive at 0 right after the call shows that no thread was left sleeping out the
    // pause.
    p2p_shutdown();
    EXPECT_EQ(engine.threads_alive.load(), 0);
    EXPECT_EQ(engine.local_port.load(), port_in_pause);  // no restart ran after the stop
    EXPECT_EQ(engine.server_list, nullptr);
    EXPECT_EQ(p2p_online(), -1);
}

}  // namespace
