// Who may speak for the peer on a session socket. One table of datagrams, each of which anyone
// can build (the `V` cipher's key travels in the header, `P` packets are plain): sent from a
// stranger to an up session they change nothing, reach nothing and draw no answer; sent from the
// peer's own endpoint they do what they are for. Everything goes through the session dispatch,
// as the receive thread hands it over; loopback delivers at once, so whatever an answer there
// was is waiting on the test's sockets when the dispatch returns.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/test_clock.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/session.h"
#include "p2p/session/stream_internal.h"
#include "p2p/test_datagrams.h"
#include "session_test_util.h"

using namespace session_test;

namespace {

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

int frames_delivered = 0;
void count_frame(int32_t, const uint8_t*, int32_t) { ++frames_delivered; }

std::vector<uint8_t> v_packet(uint16_t type, const std::string& text, TimeOfDay stamp) {
    Packet p(type, text.empty() ? nullptr : text.c_str(), static_cast<uint32_t>(stamp.seconds),
             static_cast<uint32_t>(stamp.microseconds));
    return std::vector<uint8_t>(p.wire(), p.wire() + p.size());
}

class SenderTest : public ::testing::Test {
protected:
    ManualClock clock;
    EngineState engine;
    Endpoint server, peer, stranger;
    LogLines log;

    void SetUp() override {
        time_source_install(&clock);
        strcpy(engine.identity, "CLIENT-ID");
        choose_server(engine, server);
        engine.callbacks.on_datagram = count_frame;
        frames_delivered = 0;
    }
    void TearDown() override {
        session_free_all(engine);
        time_source_install(nullptr);
    }

