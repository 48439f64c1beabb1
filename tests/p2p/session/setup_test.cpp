// Connection set-up on a local engine record, driven step by step with a manual clock: the
// request step and the server's answers, the peer's request (ours and new ones), punching,
// greetings and their answers, keepalives and closing. The "server" and the "peer" are loopback
// sockets of the test.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "p2p/scan.h"
#include "p2p/session/connect.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/session.h"
#include "base/test_clock.h"
#include "session_test_util.h"

using namespace session_test;

namespace {

std::string fmt(const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

class SetupTest : public ::testing::Test {
protected:
    ManualClock clock;
    EngineState engine;
    Endpoint server;  // the rendezvous server
    Endpoint peer;    // the remote peer's session socket

    void SetUp() override {
        time_source_install(&clock);
        strcpy(engine.identity, "CLIENT-ID");
        choose_server(engine, server);
        engine.nat_type = 4;
    }
    void TearDown() override {
        session_free_all(engine);
        time_source_install(nullptr);
    }

    Session& open(const char* serial = "GW-1") {
        int32_t id = session_open(engine, serial);
        EXPECT_GT(id, 0);
        return *find_session(engine, id);
    }
    void tick() { session_tick(engine); }
    void advance_ms(int64_t ms) { clock.advance(ms * 1000); }

    // The server's answers, as they come over the server link.
    void result(const std::string& text) {
        Packet p(MSG_SESSION_RESULT, text.c_str());
        sockaddr_in from = server.addr();
        session_on_result(engine, p.get(), sa(from), sizeof from, nullptr);
    }
    void request(const std::string& text) {
        Packet p(MSG_SESSION_REQUEST, text.c_str());
        sockaddr_in from = server.addr();
        session_on_request(engine, p.get(), sa(from), sizeof from, nullptr);
    }
    // The peer's answer to our request for session s, as the server relays it.
    void peer_answer(Session& s, const std::string& lan, uint16_t port, const std::string& pub,
                     const std::string& c3 = "", const std::string& c4 = "", int version = 22) {
        request(fmt("CLIENT-ID|%d|GW-1|77|%d|3|%s|%d|%s|%s|%s", s.id, version, lan.c_str(), port,
                    pub.c_str(), c3.c_str(), c4.c_str()));
    }
    // Notes a greeting to ip:port as sent now, as greet() does (without sending it); returns
    // its time stamp.
    TimeOfDay greeting_sent(Session& s, const char* ip, int port) {
        TimeOfDay now{};
        time_of_day(&now);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &to.sin_addr);
        s.greetings[s.greetings_sent++ % SESSION_GREETINGS_KEPT] = SentGreeting{now.seconds, now.microseconds, to};
        return now;
    }
    void answer(Session& s, const sockaddr_in& from, const std::string& text) {
        Packet p(MSG_PEER_HELLO_REPLY, text.c_str());
        on_peer_hello_reply(engine, s, s.socket, p.get(), sa(from), sizeof from);
    }
    // A greeting answer from `from` naming kind and the endpoint our greeting went to (the
    // answer's source when none is named), to a greeting sent rtt_us before it arrives.
    void hello_reply(Session& s, const sockaddr_in& from, int kind, uint32_t rtt_us,
                     const std::string& target = "", int target_port = 0) {
        TimeOfDay sent = target.empty() ? greeting_sent(s, "127.0.0.1", ntohs(from.sin_port))
                                        : greeting_sent(s, target.c_str(), target_port);
        clock.advance(rtt_us);
        answer(s, from, fmt("CLIENT-ID|%d|GW-1|77|1|%d|%d|%d|%s|%d", s.id, sent.seconds,
                            sent.microseconds, kind, target.c_str(), target_port));
    }
    // One datagram as the receive thread hands it over (the wire bytes of a `V` packet).
    void deliver(Session& s, const uint8_t* bytes, int size, const sockaddr_in& from) {
        uint8_t buffer[PACKET_MAX_SIZE + 1];
        memcpy(buffer, bytes, static_cast<size_t>(size));
        std::lock_guard lock(engine.session_lock);
        session_dispatch(engine, s, s.socket, buffer, size, sizeof buffer, sa(from), sizeof from);
    }
    void deliver(Session& s, Packet& p, const sockaddr_in& from) { deliver(s, p.wire(), p.size(), from); }
    // A session that is up on `path` through the test's peer endpoint.
    Session& up_session(int kind = 2) {
        Session& s = open();
        result(fmt("1|%d", s.id));
        peer_answer(s, "", peer.port(), fmt("127.0.0.1:%d", peer.port()));
        hello_reply(s, peer.addr(), kind, 1000);
        EXPECT_EQ(SESSION_UP, s.state);
        peer.drain(5);
        return s;
    }
    std::vector<Datagram> peer_types(uint16_t type) {
        std::vector<Datagram> out;
        for (auto& d : peer.drain(20))
            if (d.is_v && d.header.type == type) out.push_back(d);
        return out;
    }
};

TEST_F(SetupTest, RequestGoesOutTwiceThenTheSilentServerFailsTheSession) {
    Session& s = open();
    tick();
    Datagram d;
    ASSERT_TRUE(server.receive(&d));
    ASSERT_TRUE(d.is_v);
    EXPECT_EQ(MSG_SESSION_REQUEST, d.header.type);
    EXPECT_EQ(s.socket_port, d.from_port);  // sent from the session's own socket
    auto p = split(d.text, '|');
    ASSERT_EQ(11u, p.size()) << d.text;
    EXPECT_EQ("GW-1", p[0]);
    EXPECT_EQ("0", p[1]);
    EXPECT_EQ("CLIENT-ID", p[2]);
    EXPECT_EQ(std::to_string(s.id), p[3]);
    EXPECT_EQ("22", p[4]);
    EXPECT_EQ("4", p[5]);
    EXPECT_EQ(std::to_string(s.socket_port), p[7]);
    EXPECT_EQ("", p[8]);

    advance_ms(2500);
    tick();
    EXPECT_FALSE(server.receive(&d, 20));
    advance_ms(1);
    tick();
    ASSERT_TRUE(server.receive(&d));
    EXPECT_EQ(MSG_SESSION_REQUEST, d.header.type);
    advance_ms(2500);
    tick();
    EXPECT_EQ(SESSION_CONNECTING, s.state);
    advance_ms(1);
    tick();
    EXPECT_EQ(SESSION_SERVER_SILENT, s.state);
    EXPECT_EQ(0, s.socket);
    tick();
    EXPECT_FALSE(server.receive(&d, 20));
}

TEST_F(SetupTest, ServerResultSetsAcceptedOrFailsTheSession) {
    struct Case {
        const char* text;  // %d = the session id
        int accepted;
        int state;
        bool socket_open;
    } cases[] = {
        {"1|%d", 1, SESSION_CONNECTING, true},  {"0|%d", 0, SESSION_PEER_OFFLINE, false},
        {"7|%d", 0, SESSION_REFUSED, false},    {"-3|%d", 0, SESSION_REFUSED, false},
        {"1", 0, SESSION_CONNECTING, true},     {"x|%d", 0, SESSION_CONNECTING, true},
        {"0|999", 0, SESSION_CONNECTING, true},
    };
    for (const auto& c : cases) {
        Session& s = open();
        result(fmt(c.text, s.id));
        EXPECT_EQ(c.accepted, s.accepted) << c.text;
        EXPECT_EQ(c.state, s.state) << c.text;
        EXPECT_EQ(c.socket_open, s.socket > 0) << c.text;
        session_close(engine, s.id);
    }
    EXPECT_TRUE(peer.drain(5).empty());  // none of these tells the peer anything
}

// A result counts only from the chosen server, only for a session still waiting for it, and
// on a session's socket only for that session: forged ones (ids are easy to try) change nothing.
TEST_F(SetupTest, ResultsCountOnlyFromTheChosenServerForAWaitingSession) {
    Endpoint stranger;
    Session& s = open();
    Session& other = open();
    auto result_from = [&](const sockaddr_in& from, const std::string& text, Session* arrived_on) {
        Packet p(MSG_SESSION_RESULT, text.c_str());
        session_on_result(engine, p.get(), sa(from), sizeof from, arrived_on);
    };
    sockaddr_in listed_elsewhere = server.addr();
    listed_elsewhere.sin_port = htons(static_cast<uint16_t>(server.port() + 1));
    result_from(stranger.addr(), fmt("0|%d", s.id), nullptr);
    result_from(listed_elsewhere, fmt("0|%d", s.id), nullptr);
    result_from(server.addr(), fmt("0|%d", s.id), &other);  // on another session's socket
    EXPECT_EQ(SESSION_CONNECTING, s.state);
    EXPECT_GT(s.socket, 0);

    // The real answer, on the session's own socket; a second one (forged or late) is ignored.
    result_from(server.addr(), fmt("1|%d", s.id), &s);
    EXPECT_EQ(1, s.accepted);
    result_from(server.addr(), fmt("0|%d", s.id), &s);
    EXPECT_EQ(SESSION_CONNECTING, s.state);
    EXPECT_GT(s.socket, 0);
}

TEST_F(SetupTest, AcceptedButThePeerNeverAsksGivesPeerSilentAfterThreeSeconds) {
    Session& s = open();
    tick();
    result(fmt("1|%d", s.id));
    advance_ms(2999);
    tick();
    EXPECT_EQ(SESSION_CONNECTING, s.state);
    advance_ms(1);
    tick();
    EXPECT_EQ(SESSION_PEER_SILENT, s.state);
    EXPECT_EQ(0, s.socket);
}

TEST_F(SetupTest, PeerAnswerFillsTheCandidatesOrRefuses) {
    Session& s = open();
    result(fmt("1|%d", s.id));
    peer_answer(s, "10.0.0.5,10.0.0.6", 4321, "203.0.113.9:40000", "198.51.100.1:1", "192.0.2.9:2", 17);
    EXPECT_EQ(77, s.peer_session);
    EXPECT_EQ(17, s.peer_version);
    EXPECT_EQ(3, s.peer_nat_type);
    EXPECT_EQ(4321, s.peer_local_port);
    EXPECT_STREQ("10.0.0.5,10.0.0.6", s.lan_candidates);
    EXPECT_STREQ("203.0.113.9:40000", s.public_candidates);
    EXPECT_STREQ("198.51.100.1:1", s.candidates3);
    EXPECT_STREQ("192.0.2.9:2", s.candidates4);

    // Nine pieces: lists 3 and 4 absent; list 3 becomes empty, list 4 is kept.
    request(fmt("CLIENT-ID|%d|GW-1|77|22|3|10.0.0.5|4321|203.0.113.9:40001", s.id));
    EXPECT_STREQ("203.0.113.9:40001", s.public_candidates);
    EXPECT_STREQ("", s.candidates3);
    EXPECT_STREQ("192.0.2.9:2", s.candidates4);

    // Foreign or short requests change nothing.
    request(fmt("SOMEONE-ELSE|%d|GW-1|78|22|3|x|1|y|z|w", s.id));
    request(fmt("CLIENT-ID|%d|GW-1|79|22|3|x|1", s.id));
    EXPECT_EQ(77, s.peer_session);

    // A negative id refuses: -9, socket closed, nothing sent to the peer.
    Session& t = open();
    result(fmt("1|%d", t.id));
    request(fmt("CLIENT-ID|%d|GW-1|-1|22|3||0||", t.id));
    EXPECT_EQ(SESSION_PEER_FULL, t.state);
    EXPECT_EQ(0, t.socket);
    EXPECT_TRUE(peer.drain(5).empty());
}

Session* peer_started(EngineState& engine, const char* serial) {
    for (Session* s = engine.sessions; s; s = s->next)
        if (s->peer_started && strcmp(s->peer_serial, serial) == 0) return s;
    return nullptr;
}

TEST_F(SetupTest, RepeatedPeerRequestCreatesOneSession) {
    Session& own = open();
    const std::string ask = "CLIENT-ID|0|PEER-X|5|22|3|10.0.0.1|4000|203.0.113.1:5000||";
    request(ask);
    request(ask);
    EXPECT_EQ(2, engine.session_count);
    Session* created = peer_started(engine, "PEER-X");
    ASSERT_NE(nullptr, created);
    EXPECT_NE(own.id, created->id);
    EXPECT_GT(created->id, 0);
    EXPECT_EQ(5, created->peer_session);
    EXPECT_EQ(4000, created->peer_local_port);
    EXPECT_STREQ("203.0.113.1:5000", created->public_candidates);
    EXPECT_EQ(0, created->accepted);

    // The new session starts with its own request, which names the requester's session.
    tick();
    bool found = false;
    for (auto& d : server.drain(20))
        if (d.is_v && d.from_port == created->socket_port) {
            auto p = split(d.text, '|');
            ASSERT_GE(p.size(), 4u);
            EXPECT_EQ("PEER-X", p[0]);
            EXPECT_EQ("5", p[1]);
            EXPECT_EQ(std::to_string(created->id), p[3]);
            found = true;
        }
    EXPECT_TRUE(found);

    // Another session of the same peer is a new request.
    request("CLIENT-ID|0|PEER-X|6|22|3|10.0.0.1|4000|203.0.113.1:5000||");
    EXPECT_EQ(3, engine.session_count);
}

// Ids are random: no one can name a session by counting (1, 2, 3, ...), and they stay unique.
TEST_F(SetupTest, SessionIdsAreRandomAndUnique) {
    std::set<int32_t> ids;
    for (int i = 0; i < 20; ++i) ids.insert(open().id);
    EXPECT_EQ(20u, ids.size());
    EXPECT_GT(*ids.rbegin(), 1000);  // one in 2^31 / 1000 chance per id of being that small
    for (int32_t id : ids) EXPECT_GT(id, 0);
}

// Sessions that peers start stop at a fixed cap that no registration reply raises; the cap
// counts only them, and a failed one is freed a while later (no caller knows its id).
TEST_F(SetupTest, PeerStartedSessionsAreCappedAndFailedOnesFreed) {
    engine.reg_session_limit = 1000;  // what a forged register reply could say
    engine.reg_session_bonus = 1000;
    for (int i = 0; i < 3; ++i) open();
    for (int i = 0; i < 12; ++i)
        request(fmt("CLIENT-ID|0|PEER-%d|%d|22|3|10.0.0.1|4000|203.0.113.1:5000||", i, 100 + i));
    EXPECT_EQ(3 + SESSION_PEER_STARTED_MAX, engine.session_count);
    for (int i = 0; i < SESSION_PEER_STARTED_MAX; ++i)
        EXPECT_NE(nullptr, peer_started(engine, fmt("PEER-%d", i).c_str())) << i;

    // Their requests get no answer: each fails after two requests (-6), and is freed
    // SESSION_PEER_STARTED_LINGER_US after that; the sessions this side opened stay (they fail
    // too, but only p2p_close frees them).
    for (int i = 0; i < 3 * 20; ++i) {
        tick();
        advance_ms(100);
    }
    Session* first = peer_started(engine, "PEER-0");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(SESSION_SERVER_SILENT, first->state);
    advance_ms(SESSION_PEER_STARTED_LINGER_US / 1000 - 1000);
    tick();
    EXPECT_NE(nullptr, peer_started(engine, "PEER-0"));
    advance_ms(1000);
    tick();
    EXPECT_EQ(nullptr, peer_started(engine, "PEER-0"));
    EXPECT_EQ(3, engine.session_count);

    // Room again: a new request is taken.
    request("CLIENT-ID|0|PEER-NEW|7|22|3|10.0.0.1|4000|203.0.113.1:5000||");
    EXPECT_NE(nullptr, peer_started(engine, "PEER-NEW"));
    server.drain(5);
}

// Binds `count` consecutive loopback ports; the first is returned (0 when none were found).
struct PortRun {
    std::vector<int32_t> socks;
    uint16_t first = 0;
    explicit PortRun(int count) {
        for (int base = 42000; base < 60000 && first == 0; base += 7) {
            std::vector<int32_t> got;
            for (int i = 0; i < count; ++i) {
                int32_t s = udp_open(static_cast<uint16_t>(base + i), "127.0.0.1");
                if (s <= 0) break;
                got.push_back(s);
            }
            if (static_cast<int>(got.size()) == count) {
                socks = got;
                first = static_cast<uint16_t>(base);
            } else {
                for (auto& s : got) udp_close(&s);
            }
        }
        for (auto s : socks) udp_set_nonblocking(s);
    }
    ~PortRun() {
        for (auto& s : socks) udp_close(&s);
    }
};

// Greetings that reached any of the sockets: (round, kind, port).
struct Greeting {
    int round, kind, port;
    auto operator<=>(const Greeting&) const = default;
};

std::set<Greeting> collect(const std::vector<int32_t>& socks) {
    std::set<Greeting> out;
    for (int32_t sock : socks) {
        for (;;) {
            uint8_t buffer[PACKET_MAX_SIZE + 1];
            int n = udp_recvfrom(sock, buffer, PACKET_MAX_SIZE, nullptr, nullptr);
            if (n <= 0) break;
            ReceivedPacket p{};
            if (!packet_open(buffer, n, sizeof buffer, &p) || p.header.type != MSG_PEER_HELLO) continue;
            auto f = split(p.text, '|');
            if (f.size() != 8) continue;
            out.insert({std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[7])});
        }
    }
    return out;
}

