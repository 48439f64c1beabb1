// The frame relay: adapter frames out as TUN_FRAME datagrams, gateway datagrams into the
// adapter, and what is dropped on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "p2p/wire.h"
#include "tests/tunnel/scripted_peer.h"
#include "tests/tunnel/tcp_frames.h"
#include "tunnel/control.h"
#include "tunnel/host/fake/fake_host.h"
#include "tunnel/host/host_logic.h"
#include "tunnel/relay.h"

namespace {

std::vector<uint8_t> frame_of(int n, uint8_t seed) {
    std::vector<uint8_t> f(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

// The frame a TUN_FRAME datagram carries, after checking its header.
std::vector<uint8_t> unwrap(const std::vector<uint8_t>& datagram) {
    TunnelHeader h = tunnel_header_read(datagram.data());
    EXPECT_EQ(h.type, 0x1012);
    EXPECT_GE(h.key_index, 1);
    EXPECT_LE(h.key_index, 17);
    EXPECT_EQ(h.payload_length + 8u, datagram.size());
    std::vector<uint8_t> payload(datagram.begin() + 8, datagram.end());
    payload_decipher(payload.data(), h.payload_length, tunnel_key(h.key_index));
    payload.resize(h.plain_length);
    return payload;
}

// A TUN_FRAME datagram as the gateway sends it.
std::vector<uint8_t> datagram(const std::vector<uint8_t>& frame, int key, uint16_t type = TUN_FRAME) {
    int n = static_cast<int>(frame.size());
    std::vector<uint8_t> d(8 + static_cast<size_t>((n + 7) / 8 * 8), 0);
    std::memcpy(d.data() + 8, frame.data(), frame.size());
    int padded = key ? payload_encipher(d.data() + 8, n, tunnel_key(key)) : (n + 7) / 8 * 8;
    tunnel_header_write(TunnelHeader{type, static_cast<uint16_t>(key), static_cast<uint16_t>(n),
                                     static_cast<uint16_t>(padded)},
                        d.data());
    return d;
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        scripted().reset();
        s = std::make_unique<TunnelServiceState>();
        ASSERT_EQ(open_adapter(*s, host), 0);
        s->session = 5;
    }

    int send(const std::vector<uint8_t>& frame) {
        std::memcpy(buffer + 8, frame.data(), frame.size());
        return send_frame(*s, scripted_peer(), buffer, static_cast<int>(frame.size()));
    }

    FakeHost host;
    std::unique_ptr<TunnelServiceState> s;
    uint8_t buffer[TUNNEL_FRAME_BUFFER];
    ReaderBuffers batch;
};

TEST_F(RelayTest, FramesLeaveAsTunFrameDatagramsUpTo1480Bytes) {
    struct Case {
        int frame;
        int datagram;   // what reaches p2p_send_frame
        bool accepted;  // within the engine's 1492-byte limit
    } cases[] = {{60, 72, true}, {1, 16, true}, {1480, 1488, true}, {1481, 1496, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        scripted().reset();
        std::vector<uint8_t> f = frame_of(c.frame, static_cast<uint8_t>(c.frame));
        int r = send(f);
        ASSERT_EQ(scripted().frame_lengths, std::vector<int32_t>{c.datagram});
        if (c.accepted) {
            EXPECT_EQ(r, c.datagram);
            ASSERT_EQ(scripted().frames.size(), 1u);
            EXPECT_EQ(unwrap(scripted().frames[0]), f);
        } else {
            EXPECT_LT(r, 0);
            EXPECT_TRUE(scripted().frames.empty());
        }
    }
    scripted().reset();
    send(frame_of(60, 1));
    TunnelHeader h = tunnel_header_read(scripted().frames[0].data());
    EXPECT_EQ(h.plain_length, 60);
    EXPECT_EQ(h.payload_length, 64);
}

TEST_F(RelayTest, WithoutASessionTheReaderDrainsAndDropsFrames) {
    s->session = 0;
    for (uint8_t i = 1; i <= 3; ++i) host.push_frame(frame_of(60, i));
    adapter_reader_step(*s, scripted_peer(), batch);  // all three queued: one step
    EXPECT_TRUE(scripted().frame_lengths.empty());
    EXPECT_EQ(s->frames_sent.load(), 0u);

    s->session = 5;
    std::vector<uint8_t> fourth = frame_of(98, 4);
    host.push_frame(fourth);
    adapter_reader_step(*s, scripted_peer(), batch);
    ASSERT_EQ(scripted().frames.size(), 1u);
    EXPECT_EQ(unwrap(scripted().frames[0]), fourth) << "the reader fell behind the adapter";
}

TEST_F(RelayTest, QueuedFramesLeaveAsOneBatchInOrderAndATooLongOneIsDroppedAlone) {
    const int sizes[] = {60, 1480, 1481, 98, 1};
    std::vector<std::vector<uint8_t>> frames;
    for (int n : sizes) {
        frames.push_back(frame_of(n, static_cast<uint8_t>(n)));
        host.push_frame(frames.back());
    }
    adapter_reader_step(*s, scripted_peer(), batch);
    EXPECT_EQ(scripted().batches, std::vector<int32_t>{4});
    // The 1481-byte frame went to send_frame on its own and was refused there.
    EXPECT_EQ(scripted().frame_lengths, (std::vector<int32_t>{1496, 72, 1488, 112, 16}));
    ASSERT_EQ(scripted().frames.size(), 4u);
    EXPECT_EQ(unwrap(scripted().frames[0]), frames[0]);
    EXPECT_EQ(unwrap(scripted().frames[1]), frames[1]);
    EXPECT_EQ(unwrap(scripted().frames[2]), frames[3]);
    EXPECT_EQ(unwrap(scripted().frames[3]), frames[4]);
    // The details count what the engine took, with the frames' own sizes.
    EXPECT_EQ(s->frames_sent.load(), 4u);
    EXPECT_EQ(s->bytes_sent.load(), 60u + 1480u + 98u + 1u);
    relay_reset_counts(*s);
    EXPECT_EQ(s->frames_sent.load(), 0u);
    EXPECT_EQ(s->bytes_sent.load(), 0u);

    // More than one batch's worth: a full batch, then the rest.
    scripted().reset();
    for (int i = 0; i < TUNNEL_READ_BATCH + 8; ++i) host.push_frame(frame_of(100, static_cast<uint8_t>(i)));
    adapter_reader_step(*s, scripted_peer(), batch);
    adapter_reader_step(*s, scripted_peer(), batch);
    EXPECT_EQ(scripted().batches, (std::vector<int32_t>{TUNNEL_READ_BATCH, 8}));
    ASSERT_EQ(scripted().frames.size(), static_cast<size_t>(TUNNEL_READ_BATCH + 8));
    for (int i = 0; i < TUNNEL_READ_BATCH + 8; ++i)
        EXPECT_EQ(unwrap(scripted().frames[static_cast<size_t>(i)]), frame_of(100, static_cast<uint8_t>(i)));
}

TEST_F(RelayTest, ReaderLoopEndsWhenTheAdapterClosesAndRunningDrops) {
    s->running = 1;
    std::vector<uint8_t> f = frame_of(60, 9);
    host.push_frame(f);
    auto done = std::async(std::launch::async, [&] { adapter_reader_loop(*s, scripted_peer()); });
    for (int i = 0; i < 2500; ++i) {  // at most 5 s for the frame to go out
        {
            std::lock_guard<std::mutex> g(scripted().lock);
            if (!scripted().frames.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close_adapter(*s);  // wakes the blocked read
    s->running = 0;
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::lock_guard<std::mutex> g(scripted().lock);
    ASSERT_EQ(scripted().frames.size(), 1u);
    EXPECT_EQ(unwrap(scripted().frames[0]), f);
}

TEST_F(RelayTest, GatewayFramesReachTheAdapterWithExactlyTheirPlainLength) {
    std::vector<uint8_t> f = frame_of(42, 3);
    std::vector<uint8_t> d = datagram(f, 6);
    ASSERT_EQ(d.size(), 56u);
    relay_on_frame(*s, d.data(), static_cast<int32_t>(d.size()));
    std::vector<uint8_t> plain_key = frame_of(42, 8);
    std::vector<uint8_t> d0 = datagram(plain_key, 0);
    relay_on_frame(*s, d0.data(), static_cast<int32_t>(d0.size()));
    EXPECT_EQ(host.written(), (std::vector<std::vector<uint8_t>>{f, plain_key}));
    EXPECT_EQ(s->frames_received.load(), 2u);
    EXPECT_EQ(s->bytes_received.load(), 84u);
}

TEST_F(RelayTest, MismatchedOrForeignDatagramsAreIgnored) {
    std::vector<uint8_t> f = frame_of(42, 3);
    auto with = [&](auto change) {
        std::vector<uint8_t> d = datagram(f, 6);
        change(d);
        return d;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> d;
    } cases[] = {
        {"datagram of 64 bytes for payload length 48", with([](std::vector<uint8_t>& d) { d.resize(64); })},
        {"login reply type", datagram(f, 6, TUN_LOGIN_REPLY)},
        {"plain length beyond the payload", with([](std::vector<uint8_t>& d) { put_be16(d.data() + 4, 60); })},
        {"key index 18", with([](std::vector<uint8_t>& d) { put_be16(d.data() + 2, 18); })},
        {"shorter than a header", std::vector<uint8_t>{0x10, 0x12, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay_on_frame(*s, c.d.data(), static_cast<int32_t>(c.d.size()));
    }
    EXPECT_TRUE(host.written().empty());
    EXPECT_EQ(s->frames_received.load(), 0u);

    close_adapter(*s);
    std::vector<uint8_t> d = datagram(f, 6);
    relay_on_frame(*s, d.data(), static_cast<int32_t>(d.size()));
    EXPECT_TRUE(host.written().empty());
}

// Where the adapter takes joined frames, the TCP segments of one flow that came in one batch
// reach it as one write, which the kernel cuts into exactly those segments again; other frames
// pass as they came, in order, and nothing waits beyond the end of its batch.
TEST_F(RelayTest, SegmentsOfOneBatchReachTheAdapterAsOneJoinedWrite) {
    host.takes_joined = true;
    std::vector<uint8_t> arp(60, 0x33);
    put_be16(&arp[12], 0x0806);
    std::vector<std::vector<uint8_t>> batch_in = {
        tcp_frames::segment(1000, 1388), tcp_frames::segment(2388, 1388),
        tcp_frames::segment(3776, 1388), arp, tcp_frames::segment(5164, 1388)};
    for (const auto& f : batch_in) {
        std::vector<uint8_t> d = datagram(f, 3);
        relay_on_frame(*s, d.data(), static_cast<int32_t>(d.size()));
    }
    // The last segment may still be joined to what follows in the batch.
    ASSERT_EQ(host.written().size(), 2u);
    relay_end_batch(*s);
    std::vector<std::vector<uint8_t>> out = host.written();
    std::vector<VnetHeader> headers = host.written_headers();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(headers[0].gso_type, VNET_GSO_TCPV4);
    EXPECT_EQ(headers[0].gso_size, 1388);
    EXPECT_EQ(out[0].size(), 66u + 3 * 1388);
    EXPECT_EQ(headers[1].gso_type, 0);
    EXPECT_EQ(out[1], arp);
    EXPECT_EQ(headers[2].gso_type, 0);
    EXPECT_EQ(out[2], batch_in[4]);
    EXPECT_EQ(s->frames_received.load(), 5u);

    // Nothing is left over for the next batch; without an adapter a waiting frame is dropped.
    relay_end_batch(*s);
    EXPECT_EQ(host.written().size(), 3u);
    std::vector<uint8_t> d = datagram(tcp_frames::segment(6552, 1388), 3);
    relay_on_frame(*s, d.data(), static_cast<int32_t>(d.size()));
    close_adapter(*s);
    relay_end_batch(*s);
    EXPECT_EQ(host.written().size(), 3u);
}

// From an adapter that hands large TCP frames, each one leaves as the segments a device would
// have sent, in order and among the ordinary frames; a cut that does not fit into the batch
// fills it and goes on in the next.
TEST_F(RelayTest, LargeFramesFromTheAdapterLeaveCutIntoOrdinaryFrames) {
    host.hands_large = true;
    std::vector<uint8_t> large = tcp_frames::segment(100, 40 * 1388, 0x18);
    const VnetHeader cut_it{VNET_NEEDS_CSUM, VNET_GSO_TCPV4, 66, 1388, 34, 16};
    std::vector<uint8_t> before = frame_of(60, 1), after = frame_of(70, 2);
    host.push_frame(before);
    host.push_frame(large, cut_it);
    host.push_frame(large, cut_it);
    host.push_frame(after);
    adapter_reader_step(*s, scripted_peer(), batch);  // all of it was queued: one step
    EXPECT_EQ(scripted().batches, (std::vector<int32_t>{TUNNEL_READ_BATCH, 1 + 80 + 1 - TUNNEL_READ_BATCH}));
    const auto& sent = scripted().frames;
    ASSERT_EQ(sent.size(), 82u);
    EXPECT_EQ(unwrap(sent[0]), before);
    EXPECT_EQ(unwrap(sent[81]), after);
    for (int k = 0; k < 80; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> f = unwrap(sent[static_cast<size_t>(1 + k)]);
        ASSERT_EQ(f.size(), 66u + 1388);
        int i = k % 40;
        EXPECT_EQ(get_be32(&f[34 + 4]), 100u + 1388u * static_cast<uint32_t>(i));
        EXPECT_EQ(f[34 + 13], i == 39 ? 0x18 : 0x10) << "PSH on the last segment only";
        EXPECT_EQ(tcp_frames::slow_sum(&f[34], f.size() - 34, tcp_frames::tcp_pseudo(&f[14], f.size() - 34)),
                  0xFFFFu);
    }
    EXPECT_EQ(s->frames_sent.load(), 82u);
}

}  // namespace
