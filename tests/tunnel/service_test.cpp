// The seven calls of the tunnel service with its threads running, against a scripted engine
// and the recording fake host under a scaled clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/byte_order.h"
#include "base/test_clock.h"
#include "p2p/wire.h"
#include "tests/tunnel/scripted_peer.h"
#include "tunnel/control.h"
#include "tunnel/host/fake/fake_host.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/relay.h"
#include "tunnel/service.h"
#include "tunnel/tunnel.h"

namespace {

// Polls every 2 ms, up to 2500 times, and returns true as soon as the condition holds. The check
// after the loop catches a condition that became true during the last sleep.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 2500; ++i) {  // at most about 5 s
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Builds a complete login reply: an 8-byte header followed by a 96-byte payload. The payload holds
// result 1 (big-endian at offset 0), MTU 1400 (offset 4) and five address texts. Each text is
// zero-padded in a 16-byte slot from offset 8, so the last slot starts at 8 + 16 * 4 = 72.
// ConnectedStateInfoAndDisconnect expects the first four texts back as the local and gateway
// addresses.
std::vector<uint8_t> accepted_reply() {
    std::vector<uint8_t> p(96, 0);
    put_be32(p.data(), 1);
    put_be32(p.data() + 4, 1400);
    const char* texts[5] = {"10.8.0.6", "255.255.255.0", "192.168.1.1", "255.255.255.0", "10.8.0.1"};
    for (int i = 0; i < 5; ++i) std::memcpy(p.data() + 8 + 16 * i, texts[i], std::strlen(texts[i]));
    // Only the first 94 bytes are enciphered, with key 12. The header below records that index,
    // which the reader takes from key_index as in the login check further down.
    payload_encipher(p.data(), 94, tunnel_key(12));
    std::vector<uint8_t> m(8);
    tunnel_header_write(TunnelHeader{TUN_LOGIN_REPLY, 12, 94, 96}, m.data());
    m.insert(m.end(), p.begin(), p.end());
    return m;
}

// A fake host whose address check can be held, to keep a configuration in progress.
class GatedHost : public FakeHost {
public:
    // Records the entry and wakes wait_entered, then blocks until the gate opens or 10 s pass. The
    // scope ends before the real check runs, so the gate lock is not held while FakeHost works.
    int first_address(uint32_t index, char out[16]) override {
        {
            std::unique_lock<std::mutex> g(gate_lock_);
            entered_ = true;
            entered_cv_.notify_all();
            gate_cv_.wait_for(g, std::chrono::seconds(10), [&] { return open_; });
        }
        return FakeHost::first_address(index, out);
    }
    // Returns false if no address check entered within 5 s.
    bool wait_entered() {
        std::unique_lock<std::mutex> g(gate_lock_);
        return entered_cv_.wait_for(g, std::chrono::seconds(5), [&] { return entered_; });
    }
    // TearDown also calls this, so a thread held in first_address can return before tunnel_stop.
    void release() {
        std::lock_guard<std::mutex> g(gate_lock_);
        open_ = true;
        gate_cv_.notify_all();
    }

private:
    std::mutex gate_lock_;
    std::condition_variable gate_cv_, entered_cv_;
    bool entered_ = false;
    // Starts open, so the gate passes every call straight through until hold is called.
    bool open_ = true;

public:
    // Clearing entered_ makes wait_entered wait for a check made after this hold, not an earlier
    // one.
    void hold() {
        std::lock_guard<std::mutex> g(gate_lock_);
        open_ = false;
        entered_ = false;
    }
};

class ServiceTest : public ::testing::Test {
protected:
    // Resets the scripted engine, then installs the clock, host and peer before any test calls
    // tunnel_start.
    void SetUp() override {
        scripted().reset();
        time_source_install(&clock);
        tunnel_use_host(&host);
        tunnel_use_peer(&scripted_peer());
    }
    // The gate is released first, so no thread is still parked in first_address when tunnel_stop
    // is expected to have ended every thread.
    void TearDown() override {
        host.release();
        tunnel_stop();
        EXPECT_EQ(tunnel_threads_running(), 0);
        tunnel_use_peer(nullptr);
        tunnel_use_host(nullptr);
        time_source_install(nullptr);
    }
    // Makes the engine report session state 1 with a peer address and queues an accepted reply.
    // This is done under the script's lock because the service threads read the script
    // concurrently.
    void bring_up() {
        std::lock_guard<std::mutex> g(scripted().lock);
        scripted().info.state = 1;
        std::strcpy(scripted().info.peer_addr, "198.51.100.7");
        scripted().inbox.push_back(accepted_reply());
    }
    int inits() {
        std::lock_guard<std::mutex> g(scripted().lock);
        return scripted().inits;
    }

