// Joining TCP segments for a TAP device: what is joined, what ends a
// run, what passes unchanged, and that the kernel's completion of a joined frame's checksum
// gives a valid segment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "tests/tunnel/tcp_frames.h"
#include "tunnel/frame_merge.h"

namespace {

using namespace tcp_frames;

// One call of the merger's sink: the offload header it gave and a copy of the frame bytes.
struct Written {
    VnetHeader header;
    std::vector<uint8_t> frame;
};

class FrameMergeTest : public ::testing::Test {
protected:
    // The context is the fixture; the frame is copied so the record does not depend on the
    // merger's buffer after the call.
    static void sink(void* context, const VnetHeader& header, const uint8_t* frame, int size) {
        static_cast<FrameMergeTest*>(context)->written.push_back({header, {frame, frame + size}});
    }
    // Each frame through the merger, then the end of the batch.
    void run(const std::vector<std::vector<uint8_t>>& frames) {
        written.clear();
        for (const auto& f : frames) merger.add(f.data(), static_cast<int>(f.size()));
        merger.flush();
    }
    // An all-zero header means no checksum or segmentation request: the frame went out as it came.
    static bool plain(const VnetHeader& h) {
        return h.flags == 0 && h.gso_type == 0 && h.gso_size == 0 && h.hdr_len == 0;
    }
    // Segments in each write: 1 for a frame written as it came (checked to be unchanged).
    std::vector<int> shape(const std::vector<std::vector<uint8_t>>& frames) {
        run(frames);
        std::vector<int> out;
        size_t next = 0;
        for (const auto& w : written) {
            if (plain(w.header)) {
                EXPECT_LT(next, frames.size());
                if (next < frames.size()) {
                    EXPECT_EQ(frames[next], w.frame) << "changed on its way";
                }
                out.push_back(1);
                next += 1;
            } else {
                int payload = static_cast<int>(w.frame.size()) - w.header.hdr_len;
                int n = (payload + w.header.gso_size - 1) / w.header.gso_size;
                out.push_back(n);
                next += static_cast<size_t>(n);
            }
        }
        return out;
    }

    FrameMerger merger{&FrameMergeTest::sink, this};
    std::vector<Written> written;
};

// Starts 1 and 3 give odd and unaligned positions, and lengths 0 to 259 cover odd tails, each
// against the byte-by-byte reference with the same starting sum.
TEST(OnesSum, MatchesTheReferenceForEveryLengthAndStart) {
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int start : {0, 1, 3})
        for (int n = 0; n < 260; ++n)
            EXPECT_EQ(slow_sum(&data[static_cast<size_t>(start)], static_cast<size_t>(n), 0x1234),
                      ones_sum(&data[static_cast<size_t>(start)], n, 0x1234))
                << start << " " << n;
}

// Fields in order flags, gso_type, hdr_len, gso_size, csum_start, csum_offset: one byte each for
// the first two, two little-endian bytes for the rest, e.g. 1388 = 0x056C written as 0x6C, 0x05.
TEST(VnetHeader, LittleEndianFieldsBothWays) {
    VnetHeader h{1, 1, 66, 1388, 34, 16};
    uint8_t bytes[VNET_HEADER_SIZE];
    vnet_header_write(h, bytes);
    const uint8_t expected[VNET_HEADER_SIZE] = {1, 1, 66, 0, 0x6C, 0x05, 34, 0, 16, 0};
    EXPECT_EQ(0, std::memcmp(expected, bytes, sizeof bytes));
    VnetHeader back = vnet_header_read(bytes);
    EXPECT_EQ(1388, back.gso_size);
    EXPECT_EQ(66, back.hdr_len);
    EXPECT_EQ(16, back.csum_offset);
}

