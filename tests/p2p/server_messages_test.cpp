// The server-message handlers, fed crafted datagrams on a local engine record (no threads).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/engine.h"
#include "p2p/net.h"
#include "p2p/server_messages.h"
#include "base/test_clock.h"
#include "p2p/test_datagrams.h"

namespace {

class ServerMessages : public ::testing::Test {
protected:
    void SetUp() override {
        time_source_install(&clock);
        engine.server_port = 8888;
        engine.reg_mode = 2;
        engine.keepalive_interval = 30;
        engine.local_port = 40000;
        engine.list_server_addr = endpoint("10.1.1.1", 8888);  // the list was asked of 10.1.1.1
    }
    void TearDown() override {
        server_list_free(engine);
        time_source_install(nullptr);
    }
    // 10.1.1.1 answered a probe first: the chosen server.
    void choose_first_server() {
        feed(MSG_SERVER_LIST, "10.1.1.1|10.1.1.2");
        feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.1");
        ASSERT_EQ(chosen(), "10.1.1.1");
    }

    // Delivers one datagram from ip:port, stamped age_us before now (negative: ahead of us).
    void feed(uint16_t type, const char* text, const char* ip = "10.1.1.1", uint16_t port = 8888,
              int64_t age_us = 1500) {
        TestDatagram d = make_datagram(type, text, before_now(age_us));
        sockaddr_in from = endpoint(ip, port);
        server_dispatch(engine, 0, d.bytes, d.size, sizeof d.bytes,
                        reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }

    std::vector<std::string> list() {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> guard(engine.server_lock);
        for (ServerEntry* e = engine.server_list; e; e = e->next) out.emplace_back(e->ipv4_text);
        return out;
    }

    ServerEntry entry(const char* ip) {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        for (ServerEntry* e = engine.server_list; e; e = e->next)
            if (strcmp(e->ipv4_text, ip) == 0) return *e;
        ADD_FAILURE() << "no entry " << ip;
        return ServerEntry{};
    }

    std::string identity() {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        return engine.identity;
    }
    std::string chosen() {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        return engine.server_addr_text;
    }

    ManualClock clock;
    EngineState engine;
    LogLines log;
};

bool is_hex32(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

TEST_F(ServerMessages, ServerListIsReversedDeduplicatedAndSkipsBadEntries) {
    engine.retry_count = 7;
    // Only dotted addresses: never a name, nor anything behind the fourth number.
    feed(MSG_SERVER_LIST,
         "10.1.1.1|10.1.1.2,2001:db8::2|10.1.1.1|0.1.2.3|x|1.2.3.4.evil.co|1.2.3.4:80|010.1.1.1| "
         "10.1.1.4|10.1.1|10.1.1.256");
    EXPECT_EQ(list(), (std::vector<std::string>{"10.1.1.2", "10.1.1.1"}));
    EXPECT_STREQ(entry("10.1.1.2").ipv6_text, "2001:db8::2");
    EXPECT_STREQ(entry("10.1.1.1").ipv6_text, "");
    EXPECT_EQ(engine.retry_count.load(), 0);

    // A later list merges: new entries go to the head, known ones are kept once.
    feed(MSG_SERVER_LIST, "10.1.1.2|10.1.1.3");
    EXPECT_EQ(list(), (std::vector<std::string>{"10.1.1.3", "10.1.1.2", "10.1.1.1"}));
}

TEST_F(ServerMessages, ServerListStaysBoundedWhateverTheServerSends) {
    for (int round = 0; round < 3; ++round) {
        std::string payload;
        for (int i = 0; i < 100; ++i) {
            if (i) payload += '|';
            payload += "10." + std::to_string(round) + "." + std::to_string(i / 250) + "." +
                       std::to_string(i % 250 + 1);
        }
        feed(MSG_SERVER_LIST, payload.c_str());
    }
    EXPECT_EQ(list().size(), static_cast<size_t>(SERVER_LIST_MAX));
    EXPECT_EQ(engine.server_count, SERVER_LIST_MAX);
}

TEST_F(ServerMessages, FirstProbeReplyChoosesTheServerAndMakesTheIdentity) {
    feed(MSG_SERVER_LIST, "10.1.1.1|10.1.1.2");
    engine.retry_count = 4;
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.1", 8888, 1500);

    ServerEntry e = entry("10.1.1.1");
    EXPECT_STREQ(e.reflexive_text, "203.0.113.5");
    EXPECT_EQ(e.reflexive_port, 40000);
    EXPECT_EQ(e.delay_us, 1500u);
    EXPECT_EQ(engine.servers_answered.load(), 1);
    EXPECT_EQ(engine.retry_count.load(), 0);
    EXPECT_EQ(chosen(), "10.1.1.1");
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        ASSERT_EQ(engine.server_addr_len, static_cast<int>(sizeof(sockaddr_in)));
        const auto* a = reinterpret_cast<const sockaddr_in*>(&engine.server_addr);
        EXPECT_EQ(ntohs(a->sin_port), 8888);
    }
    const std::string id = identity();
    EXPECT_TRUE(is_hex32(id)) << id;
    EXPECT_EQ(engine.nat_type.load(), 0);  // 203.0.113.5 is not ours

    // A second server's reply neither moves the chosen server nor remakes the identity.
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.2", 8888, 2500);
    EXPECT_EQ(engine.servers_answered.load(), 2);
    EXPECT_EQ(chosen(), "10.1.1.1");
    EXPECT_EQ(identity(), id);
    EXPECT_EQ(engine.nat_type.load(), 0);  // same port from both: not symmetric
}

TEST_F(ServerMessages, ProbeRepliesThatDoNotCount) {
    feed(MSG_SERVER_LIST, "10.1.1.1");

    // Another port than the configured one: nothing changes, not even the retry count.
    engine.retry_count = 3;
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.1", 9999);
    EXPECT_EQ(engine.retry_count.load(), 3);
    EXPECT_EQ(entry("10.1.1.1").reflexive_port, 0);
    EXPECT_EQ(identity(), "");

    // A payload that does not match the format leaves the entry alone, but makes the identity.
    feed(MSG_PROBE_REPLY, "203.0.113.5-40000", "10.1.1.1", 8888);
    EXPECT_EQ(entry("10.1.1.1").reflexive_port, 0);
    EXPECT_EQ(engine.servers_answered.load(), 0);
    EXPECT_TRUE(is_hex32(identity()));

    // A server not on the list changes nothing.
    std::string before = identity();
    engine.retry_count = 3;
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.9.9.9", 8888);
    EXPECT_EQ(engine.servers_answered.load(), 0);
    EXPECT_EQ(engine.retry_count.load(), 3);
    EXPECT_EQ(chosen(), "");
    EXPECT_EQ(identity(), before);

    // A stamp ahead of our clock gives delay 0: stored as 0, so the server is counted again.
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.1", 8888, -3000000);
    EXPECT_EQ(entry("10.1.1.1").delay_us, 0u);
    EXPECT_EQ(engine.servers_answered.load(), 1);
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.1", 8888, -3000000);
    EXPECT_EQ(engine.servers_answered.load(), 2);
}

TEST_F(ServerMessages, GivenIdentityIsKept) {
    strcpy(engine.identity, "GW-0001");
    feed(MSG_SERVER_LIST, "10.1.1.1");
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.1");
    EXPECT_EQ(identity(), "GW-0001");
}

TEST_F(ServerMessages, SymmetricNatFromDifferingReportedPorts) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> replies;  // server, payload
        int nat_type;
    };
    // The list "10.1.1.1|10.1.1.2|10.1.1.3" has 10.1.1.3 at its head.
    const Case cases[] = {
        {"head answered, other port", {{"10.1.1.3", "198.51.100.1:40000"}, {"10.1.1.1", "198.51.100.1:40001"}}, 5},
        {"head answered, same port", {{"10.1.1.3", "198.51.100.1:40000"}, {"10.1.1.2", "198.51.100.1:40000"}}, 0},
        {"head silent, other port", {{"10.1.1.1", "198.51.100.1:40000"}, {"10.1.1.2", "198.51.100.1:40001"}}, 5},
        {"head silent, same port", {{"10.1.1.2", "198.51.100.1:40000"}, {"10.1.1.1", "198.51.100.1:40000"}}, 0},
        {"head last, other port", {{"10.1.1.1", "198.51.100.1:40000"}, {"10.1.1.3", "198.51.100.1:40002"}}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_list_free(engine);
        engine.servers_answered = 0;
        engine.nat_type = 0;
        feed(MSG_SERVER_LIST, "10.1.1.1|10.1.1.2|10.1.1.3");
        for (const auto& [server, payload] : c.replies) feed(MSG_PROBE_REPLY, payload, server);
        EXPECT_EQ(engine.nat_type.load(), c.nat_type);
    }
}

TEST_F(ServerMessages, NoNatWhenTheServerSeesOurOwnAddressAndPort) {
    char own[1024];
    if (local_ipv4_list(own, sizeof own) == 0) GTEST_SKIP() << "this host has no IPv4 address";
    char* first = strtok(own, ",");
    feed(MSG_SERVER_LIST, "10.1.1.1");
    std::string report = std::string(first) + ":40000";  // local_port is 40000
    feed(MSG_PROBE_REPLY, report.c_str(), "10.1.1.1");
    EXPECT_EQ(engine.nat_type.load(), 1);

    // Our address at another port is a NAT after all.
    server_list_free(engine);
    engine.servers_answered = 0;
    engine.nat_type = 0;
    feed(MSG_SERVER_LIST, "10.1.1.1");
    report = std::string(first) + ":40001";
    feed(MSG_PROBE_REPLY, report.c_str(), "10.1.1.1");
    EXPECT_EQ(engine.nat_type.load(), 0);
}

TEST_F(ServerMessages, KeepaliveReplies) {
    choose_first_server();
    struct Case {
        const char* payload;
        bool applied;  // accepted reply: time and retry count set
        int interval;
        int limit;
    };
    const Case cases[] = {
        {"1|45|0", true, 45, 0},   {"1|5|0", true, 30, 0},  {"1|61|0", true, 30, 0},
        {"1|45", true, 45, 0},     {"1|6|250", true, 6, 250}, {"1|60|9", true, 60, 9},
        {"1", false, 17, 3},       {"", false, 17, 3},      {"0|30|0", false, 0, 3},
        {"2|30|0", false, 0, 3},   {"x|30|0", false, 17, 3},
        // Numbers beyond 32 bits do not match: nothing is taken.
        {"1|99999999999|0", false, 17, 3}, {"99999999999|30|0", false, 17, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        engine.keepalive_interval = 17;
        engine.keepalive_limit = 3;
        engine.keepalive_time_us = 0;
        engine.retry_count = 5;
        clock.advance(1000000);
        feed(MSG_KEEPALIVE_REPLY, c.payload);
        EXPECT_EQ(engine.keepalive_interval.load(), c.interval);
        EXPECT_EQ(engine.keepalive_limit.load(), c.limit);
        EXPECT_EQ(engine.retry_count.load(), c.applied ? 0 : 5);
        EXPECT_EQ(engine.keepalive_time_us.load(), c.applied ? clock.now_us() : 0);
    }
}

TEST_F(ServerMessages, RegisterReplies) {
    engine.reg_mode = 0;  // a client that registers
    choose_first_server();
    engine.retry_count = 6;
    feed(MSG_REGISTER_REPLY, "1|3|600|1,2-3|0|0|2");
    EXPECT_EQ(engine.reg_mode.load(), 1);
    EXPECT_EQ(engine.reg_session_limit.load(), 3);
    EXPECT_EQ(engine.register_interval.load(), 600);
    EXPECT_EQ(engine.reg_session_bonus.load(), 2);
    EXPECT_EQ(engine.register_time.load(), time_seconds());
    EXPECT_EQ(engine.retry_count.load(), 0);

    // A lone 0 refuses and leaves the other fields as they were.
    clock.advance(7000000);
    feed(MSG_REGISTER_REPLY, "0");
    EXPECT_EQ(engine.reg_mode.load(), -1);
    EXPECT_EQ(engine.reg_session_limit.load(), 3);
    EXPECT_EQ(engine.register_interval.load(), 600);
    EXPECT_EQ(engine.reg_session_bonus.load(), 2);
    EXPECT_EQ(engine.register_time.load(), time_seconds());

    // The text field must match [0-9,-]: the fields behind it then keep their values.
    feed(MSG_REGISTER_REPLY, "1|4|300|abc|0|0|9");
    EXPECT_EQ(engine.reg_mode.load(), 1);
    EXPECT_EQ(engine.reg_session_limit.load(), 4);
    EXPECT_EQ(engine.register_interval.load(), 300);
    EXPECT_EQ(engine.reg_session_bonus.load(), 2);
}

TEST_F(ServerMessages, DispatcherDropsWhatIsNotAWholeDatagram) {
    choose_first_server();
    TestDatagram good = make_datagram(MSG_KEEPALIVE_REPLY, "1|45|0", before_now(1000));
    sockaddr_in from = endpoint("10.1.1.1", 8888);
    auto deliver = [&](TestDatagram d) {
        engine.keepalive_interval = 30;
        server_dispatch(engine, 0, d.bytes, d.size, sizeof d.bytes,
                        reinterpret_cast<const sockaddr*>(&from), sizeof from);
        return engine.keepalive_interval.load() == 45;
    };
    EXPECT_TRUE(deliver(good));

    TestDatagram bad = good;
    bad.bytes[0] = 'P';
    EXPECT_FALSE(deliver(bad));
    bad = good;
    bad.size -= 1;
    EXPECT_FALSE(deliver(bad));
    bad = good;
    bad.size += 1;
    EXPECT_FALSE(deliver(bad));
    bad = good;
    bad.size = 10;
    EXPECT_FALSE(deliver(bad));

    // The version is not examined.
    TestDatagram version2 = make_datagram(MSG_KEEPALIVE_REPLY, "1|45|0", before_now(1000), 9, 2);
    EXPECT_TRUE(deliver(version2));

    // A type the server link does not handle changes nothing.
    TestDatagram other = make_datagram(MSG_PEER_HELLO, "1|45|0", before_now(1000));
    EXPECT_FALSE(deliver(other));
}

// What a stranger can build (the cipher's key travels in the header) changes nothing on the
// server link: every such datagram is dropped, with a line in the log. Each row comes from a
// sender that is close to right but not right.
TEST_F(ServerMessages, MessagesFromTheWrongSenderChangeNothing) {
    engine.reg_mode = 0;
    choose_first_server();  // list 10.1.1.2, 10.1.1.1; 10.1.1.1 chosen
    struct Row {
        const char* what;
        uint16_t type;
        const char* text;
        const char* ip;
        uint16_t port;
    } rows[] = {
        {"list from a listed server that was not asked", MSG_SERVER_LIST, "10.6.6.6", "10.1.1.2", 8888},
        {"list from the asked address, other port", MSG_SERVER_LIST, "10.6.6.6", "10.1.1.1", 8889},
        {"register reply from another listed server", MSG_REGISTER_REPLY, "0|9|9|0|0|0|9", "10.1.1.2", 8888},
        {"register reply from the chosen address, other port", MSG_REGISTER_REPLY, "0", "10.1.1.1", 9999},
        {"keepalive refusal from another listed server", MSG_KEEPALIVE_REPLY, "0|30|0", "10.1.1.2", 8888},
        {"keepalive reply from a stranger", MSG_KEEPALIVE_REPLY, "1|6|1", "192.0.2.99", 8888},
        {"probe reply from a stranger", MSG_PROBE_REPLY, "198.51.100.9:1", "192.0.2.99", 8888},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        engine.keepalive_interval = 30;
        engine.retry_count = 4;
        log.clear();
        feed(r.type, r.text, r.ip, r.port);
        EXPECT_EQ(list(), (std::vector<std::string>{"10.1.1.2", "10.1.1.1"}));
        EXPECT_EQ(engine.reg_mode.load(), 0);
        EXPECT_EQ(engine.keepalive_interval.load(), 30);
        EXPECT_EQ(engine.retry_count.load(), 4);
        EXPECT_EQ(chosen(), "10.1.1.1");
        EXPECT_EQ(engine.servers_answered.load(), 1);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("dropped ") + packet_type_name(r.type) + " from " + r.ip),
                  std::string::npos)
            << lines[0];
    }

    // A client that does not register (mode 2, this client) takes no register reply at all,
    // not even from the chosen server: one would take it offline for good.
    engine.reg_mode = 2;
    feed(MSG_REGISTER_REPLY, "0", "10.1.1.1", 8888);
    EXPECT_EQ(engine.reg_mode.load(), 2);
}

// Ports are read as "%hd": a server that prints port 40000 as -25536 means port 40000.
TEST_F(ServerMessages, SignedPortsInProbeReplies) {
    feed(MSG_SERVER_LIST, "10.1.1.1|10.1.1.2");
    feed(MSG_PROBE_REPLY, "203.0.113.5:-25536", "10.1.1.1");
    EXPECT_EQ(entry("10.1.1.1").reflexive_port, 40000);
    feed(MSG_PROBE_REPLY, "203.0.113.5:40000", "10.1.1.2");
    EXPECT_EQ(engine.nat_type.load(), 0) << "the same port, written two ways";
    // Out of range for a 16-bit port: no match.
    feed(MSG_PROBE_REPLY, "203.0.113.5:70000", "10.1.1.1");
    EXPECT_EQ(entry("10.1.1.1").reflexive_port, 40000);
}

}  // namespace