    // At factor 100, the 60 s address wait takes 0.6 s of real time; the slower clock of factor 10
    // further down makes it 6 s.
    ScaledClock clock{100.0};
    GatedHost host;
};

TEST_F(ServiceTest, StartAndConnectGuards) {
    TunnelInfo info;
    EXPECT_EQ(tunnel_state(), -999);
    EXPECT_EQ(tunnel_connect("GW", "a", "p"), -1);
    tunnel_disconnect();
    tunnel_stop();
    EXPECT_EQ(tunnel_info(&info), -1);

    host.open_refusals = 2;  // no adapter even after the driver load: not started, no engine
    EXPECT_EQ(tunnel_start("127.0.0.1", 8888), -1);
    EXPECT_EQ(tunnel_state(), -999);
    EXPECT_EQ(inits(), 0);

    // A second start while running returns -2 and does not initialise the engine again.
    EXPECT_EQ(tunnel_start("127.0.0.1", 8888), 0);
    EXPECT_EQ(tunnel_start("127.0.0.1", 8888), -2);
    EXPECT_EQ(inits(), 1);
    EXPECT_EQ(tunnel_state(), -998);

    EXPECT_EQ(tunnel_connect("", "a", "p"), 0);  // an empty serial sets no target
    EXPECT_EQ(tunnel_state(), -998);

    // The 40-character serial reaches the engine cut to 35 characters, and the 40-character
    // account reaches the login cut to 31.
    const std::string long_serial(40, 'S'), long_account(40, 'a');
    EXPECT_EQ(tunnel_connect(long_serial.c_str(), long_account.c_str(), "pw"), 0);
    EXPECT_EQ(tunnel_state(), 0);
    // While a target is set, another connect is refused with -2 rather than replacing it.
    EXPECT_EQ(tunnel_connect("other", "b", "q"), -2);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> g(scripted().lock);
        return !scripted().opened.empty();
    }));
    {
        std::lock_guard<std::mutex> g(scripted().lock);
        EXPECT_EQ(scripted().opened[0], long_serial.substr(0, 35));
    }
    EXPECT_EQ(tunnel_info(nullptr), -1);
    EXPECT_EQ(tunnel_info(&info), -1);  // state 0

    // Stop closes the adapter, shuts the engine down exactly once and ends every service thread.
    tunnel_stop();
    EXPECT_EQ(tunnel_state(), -999);
    EXPECT_EQ(tunnel_threads_running(), 0);
    EXPECT_FALSE(host.open.load());
    {
        std::lock_guard<std::mutex> g(scripted().lock);
        EXPECT_EQ(scripted().shutdowns, 1);
    }
    EXPECT_EQ(tunnel_start("127.0.0.1", 8888), 0) << "a stopped service starts again";
    EXPECT_EQ(tunnel_state(), -998);
}