TEST_F(SetupTest, PunchingFollowsTheThirtyRoundSchedule) {
    // Ports: list 1 at L, list 2 at P (and P+1, P+2), list 3 at C, list 4 at D.
    PortRun run(6);
    ASSERT_NE(0, run.first);
    const int L = run.first + 3, P = run.first, C = run.first + 4, D = run.first + 5;
    for (int version : {22, 2}) {
        SCOPED_TRACE(version);
        Session& s = open();
        result(fmt("1|%d", s.id));
        peer_answer(s, "127.0.0.1", static_cast<uint16_t>(L), fmt("127.0.0.1:%d", P),
                    fmt("127.0.0.1:%d", C), fmt("127.0.0.1:%d", D), version);
        std::map<int, std::set<std::pair<int, int>>> rounds;  // round -> (kind, port)
        for (int i = 0; i < 30; ++i) {
            tick();
            for (const auto& g : collect(run.socks)) rounds[g.round].insert({g.kind, g.port});
            advance_ms(199);
            tick();  // too early: nothing
            advance_ms(1);
        }
        ASSERT_EQ(30u, rounds.size());
        int list3_from = version > 2 ? 21 : 16;
        for (int r = 1; r <= 30; ++r) {
            std::set<std::pair<int, int>> expected;
            if (r <= 3) expected.insert({1, L});
            if (r <= 2) expected.insert({{2, P + 2}, {2, P + 1}});
            if (r >= 2 && r <= 15) expected.insert({2, P});
            if (r >= list3_from) expected.insert({3, C});
            if (r > 10) expected.insert({4, D});
            EXPECT_EQ(expected, rounds[r]) << "round " << r;
        }
        EXPECT_EQ(SESSION_CONNECTING, s.state);
        tick();
        EXPECT_EQ(SESSION_PUNCH_FAILED, s.state);
        EXPECT_EQ(0, s.socket);
        EXPECT_TRUE(collect(run.socks).empty());
    }
}

