// Cutting a large TCP frame from the adapter into the segments a device would send: headers,
// ids, sequence numbers, flags and checksums of each, the payload whole and in order, and the
// frames that cannot be cut.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "tests/tunnel/tcp_frames.h"
#include "tunnel/frame_merge.h"
#include "tunnel/frame_segment.h"

namespace {

using namespace tcp_frames;

constexpr uint8_t ACK = 0x10, PSH = 0x08, FIN = 0x01, CWR = 0x80;

// A large frame as the kernel hands it: one segment of `payload` bytes, the TCP checksum field
// holding only the pseudo-header's sum (left to the device), the header asking for cutting.
std::vector<uint8_t> large_frame(uint32_t seq, int payload, uint8_t flags, VnetHeader* h,
                                 uint16_t segment_size = 1388) {
    std::vector<uint8_t> f = segment(seq, payload, flags);
    put_be16(&f[14 + 2], 0);  // the kernel may leave the total length of a large one unset
    put_be16(&f[14 + 20 + 16], static_cast<uint16_t>(tcp_pseudo(&f[14], f.size() - 34)));
    *h = VnetHeader{VNET_NEEDS_CSUM, VNET_GSO_TCPV4, 66, segment_size, 34, 16};
    return f;
}

struct Cut {
    bool ok;
    std::vector<std::vector<uint8_t>> frames;
};

Cut cut(const VnetHeader& h, const std::vector<uint8_t>& f, int mtu = 1500) {
    FrameCut plan;
    Cut out{frame_cut_plan(h, f.data(), static_cast<int>(f.size()), mtu, &plan), {}};
    if (!out.ok) return out;
    const int stride = 2048;
    std::vector<uint8_t> buffers(static_cast<size_t>(plan.segments) * stride);
    std::vector<int> sizes(static_cast<size_t>(plan.segments));
    // In two calls, as a reader with a nearly full batch makes them.
    int first = plan.segments / 2;
    frame_cut_write(plan, f.data(), 0, first, buffers.data(), stride, sizes.data());
    frame_cut_write(plan, f.data(), first, plan.segments - first, buffers.data() + first * stride,
                    stride, sizes.data() + first);
    for (int i = 0; i < plan.segments; ++i) {
        const uint8_t* b = buffers.data() + static_cast<size_t>(i) * stride;
        out.frames.emplace_back(b, b + sizes[static_cast<size_t>(i)]);
    }
    return out;
}

TEST(FrameSegment, EachSegmentIsAnOrdinaryValidFrame) {
    VnetHeader h;
    std::vector<uint8_t> f = large_frame(5000, 4 * 1388 + 100, ACK | PSH | FIN | CWR, &h);
    put_be16(&f[14 + 4], 0xFFFE);  // ids wrap around
    Cut c = cut(h, f);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.frames.size(), 5u);
    for (size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t>& s = c.frames[i];
        int payload = i < 4 ? 1388 : 100;
        ASSERT_EQ(s.size(), 66u + static_cast<size_t>(payload));
        EXPECT_EQ(0, std::memcmp(s.data(), f.data(), 14 + 2)) << "Ethernet header, IP version";
        const uint8_t* ip = &s[14];
        EXPECT_EQ(get_be16(ip + 2), 52 + payload);
        EXPECT_EQ(get_be16(ip + 4), static_cast<uint16_t>(0xFFFE + i));
        EXPECT_EQ(get_be16(ip + 6), 0x4000) << "DF stays";
        EXPECT_EQ(slow_sum(ip, 20), 0xFFFFu) << "IP checksum";
        const uint8_t* tcp = ip + 20;
        EXPECT_EQ(get_be32(tcp + 4), 5000u + 1388u * static_cast<uint32_t>(i));
        uint8_t flags = ACK;
        if (i == 0) flags |= CWR;
        if (i == 4) flags |= PSH | FIN;
        EXPECT_EQ(tcp[13], flags);
        EXPECT_EQ(0, std::memcmp(tcp + 8, &f[34 + 8], 4)) << "acknowledgement";
        EXPECT_EQ(0, std::memcmp(tcp + 20, &f[34 + 20], 12)) << "options";
        size_t tcp_length = s.size() - 34;
        EXPECT_EQ(slow_sum(tcp, tcp_length, tcp_pseudo(ip, tcp_length)), 0xFFFFu) << "TCP checksum";
        EXPECT_EQ(0, std::memcmp(tcp + 32, &f[66 + i * 1388], static_cast<size_t>(payload)));
    }
}

