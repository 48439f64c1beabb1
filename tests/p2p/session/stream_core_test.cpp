// The reliable stream step by step, without threads: two stream ends on loopback sockets, a
// manual clock, and the test moving every datagram by hand (or dropping it).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include "base/byte_order.h"
#include "p2p/crc16.h"
#include "p2p/session/stream_internal.h"
#include "base/test_clock.h"
#include "testbed/impair/stream_link.h"

namespace {

// One datagram as received from a socket, with its sender address. The accessors read the message
// type as a big-endian 16-bit value at byte 2 and the sequence number at SEG_SEQ, so the bytes
// must be at least that long before they are called.
struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_storage from{};
    int from_len = 0;

    uint16_t type() const { return get_be16(bytes.data() + 2); }
    uint32_t seq() const { return get_be32(bytes.data() + SEG_SEQ); }
    int size() const { return static_cast<int>(bytes.size()); }
};

// Deterministic payload bytes i*7+salt, cut to 8 bits; for example pattern(3, 1) is {1, 8, 15}.
// Different salts let a test tell one write's bytes from another's.
std::vector<uint8_t> pattern(int n, int salt = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + salt);
    return v;
}

// A MSG_SEGMENT as a peer would send it.
std::vector<uint8_t> segment(uint32_t seq, const std::vector<uint8_t>& payload, bool last,
                             uint8_t window = 20, uint8_t channel = 0) {
    // The buffer holds the header plus the payload, and the CRC covers only the payload. The
    // damage cases below change the length, size or payload against this layout.
    std::vector<uint8_t> d(SEGMENT_HEADER + payload.size());
    d[0] = 0x50;
    d[1] = 1;
    put_be16(d.data() + 2, MSG_SEGMENT);
    put_be16(d.data() + SEG_LENGTH, static_cast<uint16_t>(payload.size()));
    put_be16(d.data() + SEG_CRC, crc16(payload.data(), payload.size()));
    put_be32(d.data() + SEG_SEQ, seq);
    d[SEG_LAST] = last ? 1 : 0;
    d[SEG_WINDOW] = window;
    d[SEG_CHANNEL] = channel;
    std::copy(payload.begin(), payload.end(), d.begin() + SEGMENT_HEADER);
    return d;
}

// Builds a MSG_ACK: the free buffer count at byte 4, the number of missing entries at 6, the
// highest number at 8, an extra word at 12, then one 4-byte number per missing entry after
// ACK_HEADER.
std::vector<uint8_t> ack(uint16_t free_count, uint32_t highest, const std::vector<uint32_t>& missing,
                         uint32_t extra = 0) {
    std::vector<uint8_t> d(ACK_HEADER + 4 * missing.size());
    d[0] = 0x50;
    d[1] = 1;
    put_be16(d.data() + 2, MSG_ACK);
    put_be16(d.data() + 4, free_count);
    put_be16(d.data() + 6, static_cast<uint16_t>(missing.size()));
    put_be32(d.data() + 8, highest);
    put_be32(d.data() + 12, extra);
    for (size_t i = 0; i < missing.size(); ++i) put_be32(d.data() + ACK_HEADER + 4 * i, missing[i]);
    return d;
}

// The tail number sits at byte 4, the same place the gap test reads it back from a captured
// request.
std::vector<uint8_t> ack_request(uint32_t tail) {
    std::vector<uint8_t> d(ACK_REQUEST_SIZE);
    d[0] = 0x50;
    d[1] = 1;
    put_be16(d.data() + 2, MSG_ACK_REQUEST);
    put_be32(d.data() + 4, tail);
    return d;
}

// Trusts the count at byte 6 and reads that many 4-byte entries, so it only suits acknowledgements
// whose list is really as long as that count says.
std::vector<uint32_t> missing_of(const Datagram& a) {
    std::vector<uint32_t> v;
    int k = get_be16(a.bytes.data() + 6);
    for (int i = 0; i < k; ++i) v.push_back(get_be32(a.bytes.data() + ACK_HEADER + 4 * i));
    return v;
}

// Each test gets two ends on their own sockets, each pointed at the other's address. The manual
// clock is installed before the ends open and removed only after both are closed, so every timer
// the ends use reads the time the test sets.
class Stream : public ::testing::Test {
protected:
    ManualClock clock;
    StreamEnd a, b;

    void SetUp() override {
        time_source_install(&clock);
        ASSERT_TRUE(stream_end_open(a, 0));
        ASSERT_TRUE(stream_end_open(b, 0));
        stream_end_point_to(a, b.address);
        stream_end_point_to(b, a.address);
    }
    void TearDown() override {
        stream_end_close(a);
        stream_end_close(b);
        time_source_install(nullptr);
    }

