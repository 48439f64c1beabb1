// The session table and its calls on a local engine record, the receive pass and the `V`/`P`
// dispatch, and data frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/crc16.h"
#include "p2p/session/connect.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/session.h"
#include "session_test_util.h"

using namespace session_test;

namespace {

// One frame as the receive path handed it to on_datagram: the session id it arrived on and a copy
// of its payload bytes.
struct Delivered {
    int32_t id;
    std::vector<uint8_t> data;
};
// Guards the global `delivered` list; record_frame and note_batch_end both take it before touching
// the list.
std::mutex delivered_lock;
std::vector<Delivered> delivered;

// Copies exactly `length` bytes out of `data` so the test can compare them after the callback has
// returned.
void record_frame(int32_t id, const uint8_t* data, int32_t length) {
    std::lock_guard lock(delivered_lock);
    delivered.push_back({id, std::vector<uint8_t>(data, data + length)});
}

// Each test gets a fresh EngineState and its own Endpoint, which plays the remote peer and
// receives whatever the sessions send.
class SessionApiTest : public ::testing::Test {
protected:
    EngineState engine;
    Endpoint peer;

    // The identity "CLIENT-ID" is the first field of the greeting answers built later, and
    // nat_type 3 is the value session_query reports as info.nat_type. `delivered` is global, so it
    // is cleared for each test.
    void SetUp() override {
        strcpy(engine.identity, "CLIENT-ID");
        engine.callbacks.on_datagram = record_frame;
        engine.nat_type = 3;
        delivered.clear();
    }
    // Frees every session a test left open; tests that close sessions themselves leave nothing
    // here.
    void TearDown() override { session_free_all(engine); }

