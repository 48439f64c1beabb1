// The impairment relay under a manual clock: forwarding both ways, learning peers, and the
// drops, duplicates, reordering and delays it was configured for, repeatable by seed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "p2p/net.h"
#include "base/test_clock.h"
#include "testbed/impair/impair.h"

namespace {

// A loopback UDP socket on a port the system picks. It is nonblocking so received() can drain it,
// and getsockname records the real port so the relay can be told where this peer is.
struct Peer {
    int32_t sock = 0;
    sockaddr_in address{};
    Peer() {
        sock = udp_open(0, "127.0.0.1");
        udp_set_nonblocking(sock);
        socklen_t len = sizeof address;
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &len);
    }
    ~Peer() { udp_close(&sock); }
    // The tag is written into the first four bytes in host byte order, which is how received()
    // reads it back.
    void send_to(uint16_t port, uint32_t tag, int size = 64) {
        std::vector<uint8_t> d(static_cast<size_t>(size), 0xab);
        memcpy(d.data(), &tag, sizeof tag);
        sockaddr_in to{};
        addr_resolve_ipv4("127.0.0.1", port, &to);
        udp_sendto(sock, d.data(), size, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Tags of every datagram waiting here.
    std::vector<uint32_t> received() {
        std::vector<uint32_t> tags;
        uint8_t buf[1500];
        // Drains with a zero wait. It stops as soon as nothing is ready or a datagram is too short
        // to hold a tag, so the tags come back in arrival order.
        for (;;) {
            bool ready = false;
            if (udp_wait_readable(&sock, 1, 0, &ready) <= 0) break;
            int n = udp_recvfrom(sock, buf, sizeof buf, nullptr, nullptr);
            if (n < 4) break;
            uint32_t tag;
            memcpy(&tag, buf, sizeof tag);
            tags.push_back(tag);
        }
        return tags;
    }
};

// The relay's timers move only on clock.advance. TearDown closes the relay before uninstalling the
// clock.
class Relay : public ::testing::Test {
protected:
    ManualClock clock;
    Peer a, b;
    ImpairRelay* relay = nullptr;

    void SetUp() override { time_source_install(&clock); }
    void TearDown() override {
        impair_close(relay);
        time_source_install(nullptr);
    }
    // With fixed_peers, side 0 is bound to a and side 1 to b up front. Without it, the relay must
    // learn them from traffic.
    void open(const ImpairConfig& config, bool fixed_peers = true) {
        relay = impair_open(config, "127.0.0.1", 0, 0);
        ASSERT_NE(nullptr, relay);
        if (fixed_peers) {
            impair_set_peer(relay, 0, a.address);
            impair_set_peer(relay, 1, b.address);
        }
    }
    // Sends tags first..first+count-1 from a, one relay round after each.
    void send_from_a(uint32_t first, int count) {
        // Stepping after each send lets the relay handle each datagram before the next arrives,
        // which the duplicate and reorder orders depend on.
        for (int i = 0; i < count; ++i) {
            a.send_to(impair_port(relay, 0), first + static_cast<uint32_t>(i));
            impair_step(relay, 100);
        }
    }
};

TEST_F(Relay, ForwardsBothWaysToLearnedPeers) {
    open({}, false);
    b.send_to(impair_port(relay, 1), 1);  // a not heard from yet: nowhere to go
    impair_step(relay, 100);
    EXPECT_TRUE(a.received().empty());
    EXPECT_EQ(1u, impair_stats(relay).no_peer);

    // b was learned from its undeliverable datagram above, so a's first datagram already has
    // somewhere to go.
    a.send_to(impair_port(relay, 0), 2);
    impair_step(relay, 100);
    EXPECT_EQ(std::vector<uint32_t>{2}, b.received());
    b.send_to(impair_port(relay, 1), 3);
    impair_step(relay, 100);
    EXPECT_EQ(std::vector<uint32_t>{3}, a.received());
}

std::vector<uint32_t> survivors(uint64_t seed) {
    Peer a, b;
    ImpairConfig config;
    config.loss = 0.3;
    config.seed = seed;
    ImpairRelay* relay = impair_open(config, "127.0.0.1", 0, 0);
    impair_set_peer(relay, 0, a.address);
    impair_set_peer(relay, 1, b.address);
    std::vector<uint32_t> got;
    // Loss 0.3 over 1000 datagrams leaves about 700 survivors, and the caller accepts 600 to 800.
    // With nothing else configured, each datagram is either dropped or forwarded.
    for (uint32_t i = 0; i < 1000; ++i) {
        a.send_to(impair_port(relay, 0), i);
        impair_step(relay, 100);
        for (uint32_t t : b.received()) got.push_back(t);
    }
    ImpairStats s = impair_stats(relay);
    EXPECT_EQ(1000u, s.received);
    EXPECT_EQ(1000u, s.dropped + s.forwarded);
    impair_close(relay);
    return got;
}

TEST_F(Relay, DropsAtTheRateRepeatablyForASeed) {
    auto first = survivors(7);
    EXPECT_GT(first.size(), 600u);
    EXPECT_LT(first.size(), 800u);
    EXPECT_EQ(first, survivors(7));
    EXPECT_NE(first, survivors(8));
}

TEST_F(Relay, DuplicatesEveryDatagramAtRateOne) {
    ImpairConfig config;
    config.duplicate = 1.0;
    open(config);
    send_from_a(1, 3);
    // The duplicated count covers originals, so it is 3, not 6.
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 2, 2, 3, 3}), b.received());
    EXPECT_EQ(3u, impair_stats(relay).duplicated);
}

TEST_F(Relay, ReordersBehindTheNextDatagram) {
    ImpairConfig config;
    config.reorder = 1.0;
    open(config);
    send_from_a(1, 4);
    // Each datagram is held until the next one arrives, then sent behind it. So 1 waits, 2 leaves
    // before it, and 3 and 4 swap the same way.
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 4, 3}), b.received());

    // A held datagram that no other follows goes out after the reorder wait.
    send_from_a(5, 1);
    EXPECT_TRUE(b.received().empty());
    // Nothing follows 5, so only the reorder wait releases it.
    clock.advance(config.reorder_wait_us);
    impair_step(relay, 0);
    EXPECT_EQ(std::vector<uint32_t>{5}, b.received());
}

TEST_F(Relay, DelaysByTheConfiguredTime) {
    ImpairConfig config;
    config.delay_us = 50'000;
    open(config);
    send_from_a(1, 1);
    EXPECT_TRUE(b.received().empty());
    // Counting from the send of 1, it is due at 50000 and still held at 49999. Datagram 2 enters
    // at 49999, so one more microsecond releases only 1. Datagram 2 is due at 99999, which the
    // last advance reaches.
    clock.advance(49'999);
    impair_step(relay, 0);
    EXPECT_TRUE(b.received().empty());
    send_from_a(2, 1);
    clock.advance(1);
    impair_step(relay, 0);
    EXPECT_EQ(std::vector<uint32_t>{1}, b.received());
    clock.advance(49'999);
    impair_step(relay, 0);
    EXPECT_EQ(std::vector<uint32_t>{2}, b.received());
}

}  // namespace
