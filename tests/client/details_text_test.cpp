/*
 * Checks the text the client builds for the connection details box from a TunnelDetails record,
 * and its helpers for byte counts, durations and the not-connected line. Sample fills every field
 * with known figures. The fixture sets TZ to UTC around each test so the connection time is
 * formatted the same on any machine, and then gives back the earlier TZ.
 */
#include "client/details_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "test_env.h"

namespace {

// The figures are picked so each formatting rule shows in the expected text: 12345 µs of round
// trip prints as 12.3 ms, 3.5 × 1024 × 1024 received bytes as 3.5 MB with the exact count, and
// 3723 connected seconds as 1:02:03.
TunnelDetails Sample() {
    TunnelDetails d{};
    d.info.mtu = 1400;
    std::strcpy(d.info.local_ip, "10.8.0.6");
    std::strcpy(d.info.local_mask, "255.255.255.0");
    std::strcpy(d.info.gateway_lan_ip, "192.168.1.1");
    std::strcpy(d.info.gateway_lan_mask, "255.255.255.0");
    d.path = 2;
    std::strcpy(d.peer_addr, "203.0.113.7");
    d.peer_port = 40001;
    d.nat_type = 4;
    d.peer_nat_type = 3;
    d.rtt_us = 12345;
    d.tx_rate = 1.5f;
    d.rx_rate = 250.25f;
    d.tx_loss = 0.5f;
    d.rx_loss = 1.25f;
    d.frames_sent = 2;
    d.bytes_sent = 160;
    d.frames_received = 70000;
    d.bytes_received = 3u * 1024 * 1024 + 512 * 1024;
    d.connected_at = 1714557600;  // 2024-05-01 10:00:00 UTC
    d.connected_seconds = 3723;
    return d;
}

class DetailsText : public ::testing::Test {
protected:
    // had_tz_ tells an unset TZ apart from an empty one. tzset is called after each change so that
    // later time conversions use the new zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        test_env::set("TZ", "UTC");
        tzset();
    }
    void TearDown() override {
        test_env::set("TZ", had_tz_ ? saved_tz_.c_str() : nullptr);
        tzset();
    }
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(DetailsText, EveryFigureOfAConnection) {
    EXPECT_EQ(details_text(Sample()),
              "状态：已连接\n"
              "路径：打洞直连（网关公网地址 203.0.113.7:40001）\n"
              "往返时间：12.3 毫秒\n"
              "丢包率：发送 0.5%，接收 1.2%\n"
              "速率：发送 1.5 KB/秒，接收 250.2 KB/秒\n"
              "已发送：2 帧，160 字节\n"
              "已接收：70000 帧，3.5 MB (3670016 字节)\n"
              "NAT 类型：本机 端口受限锥形，网关 受限锥形\n"
              "隧道地址：10.8.0.6 / 255.255.255.0\n"
              "网关局域网：192.168.1.1 / 255.255.255.0\n"
              "MTU：1400\n"
              "连接时间：2024-05-01 10:00:00（已连接 1:02:03）");
}

TEST_F(DetailsText, PathsRoundTripAndCounts) {
    struct Case {
        int path;
        const char* line;
    } paths[] = {
        {1, "路径：局域网直连（网关本地地址 203.0.113.7:40001）"},
        {3, "路径：服务器提供的候选地址 203.0.113.7:40001"},
        {4, "路径：服务器提供的备用地址 203.0.113.7:40001"},
        {0, "路径：未知"},
    };
    for (const Case& c : paths) {
        TunnelDetails d = Sample();
        d.path = c.path;
        EXPECT_NE(details_text(d).find(std::string(c.line) + "\n"), std::string::npos) << c.path;
    }
    TunnelDetails d = Sample();
    d.rtt_us = 0;
    d.nat_type = 9;
    EXPECT_NE(details_text(d).find("往返时间：尚未测得\n"), std::string::npos);
    EXPECT_NE(details_text(d).find("本机 未知(9)"), std::string::npos);
    // Fixed fields without their zero are read no further than their size.
    std::memset(d.peer_addr, 'x', sizeof d.peer_addr);
    d.path = 2;
    EXPECT_NE(details_text(d).find(std::string(100, 'x') + ":40001"), std::string::npos);

    // Below 1024 only the byte count is printed. From 1024 on, one decimal in the largest fitting
    // unit is followed by the exact count. For example, 1536 = 1.5 × 1024 gives 1.5 KB.
    EXPECT_EQ(byte_count_text(0), "0 字节");
    EXPECT_EQ(byte_count_text(1023), "1023 字节");
    EXPECT_EQ(byte_count_text(1536), "1.5 KB (1536 字节)");
    EXPECT_EQ(byte_count_text(5ull << 40), "5.0 TB (5497558138880 字节)");
    EXPECT_EQ(duration_text(0), "0:00:00");
    EXPECT_EQ(duration_text(86399), "23:59:59");
    // Past a day, whole days go in front of the clock: 2 × 86400 + 61 prints as 2 days and
    // 0:01:01. A negative count prints as zero.
    EXPECT_EQ(duration_text(2 * 86400 + 61), "2 天 0:01:01");
    EXPECT_EQ(duration_text(-5), "0:00:00");

    EXPECT_EQ(details_text_not_connected(""), "状态：未连接");
    EXPECT_EQ(details_text_not_connected("连接中断，稍候重连!"), "状态：连接中断，稍候重连!");
}

}  // namespace