    // A session that is up on `path` with the test's endpoint as its peer.
    Session& up(int path = 2) {
        // Opens a session with serial "GW-1" and writes its peer fields under the session's
        // io_lock, as make_up does in the concurrency test. The peer NAT type 5 is what the query
        // test expects back.
        Session& s = *find_session(engine, session_open(engine, "GW-1"));
        sockaddr_in a = peer.addr();
        std::lock_guard io(s.io_lock);
        memcpy(&s.peer_sockaddr, &a, sizeof a);
        s.peer_sockaddr_len = sizeof a;
        strcpy(s.peer_addr, "127.0.0.1");
        s.peer_port = peer.port();
        s.peer_nat_type = 5;
        s.path = path;
        s.state = SESSION_UP;
        return s;
    }
    // Takes up to 20 datagrams waiting at the peer and keeps only their header types, in the order
    // drain returns them.
    std::vector<uint16_t> peer_types() {
        std::vector<uint16_t> out;
        for (auto& d : peer.drain(20)) out.push_back(d.header.type);
        return out;
    }
    // Notes a greeting to the test's peer as sent now; returns "seconds|microseconds" of its
    // time stamp, which an answer echoes.
    std::string greeting_stamp(Session& s) {
        // Greetings sit in a ring of SESSION_GREETINGS_KEPT slots. With greetings_sent at n, this
        // one goes into slot n % SESSION_GREETINGS_KEPT, so the oldest kept greeting is
        // overwritten.
        TimeOfDay now{};
        time_of_day(&now);
        s.greetings[s.greetings_sent++ % SESSION_GREETINGS_KEPT] = SentGreeting{now.seconds, now.microseconds, peer.addr()};
        return std::to_string(now.seconds) + "|" + std::to_string(now.microseconds);
    }
};

// A null serial is refused with -1 and adds nothing to the table. Ids are positive, and each
// socket port falls in [2000, 65000).
TEST_F(SessionApiTest, IdsCountAndClose) {
    EXPECT_EQ(-1, session_open(engine, nullptr));
    EXPECT_EQ(0, engine.session_count);
    int32_t a = session_open(engine, "A");
    int32_t b = session_open(engine, "B");
    int32_t c = session_open(engine, "C");
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_GT(c, 0);
    EXPECT_EQ(3, engine.session_count);
    Session* sb = find_session(engine, b);
    ASSERT_NE(nullptr, sb);
    EXPECT_GE(sb->socket_port, 2000);
    EXPECT_LT(sb->socket_port, 65000);
    EXPECT_STREQ("B", sb->peer_serial);
    // Closing twice checks that the second close is ignored: the count drops by one only and the
    // neighbours a and c stay findable.
    session_close(engine, b);  // from the middle of the list
    session_close(engine, b);  // unknown: ignored
    EXPECT_EQ(2, engine.session_count);
    EXPECT_EQ(nullptr, find_session(engine, b));
    EXPECT_NE(nullptr, find_session(engine, a));
    EXPECT_NE(nullptr, find_session(engine, c));

    // A 150-character serial is cut down to 99 characters in peer_serial.
    std::string long_serial(150, 's');
    Session* l = find_session(engine, session_open(engine, long_serial.c_str()));
    EXPECT_EQ(99u, strlen(l->peer_serial));
}

// Filling `info` with 0x5A shows which fields a query leaves untouched. Until the session is up,
// only `state` changes. A known id with a null `info` still returns 0; an unknown id returns -1
// either way.
TEST_F(SessionApiTest, QueryWritesOnlyTheStateUnlessUp) {
    SessionInfo info;
    EXPECT_EQ(-1, session_query(engine, 42, &info));
    EXPECT_EQ(-1, session_query(engine, 42, nullptr));
    int32_t id = session_open(engine, "GW-1");
    EXPECT_EQ(0, session_query(engine, id, nullptr));

    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(0, session_query(engine, id, &info));
    EXPECT_EQ(SESSION_CONNECTING, info.state);
    EXPECT_EQ(0x5A5A5A5A, info.path);
    find_session(engine, id)->state = SESSION_TIMEOUT;
    EXPECT_EQ(0, session_query(engine, id, &info));
    EXPECT_EQ(SESSION_TIMEOUT, info.state);
    EXPECT_EQ(0x5A5A5A5A, info.peer_port);

    // path 3 comes from up(3), nat_type 3 from SetUp, and peer_nat_type 5 and the address from
    // up().
    Session& s = up(3);
    s.rtt_us = 8200;
    EXPECT_EQ(0, session_query(engine, s.id, &info));
    EXPECT_EQ(SESSION_UP, info.state);
    EXPECT_EQ(3, info.path);
    EXPECT_EQ(3, info.nat_type);
    EXPECT_EQ(5, info.peer_nat_type);
    EXPECT_STREQ("127.0.0.1", info.peer_addr);
    EXPECT_EQ(peer.port(), info.peer_port);
    EXPECT_EQ(8200u, info.rtt_us);
}

// Result codes: -1 for an unknown id, 0 for nothing read or a zero-length or null buffer, -2 once
// the session is in a failed state. A send on a session that is still connecting is accepted.
TEST_F(SessionApiTest, RecvAndSendResultCodes) {
    char buffer[64];
    EXPECT_EQ(-1, session_recv(engine, 9, buffer, sizeof buffer));
    EXPECT_EQ(-1, session_send(engine, 9, "x", 1));
    int32_t id = session_open(engine, "GW-1");
    EXPECT_EQ(0, session_recv(engine, id, buffer, sizeof buffer));  // nothing yet
    EXPECT_GE(session_send(engine, id, "hello", 5), 0);             // accepted in state 0
    EXPECT_EQ(0, session_send(engine, id, "hello", 0));
    EXPECT_EQ(0, session_send(engine, id, nullptr, 5));
    EXPECT_EQ(0, session_recv(engine, id, nullptr, 10));
    find_session(engine, id)->state = SESSION_PEER_OFFLINE;
    EXPECT_EQ(-2, session_recv(engine, id, buffer, sizeof buffer));
    EXPECT_EQ(-2, session_send(engine, id, "hello", 5));
}

// What session_close sends to the peer depends on the path: path 0 sends nothing, paths 1 and 2
// send MSG_PEER_CLOSE, and paths 3 and 4 also send MSG_PEER_BYE.
TEST_F(SessionApiTest, CloseTellsThePeerOnlyWhenAPathExists) {
    struct Case {
        int path;
        std::vector<uint16_t> sent;
    } cases[] = {{0, {}}, {1, {MSG_PEER_CLOSE}}, {2, {MSG_PEER_CLOSE}},
                 {3, {MSG_PEER_CLOSE, MSG_PEER_BYE}}, {4, {MSG_PEER_CLOSE, MSG_PEER_BYE}}};
    for (const auto& c : cases) {
        Session& s = up(c.path);
        // The path 0 case is also put back to connecting, so it is not an up session with no path.
        if (c.path == 0) s.state = SESSION_CONNECTING;
        session_close(engine, s.id);
        EXPECT_EQ(c.sent, peer_types()) << c.path;
    }
    // A failed session's socket is already closed: closing it sends nothing.
    Session& f = up(2);
    // Failing a session in the order the handlers use: the state first, then its socket is closed
    // before session_close runs.
    f.state = SESSION_PEER_OFFLINE;
    session_close_socket(f);
    session_close(engine, f.id);
    EXPECT_TRUE(peer_types().empty());
    EXPECT_EQ(0, engine.session_count);
}

// Of the three sessions, the path 2 one sends CLOSE, the path 4 one sends CLOSE and BYE, and the
// connecting one sends nothing. The types are sorted because the test does not fix the order in
// which the table is walked.
TEST_F(SessionApiTest, FreeAllNotifiesAndEmptiesTheTable) {
    up(2);
    up(4);
    session_open(engine, "GW-2");
    session_free_all(engine);
    EXPECT_EQ(nullptr, engine.sessions);
    EXPECT_EQ(0, engine.session_count);
    std::vector<uint16_t> got = peer_types();
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<uint16_t>{MSG_PEER_CLOSE, MSG_PEER_CLOSE, MSG_PEER_BYE}), got);
}