    // These dereference the session's streams without a check; both ends have them once they are
    // open.
    static SendStream& tx(StreamEnd& e) { return *e.session.send_stream; }
    static RecvStream& rx(StreamEnd& e) { return *e.session.recv_stream; }

    // Datagrams waiting at an end's socket; waits (boundedly) until at least `expect` are there.
    static std::vector<Datagram> take(StreamEnd& e, size_t expect = 0) {
        // After each datagram it waits up to 1000 for the next one while fewer than `expect` have
        // arrived, then polls with a zero wait to drain what is left. It stops when nothing is
        // ready or a receive fails, and the guard bounds the loop.
        std::vector<Datagram> out;
        int32_t sock = e.session.socket;
        for (int guard = 0; guard < 100'000; ++guard) {
            bool ready = false;
            if (udp_wait_readable(&sock, 1, out.size() < expect ? 1000 : 0, &ready) <= 0) break;
            Datagram d;
            // Reads at most 1500 bytes, the largest datagram any test here expects (see the huge
            // request test).
            d.bytes.resize(1500);
            int n = udp_recvfrom(sock, d.bytes.data(), 1500, &d.from, &d.from_len);
            if (n <= 0) break;
            d.bytes.resize(static_cast<size_t>(n));
            out.push_back(std::move(d));
        }
        return out;
    }

