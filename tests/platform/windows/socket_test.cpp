// What the Windows sockets must do that Winsock does not do by itself: watch more sockets than
// its default select set holds, keep receiving after a peer's port went away, cut an oversized
// datagram the way Linux does, and send batches one datagram at a time.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "p2p/net.h"

namespace {

sockaddr_in address_of(int32_t sock) {
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

int wait_one(int32_t sock, int timeout_ms) {
    bool ready = false;
    return udp_wait_readable(&sock, 1, timeout_ms, &ready) == 1 && ready ? 1 : 0;
}

// Winsock's select sets hold 64 sockets unless told otherwise; one wait must watch as many
// sockets as the engine has sessions.
TEST(WindowsSocket, WaitWatchesMoreThanSixtyFourSockets) {
    constexpr int COUNT = 200;
    std::vector<int32_t> socks;
    for (int i = 0; i < COUNT; ++i) {
        int32_t s = udp_open(0, "127.0.0.1");
        ASSERT_GT(s, 0) << i;
        udp_set_nonblocking(s);
        socks.push_back(s);
    }
    int32_t sender = udp_open(0, "127.0.0.1");
    ASSERT_GT(sender, 0);
    sockaddr_in last = address_of(socks[COUNT - 1]);
    ASSERT_EQ(2, udp_sendto(sender, "hi", 2, reinterpret_cast<sockaddr*>(&last), sizeof last));

    bool flags[COUNT] = {};
    ASSERT_EQ(1, udp_wait_readable(socks.data(), COUNT, 2000, flags));
    for (int i = 0; i < COUNT - 1; ++i) EXPECT_FALSE(flags[i]) << i;
    EXPECT_TRUE(flags[COUNT - 1]);
    for (int32_t& s : socks) udp_close(&s);
    udp_close(&sender);
}

TEST(WindowsSocket, ReceivingGoesOnAfterAPortUnreachableAnswer) {
    int32_t a = udp_open(0, "127.0.0.1");
    int32_t gone = udp_open(0, "127.0.0.1");
    int32_t b = udp_open(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(gone, 0);
    ASSERT_GT(b, 0);
    udp_set_nonblocking(a);
    sockaddr_in to_gone = address_of(gone), to_a = address_of(a);
    udp_close(&gone);
    // The send to the closed port draws a port-unreachable answer to a.
    ASSERT_EQ(1, udp_sendto(a, "x", 1, reinterpret_cast<sockaddr*>(&to_gone), sizeof to_gone));
    ASSERT_EQ(4, udp_sendto(b, "next", 4, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a));
    ASSERT_EQ(1, wait_one(a, 2000));
    char buf[16];
    int got = udp_recvfrom(a, buf, sizeof buf, nullptr, nullptr);
    ASSERT_EQ(4, got);
    EXPECT_EQ(0, std::memcmp(buf, "next", 4));
    EXPECT_EQ(0, udp_recvfrom(a, buf, sizeof buf, nullptr, nullptr));
    udp_close(&a);
    udp_close(&b);
}

TEST(WindowsSocket, OversizedDatagramIsCutToTheBufferAndTheNextOneFollows) {
    int32_t a = udp_open(0, "127.0.0.1");
    int32_t b = udp_open(0, "127.0.0.1");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    udp_set_nonblocking(b);
    sockaddr_in to = address_of(b);
    ASSERT_EQ(12, udp_sendto(a, "twelve bytes", 12, reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_EQ(3, udp_sendto(a, "one", 3, reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_EQ(1, wait_one(b, 2000));
    char buf[8];
    sockaddr_storage from{};
    int from_len = 0;
    ASSERT_EQ(8, udp_recvfrom(b, buf, sizeof buf, &from, &from_len));
    EXPECT_EQ(0, std::memcmp(buf, "twelve b", 8));
    EXPECT_EQ(static_cast<int>(sizeof(sockaddr_in)), from_len);
    ASSERT_EQ(1, wait_one(b, 2000));
    ASSERT_EQ(3, udp_recvfrom(b, buf, sizeof buf, nullptr, nullptr));
    udp_close(&a);
    udp_close(&b);
}

TEST(WindowsSocket, NoSegmentedSendsAndBuffersAsAsked) {
    int32_t s = udp_open(0, "127.0.0.1");
    ASSERT_GT(s, 0);
    sockaddr_in to = address_of(s);
    uint8_t data[600] = {};
    errno = 0;
    EXPECT_EQ(-1, udp_send_segments(s, data, sizeof data, 300, reinterpret_cast<sockaddr*>(&to), sizeof to));
    EXPECT_EQ(ENOPROTOOPT, errno);  // the frame sender then sends datagram by datagram

    udp_set_buffers(s, 2 << 20);
    int rcv = 0, snd = 0;
    int len = sizeof rcv;
    ASSERT_EQ(0, getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcv), &len));
    len = sizeof snd;
    ASSERT_EQ(0, getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&snd), &len));
    EXPECT_GE(rcv, 2 << 20);
    EXPECT_GE(snd, 2 << 20);
    udp_close(&s);
}

}  // namespace