// Five back-to-back 1388-byte segments of one flow, each with its own IP id, the last with PSH:
// one write asking for TCPv4 cutting at 1388, with hdr_len 66 = 14 Ethernet + 20 IP + 32 TCP,
// checksum from offset 34 with its field 16 bytes in.
TEST_F(FrameMergeTest, SegmentsOfOneFlowBecomeOneFrameThatTheKernelCutsAgain) {
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 5; ++i) {
        Flow flow;
        flow.id = static_cast<uint16_t>(10 + i);
        frames.push_back(segment(1000 + i * 1388, 1388, i == 4 ? 0x18 : 0x10, flow));
    }
    run(frames);
    ASSERT_EQ(1u, written.size());
    const VnetHeader& h = written[0].header;
    EXPECT_EQ(VNET_NEEDS_CSUM, h.flags);
    EXPECT_EQ(VNET_GSO_TCPV4, h.gso_type);
    EXPECT_EQ(66, h.hdr_len);
    EXPECT_EQ(1388, h.gso_size);
    EXPECT_EQ(34, h.csum_start);
    EXPECT_EQ(16, h.csum_offset);

    std::vector<uint8_t> f = written[0].frame;
    ASSERT_EQ(66u + 5 * 1388, f.size());
    uint8_t* ip = &f[14];
    // The joined IP total length: 20 + 32 + 6940 = 6992.
    EXPECT_EQ(20 + 32 + 5 * 1388, get_be16(ip + 2));
    EXPECT_EQ(0xFFFFu, slow_sum(ip, 20)) << "IP header checksum";
    EXPECT_EQ(10, get_be16(ip + 4));  // the first segment's id: the kernel counts up from it
    uint8_t* tcp = ip + 20;
    EXPECT_EQ(1000u, get_be32(tcp + 4));
    EXPECT_EQ(0x18, tcp[13]) << "the last segment's PSH";
    // Each payload byte depends on its sequence number, so any lost, doubled or reordered byte
    // shows here.
    for (int i = 0; i < 5 * 1388; ++i)
        ASSERT_EQ(static_cast<uint8_t>((1000 + i) % 251), tcp[32 + i]) << i;
    // The kernel fills in the checksum from csum_start over the rest, the field included.
    size_t tcp_length = f.size() - 34;
    // Stores the complement of the sum over the TCP bytes as they stand; the full check below
    // reaches 0xFFFF only if the field already held the pseudo-header's sum.
    put_be16(tcp + 16, static_cast<uint16_t>(~slow_sum(tcp, tcp_length)));
    EXPECT_EQ(0xFFFFu, slow_sum(tcp, tcp_length, tcp_pseudo(ip, tcp_length)));
}

TEST_F(FrameMergeTest, WhatEndsARunAndWhatPassesUnchanged) {
    Flow other_port;
    other_port.source_port = 40001;
    Flow other_ack;
    other_ack.ack = 778;
    auto damaged = segment(3000, 1000);
    damaged.back() ^= 0xFF;
    auto fragment = segment(3000, 1000);
    // More-fragments set at IP offset 6, then the IP checksum zeroed and recomputed so that the
    // fragment bit is the only thing unusual about the frame.
    put_be16(&fragment[14 + 6], 0x2000);  // more fragments
    put_be16(&fragment[14 + 10], 0);
    put_be16(&fragment[14 + 10], static_cast<uint16_t>(~slow_sum(&fragment[14], 20)));
    auto padded = segment(3000, 1000);
    // One byte past the IP total length.
    padded.push_back(0);
    std::vector<uint8_t> arp(60, 0);
    put_be16(&arp[12], 0x0806);

    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<int> writes;
    } cases[] = {
        {"one segment, as it came", {segment(1000, 1000)}, {1}},
        {"a gap in the sequence", {segment(1000, 1000), segment(2500, 1000)}, {1, 1}},
        {"another flow", {segment(1000, 1000), segment(2000, 1000, 0x10, other_port)}, {1, 1}},
        {"another acknowledgement", {segment(1000, 1000), segment(2000, 1000, 0x10, other_ack)}, {1, 1}},
        {"a shorter segment ends the run",
         {segment(1000, 1000), segment(2000, 1000), segment(3000, 500), segment(3500, 1000)},
         {3, 1}},
        {"a longer one starts a new one", {segment(1000, 500), segment(1500, 1000)}, {1, 1}},
        {"PSH ends the run after joining",
         {segment(1000, 1000), segment(2000, 1000, 0x18), segment(3000, 1000)}, {2, 1}},
        {"not TCP/IPv4 passes between runs", {segment(1000, 1000), arp, segment(2000, 1000)}, {1, 1, 1}},
        {"SYN, FIN, RST and bare ACKs alone",
         {segment(1000, 10, 0x02), segment(1000, 10, 0x11), segment(1000, 10, 0x14), segment(1000, 0)},
         {1, 1, 1, 1}},
        {"a damaged segment passes as it is", {segment(2000, 1000), damaged}, {1, 1}},
        {"fragments and padded frames alone", {segment(2000, 1000), fragment, padded}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.writes, shape(c.frames));
    }
}

// 50 segments of 1448 bytes, 72400 payload bytes, cannot fit one IP packet; each write's IP part,
// the frame less its 14 Ethernet bytes, stays at or below 0xFFFF and the two writes together hold
// all 50.
TEST_F(FrameMergeTest, AJoinedFrameStaysWithin64KiB) {
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < 50; ++i) frames.push_back(segment(i * 1448, 1448));
    std::vector<int> writes = shape(frames);
    ASSERT_EQ(2u, writes.size());
    EXPECT_EQ(50, writes[0] + writes[1]);
    for (const auto& w : written) EXPECT_LE(w.frame.size() - 14, 0xFFFFu);
}

}  // namespace
