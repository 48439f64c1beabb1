// What the Linux sockets promise beyond the portable socket tests (tests/p2p/net_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "p2p/net.h"

namespace {

TEST(Udp, BuffersGrowToWhatWasAskedOrTheSystemLimit) {
    int32_t s = udp_open(0, "127.0.0.1");
    ASSERT_GT(s, 0);
    int before = 0;
    socklen_t len = sizeof before;
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_RCVBUF, &before, &len));
    udp_set_buffers(s, 2 << 20);
    int rcv = 0, snd = 0;
    len = sizeof rcv;
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len));
    len = sizeof snd;
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, &len));
    // The kernel reports twice what it grants; without CAP_NET_ADMIN it grants up to its limit.
    if (geteuid() == 0) {
        EXPECT_GE(rcv, 2 << 20);
        EXPECT_GE(snd, 2 << 20);
    } else {
        EXPECT_GE(rcv, before);
    }
    udp_set_buffers(0, 1 << 20);  // no socket: nothing happens
    udp_close(&s);
}

TEST(Udp, NeverHandsOutDescriptorZero) {
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    close(0);
    int32_t s = udp_socket();
    bool zero_free_after = fcntl(0, F_GETFD) == -1;
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    EXPECT_GT(s, 0);
    EXPECT_TRUE(zero_free_after) << "the descriptor 0 copy was not released";
    udp_close(&s);
}

}  // namespace