TEST_F(SetupTest, PublicEndpointAtTheTopPortIsNotWrapped) {
    int32_t top = udp_open(65535, "127.0.0.1");
    int32_t low = udp_open(1, "127.0.0.1");  // where 65535 + 2 would wrap to
    if (top <= 0 || low <= 0) {
        udp_close(&top);
        udp_close(&low);
        GTEST_SKIP() << "ports 1 and 65535 are not free here";
    }
    udp_set_nonblocking(top);
    udp_set_nonblocking(low);
    std::vector<int32_t> socks{top, low};
    Session& s = open();
    result(fmt("1|%d", s.id));
    peer_answer(s, "", 9, "127.0.0.1:65535,127.0.0.1:65534");
    tick();  // round 1: 65534 + 1 only
    auto g1 = collect(socks);
    advance_ms(200);
    tick();  // round 2: also the ports themselves
    auto g2 = collect(socks);
    EXPECT_EQ((std::set<Greeting>{{1, 2, 65535}}), g1);
    EXPECT_EQ((std::set<Greeting>{{2, 2, 65535}}), g2);  // the port itself and 65534 + 1
    udp_close(&top);
    udp_close(&low);
}

TEST_F(SetupTest, GreetingIsAnsweredAndTeachesTheSenderEndpointOnce) {
    Session& s = open();
    result(fmt("1|%d", s.id));
    peer_answer(s, "10.9.9.9", 4000, "203.0.113.1:5000");
    s.peer_session = 0;
    std::string hello = fmt("CLIENT-ID|%d|GW-1|88|4|2|203.0.113.77|6000", s.id);
    for (int i = 0; i < 2; ++i) {
        Packet p(MSG_PEER_HELLO, hello.c_str(), 1600000000, 123456);
        sockaddr_in from = peer.addr();
        on_peer_hello(engine, s, s.socket, p.get(), sa(from), sizeof from);
    }
    EXPECT_EQ(88, s.peer_session);
    EXPECT_STREQ(fmt("203.0.113.1:5000,127.0.0.1:%d", peer.port()).c_str(), s.public_candidates);
    auto replies = peer_types(MSG_PEER_HELLO_REPLY);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(fmt("GW-1|88|CLIENT-ID|%d|4|1600000000|123456|2|203.0.113.77|6000", s.id),
              replies[0].text);
    EXPECT_EQ(SESSION_CONNECTING, s.state);  // answering never changes the state

    // The shortest greeting (five pieces) is answered with kind 0 and no target.
    {
        Packet p(MSG_PEER_HELLO, fmt("CLIENT-ID|%d|GW-1|88|4", s.id).c_str(), 1600000000, 5);
        sockaddr_in from = peer.addr();
        on_peer_hello(engine, s, s.socket, p.get(), sa(from), sizeof from);
        auto short_reply = peer_types(MSG_PEER_HELLO_REPLY);
        ASSERT_EQ(1u, short_reply.size());
        EXPECT_EQ(fmt("GW-1|88|CLIENT-ID|%d|4|1600000000|5|0||0", s.id), short_reply[0].text);
    }

    // Greetings for someone else, from someone else, or for another session are not answered.
    for (const std::string& bad :
         {fmt("OTHER|%d|GW-1|88|4|2|a|1", s.id), fmt("CLIENT-ID|%d|GW-2|88|4|2|a|1", s.id),
          fmt("CLIENT-ID|%d|GW-1|88|4|2|a|1", s.id + 1), fmt("CLIENT-ID|%d|GW-1|88", s.id)}) {
        Packet p(MSG_PEER_HELLO, bad.c_str());
        sockaddr_in from = peer.addr();
        on_peer_hello(engine, s, s.socket, p.get(), sa(from), sizeof from);
    }
    EXPECT_TRUE(peer.drain(20).empty());
}

