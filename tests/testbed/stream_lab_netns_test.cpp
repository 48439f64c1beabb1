// The reliable stream through the whole engine: this process's engine opens a session to
// tarnwick-gateway (found through tarnwick-rendezvous, both child processes in a private network
// namespace), and 2,000 messages of 1 to 10,240 bytes go out with p2p_send and come back, echoed
// by the gateway's engine, one whole message per p2p_recv.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lab_process.h"
#include "p2p/p2p.h"
#include "testbed/impair/stream_link.h"

namespace {

constexpr uint16_t SERVER_PORT = 8888;  // the namespace is ours
constexpr const char* SERIAL = "GW-STREAM-0001";

TEST(StreamLab, TwoThousandMessagesEchoedWholeThroughTheEngines) {
    std::string why;
    if (!lab::private_network(&why)) GTEST_SKIP() << "no private network namespace: " << why;
    lab::Process server, gateway;
    ASSERT_TRUE(server.start("tarnwick-rendezvous", {"--port", std::to_string(SERVER_PORT)}));
    ASSERT_TRUE(server.wait_for("serving", 5000)) << server.log();
    ASSERT_TRUE(gateway.start("tarnwick-gateway",
                              {"--server", "127.0.0.1:" + std::to_string(SERVER_PORT), "--serial", SERIAL}));
    ASSERT_TRUE(gateway.wait_for("online as", 10000)) << gateway.log();

    EngineCallbacks callbacks{nullptr, nullptr};
    ASSERT_EQ(0, p2p_init("127.0.0.1", SERVER_PORT, nullptr, &callbacks));
    struct Shutdown {
        ~Shutdown() { p2p_shutdown(); }
    } shutdown;
    for (int i = 0; i < 500 && p2p_online() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1, p2p_online()) << server.log();

    int32_t id = p2p_open(SERIAL);
    ASSERT_GT(id, 0);
    SessionInfo info{};
    for (int i = 0; i < 2000 && p2p_query(id, &info) == 0 && info.state == SESSION_CONNECTING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(SESSION_UP, info.state) << server.log() << gateway.log();

    // One message at a time: the gateway echoes each with one p2p_send, which a full pool would cut.
    const MessagePlan plan{51, 1, 10'240};
    std::vector<uint8_t> message(10'240), back(10'240 + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    int echoed = 0;
    for (int i = 0; i < 2000; ++i) {
        const int n = plan.size(i);
        plan.fill(i, message.data(), n);
        ASSERT_EQ(n, p2p_send(id, message.data(), n)) << "message " << i;
        int32_t r = 0;
        while ((r = p2p_recv(id, back.data(), static_cast<int32_t>(back.size()))) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(n, r) << "message " << i;
        ASSERT_TRUE(std::equal(message.begin(), message.begin() + n, back.begin())) << "message " << i;
        ++echoed;
    }
    EXPECT_EQ(2000, echoed);
    ASSERT_EQ(0, p2p_query(id, &info));
    EXPECT_EQ(SESSION_UP, info.state);
    EXPECT_GT(info.tx_packets, 2000);
    p2p_close(id);
}

}  // namespace