TEST_F(ServiceTest, ConnectedStateInfoAndDisconnect) {
    ASSERT_EQ(tunnel_start("127.0.0.1", 8888), 0);
    tunnel_set_default_route(0);
    // The 40-character account checks that the login carries only its first 31 characters.
    ASSERT_EQ(tunnel_connect("GW-0001", std::string(40, 'a').c_str(), "secret"), 0);
    bring_up();
    ASSERT_TRUE(eventually([] { return tunnel_state() == 1; }));
    TunnelInfo info;
    ASSERT_EQ(tunnel_info(&info), 0);
    EXPECT_EQ(info.mtu, 1400);
    EXPECT_STREQ(info.local_ip, "10.8.0.6");
    EXPECT_STREQ(info.local_mask, "255.255.255.0");
    EXPECT_STREQ(info.gateway_lan_ip, "192.168.1.1");
    EXPECT_STREQ(info.gateway_lan_mask, "255.255.255.0");
    EXPECT_GE(info.seconds, 0);
    {
        // the login carried the first 31 characters of the account
        std::lock_guard<std::mutex> g(scripted().lock);
        ASSERT_FALSE(scripted().sent.empty());
        std::vector<uint8_t> login = scripted().sent[0];
        TunnelHeader h = tunnel_header_read(login.data());
        // Deciphers 72 bytes after the 8-byte header, using the key index the header carries.
        payload_decipher(login.data() + 8, 72, tunnel_key(h.key_index));
        // Reading the account as a C string relies on a zero byte following the 31 characters.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(login.data() + 8)), std::string(31, 'a'));
    }

    // Disconnect returns to state -998 (started, no target) and closes session 1, the only one
    // opened.
    tunnel_disconnect();
    EXPECT_EQ(tunnel_state(), -998);
    EXPECT_EQ(tunnel_info(&info), -1);
    EXPECT_EQ(host.media, 0) << "disconnect restores the host at once";
    std::lock_guard<std::mutex> g(scripted().lock);
    EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
}

TEST_F(ServiceTest, DetailsOfTheConnectedSessionAndItsFrames) {
    TunnelDetails d{};
    EXPECT_EQ(tunnel_details(nullptr), -1);
    EXPECT_EQ(tunnel_details(&d), -1);  // not started
    ASSERT_EQ(tunnel_start("127.0.0.1", 8888), 0);
    ASSERT_EQ(tunnel_connect("GW-0001", "demo", "secret"), 0);
    EXPECT_EQ(tunnel_details(&d), -1);  // connecting
    {
        // These values are set before the session comes up, so the details must come from the
        // engine's session info.
        std::lock_guard<std::mutex> g(scripted().lock);
        SessionInfo& i = scripted().info;
        i.path = 2;
        i.peer_port = 40001;
        i.nat_type = 4;
        i.peer_nat_type = 3;
        i.rtt_us = 12300;
        i.tx_rate = 1.5f;
        i.rx_rate = 2.5f;
        i.tx_loss = 0.5f;
        i.rx_loss = 1.25f;
    }
    bring_up();
    ASSERT_TRUE(eventually([] { return tunnel_state() == 1; }));

    // Two frames from the adapter to the gateway, one from the gateway to the adapter.
    host.push_frame(std::vector<uint8_t>(60, 1));
    host.push_frame(std::vector<uint8_t>(100, 2));
    // The header gives lengths 42 and 48 for 48 bytes of body; bytes_received counts 42. The frame
    // goes to session 1, the tunnel's own.
    std::vector<uint8_t> in(8 + 48, 7);
    tunnel_header_write(TunnelHeader{TUN_FRAME, 0, 42, 48}, in.data());
    tunnel_on_frame(1, in.data(), static_cast<int32_t>(in.size()));
    // Waits both for the session to be connected and for the relay to have forwarded both adapter
    // frames.
    ASSERT_TRUE(eventually([&] { return tunnel_details(&d) == 0 && d.frames_sent == 2; }));
    EXPECT_EQ(d.bytes_sent, 160u);
    EXPECT_EQ(d.frames_received, 1u);
    EXPECT_EQ(d.bytes_received, 42u);
    EXPECT_EQ(d.path, 2);
    EXPECT_STREQ(d.peer_addr, "198.51.100.7");
    EXPECT_EQ(d.peer_port, 40001);
    EXPECT_EQ(d.nat_type, 4);
    EXPECT_EQ(d.peer_nat_type, 3);
    EXPECT_EQ(d.rtt_us, 12300u);
    EXPECT_FLOAT_EQ(d.tx_rate, 1.5f);
    EXPECT_FLOAT_EQ(d.rx_rate, 2.5f);
    EXPECT_FLOAT_EQ(d.tx_loss, 0.5f);
    EXPECT_FLOAT_EQ(d.rx_loss, 1.25f);
    EXPECT_STREQ(d.info.local_ip, "10.8.0.6");
    EXPECT_GT(d.connected_at, 0);
    EXPECT_GE(d.connected_seconds, 0);
    EXPECT_GE(d.info.seconds, d.connected_seconds);  // the session opened before it came up

    tunnel_disconnect();
    EXPECT_EQ(tunnel_details(&d), -1);
}

