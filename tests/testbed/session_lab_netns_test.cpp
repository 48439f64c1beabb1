// Sessions end to end on loopback: the engine of this process is the client; tarnwick-rendezvous
// and tarnwick-gateway run as child processes. Every session failure code is provoked by what
// the other parties really do (or fail to do). Timers of many seconds run on a scaled clock in
// this process; the children keep real time, which nothing on the wire depends on (round trips
// are timed with the client's own stamps).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lab_process.h"
#include "p2p/p2p.h"
#include "base/test_clock.h"

namespace {

constexpr uint16_t SERVER_PORT = 8888;  // the namespace is ours: every port is free
constexpr const char* SERIAL = "GW-LAB-0001";

std::mutex frames_lock;
std::vector<std::pair<int32_t, std::vector<uint8_t>>> frames;

void on_frame(int32_t id, const uint8_t* data, int32_t length) {
    std::lock_guard lock(frames_lock);
    frames.push_back({id, std::vector<uint8_t>(data, data + length)});
}

class SessionLab : public ::testing::Test {
protected:
    lab::Process server, gateway;
    std::unique_ptr<ScaledClock> clock;
    bool engine_started = false;

    void SetUp() override {
        std::string why;
        if (!lab::private_network(&why)) GTEST_SKIP() << "no private network namespace: " << why;
        std::lock_guard lock(frames_lock);
        frames.clear();
    }
    void TearDown() override {
        if (engine_started) p2p_shutdown();
        time_source_install(nullptr);
        gateway.kill_now();
        server.kill_now();
    }

    void start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--port", std::to_string(SERVER_PORT)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start("tarnwick-rendezvous", args));
        ASSERT_TRUE(server.wait_for("serving", 5000)) << server.log();
    }
    void start_gateway(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--server", "127.0.0.1:" + std::to_string(SERVER_PORT),
                                      "--serial", SERIAL, "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(gateway.start("tarnwick-gateway", args));
        ASSERT_TRUE(gateway.wait_for("online as", 10000)) << gateway.log();
    }
    // Starts this process's engine (on a clock `factor` times faster than real time) and waits
    // until it is registered.
    void start_client(double factor = 1.0) {
        if (factor != 1.0) {
            clock = std::make_unique<ScaledClock>(factor);
            time_source_install(clock.get());
        }
        EngineCallbacks callbacks{on_frame, nullptr};
        ASSERT_EQ(0, p2p_init("127.0.0.1", SERVER_PORT, nullptr, &callbacks));
        engine_started = true;
        for (int i = 0; i < 500 && p2p_online() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(1, p2p_online()) << server.log();
    }
    // Polls the session until its state leaves 0 (or timeout_ms of real time pass).
    int32_t settle(int32_t id, int timeout_ms = 20000) {
        SessionInfo info{};
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (p2p_query(id, &info) != 0) return -100;
            if (info.state != SESSION_CONNECTING) return info.state;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return info.state;
    }
    int32_t state_of(int32_t id) {
        SessionInfo info{};
        return p2p_query(id, &info) == 0 ? info.state : -100;
    }
    int32_t wait_state(int32_t id, int32_t want, int timeout_ms) {
        int32_t s = state_of(id);
        for (int waited = 0; waited < timeout_ms && s != want; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            s = state_of(id);
        }
        return s;
    }
    std::string logs() { return "server:\n" + server.log() + "gateway:\n" + gateway.log(); }
};

TEST_F(SessionLab, SessionComesUpAndFramesPassBothWays) {
    start_server();
    start_gateway();
    start_client();
    int32_t id = p2p_open(SERIAL);
    ASSERT_GT(id, 0);
    uint8_t probe[10] = {};
    EXPECT_EQ(-1, p2p_send_frame(id, probe, sizeof probe));  // not up yet
    ASSERT_EQ(SESSION_UP, settle(id)) << logs();

    SessionInfo info{};
    ASSERT_EQ(0, p2p_query(id, &info));
    EXPECT_EQ(SESSION_UP, info.state);
    EXPECT_GE(info.path, 1);
    EXPECT_LE(info.path, 2);
    EXPECT_STREQ("127.0.0.1", info.peer_addr);
    EXPECT_GT(info.peer_port, 0);
    EXPECT_EQ(-1, info.nat_type);  // one listed server: no NAT test possible
    // The gateway's side of the session comes up when its own greetings are answered; only
    // then can it send.
    ASSERT_TRUE(gateway.wait_for("up: path", 5000)) << logs();

    // The gateway echoes every frame: what comes back has passed both checksums.
    std::vector<std::vector<uint8_t>> sent;
    for (int size : {1, 60, 1000, 1492}) {
        std::vector<uint8_t> payload(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 31 + size);
        EXPECT_EQ(size, p2p_send_frame(id, payload.data(), size));
        sent.push_back(payload);
    }
    std::vector<uint8_t> too_big(1493);
    EXPECT_EQ(-3, p2p_send_frame(id, too_big.data(), 1493));
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard lock(frames_lock);
            if (frames.size() >= sent.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(frames_lock);
        ASSERT_EQ(sent.size(), frames.size()) << logs();
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(id, frames[i].first);
            EXPECT_EQ(sent[i], frames[i].second) << "frame " << i;
        }
    }