    static void dispatch(StreamEnd& to, std::vector<uint8_t> bytes, const sockaddr_in& from) {
        // Takes the engine's session lock around stream_dispatch. This overload injects bytes
        // built by hand with an explicit sender; the one below replays a captured datagram with
        // its real sender.
        std::lock_guard lock(to.engine.session_lock);
        stream_dispatch(to.engine, to.session, get_be16(bytes.data() + 2), bytes.data(),
                        static_cast<int>(bytes.size()), reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    static void dispatch(StreamEnd& to, Datagram d) {
        std::lock_guard lock(to.engine.session_lock);
        stream_dispatch(to.engine, to.session, d.type(), d.bytes.data(), d.size(),
                        reinterpret_cast<const sockaddr*>(&d.from), d.from_len);
    }

    // Sends from the end's send stream to its peer, using the session's round-trip estimate. The
    // tests read the result as bytes of new data: 3000 for a fresh message and 0 when only a
    // resend goes out.
    static int pump(StreamEnd& e) {
        return stream_pump(&tx(e), e.session.socket, reinterpret_cast<const sockaddr*>(&e.session.peer_sockaddr),
                           e.session.peer_sockaddr_len, e.session.rtt_us);
    }

    // Dispatches what waits at `to`, except what `keep` rejects; returns how many arrived.
    static int deliver(StreamEnd& to, const std::function<bool(const Datagram&)>& keep = {}) {
        // An empty `keep` dispatches everything. The returned count includes rejected datagrams,
        // because it reports what arrived and not what was dispatched.
        auto got = take(to);
        for (auto& d : got)
            if (!keep || keep(d)) dispatch(to, d);
        return static_cast<int>(got.size());
    }

    static bool idle(StreamEnd& e) { return tx(e).unsent.count == 0 && tx(e).inflight.count == 0; }

    // Runs both directions until nothing is unsent or in flight (bounded).
    void settle() {
        // Each round pumps both ends and carries traffic both ways. Only a round that moves no
        // datagram checks for idleness and then advances the clock 5 ms, so any timer-driven
        // requests and resends can fire. After 5000 rounds the test fails.
        for (int round = 0; round < 5000; ++round) {
            pump(a);
            pump(b);
            int got = deliver(a) + deliver(b);
            if (got == 0) {
                if (idle(a) && idle(b)) return;
                clock.advance(5'000);
            }
        }
        FAIL() << "streams did not settle";
    }

    std::vector<uint8_t> read_all(StreamEnd& e, int capacity, uint8_t* channel = nullptr) {
        // Makes one stream_read call. A negative result becomes an empty vector. The channel
        // pointer is passed on untouched, so a caller can pass null when it does not care.
        std::vector<uint8_t> buf(static_cast<size_t>(capacity));
        int n = stream_read(&rx(e), channel, buf.data(), capacity);
        buf.resize(static_cast<size_t>(std::max(n, 0)));
        return buf;
    }
};

TEST_F(Stream, ThreeThousandBytesAreThreeSegmentsAndOneRead) {
    // A fresh stream has cwnd 1 (see the creation test); setting it to 20 lets all three segments
    // leave in one pump.
    stream_end_keepalive(a);
    tx(a).cwnd = 20;
    auto data = pattern(3000);
    ASSERT_EQ(3000, stream_write(&tx(a), 0, data.data(), 3000));
    EXPECT_EQ(3000, pump(a));
    auto segs = take(b, 3);
    ASSERT_EQ(3u, segs.size());
    const struct {
        int length;
        uint32_t seq;
        uint8_t last;
    } want[] = {{1024, 1, 0}, {1024, 2, 0}, {952, 3, 1}};
    for (size_t i = 0; i < 3; ++i) {
        const auto& d = segs[i].bytes;
        EXPECT_EQ(MSG_SEGMENT, segs[i].type());
        EXPECT_EQ(want[i].length, get_be16(d.data() + SEG_LENGTH));
        EXPECT_EQ(SEGMENT_HEADER + want[i].length, segs[i].size());
        EXPECT_EQ(want[i].seq, segs[i].seq());
        EXPECT_EQ(want[i].last, d[SEG_LAST]);
        EXPECT_EQ(0, d[SEG_RESENDS]);
        EXPECT_EQ(0, d[SEG_CHANNEL]);
    }
    for (auto& d : segs) dispatch(b, d);
    EXPECT_EQ(data, read_all(b, 10'000));
    // A second read finds nothing: the whole message was handed out in the first.
    EXPECT_TRUE(read_all(b, 10'000).empty());
}

TEST_F(Stream, TwoWritesAreTwoReadsWithTheirChannels) {
    stream_end_keepalive(a);
    auto first = pattern(100, 1), second = pattern(50, 2);
    ASSERT_EQ(100, stream_write(&tx(a), 0, first.data(), 100));
    ASSERT_EQ(50, stream_write(&tx(a), 7, second.data(), 50));
    settle();
    // Starting at 99 shows that stream_read really wrote the channel, since both expected values
    // differ from it.
    uint8_t channel = 99;
    EXPECT_EQ(first, read_all(b, 10'000, &channel));
    EXPECT_EQ(0, channel);
    EXPECT_EQ(second, read_all(b, 10'000, &channel));
    EXPECT_EQ(7, channel);
    EXPECT_TRUE(read_all(b, 10'000).empty());
}

TEST_F(Stream, PartialReadsContinueWhereTheyStopped) {
    stream_end_keepalive(a);
    // 2100 bytes split as 1024 + 1024 + 52, and 210 reads of exactly 10 bytes cross both segment
    // boundaries.
    auto data = pattern(2100);  // three segments
    ASSERT_EQ(2100, stream_write(&tx(a), 0, data.data(), 2100));
    settle();
    std::vector<uint8_t> got;
    for (int reads = 0; reads < 1000; ++reads) {
        auto part = read_all(b, 10);  // 10 bytes at a time, across segment ends
        if (part.empty()) break;
        EXPECT_EQ(10u, part.size());
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(data, got);
}

TEST_F(Stream, GapIsHeldBackReportedAndFilled) {
    stream_end_keepalive(a);
    tx(a).cwnd = 20;
    auto first = pattern(500, 1), second = pattern(2000, 2);
    // Each write is its own message. The 500-byte write becomes segment 1, and the 2000 bytes
    // become segments 2 and 3, so losing segment 2 leaves the first message whole.
    ASSERT_EQ(500, stream_write(&tx(a), 0, first.data(), 500));
    ASSERT_EQ(2000, stream_write(&tx(a), 0, second.data(), 2000));
    pump(a);
    auto segs = take(b, 3);
    ASSERT_EQ(3u, segs.size());
    dispatch(b, segs[0]);
    dispatch(b, segs[2]);  // segment 2 is lost

    // The first message is complete and lies below the gap, so it is readable. The second waits
    // because its segment 2 is missing.
    EXPECT_EQ(first, read_all(b, 10'000));
    EXPECT_TRUE(read_all(b, 10'000).empty());

    // Nothing more to send: the sender asks after three round trips (5 ms at least each).
    clock.advance(14'999);
    pump(a);
    EXPECT_TRUE(take(b).empty());
    clock.advance(1);
    pump(a);
    auto request = take(b, 1);
    ASSERT_EQ(1u, request.size());
    EXPECT_EQ(MSG_ACK_REQUEST, request[0].type());
    // The request names 3, the highest number sent. The answer lists only 2 as missing, so
    // segments 1 and 3 are released and one stays in flight.
    EXPECT_EQ(3u, get_be32(request[0].bytes.data() + 4));
    dispatch(b, request[0]);
    auto answer = take(a, 1);
    ASSERT_EQ(1u, answer.size());
    EXPECT_EQ(std::vector<uint32_t>{2}, missing_of(answer[0]));
    dispatch(a, answer[0]);
    EXPECT_EQ(1, tx(a).inflight.count);

    EXPECT_EQ(0, pump(a));  // a resend is not new data
    auto resent = take(b, 1);
    ASSERT_EQ(1u, resent.size());
    EXPECT_EQ(2u, resent[0].seq());
    EXPECT_EQ(1, resent[0].bytes[SEG_RESENDS]);
    dispatch(b, resent[0]);
    EXPECT_EQ(second, read_all(b, 10'000));
}

// One read is one whole message: the front of a message whose last segment is missing is not
// handed to a reader who has room for all of it.
TEST_F(Stream, MessageWithItsLastSegmentMissingIsNotReadInPart) {
    stream_end_keepalive(a);
    tx(a).cwnd = 20;
    auto data = pattern(3000);
    ASSERT_EQ(3000, stream_write(&tx(a), 0, data.data(), 3000));
    pump(a);
    auto segs = take(b, 3);
    ASSERT_EQ(3u, segs.size());
    dispatch(b, segs[0]);
    dispatch(b, segs[1]);
    // Both capacities can hold all 3000 bytes, so nothing is handed out until segment 3 arrives,
    // not even the 2048 bytes already there.
    EXPECT_TRUE(read_all(b, 10'240).empty());
    EXPECT_TRUE(read_all(b, 3000).empty());
    dispatch(b, segs[2]);
    EXPECT_EQ(data, read_all(b, 10'240));
}

// A reader whose buffer is smaller than the message gets it in parts even before it is complete,
// but the remainder again waits for the end when the buffer can hold it.
TEST_F(Stream, SmallReaderGetsPartsButTheRestWaitsForTheEnd) {
    stream_end_keepalive(a);
    tx(a).cwnd = 20;
    auto data = pattern(3000);
    ASSERT_EQ(3000, stream_write(&tx(a), 0, data.data(), 3000));
    pump(a);
    auto segs = take(b, 3);
    ASSERT_EQ(3u, segs.size());
    dispatch(b, segs[0]);
    dispatch(b, segs[1]);
    // A 1000-byte buffer is smaller than the message, so it gets the front early. The remaining
    // 2000 bytes then fit in 10240, so they wait for segment 3 again.
    auto head = read_all(b, 1000);
    ASSERT_EQ(1000u, head.size());
    EXPECT_TRUE(read_all(b, 10'240).empty());
    dispatch(b, segs[2]);
    auto rest = read_all(b, 10'240);
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(data, head);
}

TEST_F(Stream, AcknowledgementListsWhatIsMissing) {
    struct Case {
        const char* name;
        std::vector<uint32_t> stored;
        // Each stored segment is sent with its last flag set, so each is a message of its own.
        uint32_t request;  // 0: the acknowledgement a segment triggers
        std::vector<uint32_t> missing;
        uint32_t highest;
    } cases[] = {
        {"request beyond the highest", {1, 2, 3}, 5, {4, 5}, 5},
        {"gap and request beyond", {1, 3}, 5, {2, 4, 5}, 5},
        {"gap, unasked", {1, 3}, 0, {2}, 3},
        {"nothing missing", {1, 2}, 2, {}, 2},
    };
    // For example, with stored {1, 3} and request 5, the missing list is 2, 4 and 5 and the
    // highest number is 5. The highest number is the larger of the top stored number and the
    // request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh receive stream per case keeps one case's stored segments out of the next case's
        // answer.
        recv_stream_free(b.session.recv_stream);
        b.session.recv_stream = recv_stream_create(0);
        for (size_t i = 0; i < c.stored.size(); ++i) {
            bool last_one = i + 1 == c.stored.size();
            // Only the last segment asks for an acknowledgement (its window byte is 1).
            uint8_t window = c.request == 0 && last_one ? 1 : 20;
            dispatch(b, segment(c.stored[i], pattern(10), true, window), a.address);
        }
        if (c.request != 0) dispatch(b, ack_request(c.request), a.address);
        auto answer = take(a, 1);
        ASSERT_EQ(1u, answer.size());
        EXPECT_EQ(MSG_ACK, answer[0].type());
        EXPECT_EQ(c.missing, missing_of(answer[0]));
        EXPECT_EQ(c.highest, get_be32(answer[0].bytes.data() + 8));
        // The free count in the answer is the pool size less the segments stored in this case.
        EXPECT_EQ(static_cast<int>(STREAM_BUFFER_COUNT - c.stored.size()), get_be16(answer[0].bytes.data() + 4));
    }
}

// A request naming a number far beyond anything sent gets one full datagram of missing numbers,
// and claims nothing past the last one listed.
TEST_F(Stream, HugeRequestFillsOneDatagramAndClaimsNoMore) {
    for (uint32_t s : {1u, 2u, 3u}) dispatch(b, segment(s, pattern(10), true), a.address);
    dispatch(b, ack_request(0x80000000u), a.address);
    auto answer = take(a, 1);
    ASSERT_EQ(1u, answer.size());
    // 370 missing entries of 4 bytes plus the header fill exactly 1500 bytes. The list runs 4 to
    // 373, and the highest number reports 373 rather than the number requested.
    EXPECT_EQ(1500, answer[0].size());
    auto missing = missing_of(answer[0]);
    ASSERT_EQ(370u, missing.size());
    EXPECT_EQ(4u, missing.front());
    EXPECT_EQ(373u, missing.back());
    EXPECT_EQ(373u, get_be32(answer[0].bytes.data() + 8));
}

TEST_F(Stream, FortyOneSegmentsWorthTakesForty) {
    auto data = pattern(41 * 1024);
    // The send pool has 40 buffers, so 41 KiB is cut to 40 segments of 1024. That uses up the free
    // list, and a further write gets 0.
    EXPECT_EQ(40 * 1024, stream_write(&tx(a), 0, data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(40, tx(a).unsent.count);
    EXPECT_EQ(0, tx(a).free_list.count);
    EXPECT_EQ(0, tx(a).unsent.tail->datagram[SEG_LAST]);  // the message goes on in a later write
    EXPECT_EQ(40u, tx(a).unsent.tail->seq());
    EXPECT_EQ(0, stream_write(&tx(a), 0, data.data(), 1024));
}

TEST_F(Stream, PathSizeProbesStepDownEvery300Ms) {
    std::vector<int> sizes;
    // Each step sends one probe and then waits more than 300 ms: at exactly 300000 µs nothing is
    // sent, and one microsecond later the next probe goes out.
    for (int i = 0; i < 15; ++i) {
        mtu_step(a.engine, a.session);
        auto probe = take(b, 1);
        ASSERT_EQ(1u, probe.size());
        EXPECT_EQ(MSG_MTU_PROBE, probe[0].type());
        int n = get_be16(probe[0].bytes.data() + 4);
        EXPECT_EQ(MTU_HEADER + n, probe[0].size());
        sizes.push_back(n);
        clock.advance(300'000);
        mtu_step(a.engine, a.session);  // not yet: exactly 300 ms
        EXPECT_TRUE(take(b).empty());
        clock.advance(1);
    }
    std::vector<int> want;
    // 1400 down to 1016 in steps of 32 is 13 probes. The last two of the 15 repeat 1016, the
    // floor.
    for (int n = 1400; n >= 1016; n -= 32) want.push_back(n);
    want.push_back(1016);
    want.push_back(1016);
    EXPECT_EQ(want, sizes);
}

TEST_F(Stream, ProbeIsAnsweredAndTheReplySetsTheSegmentSize) {
    mtu_step(a.engine, a.session);
    auto probe = take(b, 1);
    ASSERT_EQ(1u, probe.size());
    dispatch(b, probe[0]);
    auto reply = take(a, 1);
    ASSERT_EQ(1u, reply.size());
    EXPECT_EQ(MSG_MTU_REPLY, reply[0].type());
    EXPECT_EQ(MTU_HEADER, reply[0].size());
    // The reply is header only and echoes the probed size, and taking it sets segment_size to that
    // size.
    EXPECT_EQ(1400, get_be16(reply[0].bytes.data() + 4));
    dispatch(a, reply[0]);
    EXPECT_EQ(1400, tx(a).segment_size);

    // Probing is over; new segments carry 1400 bytes.
    clock.advance(1'000'000);
    mtu_step(a.engine, a.session);
    EXPECT_TRUE(take(b).empty());
    auto data = pattern(3000);
    ASSERT_EQ(3000, stream_write(&tx(a), 0, data.data(), 3000));
    std::vector<int> lengths;
    for (SegmentBuffer* s = tx(a).unsent.head; s; s = s->next) lengths.push_back(s->length);
    // With segment_size 1400, 3000 bytes become 1400 + 1400 + 200.
    EXPECT_EQ((std::vector<int>{1400, 1400, 200}), lengths);

    // A probe cut short on the way is not answered.
    probe[0].bytes.resize(probe[0].bytes.size() - 1);
    dispatch(b, probe[0]);
    EXPECT_TRUE(take(a).empty());
}

TEST(StreamPathSize, RepliesOnlyRaiseTheSizeWithinOneBuffer) {
    struct Case {
        std::vector<int> replies;
        int segment_size;
    } cases[] = {
        {{1400}, 1400}, {{1500}, 0},       {{1499}, 1400}, {{1450}, 1400},
        {{1368, 1400}, 1400}, {{1400, 1368}, 1400}, {{1048}, 1048}, {{100}, 0}, {{0}, 0},
    };
    for (const auto& c : cases) {
        SendStream* s = send_stream_create(0);
        ASSERT_NE(nullptr, s);
        for (int n : c.replies) {
            uint8_t p[MTU_HEADER] = {0x50, 1};
            put_be16(p + 2, MSG_MTU_REPLY);
            put_be16(p + 4, static_cast<uint16_t>(n));
            on_mtu_reply(*s, p, sizeof p);
        }
        EXPECT_EQ(c.segment_size, s->segment_size) << c.replies.back();
        send_stream_free(s);
    }
}

TEST_F(Stream, WindowGrowsAfterTwentyCleanAcksAndShrinksAfterThreeLossy) {
    auto clean = ack(40, 0, {});
    auto lossy = ack(40, 0, {7});
    SendStream* target = nullptr;
    // The lambda captures `target` by reference, so each feed goes to whichever stream it points
    // at when called.
    auto feed = [&](const std::vector<uint8_t>& p, int times) {
        for (int i = 0; i < times; ++i) on_ack(*target, p.data(), static_cast<int>(p.size()));
    };

    target = &tx(b);
    // Before the keepalive, even 100 clean acknowledgements leave b's window at 1.
    feed(clean, 100);  // no keepalive from the peer yet: the window cannot grow
    EXPECT_EQ(1, tx(b).cwnd);

    target = &tx(a);
    SendStream& s = tx(a);
    stream_end_keepalive(a);
    // The keepalive sets window_limit to 20 and credits to 40, and without it the window does not
    // grow.
    EXPECT_EQ(20, s.window_limit);
    EXPECT_EQ(40, s.credits);
    feed(clean, 19);
    EXPECT_EQ(1, s.cwnd);
    feed(clean, 1);
    EXPECT_EQ(2, s.cwnd);
    // 20 clean acknowledgements raise cwnd by one: 18 more steps of 20 take it from 2 to the limit
    // of 20.
    feed(clean, 20 * 18);
    EXPECT_EQ(20, s.cwnd);
    feed(clean, 100);
    EXPECT_EQ(20, s.cwnd);  // never beyond window_limit

    // Three lossy acknowledgements in a row lower cwnd by one. A clean one resets the count, so 2
    // + clean + 2 does not lower it.
    feed(lossy, 2);
    EXPECT_EQ(20, s.cwnd);
    feed(lossy, 1);
    EXPECT_EQ(19, s.cwnd);
    feed(lossy, 2);
    feed(clean, 1);  // a clean one breaks the run
    feed(lossy, 2);
    EXPECT_EQ(19, s.cwnd);
    feed(lossy, 200);
    EXPECT_EQ(1, s.cwnd);  // never below one
}

TEST_F(Stream, PeerWindowSetsTheLimitOnce) {
    // The first peer value sets both window_limit and credits to 5; the later 40 changes neither.
    stream_on_peer_link(b.session, 5, 0, 0);
    EXPECT_EQ(5, tx(b).window_limit);
    EXPECT_EQ(5, tx(b).credits);
    stream_on_peer_link(b.session, 40, 0, 0);
    EXPECT_EQ(5, tx(b).window_limit);
}

TEST_F(Stream, AcknowledgementsNeverWrapCreditsNorReleaseMoreThanInFlight) {
    stream_end_keepalive(a);
    tx(a).cwnd = 20;
    auto data = pattern(3000);
    ASSERT_EQ(3000, stream_write(&tx(a), 0, data.data(), 3000));
    pump(a);
    take(b, 3);
    ASSERT_EQ(3, tx(a).inflight.count);

    auto deliver_ack = [&](const std::vector<uint8_t>& p) { on_ack(tx(a), p.data(), static_cast<int>(p.size())); };

    // Three sent beyond what the peer has seen, two buffers free there: no credit, no wrap.
    deliver_ack(ack(2, 0, {}));
    EXPECT_EQ(0, tx(a).credits);
    EXPECT_EQ(3, tx(a).inflight.count);

    // A missing list longer than the datagram carries is ignored whole.
    tx(a).requests = 3;
    auto short_list = ack(40, 3, {1, 2});
    put_be16(short_list.data() + 6, 5);
    deliver_ack(short_list);
    EXPECT_EQ(3, tx(a).requests);
    EXPECT_EQ(3, tx(a).inflight.count);

    // A highest number far beyond what is in flight releases what is in flight, and no more.
    deliver_ack(ack(40, 0xfffffff0u, {}));
    EXPECT_EQ(0, tx(a).inflight.count);
    EXPECT_EQ(40, tx(a).free_list.count);
    EXPECT_EQ(40, tx(a).credits);
    EXPECT_EQ(0, tx(a).requests);
}

TEST_F(Stream, DamagedSegmentsAreNeitherStoredNorAcknowledged) {
    // The window byte of 1 makes the good segment ask for an acknowledgement, so if a damaged copy
    // got through, an ack would show up at a.
    auto good = segment(1, pattern(500), true, 1);
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"length beyond the bytes received", [](auto& d) { put_be16(d.data() + SEG_LENGTH, 1000); }},
        {"length short of the bytes received", [](auto& d) { put_be16(d.data() + SEG_LENGTH, 400); }},
        {"cut inside the header", [](auto& d) { d.resize(12); }},
        {"checksum", [](auto& d) { d[SEGMENT_HEADER + 10] ^= 1; }},
        {"longer than a buffer", [](auto& d) { d = segment(1, pattern(1401), true, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = good;
        c.damage(bad);
        dispatch(b, bad, a.address);
        EXPECT_EQ(0, rx(b).queue.count);
        EXPECT_TRUE(take(a).empty());
    }
    // The intact segment, with the same number, is stored and acknowledged after all the
    // rejections. This shows they were refused for their damage and not for their number.
    dispatch(b, good, a.address);
    EXPECT_EQ(1, rx(b).queue.count);
    EXPECT_EQ(1u, take(a, 1).size());
}

TEST_F(Stream, AcknowledgementTimerUsesTheClampedRoundTrip) {
    stream_end_keepalive(a);
    struct Case {
        uint32_t rtt_us;
        int64_t timer_us;
    } cases[] = {{0, 5'000}, {1'000, 5'000}, {100'000, 100'000}, {2'000'000, 500'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt_us);
        EXPECT_EQ(c.timer_us, stream_timer_rtt(c.rtt_us));
        a.session.rtt_us = c.rtt_us;
        uint8_t byte = 1;
        ASSERT_EQ(1, stream_write(&tx(a), 0, &byte, 1));
        EXPECT_EQ(1, pump(a));  // the window (1) is now full: a request is due after one round trip
        take(b, 1);
        clock.advance(c.timer_us - 1);
        pump(a);
        EXPECT_TRUE(take(b).empty());
        clock.advance(1);
        pump(a);
        auto request = take(b, 1);
        ASSERT_EQ(1u, request.size());
        EXPECT_EQ(MSG_ACK_REQUEST, request[0].type());
        // Acknowledging up to last_seq empties the window, so the next case starts with nothing in
        // flight.
        auto release = ack(40, tx(a).last_seq, {});
        on_ack(tx(a), release.data(), static_cast<int>(release.size()));
        ASSERT_EQ(0, tx(a).inflight.count);
    }
}

// Later segments may not take the buffers that the numbers missing below them will need: a pool
// full of segments waiting on a gap it cannot fill would stall the stream for good.
TEST_F(Stream, PoolKeepsRoomForTheGapAndHandsOutAMessageThatCanNeverFit) {
    recv_stream_free(b.session.recv_stream);
    // A pool of four buffers. Segment 6 alone carries the last flag, so all six form one message
    // that cannot fit.
    b.session.recv_stream = recv_stream_create(4);
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < 6; ++i) parts.push_back(pattern(100, i));
    auto seg = [&](uint32_t seq) { return segment(seq, parts[seq - 1], seq == 6); };

    for (uint32_t s : {2u, 3u, 4u, 5u}) dispatch(b, seg(s), a.address);
    EXPECT_EQ(3, rx(b).queue.count);  // 5 would leave no room for 1
    EXPECT_EQ(1, rx(b).free_list.count);
    dispatch(b, seg(1), a.address);
    EXPECT_EQ(4, rx(b).queue.count);
    EXPECT_EQ(0, rx(b).free_list.count);

    // Six segments in a pool of four can never be read whole: the reader gets what is there.
    auto got = read_all(b, 10'240);
    EXPECT_EQ(400u, got.size());
    // Segment 5 was refused earlier and is sent again here. Segments 5 and 6 supply the last 200
    // bytes.
    for (uint32_t s : {5u, 6u}) dispatch(b, seg(s), a.address);
    auto rest = read_all(b, 10'240);
    got.insert(got.end(), rest.begin(), rest.end());
    std::vector<uint8_t> want;
    for (auto& p : parts) want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(want, got);
}

TEST_F(Stream, DuplicatesAndOldSegmentsAreDropped) {
    dispatch(b, segment(1, pattern(10, 1), true), a.address);
    // The second copy has different bytes, and the read below returns the first, so the queued
    // copy is kept.
    dispatch(b, segment(1, pattern(10, 9), true), a.address);  // duplicate of a queued one
    EXPECT_EQ(1, rx(b).queue.count);
    EXPECT_EQ(pattern(10, 1), read_all(b, 100));
    // Once segment 1 has been read, the same number counts as old and is neither queued nor
    // readable.
    dispatch(b, segment(1, pattern(10, 9), true), a.address);  // already read
    EXPECT_EQ(0, rx(b).queue.count);
    EXPECT_TRUE(read_all(b, 100).empty());
}

TEST_F(Stream, RatesAndLossAreMeasuredEveryTwoSeconds) {
    stream_end_keepalive(a);
    auto data = pattern(3000);
    ASSERT_EQ(3000, stream_write(&tx(a), 0, data.data(), 3000));
    settle();
    EXPECT_EQ(data, read_all(b, 10'000));
    // Adding a 108-byte frame makes the send byte count 3108, the figure the rate check below
    // uses.
    stream_count_frame(&tx(a), 108);
    // Gives b the peer's counts of 10 packets and 1 resent, which peer_tx_packets and
    // peer_tx_resent report back below.
    stream_on_peer_link(b.session, 40, 10, 1);

    stats_step(a.session);
    stats_step(b.session);
    SessionInfo info{};
    stream_fill_info(a.session, &info);
    EXPECT_EQ(0.0f, info.tx_rate);  // not two seconds yet
    EXPECT_EQ(4, info.tx_packets);

    // Moves the clock to the whole second two past the current one, so at least two seconds have
    // passed since the first step.
    clock.set_us((clock.now_us() / 1'000'000 + 2) * 1'000'000);
    stats_step(a.session);
    stats_step(b.session);
    stream_fill_info(a.session, &info);
    // 3108 bytes over 2 seconds is 3108 / 1024 / 2 KiB per second. The average uses whole KiB,
    // 3108 / 1024 truncated to 3, over the same 2 seconds.
    EXPECT_NEAR(3108.0 / 1024 / 2, info.tx_rate, 1e-3);
    EXPECT_NEAR(3.0 / 2, info.tx_rate_avg, 1e-3);  // whole KiB since creation over the seconds
    EXPECT_EQ(0.0f, info.tx_loss);
    SessionInfo peer{};
    stream_fill_info(b.session, &peer);
    EXPECT_NEAR(3000.0 / 1024 / 2, peer.rx_rate, 1e-3);
    EXPECT_EQ(10, peer.peer_tx_packets);
    EXPECT_EQ(1, peer.peer_tx_resent);
    EXPECT_NEAR(10.0, peer.rx_loss, 1e-3);
}

TEST_F(Stream, SenderPassVisitsOnlyUpSessionsWithWork) {
    stream_end_keepalive(a);
    bool pending = true;
    // With nothing queued the pass sends nothing and clears `pending`.
    EXPECT_EQ(0, stream_sender_pass(a.engine, &pending));
    EXPECT_FALSE(pending);

    auto data = pattern(100);
    ASSERT_EQ(100, stream_write(&tx(a), 0, data.data(), 100));
    // Data is queued, but a session that is still connecting is skipped: nothing is sent and
    // nothing arrives at b.
    a.session.state = SESSION_CONNECTING;
    EXPECT_EQ(0, stream_sender_pass(a.engine, &pending));
    EXPECT_FALSE(pending);
    EXPECT_TRUE(take(b).empty());

    a.session.state = SESSION_UP;
    // Once the session is up, the same pass sends the 100 bytes and reports more work pending.
    EXPECT_EQ(100, stream_sender_pass(a.engine, &pending));
    EXPECT_TRUE(pending);
    EXPECT_EQ(1u, take(b, 1).size());
}

TEST(StreamCreate, PoolsAndArguments) {
    SendStream* s = send_stream_create(0);
    RecvStream* r = recv_stream_create(0);
    ASSERT_TRUE(s && r);
    // Both pools start with 40 buffers, the window with 1, and probing at 1400.
    EXPECT_EQ(40, s->free_list.count);
    EXPECT_EQ(40, r->free_list.count);
    EXPECT_EQ(1, s->cwnd);
    EXPECT_EQ(1400, s->probe_size);
    uint8_t byte = 0, buf[10];
    // A null buffer or a zero length writes nothing. A null stream gives 0 on write but -1 on
    // read, and reads with no buffer, no room or no data give 0.
    EXPECT_EQ(0, stream_write(s, 0, nullptr, 10));
    EXPECT_EQ(0, stream_write(s, 0, &byte, 0));
    EXPECT_EQ(0, stream_write(nullptr, 0, &byte, 1));
    EXPECT_EQ(-1, stream_read(nullptr, nullptr, buf, 10));
    EXPECT_EQ(0, stream_read(r, nullptr, nullptr, 10));
    EXPECT_EQ(0, stream_read(r, nullptr, buf, 0));
    EXPECT_EQ(0, stream_read(r, nullptr, buf, 10));
    // A negative argument makes creation fail with null.
    EXPECT_EQ(nullptr, send_stream_create(-1));
    send_stream_free(s);
    recv_stream_free(r);
}

}  // namespace