TEST_F(ServiceTest, PollsAnswerWhileAConfigurationIsInProgress) {
    ASSERT_EQ(tunnel_start("127.0.0.1", 8888), 0);
    ASSERT_EQ(tunnel_connect("GW-0001", "demo", "secret"), 0);
    // Closing the gate before bring_up makes the configuration stop inside first_address.
    host.hold();
    bring_up();
    ASSERT_TRUE(host.wait_entered()) << "the configuration never started";
    // The supervisor is inside configure_host now, holding the service lock.
    auto poll = std::async(std::launch::async, [] {
        TunnelInfo info;
        TunnelDetails details;
        return std::make_tuple(tunnel_state(), tunnel_info(&info), tunnel_details(&details));
    });
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the window's poll waited for the configuration";
    EXPECT_EQ(poll.get(), std::make_tuple(0, -1, -1));
    // Once released, the held configuration completes and the state reaches 1.
    host.release();
    EXPECT_TRUE(eventually([] { return tunnel_state() == 1; }));
}

TEST_F(ServiceTest, DisconnectDoesNotWaitForTheAddressWait) {
    // Slower than the fixture's clock: the whole 60-s address wait takes 6 s of real time.
    ScaledClock slow(10.0);
    time_source_install(&slow);
    // The fake keeps reporting the address as missing, so the wait would run through every check.
    host.address_late_checks = 1'000'000;  // the address never shows
    ASSERT_EQ(tunnel_start("127.0.0.1", 8888), 0);
    tunnel_set_default_route(1);
    ASSERT_EQ(tunnel_connect("GW-0001", "demo", "secret"), 0);
    bring_up();
    // Waiting for two checks places the disconnect inside the wait, not before it.
    ASSERT_TRUE(eventually([&] { return host.calls_starting("first_address").size() >= 2; }))
        << "the address wait never started";
    tunnel_disconnect();
    // The disconnect came between two cycles of the wait, not after all of its checks.
    EXPECT_LT(host.calls_starting("first_address").size(), static_cast<size_t>(HOST_ADDRESS_CHECKS));
    EXPECT_EQ(tunnel_state(), -998);
    tunnel_inspect([&] {
        EXPECT_EQ(host.media, 0);
        EXPECT_EQ(host.dns, "");
    });
    // Stopping before the fixture clock is reinstalled keeps the service threads from outliving
    // their use of slow, which is destroyed at the end of this test.
    tunnel_stop();
    time_source_install(&clock);
}

TEST_F(ServiceTest, StopWhileConnectedRestoresAndEndsEveryThread) {
    ASSERT_EQ(tunnel_start("127.0.0.1", 8888), 0);
    ASSERT_EQ(tunnel_connect("GW-0001", "demo", "secret"), 0);
    bring_up();
    ASSERT_TRUE(eventually([] { return tunnel_state() == 1; }));
    // While connected, the service runs two threads.
    ASSERT_EQ(tunnel_threads_running(), 2);
    // A stop without a disconnect must still close session 1, restore the adapter media and shut
    // the engine down once.
    tunnel_stop();
    EXPECT_EQ(tunnel_threads_running(), 0);
    EXPECT_EQ(tunnel_state(), -999);
    EXPECT_EQ(host.media, 0);
    EXPECT_FALSE(host.open.load());
    std::lock_guard<std::mutex> g(scripted().lock);
    EXPECT_EQ(scripted().closed, std::vector<int32_t>{1});
    EXPECT_EQ(scripted().shutdowns, 1);
}

}  // namespace