    // The gateway echoes stream messages too, once the reliable stream carries data.
    const char message[] = "over the stream";
    if (p2p_send(id, message, sizeof message) == static_cast<int32_t>(sizeof message)) {
        char back[64] = {};
        int32_t r = 0;
        for (int i = 0; i < 500 && r == 0; ++i) {
            r = p2p_recv(id, back, sizeof back);
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(static_cast<int32_t>(sizeof message), r) << logs();
        EXPECT_STREQ(message, back);
    }
}

TEST_F(SessionLab, GatewayNotRegisteredGivesPeerOffline) {
    start_server();
    start_client();
    int32_t id = p2p_open("GW-NOBODY");
    EXPECT_EQ(SESSION_PEER_OFFLINE, settle(id)) << logs();
}

TEST_F(SessionLab, ServerRefusingGivesRefused) {
    start_server({"--session-result", "2"});
    start_gateway();
    start_client();
    EXPECT_EQ(SESSION_REFUSED, settle(p2p_open(SERIAL))) << logs();
}

TEST_F(SessionLab, GatewayKilledWhileUpGivesTimeout) {
    start_server();
    start_gateway();
    start_client(3.0);  // 6 s of quiet and 20 keepalives 300 ms apart: about 4 s of real time
    int32_t id = p2p_open(SERIAL);
    ASSERT_EQ(SESSION_UP, settle(id)) << logs();
    ASSERT_TRUE(gateway.stop(SIGKILL, 2000));
    EXPECT_EQ(SESSION_TIMEOUT, wait_state(id, SESSION_TIMEOUT, 20000)) << logs();
}

TEST_F(SessionLab, GatewayClosingGivesClosedByPeer) {
    start_server();
    start_gateway();
    start_client();
    int32_t id = p2p_open(SERIAL);
    ASSERT_EQ(SESSION_UP, settle(id)) << logs();
    ASSERT_TRUE(gateway.wait_for("up: path", 5000)) << logs();  // it has a path to tell us on
    ASSERT_TRUE(gateway.stop(SIGTERM, 5000));  // closes its sessions, then stops
    EXPECT_EQ(SESSION_CLOSED_BY_PEER, wait_state(id, SESSION_CLOSED_BY_PEER, 5000)) << logs();
}

TEST_F(SessionLab, SilentServerGivesServerSilent) {
    start_server();
    start_gateway();
    start_client(4.0);  // two requests 2.5 s apart: about 1.3 s of real time
    server.pause();  // still there, says nothing
    int32_t id = p2p_open(SERIAL);
    ASSERT_GT(id, 0);
    EXPECT_EQ(SESSION_SERVER_SILENT, settle(id)) << logs();
}

TEST_F(SessionLab, GatewayNeverAnsweringGreetingsGivesPunchFailed) {
    start_server();
    start_gateway({"--no-answer"});
    start_client(2.0);  // 30 rounds 200 ms apart: about 3 s of real time
    EXPECT_EQ(SESSION_PUNCH_FAILED, settle(p2p_open(SERIAL))) << logs();
}

TEST_F(SessionLab, ServerAcceptingWithoutRelayGivesPeerSilent) {
    // The server accepts every request, but nobody is there to send its own.
    start_server({"--session-result", "1"});
    start_client();
    EXPECT_EQ(SESSION_PEER_SILENT, settle(p2p_open("GW-NOBODY"))) << logs();
}

TEST_F(SessionLab, FullGatewayGivesPeerFull) {
    start_server();
    start_gateway({"--full"});
    start_client();
    EXPECT_EQ(SESSION_PEER_FULL, settle(p2p_open(SERIAL))) << logs();
    EXPECT_NE(std::string::npos, gateway.log().find("full")) << logs();
}

}  // namespace
