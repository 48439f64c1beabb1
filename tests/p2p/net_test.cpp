#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "p2p/net.h"

namespace {

// inet_addr yields network byte order, the same form sin_addr.s_addr holds, so the results compare
// directly.
uint32_t ip(const char* text) { return inet_addr(text); }

TEST(Address, Ipv4TextRecognition) {
    // The cases show that a trailing port is accepted, a leading 0 octet is not, each octet must
    // be 0..255, and names, signs, empty parts and overlong digit runs all fail.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"1.2.3.4", 1}, {"255.255.255.255", 1}, {"1.2.3.4:80", 1}, {"10.0.0.0", 1},
        {"0.1.2.3", 0}, {"1.2.3", 0}, {"1.2.3.256", 0}, {"a.b.c.d", 0}, {"", 0},
        {"1.-1.2.3", 0}, {"99999999999.1.2.3", 0}, {"1..2.3", 0}, {"host.example", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, addr_is_ipv4_text(c.text)) << c.text;
    // A null pointer is rejected with 0.
    EXPECT_EQ(0, addr_is_ipv4_text(nullptr));
}

TEST(Address, ResolveAndBackToText) {
    sockaddr_in a{};
    // Returns 1 on success; the port is stored in network order, hence ntohs below.
    ASSERT_EQ(1, addr_resolve_ipv4("192.0.2.7", 8888, &a));
    EXPECT_EQ(AF_INET, a.sin_family);
    EXPECT_EQ(8888, ntohs(a.sin_port));
    EXPECT_EQ(ip("192.0.2.7"), a.sin_addr.s_addr);

    char text[20] = {};
    uint16_t port = 0;
    // The port is written back in host order.
    addr_to_text(reinterpret_cast<sockaddr*>(&a), sizeof a, text, sizeof text, &port);
    EXPECT_STREQ("192.0.2.7", text);
    EXPECT_EQ(8888, port);

    // 255.255.255.255 is INADDR_NONE to inet_addr, so it goes through the resolver.
    ASSERT_EQ(1, addr_resolve_ipv4("255.255.255.255", 1, &a));
    EXPECT_EQ(0xFFFFFFFFu, a.sin_addr.s_addr);
    ASSERT_EQ(1, addr_resolve_ipv4("localhost", 2, &a));
    EXPECT_EQ(2, ntohs(a.sin_port));
    // A failed lookup returns 0 and leaves the address zeroed.
    EXPECT_EQ(0, addr_resolve_ipv4("no-such-host.invalid", 1, &a));
    EXPECT_EQ(0u, a.sin_addr.s_addr);
    EXPECT_EQ(0, addr_resolve_ipv4(nullptr, 1, &a));

    // Other families leave the buffer alone.
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    char untouched[20] = "keep";
    addr_to_text(reinterpret_cast<sockaddr*>(&six), sizeof six, untouched, sizeof untouched, nullptr);
    EXPECT_STREQ("keep", untouched);
}

TEST(Address, Ipv4ToTextNeedsSixteenBytes) {
    // 16 bytes is the longest dotted address, 15 characters, plus the NUL.
    char buf[16];
    EXPECT_STREQ("10.0.0.1", ipv4_to_text(ip("10.0.0.1"), buf, 16));
    EXPECT_STREQ("192.168.100.200", ipv4_to_text(ip("192.168.100.200"), buf, 16));
    EXPECT_STREQ("255.255.255.255", ipv4_to_text(0xFFFFFFFFu, buf, 16));
    char small[15] = "keep";
    errno = 0;
    EXPECT_EQ(nullptr, ipv4_to_text(ip("10.0.0.1"), small, sizeof small));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_STREQ("keep", small);
}

TEST(Address, ListJoinSkipsLoopbackAndStopsAtBufferSize) {
    const uint32_t addrs[] = {ip("127.0.0.1"), ip("192.168.1.10"), ip("10.0.0.5")};
    // Loopback is dropped. Each address needs its length plus two bytes free: the first, 12
    // characters, needs 14, and the second, 8 characters, needs 10 more, 22 in all. At 13, nothing
    // fits.
    struct Case {
        int size;
        int count;
        const char* text;
    } cases[] = {
        {64, 2, "192.168.1.10,10.0.0.5"},
        {22, 2, "192.168.1.10,10.0.0.5"},  // exactly the list and its NUL
        {21, 1, "192.168.1.10"},
        {20, 1, "192.168.1.10"},
        {14, 1, "192.168.1.10"},
        {13, 0, ""},
    };
    for (const auto& c : cases) {
        char buf[100];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(c.count, ipv4_list_join(addrs, 3, buf, c.size)) << c.size;
        EXPECT_STREQ(c.text, buf) << c.size;
        // buf[c.size] lies just past the buffer that was passed, and the 'X' fill shows any stray
        // write there.
        EXPECT_EQ('X', buf[c.size]) << "wrote past the buffer of " << c.size;
    }
}

TEST(Address, LocalListHasNoLoopback) {
    char buf[400];
    // The result depends on the host, so only its shape is checked: n addresses give n-1 commas,
    // and no loopback address appears.
    int n = local_ipv4_list(buf, sizeof buf);
    EXPECT_GE(n, 0);
    std::string list = buf;
    EXPECT_EQ(std::string::npos, list.find("127."));
    if (n > 0) {
        EXPECT_EQ(static_cast<size_t>(n - 1), static_cast<size_t>(std::count(list.begin(), list.end(), ',')));
    }
}

TEST(Address, NetworkText) {
    // The mask is applied to the address; size cuts the text, so 8 bytes keep "192.168", which is
    // 7 characters plus NUL.
    struct Case {
        const char* address;
        const char* mask;
        int size;
        const char* expected;
    } cases[] = {
        {"192.168.1.77", "255.255.255.0", 16, "192.168.1.0"},
        {"10.20.30.40", "255.255.0.0", 16, "10.20.0.0"},
        {"192.168.1.77", "255.255.255.0", 8, "192.168"},  // cut to the output size
    };
    for (const auto& c : cases) {
        char out[16];
        ipv4_network_text(c.address, c.mask, out, c.size);
        EXPECT_STREQ(c.expected, out);
    }
}

TEST(Udp, LoopbackSendReceiveAndWait) {
    int32_t a = udp_open(0, "127.0.0.1");
    int32_t b = udp_open(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Only b is nonblocking, so a receive on b with nothing queued returns 0 instead of blocking.
    udp_set_nonblocking(b);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ASSERT_EQ(0, getsockname(b, reinterpret_cast<sockaddr*>(&to), &len));

    char buf[64];
    EXPECT_EQ(0, udp_recvfrom(b, buf, sizeof buf, nullptr, nullptr));  // nothing waiting
    // Entries 0 and -1 are skipped. Every ready flag is cleared first, so after a 10 ms timeout
    // with nothing queued all three are false and the result is 0.
    int32_t socks[3] = {0, b, -1};
    bool ready[3] = {true, true, true};
    EXPECT_EQ(0, udp_wait_readable(socks, 3, 10, ready));
    EXPECT_FALSE(ready[0] || ready[1] || ready[2]);

    ASSERT_EQ(5, udp_sendto(a, "hello", 5, reinterpret_cast<sockaddr*>(&to), sizeof to));
    // The return value counts readable sockets; only b's flag turns true.
    ASSERT_EQ(1, udp_wait_readable(socks, 3, 2000, ready));
    EXPECT_TRUE(ready[1]);
    EXPECT_FALSE(ready[0] || ready[2]);
    sockaddr_storage from{};
    int from_len = 0;
    // from_len is filled in so the sender can be turned back into text.
    ASSERT_EQ(5, udp_recvfrom(b, buf, sizeof buf, &from, &from_len));
    EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
    char text[20] = {};
    uint16_t port = 0;
    addr_to_text(reinterpret_cast<sockaddr*>(&from), from_len, text, sizeof text, &port);
    EXPECT_STREQ("127.0.0.1", text);
    EXPECT_NE(0, port);

    // A taken port cannot be bound twice.
    EXPECT_EQ(0, udp_open(ntohs(to.sin_port), "127.0.0.1"));
    udp_close(&a);
    udp_close(&b);
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
    udp_close(&a);  // closing "none" again is harmless
    // Sending on handle 0 fails with -1.
    EXPECT_EQ(-1, udp_sendto(0, "x", 1, reinterpret_cast<sockaddr*>(&to), sizeof to));
}

TEST(Udp, BatchReceiveTakesWhatWaitsInOrder) {
    int32_t a = udp_open(0, "127.0.0.1");
    int32_t b = udp_open(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    udp_set_nonblocking(b);
    sockaddr_in to{}, sender{};
    socklen_t len = sizeof to;
    ASSERT_EQ(0, getsockname(b, reinterpret_cast<sockaddr*>(&to), &len));
    len = sizeof sender;
    ASSERT_EQ(0, getsockname(a, reinterpret_cast<sockaddr*>(&sender), &len));

    uint8_t buffers[4][8];
    UdpDatagram batch[4];
    // size starts at -1, so a slot the receive did not fill stays visible as -1.
    for (int i = 0; i < 4; ++i) batch[i] = UdpDatagram{buffers[i], 8, -1, {}, 0};
    // 0 when nothing is waiting, and -1 for handle 0.
    EXPECT_EQ(0, udp_recv_batch(b, batch, 4));  // nothing waiting
    EXPECT_EQ(-1, udp_recv_batch(0, batch, 4));

    // Three datagrams, the last longer than its buffer: cut to the buffer.
    const char* texts[] = {"one", "three", "twelve bytes"};
    for (const char* t : texts)
        ASSERT_GT(udp_sendto(a, t, static_cast<int>(strlen(t)), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    int32_t socks[1] = {b};
    bool ready[1] = {false};
    ASSERT_EQ(1, udp_wait_readable(socks, 1, 2000, ready));
    int got = udp_recv_batch(b, batch, 2);  // no more than asked for
    ASSERT_EQ(2, got);
    got += udp_recv_batch(b, batch + 2, 2);
    ASSERT_EQ(3, got);
    EXPECT_EQ(3, batch[0].size);
    EXPECT_EQ(0, std::memcmp(batch[0].data, "one", 3));
    EXPECT_EQ(5, batch[1].size);
    EXPECT_EQ(0, std::memcmp(batch[1].data, "three", 5));
    EXPECT_EQ(8, batch[2].size);
    // Cut to the buffer: size reports the 8 bytes kept, not the 12 that were sent.
    EXPECT_EQ(0, std::memcmp(batch[2].data, "twelve b", 8));
    for (int i = 0; i < 3; ++i) {
        uint16_t port = 0;
        char text[20] = {};
        addr_to_text(reinterpret_cast<sockaddr*>(&batch[i].from), batch[i].from_len, text, sizeof text, &port);
        EXPECT_EQ(ntohs(sender.sin_port), port);
    }
    EXPECT_EQ(-1, batch[3].size);  // untouched
    udp_close(&a);
    udp_close(&b);
}

// Datagrams sent back to back, one call per batch or as one segmented send, arrive as the
// separate datagrams that single sends would make.
TEST(Udp, BatchedAndSegmentedSendsArriveAsSeparateDatagrams) {
    int32_t a = udp_open(0, "127.0.0.1");
    int32_t b = udp_open(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    udp_set_nonblocking(b);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ASSERT_EQ(0, getsockname(b, reinterpret_cast<sockaddr*>(&to), &len));
    const auto* addr = reinterpret_cast<const sockaddr*>(&to);

    // Three of 300 bytes and a last one of 120, each filled with its own number.
    const int sizes[] = {300, 300, 300, 120};
    // Each datagram is filled with its 1-based index, so its first and last bytes show where its
    // boundaries fell.
    uint8_t data[1020];
    size_t at = 0;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < sizes[i]; ++k) data[at++] = static_cast<uint8_t>(i + 1);
    auto expect_four = [&](const char* how) {
        SCOPED_TRACE(how);
        uint8_t buffers[5][400];
        UdpDatagram batch[5];
        // Five slots for four datagrams; the check below shows no fifth one arrived.
        for (int i = 0; i < 5; ++i) batch[i] = UdpDatagram{buffers[i], 400, -1, {}, 0};
        int32_t socks[1] = {b};
        bool ready[1] = {false};
        int got = 0;
        // Up to 20 rounds of a 200 ms wait, because the datagrams may arrive over several receive
        // calls; each round fills the slots after those already filled.
        for (int round = 0; round < 20 && got < 4; ++round) {
            udp_wait_readable(socks, 1, 200, ready);
            int r = udp_recv_batch(b, batch + got, 5 - got);
            if (r > 0) got += r;
        }
        ASSERT_EQ(4, got);
        EXPECT_EQ(0, udp_recv_batch(b, batch, 5));  // nothing more
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(sizes[i], batch[i].size);
            EXPECT_EQ(i + 1, batch[i].data[0]);
            EXPECT_EQ(i + 1, batch[i].data[batch[i].size - 1]);
        }
    };
    // Returns the number of datagrams sent, 4.
    ASSERT_EQ(4, udp_send_many(a, data, sizes, 4, addr, sizeof to));
    expect_four("one call for the batch");
    // Segment size 300 splits the 1020 bytes into 300, 300, 300 and a 120-byte tail, the same
    // sizes as before; the result is the number of bytes sent.
    int r = udp_send_segments(a, data, sizeof data, 300, addr, sizeof to);
    // Without UDP segmentation offload the send fails with one of these errors, and the test is
    // skipped rather than failed.
    if (r < 0 && (errno == ENOPROTOOPT || errno == EIO || errno == EOPNOTSUPP)) {
        GTEST_SKIP() << "no UDP segmentation offload here";
    }
    ASSERT_EQ(static_cast<int>(sizeof data), r);
    expect_four("one segmented send");
    // A segment size of 0 is refused with -1.
    EXPECT_EQ(-1, udp_send_segments(a, data, sizeof data, 0, addr, sizeof to));
    udp_close(&a);
    udp_close(&b);
}

}  // namespace