TEST_F(SessionApiTest, SendFrameResultsAndWireForm) {
    // The i*7 byte pattern makes a shifted or truncated payload show up in the byte comparison
    // below.
    std::vector<uint8_t> payload(1493);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    int32_t connecting = session_open(engine, "GW-1");
    Session& s = up();
    Session& failed = up();
    // Cases: 1492 bytes is the largest accepted and 1493 gives -3; connecting gives -1, a failed
    // state -2, an unknown id -4. A negative id, null data, or a zero or negative length give -3.
    failed.state = SESSION_TIMEOUT;

    struct Case {
        int32_t id;
        const void* data;
        int32_t length;
        int32_t result;
    } cases[] = {
        {s.id, payload.data(), 1492, 1492}, {s.id, payload.data(), 1493, -3},
        {s.id, payload.data(), 1, 1},       {connecting, payload.data(), 10, -1},
        {failed.id, payload.data(), 10, -2}, {999, payload.data(), 10, -4},
        {-1, payload.data(), 10, -3},       {s.id, nullptr, 10, -3},
        {s.id, payload.data(), 0, -3},      {s.id, payload.data(), -5, -3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, session_send_frame(engine, c.id, c.data, c.length))
            << c.id << " " << c.length;

    // Only the two accepted frames reach the peer: 8 + 1492 = 1500 bytes and 8 + 1 = 9 bytes.
    auto got = peer.drain(20);
    ASSERT_EQ(2u, got.size());
    // Wire form of a frame: byte 0 is 0x50, byte 1 is 1, bytes 2–3 hold the big-endian type, bytes
    // 4–5 the payload length, bytes 6–7 the crc16 of the payload, and the payload starts at byte
    // 8.
    const auto& big = got[0].bytes;
    ASSERT_EQ(1500u, big.size());
    EXPECT_EQ(0x50, big[0]);
    EXPECT_EQ(1, big[1]);
    EXPECT_EQ(MSG_DATAGRAM, get_be16(&big[2]));
    EXPECT_EQ(1492, get_be16(&big[4]));
    EXPECT_EQ(crc16(payload.data(), 1492), get_be16(&big[6]));
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 1492, big.begin() + 8));
    EXPECT_EQ(9u, got[1].bytes.size());
}

// Declared here because the tests above and below use it, but it is defined after this test.
std::vector<uint8_t> frame(const std::vector<uint8_t>& payload);