TEST_F(SetupTest, GreetingThatOvertakesThePeersRequestKeepsItsEndpoint) {
    // The peer is behind a NAT that maps per destination: the server saw it at `mapped`, which
    // lets only the server in; its greeting came from `peer`. Answering the greeting brings the
    // peer up and ends its greetings, so only our greeting to `peer` can bring this side up.
    std::unique_ptr<Endpoint> mapped;
    for (int i = 0; i < 20 && !mapped; ++i) {
        mapped = std::make_unique<Endpoint>();
        if (std::abs(mapped->port() - peer.port()) <= 2) mapped.reset();  // round 1 greets +1, +2
    }
    ASSERT_TRUE(mapped);
    const std::string seen = fmt("127.0.0.1:%d", mapped->port());
    const std::string heard = fmt("127.0.0.1:%d", peer.port());
    for (bool greeting_first : {true, false}) {
        SCOPED_TRACE(greeting_first ? "greeting first" : "request first");
        Session& s = open();
        result(fmt("1|%d", s.id));
        auto greeting = [&] {
            std::string text = fmt("CLIENT-ID|%d|GW-1|77|1|1|127.0.0.1|%d", s.id, s.socket_port);
            Packet p(MSG_PEER_HELLO, text.c_str());
            sockaddr_in from = peer.addr();
            on_peer_hello(engine, s, s.socket, p.get(), sa(from), sizeof from);
        };
        if (greeting_first) greeting();
        peer_answer(s, "", mapped->port(), seen);
        if (!greeting_first) greeting();
        EXPECT_EQ(seen + "," + heard, s.public_candidates);
        EXPECT_EQ(1u, peer_types(MSG_PEER_HELLO_REPLY).size());

        tick();  // round 1: only the ports after each endpoint
        advance_ms(200);
        tick();  // round 2: the endpoints themselves
        auto hellos = peer_types(MSG_PEER_HELLO);
        ASSERT_EQ(1u, hellos.size());
        EXPECT_EQ(fmt("GW-1|77|CLIENT-ID|%d|2|2|127.0.0.1|%d", s.id, peer.port()), hellos[0].text);
        hello_reply(s, peer.addr(), 2, 1000, "127.0.0.1", peer.port());
        EXPECT_EQ(SESSION_UP, s.state);
        EXPECT_EQ(peer.port(), s.peer_port);

        // A later answer replaces what the server saw and still keeps what was learned.
        peer_answer(s, "", mapped->port(), "127.0.0.2:4000");
        EXPECT_EQ("127.0.0.2:4000," + heard, s.public_candidates);
        session_close(engine, s.id);
        peer.drain(5);
        mapped->drain(5);
    }
}