// The segments, joined again as the receiving side's joiner does, are the large frame: nothing
// lost, doubled or reordered.
TEST(FrameSegment, JoiningTheSegmentsGivesTheLargeFrameBack) {
    VnetHeader h;
    std::vector<uint8_t> f = large_frame(90, 30 * 1388, ACK | PSH, &h);
    Cut c = cut(h, f);
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(c.frames.size(), 30u);
    std::vector<std::vector<uint8_t>> joined;
    std::vector<VnetHeader> headers;
    struct Out {
        std::vector<std::vector<uint8_t>>* frames;
        std::vector<VnetHeader>* headers;
    } out{&joined, &headers};
    FrameMerger merger(
        [](void* context, const VnetHeader& header, const uint8_t* frame, int size) {
            auto* o = static_cast<Out*>(context);
            o->frames->emplace_back(frame, frame + size);
            o->headers->push_back(header);
        },
        &out);
    for (const auto& s : c.frames) merger.add(s.data(), static_cast<int>(s.size()));
    merger.flush();
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(headers[0].gso_size, 1388);
    ASSERT_EQ(joined[0].size(), f.size());
    EXPECT_EQ(0, std::memcmp(joined[0].data() + 66, f.data() + 66, f.size() - 66));
}

TEST(FrameSegment, WhatTheMtuCutsAndWhatCannotBeCut) {
    VnetHeader h;
    std::vector<uint8_t> f = large_frame(1, 3000, ACK, &h);
    // The device's MTU below the asked size: segments of 1040 - 52 bytes, still valid.
    Cut small = cut(h, f, 1040);
    ASSERT_TRUE(small.ok);
    ASSERT_EQ(small.frames.size(), 4u);
    EXPECT_EQ(small.frames[0].size(), 66u + 988);
    EXPECT_EQ(small.frames[3].size(), 66u + 3000 - 3 * 988);
    EXPECT_EQ(slow_sum(&small.frames[3][34], small.frames[3].size() - 34,
                       tcp_pseudo(&small.frames[3][14], small.frames[3].size() - 34)),
              0xFFFFu);

    auto with = [&](auto change) {
        std::vector<uint8_t> g = f;
        VnetHeader gh = h;
        change(g, gh);
        return cut(gh, g).ok;
    };
    struct Case {
        const char* what;
        bool ok;
    } cases[] = {
        {"ECN flag beside the type", with([](auto&, VnetHeader& x) { x.gso_type |= 0x80; })},
        {"UDP segmentation", !with([](auto&, VnetHeader& x) { x.gso_type = 3; })},
        {"segment size 0", !with([](auto&, VnetHeader& x) { x.gso_size = 0; })},
        {"not IPv4", !with([](auto& g, VnetHeader&) { put_be16(&g[12], 0x86DD); })},
        {"not TCP", !with([](auto& g, VnetHeader&) { g[14 + 9] = 17; })},
        {"IP header length beyond the frame", !with([](auto& g, VnetHeader&) { g.resize(40); })},
        {"TCP header beyond the frame", !with([](auto& g, VnetHeader&) { g.resize(60); })},
        {"TCP header length under 20", !with([](auto& g, VnetHeader&) { g[34 + 12] = 0x40; })},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.ok) << c.what;
    FrameCut plan;
    EXPECT_FALSE(frame_cut_plan(h, f.data(), static_cast<int>(f.size()), 52, &plan))
        << "an MTU that leaves no payload";
}

}  // namespace