// The whole batch is checked before anything is sent. An id error gives the same code as
// session_send_frame; a count of 0 or above P2P_FRAME_BATCH, or any one bad frame, gives -3, and
// no frame of a refused batch goes out.
TEST_F(SessionApiTest, SendFramesChecksTheBatchThenSendsEachFrameAsItsOwnDatagram) {
    std::vector<uint8_t> payload(1493, 0x33);
    int32_t connecting = session_open(engine, "GW-1");
    Session& s = up();
    Session& failed = up();
    failed.state = SESSION_TIMEOUT;
    FrameRef good[2] = {{payload.data(), 10}, {payload.data(), 20}};
    FrameRef too_long[2] = {{payload.data(), 10}, {payload.data(), 1493}};
    FrameRef no_data[2] = {{payload.data(), 10}, {nullptr, 5}};
    FrameRef empty[2] = {{payload.data(), 10}, {payload.data(), 0}};
    struct Case {
        int32_t id;
        const FrameRef* frames;
        int32_t count;
        int32_t result;
    } cases[] = {
        {connecting, good, 2, -1}, {failed.id, good, 2, -2},  {999, good, 2, -4},
        {-1, good, 2, -3},         {s.id, nullptr, 2, -3},    {s.id, good, 0, -3},
        {s.id, good, P2P_FRAME_BATCH + 1, -3}, {s.id, too_long, 2, -3},
        {s.id, no_data, 2, -3},    {s.id, empty, 2, -3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, session_send_frames(engine, c.id, c.frames, c.count)) << c.id << " " << c.count;
    EXPECT_TRUE(peer.drain(20).empty()) << "a refused batch sends nothing";

    // Runs of equal sizes (one segmented send each where the host allows), a shorter frame
    // closing a run, sizes that differ; and the same with segmented sends ruled out.
    const std::vector<int> sizes{1400, 1400, 1400, 900, 1492, 1492, 7, 1400, 1400, 1};
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t k = 0; k < sizes.size(); ++k) {
        payloads.emplace_back(static_cast<size_t>(sizes[k]));
        for (size_t i = 0; i < payloads[k].size(); ++i) payloads[k][i] = static_cast<uint8_t>(k * 31 + i);
    }
    // A limit of 65535 allows segmented sends and 0 rules them out. Either way, each frame must
    // arrive as its own datagram, byte for byte equal to frame(payload), in batch order.
    for (int32_t limit : {65535, 0}) {
        SCOPED_TRACE(limit);
        engine.frame_segment_limit = limit;
        std::vector<FrameRef> batch;
        for (const auto& p : payloads) batch.push_back(FrameRef{p.data(), static_cast<int32_t>(p.size())});
        EXPECT_EQ(static_cast<int32_t>(batch.size()),
                  session_send_frames(engine, s.id, batch.data(), static_cast<int32_t>(batch.size())));
        auto got = peer.drain(50);
        ASSERT_EQ(payloads.size(), got.size());
        for (size_t k = 0; k < payloads.size(); ++k) EXPECT_EQ(frame(payloads[k]), got[k].bytes) << k;
    }
}

// A MSG_DATAGRAM as it arrives.
std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) {
    // Eight header bytes plus the payload, filled by frame_build in the layout checked in
    // SendFrameResultsAndWireForm.
    std::vector<uint8_t> out(8 + payload.size());
    frame_build(out.data(), payload.data(), static_cast<int>(payload.size()));
    return out;
}

TEST_F(SessionApiTest, ReceivedFramesAreCheckedThenDelivered) {
    Session& s = up();
    int32_t id = s.id;
    std::vector<uint8_t> payload{'f', 'r', 'a', 'm', 'e'};
    sockaddr_in from = peer.addr();
    // Reserving one extra byte and passing capacity apart from length gives dispatch a buffer at
    // least one byte longer than the datagram.
    auto deliver = [&](std::vector<uint8_t> bytes) {
        bytes.reserve(bytes.size() + 1);
        session_dispatch(engine, s, s.socket, bytes.data(), static_cast<int>(bytes.size()),
                         static_cast<int>(bytes.capacity()), reinterpret_cast<sockaddr*>(&from),
                         sizeof from);
    };
    auto good = frame(payload);
    auto bad_crc = good;
    // Flipping one bit of the first CRC byte leaves the length and payload intact, so only the
    // checksum check can reject this frame.
    bad_crc[6] ^= 1;
    auto long_field = good;  // claims one byte more than arrived
    put_be16(&long_field[4], static_cast<uint16_t>(payload.size() + 1));
    auto zero_field = good;
    put_be16(&zero_field[4], 0);
    auto other_type = good;
    put_be16(&other_type[2], 0x200A);
    auto other_magic = good;
    other_magic[0] = 'X';
    auto trailing = good;  // bytes beyond the stated length are not part of the frame
    trailing.push_back(0xEE);

    // The 7-byte cut is one byte short of a header, and the two single bytes are lone first bytes.
    // None of these reaches on_datagram.
    for (const auto& bytes : {bad_crc, long_field, zero_field, other_type, other_magic,
                              std::vector<uint8_t>(good.begin(), good.begin() + 7),
                              std::vector<uint8_t>{0x50}, std::vector<uint8_t>{0x56}})
        deliver(bytes);
    EXPECT_TRUE(delivered.empty());
    deliver(good);
    // The trailing 0xEE is not delivered: the stated length of 5 decides the payload, so both
    // deliveries equal `payload`.
    deliver(trailing);
    ASSERT_EQ(2u, delivered.size());
    EXPECT_EQ(id, delivered[0].id);
    EXPECT_EQ(payload, delivered[0].data);
    EXPECT_EQ(payload, delivered[1].data);

    // Good frames from anyone but the peer, or before the session has a path, are not.
    Endpoint stranger;
    // A frame from an address other than the peer's, and a frame while path is 0, are both
    // dropped, so the count stays at 2.
    from = stranger.addr();
    deliver(good);
    from = peer.addr();
    s.path = 0;
    deliver(good);
    EXPECT_EQ(2u, delivered.size());
}