    // A session that is up on a public path through the test's peer, as an accepted answer
    // leaves it, with the peer's window known.
    Session& up_session() {
        Session& s = *find_session(engine, session_open(engine, "GW-1"));
        sockaddr_in a = peer.addr();
        memcpy(&s.peer_sockaddr, &a, sizeof a);
        s.peer_sockaddr_len = sizeof a;
        s.alt_sockaddr = a;
        strcpy(s.peer_addr, "127.0.0.1");
        s.peer_port = peer.port();
        s.peer_session = 77;
        s.path = 2;
        s.rtt_us = 3000;
        s.accepted = 1;
        s.state = SESSION_UP;
        stream_on_peer_link(s, 20, 0, 0);
        return s;
    }
    void deliver(Session& s, std::vector<uint8_t> bytes, const sockaddr_in& from) {
        bytes.resize(bytes.size() + 1);  // room for the NUL the `V` path may add
        std::lock_guard lock(engine.session_lock);
        session_dispatch(engine, s, s.socket, bytes.data(), static_cast<int>(bytes.size() - 1),
                         static_cast<int>(bytes.size()), sa(from), sizeof from);
    }
    // What arrived at an endpoint, without waiting: loopback has delivered it already.
    static std::vector<Datagram> arrived(Endpoint& e) {
        std::vector<Datagram> all;
        Datagram d;
        while (e.receive(&d, 0)) all.push_back(d);
        return all;
    }
};

// What a session looks like from outside, to compare before and after.
struct Look {
    int32_t state, path, link_misses, socket_open;
    uint32_t rtt_us, highest_seq, credits;
    int frames;
    bool operator==(const Look&) const = default;
};
Look look(const Session& s) {
    return Look{s.state, s.path, s.link_misses, s.socket > 0, s.rtt_us, s.recv_stream->highest_seq,
                s.send_stream->credits, frames_delivered};
}

TEST_F(SenderTest, ForgedDatagramsFromAStrangerChangeNothingAndFromThePeerTheyCount) {
    struct Row {
        const char* what;
        std::function<std::vector<uint8_t>(Session&)> build;
        // From the peer: what it does (checked on the session and on what reached the peer).
        std::function<void(Session&, const Look& before, const std::vector<Datagram>& to_peer)> from_peer;
    };
    auto types = [](const std::vector<Datagram>& got) {
        std::vector<uint16_t> t;
        for (const auto& d : got) t.push_back(get_be16(d.bytes.data() + 2));
        return t;
    };
    const Row rows[] = {
        {"close", [](Session&) { return v_packet(MSG_PEER_CLOSE, "", TimeOfDay{1600000000, 1}); },
         [&](Session& s, const Look&, const std::vector<Datagram>& to_peer) {
             EXPECT_EQ(SESSION_CLOSED_BY_PEER, s.state);
             EXPECT_EQ(0, s.socket);
             EXPECT_EQ(std::vector<uint16_t>{MSG_PEER_CLOSE}, types(to_peer));
         }},
        {"bye", [](Session&) { return v_packet(MSG_PEER_BYE, "", TimeOfDay{1600000000, 1}); },
         [&](Session& s, const Look& before, const std::vector<Datagram>& to_peer) {
             EXPECT_EQ(before, look(s));  // sent on closing, never handled
             EXPECT_TRUE(to_peer.empty());
         }},
        {"session result", [](Session& s) { return v_packet(MSG_SESSION_RESULT, "0|" + std::to_string(s.id), TimeOfDay{1600000000, 1}); },
         [&](Session& s, const Look& before, const std::vector<Datagram>&) {
             EXPECT_EQ(before, look(s));  // only the chosen server gives results
         }},
        {"segment", [](Session&) { return p_segment(1, "injected"); },
         [&](Session& s, const Look&, const std::vector<Datagram>& to_peer) {
             EXPECT_EQ(1u, s.recv_stream->highest_seq.load());
             EXPECT_EQ(std::vector<uint16_t>{MSG_ACK}, types(to_peer));
         }},
        {"acknowledgement",
         [](Session&) {
             auto d = p_packet(MSG_ACK, ACK_HEADER);
             put_be16(d.data() + 4, 3);  // free buffers: the credits
             return d;
         },
         [&](Session& s, const Look&, const std::vector<Datagram>&) { EXPECT_EQ(3, s.send_stream->credits); }},
        {"acknowledgement request",
         [](Session&) {
             auto d = p_packet(MSG_ACK_REQUEST, ACK_REQUEST_SIZE);
             put_be32(d.data() + 4, 370);  // asks for an acknowledgement listing 370 numbers
             return d;
         },
         [&](Session&, const Look&, const std::vector<Datagram>& to_peer) {
             ASSERT_EQ(std::vector<uint16_t>{MSG_ACK}, types(to_peer));
             EXPECT_EQ(1500u, to_peer[0].bytes.size());
         }},
        {"path-size probe",
         [](Session&) {
             auto d = p_packet(MSG_MTU_PROBE, MTU_HEADER + 1000);
             put_be16(d.data() + 4, 1000);
             return d;
         },
         [&](Session&, const Look&, const std::vector<Datagram>& to_peer) {
             EXPECT_EQ(std::vector<uint16_t>{MSG_MTU_REPLY}, types(to_peer));
         }},
        {"greeting answer with a time stamp from the future",
         [](Session& s) {
             TimeOfDay now{};
             time_of_day(&now);
             return v_packet(MSG_PEER_HELLO_REPLY,
                             "CLIENT-ID|" + std::to_string(s.id) + "|GW-1|77|1|" +
                                 std::to_string(now.seconds + 60) + "|0|1|127.0.0.1|9",
                             TimeOfDay{1600000000, 1});
         },
         [&](Session& s, const Look& before, const std::vector<Datagram>& to_peer) {
             EXPECT_EQ(before, look(s));  // answers no greeting of ours: no path change
             EXPECT_TRUE(to_peer.empty());
         }},
        {"keepalive", [](Session&) { return v_packet(MSG_PEER_LINK, "40|5|0", TimeOfDay{1600000000, 1}); },
         [&](Session& s, const Look&, const std::vector<Datagram>& to_peer) {
             EXPECT_EQ(0, s.link_misses);
             EXPECT_EQ(std::vector<uint16_t>{MSG_PEER_LINK_ACK}, types(to_peer));
         }},
        {"keepalive answer with a time stamp from the future",
         [](Session&) {
             TimeOfDay now{};
             time_of_day(&now);
             return v_packet(MSG_PEER_LINK_ACK, "", TimeOfDay{now.seconds + 60, 0});
         },
         [&](Session& s, const Look&, const std::vector<Datagram>&) {
             EXPECT_EQ(0, s.link_misses);
             EXPECT_EQ(3000u, s.rtt_us);  // no measurement: the round trip stays as it was
         }},
        {"frame",
         [](Session&) {
             std::vector<uint8_t> d(8 + 60);
             uint8_t payload[60] = {1, 2, 3};
             frame_build(d.data(), payload, sizeof payload);
             return d;
         },
         [&](Session&, const Look& before, const std::vector<Datagram>&) {
             EXPECT_EQ(before.frames + 1, frames_delivered);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Session& s = up_session();
        s.link_misses = 4;
        std::vector<uint8_t> bytes = r.build(s);

        Look before = look(s);
        log.clear();
        deliver(s, bytes, stranger.addr());
        EXPECT_EQ(before, look(s));
        EXPECT_TRUE(arrived(stranger).empty()) << "a stranger gets no answer";
        EXPECT_TRUE(arrived(peer).empty()) << "nor does the peer on a stranger's account";
        if (std::string(r.what) != "bye") {
            const std::vector<std::string> lines = log.lines();
            ASSERT_EQ(1u, lines.size());
            EXPECT_NE(std::string::npos, lines[0].find("dropped")) << lines[0];
        }

        deliver(s, bytes, peer.addr());
        r.from_peer(s, before, arrived(peer));
        session_close(engine, s.id);
        arrived(peer);
    }
}

// Before a session has a path nothing is established: nobody may close it or feed it yet.
TEST_F(SenderTest, ASessionWithoutAPathTakesNothingThatSpeaksForThePeer) {
    Session& s = *find_session(engine, session_open(engine, "GW-1"));
    deliver(s, v_packet(MSG_PEER_CLOSE, "", TimeOfDay{1600000000, 1}), peer.addr());
    deliver(s, p_segment(1, "early"), peer.addr());
    EXPECT_EQ(SESSION_CONNECTING, s.state);
    EXPECT_GT(s.socket, 0);
    EXPECT_EQ(0u, s.recv_stream->highest_seq.load());
}

// The big socket buffers only on sessions that carry frames, from their first frame on.
TEST_F(SenderTest, FrameBuffersComeWithTheFirstFrameSent) {
    Session& s = up_session();
    auto receive_buffer = [&] {
        int size = 0;
        socklen_t len = sizeof size;
        getsockopt(s.socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len);
        return size;
    };
    EXPECT_LT(receive_buffer(), SESSION_SOCKET_BUFFER);
    uint8_t frame[20] = {};
    ASSERT_EQ(20, session_send_frame(engine, s.id, frame, sizeof frame));
#ifdef _WIN32
    const bool may_pass_limit = true;  // Winsock sets no limit of its own
#else
    const bool may_pass_limit = geteuid() == 0;  // root forces them past the system's limit
#endif
    if (may_pass_limit) {
        EXPECT_GE(receive_buffer(), SESSION_SOCKET_BUFFER);
    }
}

}  // namespace