TEST_F(SetupTest, CandidateLearn) {
    Session s;
    strcpy(s.lan_candidates, "10.0.0.1");
    strcpy(s.candidates3, "198.51.100.3:1");
    strcpy(s.candidates4, "192.0.2.4:1");
    candidate_learn(s, "10.0.0.1", 5);  // a known local address: not learned
    candidate_learn(s, "198.51.100.3", 5);
    candidate_learn(s, "203.0.113.8", 7);
    candidate_learn(s, "203.0.113.8", 7);
    candidate_learn(s, "2001:db8::1", 9);
    EXPECT_STREQ(",203.0.113.8:7,2001:db8::1-9", s.public_candidates);
    // Whole elements only: a prefix of a listed address or endpoint is a different candidate.
    candidate_learn(s, "10.0.0.12", 5);
    candidate_learn(s, "198.18.0.1", 40000);
    candidate_learn(s, "198.18.0.1", 4000);
    EXPECT_STREQ(",203.0.113.8:7,2001:db8::1-9,10.0.0.12:5,198.18.0.1:40000,198.18.0.1:4000",
                 s.public_candidates);
    // An endpoint the server wrote with a signed port is the same endpoint.
    strcpy(s.public_candidates, "198.18.0.2:-25536");
    candidate_learn(s, "198.18.0.2", 40000);
    EXPECT_STREQ("198.18.0.2:-25536", s.public_candidates);
    // The list stops growing before it would reach 200 characters.
    for (int i = 0; i < 40; ++i) candidate_learn(s, fmt("203.0.%d.1", i).c_str(), 65000);
    EXPECT_LT(strlen(s.public_candidates), 200u);
    EXPECT_GT(strlen(s.public_candidates), 170u);
}