TEST_F(SessionApiTest, ReceivePassReadsEverySocketAndDispatches) {
    std::vector<int32_t> ids;
    // Three up sessions receive two frames each, and the first also gets 4 junk bytes, so 7
    // datagrams wait. The expected total of 7 shows that a pass counts the junk datagram it read
    // even though it delivers nothing.
    for (int i = 0; i < 3; ++i) ids.push_back(up().id);
    std::vector<uint8_t> payload{1, 2, 3};
    auto bytes = frame(payload);
    for (int32_t id : ids) {
        Session* s = find_session(engine, id);
        for (int k = 0; k < 2; ++k)
            peer.send_raw(s->socket_port, bytes.data(), static_cast<int>(bytes.size()));
    }
    peer.send_raw(find_session(engine, ids[0])->socket_port, "junk", 4);
    int total = 0;
    // A pass may return before everything has arrived, so up to 10 passes are summed; non-positive
    // results add nothing.
    for (int round = 0; round < 10 && total < 7; ++round) {
        int r = peer_receive_pass(engine, 200);
        if (r > 0) total += r;
    }
    EXPECT_EQ(7, total);
    std::map<int32_t, int> per_session;
    for (const auto& d : delivered) per_session[d.id] += 1;
    for (int32_t id : ids) EXPECT_EQ(2, per_session[id]);

    // A `V` greeting answer arriving on a session socket brings the session up.
    Session* s = find_session(engine, session_open(engine, "GW-1"));
    strcpy(s->peer_serial, "GW-1");
    // The answer carries the fixture identity, this session's id, serial "GW-1", and the stamp of
    // the greeting just noted, which lets it be matched. Once handled, the session is up on path 1
    // with the sender's port.
    std::string answer = "CLIENT-ID|" + std::to_string(s->id) + "|GW-1|5|1|" + greeting_stamp(*s) + "|1||0";
    peer.send_packet(s->socket_port, MSG_PEER_HELLO_REPLY, answer.c_str());
    for (int round = 0; round < 10 && s->state != SESSION_UP; ++round) peer_receive_pass(engine, 200);
    EXPECT_EQ(SESSION_UP, s->state);
    EXPECT_EQ(1, s->path);
    EXPECT_EQ(peer.port(), s->peer_port);
}

EngineState* probed_engine = nullptr;
std::atomic<int> frames_with_lock_free{0};
// Delivers the frame, then asks a second thread to try session_lock. The count rises only if the
// receive pass was not holding the lock while this callback ran.
void probe_session_lock(int32_t id, const uint8_t* data, int32_t length) {
    record_frame(id, data, length);
    // Another thread can take session_lock only if the receive pass does not hold it.
    std::thread other([] {
        if (probed_engine->session_lock.try_lock()) {
            frames_with_lock_free++;
            probed_engine->session_lock.unlock();
        }
    });
    other.join();
}

// The lab hook after a batch's frames: how many frames had been delivered at each call, and
// whether session_lock was free then.
std::vector<size_t> batch_ends;
bool batch_end_lock_free = true;
// Records how many frames had been delivered when the hook ran, and clears the flag if another
// thread could not take session_lock at that moment.
void note_batch_end(void*) {
    {
        std::lock_guard lock(delivered_lock);
        batch_ends.push_back(delivered.size());
    }
    std::thread other([] {
        if (probed_engine->session_lock.try_lock())
            probed_engine->session_lock.unlock();
        else
            batch_end_lock_free = false;
    });
    other.join();
}