// A peer whose server and gateway print ports with "%hd" (40000 as -25536): the session port
// (piece 7) and the public endpoint (piece 8) still name the right ports, and the punching
// greets them.
TEST_F(SetupTest, SignedPortsInThePeersRequest) {
    Session& s = open();
    result(fmt("1|%d", s.id));
    request(fmt("CLIENT-ID|%d|GW-1|77|22|3|10.0.0.5|-25536|203.0.113.9:-25535||", s.id));
    EXPECT_EQ(40000, s.peer_local_port);
    char address[100];
    uint16_t port = 0;
    ASSERT_TRUE(scan_endpoint(s.public_candidates, address, sizeof address, &port));
    EXPECT_EQ(40001, port);
    EXPECT_STREQ("203.0.113.9", address);
    EXPECT_EQ(77, s.peer_session);
}

TEST_F(SetupTest, AnswersChooseAndSwitchThePath) {
    struct Case {
        const char* what;
        int path, rtt, version, limit_ms;  // the session before
        int kind, answer_rtt;              // the answer
        bool taken;
        int new_path;
    } cases[] = {
        {"first answer", 0, 0, 22, 0, 3, 9000, true, 3},
        {"kind 0 counts as public", 0, 0, 22, 0, 0, 9000, true, 2},
        {"public to faster local", 2, 5000, 22, 0, 1, 3000, true, 1},
        {"public ignores faster list 3", 2, 5000, 22, 0, 3, 1000, false, 2},
        {"public ignores slower local", 2, 5000, 22, 0, 1, 6000, false, 2},
        {"local ignores faster local", 1, 5000, 22, 0, 1, 1000, false, 1},
        {"list 4 takes faster list 3", 4, 5000, 22, 0, 3, 1000, true, 3},
        {"list 4 takes faster list 4", 4, 5000, 22, 0, 4, 1000, true, 4},
        {"slow list 4 beyond the limit, version 17", 0, 0, 17, 200, 4, 300000, false, 0},
        {"slow list 4 beyond the limit, version 16", 0, 0, 16, 200, 4, 300000, true, 4},
        {"slow list 4 without a limit", 0, 0, 17, 0, 4, 300000, true, 4},
        {"list 4 within the limit", 0, 0, 17, 200, 4, 150000, true, 4},
        {"unknown kind", 0, 0, 22, 0, 9, 1000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session& s = open();
        s.path = c.path;
        s.rtt_us = c.rtt;
        s.peer_version = c.version;
        s.state = c.path ? SESSION_UP : SESSION_CONNECTING;
        engine.keepalive_limit = c.limit_ms;
        hello_reply(s, peer.addr(), c.kind, c.answer_rtt);
        EXPECT_EQ(c.new_path, s.path);
        if (c.taken) {
            EXPECT_EQ(SESSION_UP, s.state);
            EXPECT_EQ(static_cast<uint32_t>(c.answer_rtt), s.rtt_us);
            EXPECT_STREQ("127.0.0.1", s.peer_addr);
            EXPECT_EQ(peer.port(), s.peer_port);
        } else {
            EXPECT_EQ(static_cast<uint32_t>(c.rtt), s.rtt_us);
        }
        session_close(engine, s.id);
        peer.drain(5);
    }
}

TEST_F(SetupTest, AnswerNamingAnotherTargetSendsThereAndKeepsTheSource) {
    Endpoint target;
    Session& s = open();
    hello_reply(s, peer.addr(), 2, 1000, "127.0.0.1", target.port());
    EXPECT_EQ(SESSION_UP, s.state);
    EXPECT_STREQ("127.0.0.1", s.peer_addr);
    EXPECT_EQ(target.port(), s.peer_port);
    EXPECT_STREQ("127.0.0.1", s.alt_addr);
    uint8_t frame[10] = {1, 2, 3};
    EXPECT_EQ(10, session_send_frame(engine, s.id, frame, sizeof frame));
    Datagram d;
    EXPECT_TRUE(target.receive(&d));
    EXPECT_EQ(18u, d.bytes.size());
    EXPECT_FALSE(peer.receive(&d, 20));

    // Frames from either endpoint are the peer's; from anyone else they are not.
    EXPECT_TRUE(session_is_peer(s, sa(peer.addr()), sizeof(sockaddr_in)));
    EXPECT_TRUE(session_is_peer(s, sa(target.addr()), sizeof(sockaddr_in)));
    Endpoint stranger;
    EXPECT_FALSE(session_is_peer(s, sa(stranger.addr()), sizeof(sockaddr_in)));
}

// An answer counts only when it echoes the time stamp of a greeting this session sent, and the
// endpoint that greeting went to when it names one. Anyone who knows the names (identity,
// serial, session id) can build the rest, a time stamp from the future included, which would
// otherwise measure 0 µs and beat every real answer.
TEST_F(SetupTest, AnswersThatEchoNoGreetingAreNotTaken) {
    Session& s = open();
    hello_reply(s, peer.addr(), 2, 5000);
    ASSERT_EQ(SESSION_UP, s.state);
    ASSERT_EQ(5000u, s.rtt_us);
    Endpoint attacker;
    TimeOfDay now{};
    time_of_day(&now);
    TimeOfDay sent = greeting_sent(s, "127.0.0.1", peer.port());
    clock.advance(1000);
    struct Row {
        const char* what;
        std::string text;
    } rows[] = {
        {"from the future", fmt("CLIENT-ID|%d|GW-1|77|1|%d|0|1||0", s.id, now.seconds + 100)},
        {"a stamp never sent", fmt("CLIENT-ID|%d|GW-1|77|1|%d|%d|1||0", s.id, sent.seconds, sent.microseconds + 1)},
        {"another target than the greeting's",
         fmt("CLIENT-ID|%d|GW-1|77|1|%d|%d|1|127.0.0.1|%d", s.id, sent.seconds, sent.microseconds, attacker.port())},
        {"a target that is a name", fmt("CLIENT-ID|%d|GW-1|77|1|%d|%d|1|localhost|%d", s.id, sent.seconds,
                                        sent.microseconds, peer.port())},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        answer(s, attacker.addr(), r.text);
        EXPECT_EQ(2, s.path);
        EXPECT_EQ(5000u, s.rtt_us);
        EXPECT_EQ(peer.port(), s.peer_port);
    }
    // The real answer to that greeting, faster and of a better kind, is taken.
    answer(s, peer.addr(), fmt("CLIENT-ID|%d|GW-1|77|1|%d|%d|1|127.0.0.1|%d", s.id, sent.seconds,
                               sent.microseconds, peer.port()));
    EXPECT_EQ(1, s.path);
    EXPECT_EQ(1000u, s.rtt_us);
}

TEST_F(SetupTest, KeepalivesRunAndTwentyMissesTimeTheSessionOut) {
    Session& s = up_session();
    tick();  // the first keepalive goes out at once
    auto links = peer_types(MSG_PEER_LINK);
    ASSERT_EQ(1u, links.size());
    EXPECT_EQ("40|0|0", links[0].text);

    // Its answer (the keepalive's own header, type changed) times the round trip.
    advance_ms(40);
    uint8_t ack[PACKET_HEADER_SIZE];
    memcpy(ack, links[0].bytes.data(), sizeof ack);
    put_be16(ack + 2, MSG_PEER_LINK_ACK);
    put_be16(ack + 16, 0);
    ReceivedPacket p{};
    ASSERT_TRUE(packet_open(ack, sizeof ack, sizeof ack, &p));
    on_peer_link_ack(engine, s, p);
    EXPECT_EQ(40000u, s.rtt_us);
    EXPECT_EQ(0, s.link_misses);

    advance_ms(5999);
    tick();
    EXPECT_TRUE(peer_types(MSG_PEER_LINK).empty());
    advance_ms(1);
    std::vector<uint16_t> sent;
    for (int i = 0; i < 200 && s.state == SESSION_UP; ++i) {
        tick();
        for (auto& d : peer.drain(10))
            if (d.is_v) sent.push_back(d.header.type);  // path-size probes are `P` packets
        advance_ms(50);
    }
    EXPECT_EQ(SESSION_TIMEOUT, s.state);
    EXPECT_EQ(0, s.socket);
    // 20 keepalives, then the close notice (the path exists: the peer is told).
    std::vector<uint16_t> expected(20, MSG_PEER_LINK);
    expected.push_back(MSG_PEER_CLOSE);
    EXPECT_EQ(expected, sent);
}

// A keepalive counts only from the session's established endpoints, and is answered on the
// path; from anyone else it is dropped unanswered (the design's second answer to the sender, and
// on path 4 a greeting back, would answer strangers with as much or more than they sent).
TEST_F(SetupTest, KeepaliveCountsOnlyFromThePeer) {
    Endpoint stranger;
    for (int path : {2, 4}) {
        SCOPED_TRACE(path);
        Session& s = up_session(path);
        Packet link(MSG_PEER_LINK, "40|10|1", 1600000000, 500, 4242);

        s.link_misses = 5;
        deliver(s, link, stranger.addr());
        EXPECT_EQ(5, s.link_misses);
        Datagram d;  // loopback delivers at once: anything sent would be waiting now
        EXPECT_FALSE(stranger.receive(&d, 0));
        EXPECT_FALSE(peer.receive(&d, 0));

        deliver(s, link, peer.addr());
        EXPECT_EQ(0, s.link_misses);
        auto acks = peer_types(MSG_PEER_LINK_ACK);
        ASSERT_EQ(1u, acks.size());
        EXPECT_EQ(PACKET_HEADER_SIZE, static_cast<int>(acks[0].bytes.size()));
        EXPECT_EQ(1600000000u, acks[0].header.seconds);
        EXPECT_EQ(500u, acks[0].header.microseconds);
        EXPECT_EQ(4242u, acks[0].header.sequence);

        // A keepalive that does not scan is dropped.
        s.link_misses = 3;
        Packet bad(MSG_PEER_LINK, "40|x|1");
        deliver(s, bad, peer.addr());
        EXPECT_EQ(3, s.link_misses);
        session_close(engine, s.id);
        peer.drain(5);
    }
}

TEST_F(SetupTest, PeerCloseFailsTheSessionAndAnswersOnItsPath) {
    struct Case {
        int path;
        std::vector<uint16_t> back;
    } cases[] = {{0, {}}, {2, {MSG_PEER_CLOSE}}, {3, {MSG_PEER_CLOSE, MSG_PEER_BYE}},
                 {4, {MSG_PEER_CLOSE, MSG_PEER_BYE}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Session& s = c.path ? up_session(c.path) : open();
        on_peer_close(engine, s);
        EXPECT_EQ(SESSION_CLOSED_BY_PEER, s.state);
        EXPECT_EQ(0, s.socket);
        std::vector<uint16_t> got;
        for (auto& d : peer.drain(20)) got.push_back(d.header.type);
        EXPECT_EQ(c.back, got);
        session_close(engine, s.id);
        EXPECT_TRUE(peer.drain(5).empty());  // already closed: nothing more
    }
    // A failed session keeps its failure: neither a close notice nor an answer changes it.
    Session& failed = open();
    result(fmt("0|%d", failed.id));
    on_peer_close(engine, failed);
    hello_reply(failed, peer.addr(), 2, 1000);
    EXPECT_EQ(SESSION_PEER_OFFLINE, failed.state);
    EXPECT_EQ(0, failed.path);
}

TEST_F(SetupTest, TextsWithTooManyPiecesAreCutNotOverrun) {
    Session& s = open();
    std::string many(600, '|');
    request(fmt("CLIENT-ID|%d|GW-1|77|22|3|10.0.0.1|4000|203.0.113.1:5000|%s", s.id, many.c_str()));
    EXPECT_EQ(4000, s.peer_local_port);
    std::string commas(150, ',');
    peer_answer(s, "127.0.0.1" + commas, peer.port(), "127.0.0.1:1" + commas);
    result(fmt("1|%d", s.id));
    tick();  // a punching round over lists of more than 20 entries
    Packet hello(MSG_PEER_HELLO, fmt("CLIENT-ID|%d|GW-1|77|1|2|a|1%s", s.id, many.c_str()).c_str());
    sockaddr_in from = peer.addr();
    on_peer_hello(engine, s, s.socket, hello.get(), sa(from), sizeof from);
    TimeOfDay sent = greeting_sent(s, "127.0.0.1", peer.port());
    clock.advance(100);
    answer(s, from, fmt("CLIENT-ID|%d|GW-1|77|1|%d|%d|2|127.0.0.1|%d%s", s.id, sent.seconds,
                        sent.microseconds, peer.port(), many.c_str()));
    EXPECT_EQ(SESSION_UP, s.state);
}

}  // namespace