// PEER_RECEIVE_BATCH + 6 frames need more than one batch, and a greeting answer is sent just
// before frame 3. The pass count is FRAMES + 1 because the answer counts too.
TEST_F(SessionApiTest, ReceivePassTakesWhatWaitsInArrivalOrderAndFramesWithoutTheLock) {
    probed_engine = &engine;
    frames_with_lock_free = 0;
    batch_ends.clear();
    batch_end_lock_free = true;
    engine.callbacks.on_datagram = probe_session_lock;
    SessionHooks hooks;
    hooks.frames_delivered = note_batch_end;
    session_set_hooks(engine, &hooks);
    Session& s = up();
    s.rtt_us = 900000;
    // Frames around a greeting answer, more than one batch of them: the answer (a better path)
    // is handled under the lock between the frames, in the order they came.
    constexpr int FRAMES = PEER_RECEIVE_BATCH + 6;
    for (int i = 0; i < FRAMES; ++i) {
        if (i == 3) {
            std::string answer = "CLIENT-ID|" + std::to_string(s.id) + "|GW-1|5|1|" + greeting_stamp(s) + "|1||0";
            peer.send_packet(s.socket_port, MSG_PEER_HELLO_REPLY, answer.c_str());
        }
        auto bytes = frame({static_cast<uint8_t>(i), 7});
        peer.send_raw(s.socket_port, bytes.data(), static_cast<int>(bytes.size()));
    }
    int total = 0;
    for (int round = 0; round < 20 && total < FRAMES + 1; ++round) {
        int r = peer_receive_pass(engine, 200);
        if (r > 0) total += r;
    }
    EXPECT_EQ(FRAMES + 1, total);
    ASSERT_EQ(static_cast<size_t>(FRAMES), delivered.size());
    // Each payload starts with its send index, so this checks that frames were delivered in
    // arrival order.
    for (int i = 0; i < FRAMES; ++i) EXPECT_EQ(i, delivered[static_cast<size_t>(i)].data[0]);
    EXPECT_EQ(SESSION_UP, s.state);
    EXPECT_EQ(1, s.path);
    // Every frame was delivered while session_lock was free.
    EXPECT_EQ(FRAMES, frames_with_lock_free.load());
    // At least two batches (more frames than one takes); the last call comes after them all.
    ASSERT_GE(batch_ends.size(), 2u);
    EXPECT_EQ(static_cast<size_t>(FRAMES), batch_ends.back());
    EXPECT_TRUE(batch_end_lock_free);
    // Clears the hooks before the test ends, so later passes do not call note_batch_end.
    session_set_hooks(engine, nullptr);
}

EngineState* closing_engine = nullptr;
std::vector<int32_t> closing_ids;  // in the order opened
// Finds the position of `id` in opening order by a linear scan (the id must be in the list). A
// session other than the first closes the one opened just before it; the first closes itself.
void close_on_frame(int32_t id, const uint8_t*, int32_t) {
    // Closing takes session_lock, which the receive pass takes again after the frame.
    size_t k = 0;
    while (closing_ids[k] != id) ++k;
    if (k > 0) session_close(*closing_engine, closing_ids[k - 1]);  // the next one in the walk
    if (k == 0) session_close(*closing_engine, id);
}

// Each of the five up sessions gets one frame; the callback closes sessions during the walk.
TEST_F(SessionApiTest, FrameCallbackMayCloseSessions) {
    closing_engine = &engine;
    closing_ids.clear();
    engine.callbacks.on_datagram = close_on_frame;
    std::vector<uint8_t> payload{9};
    auto bytes = frame(payload);
    for (int i = 0; i < 5; ++i) {
        Session& s = up();
        closing_ids.push_back(s.id);
        peer.send_raw(s.socket_port, bytes.data(), static_cast<int>(bytes.size()));
    }
    // The walk goes newest first: the 5th closes the 4th, the walk goes on to the 3rd, which
    // closes the 2nd; the 1st closes itself.
    for (int round = 0; round < 5; ++round) peer_receive_pass(engine, 50);
    // Only the 5th and 3rd sessions survive: the 4th and 2nd are closed before the walk reaches
    // them, and the 1st closes itself.
    EXPECT_EQ(2, engine.session_count);
    EXPECT_NE(nullptr, find_session(engine, closing_ids[4]));
    EXPECT_NE(nullptr, find_session(engine, closing_ids[2]));
}

}  // namespace
