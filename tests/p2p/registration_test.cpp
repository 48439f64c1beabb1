// The registration state machine on a local engine record under the manual test clock: what it
// sends, when, and how it restarts. Loopback sockets stand in for the servers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/engine.h"
#include "p2p/net.h"
#include "p2p/registration.h"
#include "p2p/server_messages.h"
#include "base/test_clock.h"
#include "p2p/test_datagrams.h"

namespace {

constexpr int64_t START_US = 1'600'000'000LL * 1'000'000;
constexpr int64_t STEP_US = 50'000;  // one main-loop cycle

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        time_source_install(&clock);
        ASSERT_TRUE(server.ok());
        strcpy(engine.server_host, "127.0.0.1");
        engine.server_port = server.port();
        engine.keepalive_interval = 30;
        engine.reg_mode = 2;
        ASSERT_TRUE(engine_open_server_socket(engine));
    }
    void TearDown() override {
        int32_t sock = engine.server_socket.load();
        udp_close(&sock);
        server_list_free(engine);
        time_source_install(nullptr);
    }

    int64_t elapsed_ms() const { return (clock.now_us() - START_US) / 1000; }

    // Runs main-loop cycles for `seconds` of virtual time, collecting what the server got.
    // on_receive may answer (it runs right after the cycle that sent).
    template <typename F>
    std::vector<Received> run(double seconds, F on_receive) {
        std::vector<Received> all;
        const int64_t end = clock.now_us() + static_cast<int64_t>(seconds * 1e6);
        while (clock.now_us() < end) {
            registration_step(engine);
            for (const Received& r : server.drain(elapsed_ms())) {
                all.push_back(r);
                on_receive(r);
            }
            clock.advance(STEP_US);
        }
        return all;
    }
    std::vector<Received> run(double seconds) {
        return run(seconds, [](const Received&) {});
    }

    // Like run, but each cycle sleeps as long as the engine's main loop would; counts the cycles.
    template <typename F>
    std::vector<Received> run_by_deadlines(double seconds, int* cycles, F on_receive) {
        std::vector<Received> all;
        const int64_t end = clock.now_us() + static_cast<int64_t>(seconds * 1e6);
        *cycles = 0;
        while (clock.now_us() < end) {
            registration_step(engine);
            ++*cycles;
            for (const Received& r : server.drain(elapsed_ms())) {
                all.push_back(r);
                on_receive(r);
            }
            clock.advance(engine_main_wait_us(engine));
        }
        return all;
    }

    // A datagram from the server, as the server receive thread would hand it over.
    void reply(uint16_t type, const char* text) {
        TestDatagram d = make_datagram(type, text, before_now(1000));
        sockaddr_in from = endpoint("127.0.0.1", server.port());
        server_dispatch(engine, engine.server_socket.load(), d.bytes, d.size, sizeof d.bytes,
                        reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }

    // The state right after the first probe reply and the NAT test: ready to keep alive.
    void make_registered(int nat_type, const char* identity) {
        server_list_add(engine, "127.0.0.1");
        engine.servers_answered = 1;
        engine.nat_type = nat_type;
        std::lock_guard<std::mutex> guard(engine.text_lock);
        strcpy(engine.identity, identity);
        sockaddr_in a = endpoint("127.0.0.1", server.port());
        memcpy(&engine.server_addr, &a, sizeof a);
        engine.server_addr_len = sizeof a;
        strcpy(engine.server_addr_text, "127.0.0.1");
    }

    bool server_list_empty() {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        return engine.server_list == nullptr;
    }

    ManualClock clock{START_US};
    FakeServer server;
    EngineState engine;
};

std::vector<int64_t> times_of(const std::vector<Received>& all, uint16_t type) {
    std::vector<int64_t> out;
    for (const Received& r : all)
        if (r.type == type) out.push_back(r.at_ms);
    return out;
}

constexpr const char* ID32 = "0123456789abcdef0123456789abcdef";

TEST_F(Registration, TenUnansweredListRequestsThenRestartOnANewPort) {
    const uint16_t first_port = engine.local_port.load();
    auto all = run(54);
    ASSERT_EQ(all.size(), 11u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(all[i].type, MSG_SERVER_LIST_REQUEST);
        EXPECT_EQ(all[i].text, "1");
        EXPECT_EQ(all[i].at_ms, static_cast<int64_t>(i) * 5000);
        EXPECT_EQ(all[i].from_port, first_port);
        EXPECT_EQ(all[i].sequence, i + 1);  // the first datagram carries 1
    }
    // The eleventh attempt restarts instead of sending; the next cycle sends from the new port.
    EXPECT_EQ(all[10].at_ms, 50050);
    EXPECT_NE(all[10].from_port, first_port);
    EXPECT_EQ(all[10].from_port, engine.local_port.load());
    EXPECT_EQ(all[10].sequence, 11u);  // the counter survives the restart
}

TEST_F(Registration, UnresolvableServerCountsAttemptsWithoutSending) {
    engine.server_host[0] = '\0';  // resolves to nothing
    const uint16_t first_port = engine.local_port.load();
    run(49);
    EXPECT_EQ(engine.retry_count.load(), 10);
    EXPECT_EQ(engine.local_port.load(), first_port);
    run(2);
    EXPECT_LE(engine.retry_count.load(), 1);
    EXPECT_NE(engine.local_port.load(), first_port);
}

TEST_F(Registration, ListThenProbeThenNatTestWithOneServer) {
    auto all = run(0.2, [&](const Received& r) {
        if (r.type == MSG_SERVER_LIST_REQUEST) reply(MSG_SERVER_LIST, "127.0.0.1");
        if (r.type == MSG_PROBE) {
            char text[40];
            snprintf(text, sizeof text, "127.0.0.1:%u", r.from_port);
            reply(MSG_PROBE_REPLY, text);
        }
    });
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].type, MSG_SERVER_LIST_REQUEST);
    EXPECT_EQ(all[1].type, MSG_PROBE);
    EXPECT_EQ(all[1].text, "");
    EXPECT_EQ(all[1].at_ms, 50);
    // One listed server: no NAT test; the keepalive goes out at once and carries -1.
    EXPECT_EQ(engine.nat_type.load(), -1);
    EXPECT_EQ(all[2].type, MSG_KEEPALIVE);
    std::lock_guard<std::mutex> guard(engine.text_lock);
    EXPECT_EQ(all[2].text, std::string(engine.identity) + "|22|-1|2|0|1");
}

TEST_F(Registration, KeepaliveDueTimesAndRestartAfterTenUnanswered) {
    make_registered(4, ID32);
    bool answered_once = false;
    auto all = run(85, [&](const Received& r) {
        if (r.type == MSG_KEEPALIVE && !answered_once) {
            clock.advance(1'000'000);  // the reply comes 1 s later
            reply(MSG_KEEPALIVE_REPLY, "1|30|0");
            answered_once = true;
        }
    });
    for (const Received& r : all) {
        if (r.type == MSG_KEEPALIVE) {
            EXPECT_EQ(r.text, std::string(ID32) + "|22|4|2|0|1");
        }
    }
    EXPECT_TRUE(times_of(all, MSG_REGISTER).empty());  // mode 2 never registers

    // First keepalive at once; reply at 1.0 s; the next one once 30 s have passed since the
    // reply (on the first cycle after 31.0 s), then every 5 s; the eleventh attempt restarts.
    EXPECT_EQ(times_of(all, MSG_KEEPALIVE),
              (std::vector<int64_t>{0, 31050, 36000, 41000, 46000, 51000, 56000, 61000, 66000,
                                    71000, 76000}));
    EXPECT_EQ(times_of(all, MSG_SERVER_LIST_REQUEST), (std::vector<int64_t>{81050}));
    EXPECT_EQ(engine.nat_type.load(), 0);
}

// A moved network: the registered engine starts over on a new port at once, and its first
// request goes out in the same pass although one went out a moment ago on the old path.
TEST_F(Registration, NetworkChangeRegistersAgainAtOnceFromANewPort) {
    make_registered(4, ID32);
    engine.keepalive_time_us = START_US;  // online
    auto before = run(0.1);
    ASSERT_EQ(times_of(before, MSG_KEEPALIVE).size(), 1u);
    const uint16_t first_port = engine.local_port.load();
    LogLines log;

    registration_network_changed(engine);
    EXPECT_EQ(engine_online(engine), 0) << "offline until the new path is registered";
    EXPECT_TRUE(server_list_empty());
    EXPECT_EQ(engine.nat_type.load(), 0) << "the NAT is tested again";
    EXPECT_NE(engine.local_port.load(), first_port);
    EXPECT_EQ(engine.network_restarts.load(), 1);
    EXPECT_NE(log.all().find("network changed: registering again from local port"), std::string::npos);

    auto after = run(0.05);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].type, MSG_SERVER_LIST_REQUEST);
    EXPECT_EQ(after[0].from_port, engine.local_port.load());
}

// The main loop sleeps until the next keepalive is due instead of looking every 50 ms: the same
// keepalives and the restart go out at the very same times as with a look every 50 ms, with a
// cycle a second at most instead of twenty.
TEST_F(Registration, SleepingUntilTheNextDeadlineKeepsEveryKeepaliveTime) {
    make_registered(4, ID32);
    bool answered_once = false;
    int cycles = 0;
    auto all = run_by_deadlines(81.1, &cycles, [&](const Received& r) {
        if (r.type == MSG_KEEPALIVE && !answered_once) {
            clock.advance(1'000'000);
            reply(MSG_KEEPALIVE_REPLY, "1|30|0");
            answered_once = true;
        }
    });
    EXPECT_EQ(times_of(all, MSG_KEEPALIVE),
              (std::vector<int64_t>{0, 31050, 36000, 41000, 46000, 51000, 56000, 61000, 66000,
                                    71000, 76000}));
    EXPECT_EQ(times_of(all, MSG_SERVER_LIST_REQUEST), (std::vector<int64_t>{81050}));
    EXPECT_LE(cycles, 90);

    // Registered and answered: the loop sleeps its longest wait until the next keepalive is near.
    make_registered(4, ID32);
    engine.retry_count = 0;
    engine.keepalive_sent = time_seconds();
    reply(MSG_KEEPALIVE_REPLY, "1|30|0");
    EXPECT_EQ(engine_main_wait_us(engine), 1'000'000u);
    clock.advance(29'500'000);
    EXPECT_EQ(engine_main_wait_us(engine), 501'000u);
    clock.advance(501'000);
    EXPECT_EQ(engine_main_wait_us(engine), 50'000u);  // due: the shortest wait
}

TEST_F(Registration, RefusedKeepalivePausesFiveToFiftyNineSecondsThenRestarts) {
    std::set<int64_t> pauses;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        make_registered(2, ID32);
        engine.keepalive_sent = 0;
        engine.retry_count = 0;
        const uint16_t port_before = engine.local_port.load();
        reply(MSG_KEEPALIVE_REPLY, "0|30|0");
        EXPECT_EQ(engine.keepalive_interval.load(), 0);

        const int64_t before = clock.now_us();
        registration_step(engine);
        const int64_t paused = clock.now_us() - before;
        EXPECT_GE(paused, 5'000'000);
        EXPECT_LE(paused, 59'000'000);
        pauses.insert(paused);

        EXPECT_EQ(engine.keepalive_interval.load(), 30);
        EXPECT_TRUE(server_list_empty());
        EXPECT_EQ(engine.servers_answered.load(), 0);
        EXPECT_EQ(engine.reg_mode.load(), 2);
        EXPECT_NE(engine.local_port.load(), port_before);
        std::lock_guard<std::mutex> guard(engine.text_lock);
        EXPECT_STREQ(engine.identity, ID32);  // the identity survives the restart
    }
    EXPECT_GT(pauses.size(), 1u);
    // The cycle after the pause asks for the server list again.
    auto all = run(0.1);
    EXPECT_EQ(times_of(all, MSG_SERVER_LIST_REQUEST).size(), 1u);
}

TEST_F(Registration, GatewayModeRegistersKeepsAliveAndRenews) {
    engine.reg_mode = 0;
    make_registered(3, "GW-0001");
    auto all = run(620, [&](const Received& r) {
        if (r.type == MSG_REGISTER) {
            clock.advance(1'000'000);
            reply(MSG_REGISTER_REPLY, "1|3|600|0|0|0|2");
        }
        if (r.type == MSG_KEEPALIVE) reply(MSG_KEEPALIVE_REPLY, "1|60|0");
    });
    EXPECT_EQ(times_of(all, MSG_REGISTER), (std::vector<int64_t>{0, 601000}));
    for (const Received& r : all) {
        if (r.type == MSG_REGISTER) {
            EXPECT_EQ(r.text, "GW-0001");
        }
        if (r.type == MSG_KEEPALIVE) {
            EXPECT_EQ(r.text, "GW-0001|22|3|2|0|0");
        }
    }
    auto keepalives = times_of(all, MSG_KEEPALIVE);
    ASSERT_FALSE(keepalives.empty());
    EXPECT_EQ(keepalives.front(), 1050);  // only once the registration was accepted
    EXPECT_EQ(engine.reg_mode.load(), 1);
    EXPECT_EQ(engine_online(engine), 1);
}

TEST_F(Registration, RefusedRegistrationSendsNoKeepaliveAndRetriesAfterTheInterval) {
    engine.reg_mode = 0;
    make_registered(3, "GW-0001");
    auto all = run(130, [&](const Received& r) {
        if (r.type == MSG_REGISTER) reply(MSG_REGISTER_REPLY, "0|0|60|0|0|0|0");
    });
    EXPECT_EQ(times_of(all, MSG_REGISTER), (std::vector<int64_t>{0, 60000, 120000}));
    EXPECT_TRUE(times_of(all, MSG_KEEPALIVE).empty());
    EXPECT_EQ(engine_online(engine), -2);
}

TEST_F(Registration, OnlineWhileTheLastKeepaliveReplyIsRecent) {
    make_registered(2, ID32);
    EXPECT_EQ(engine_online(engine), 0);  // no keepalive reply yet
    reply(MSG_KEEPALIVE_REPLY, "1|45|0");
    EXPECT_EQ(engine_online(engine), 1);
    clock.advance(75'000'000);  // interval + 30 s: still within
    EXPECT_EQ(engine_online(engine), 1);
    clock.advance(1'000'000);
    EXPECT_EQ(engine_online(engine), 0);

    reply(MSG_KEEPALIVE_REPLY, "1|45|0");
    engine.reg_mode = -1;
    EXPECT_EQ(engine_online(engine), -2);
    engine.reg_mode = 0;
    EXPECT_EQ(engine_online(engine), 0);
    engine.reg_mode = 1;
    EXPECT_EQ(engine_online(engine), 1);
    int32_t sock = engine.server_socket.load();
    udp_close(&sock);
    engine.server_socket = 0;
    EXPECT_EQ(engine_online(engine), -1);
}

// The NAT test against two loopback "servers": the chosen one (the fake server) answers the
// requests of the tests in `answer`; the second one only records the NAT_OPEN datagrams.
class NatTest : public Registration {
protected:
    void SetUp() override {
        Registration::SetUp();
        second_main = std::make_unique<FakeServer>("127.0.0.2", server.port());
        second_alt = std::make_unique<FakeServer>("127.0.0.2", static_cast<uint16_t>(server.port() + 1));
        if (!second_main->ok() || !second_alt->ok()) GTEST_SKIP() << "127.0.0.2 ports taken";
        server_list_add(engine, "127.0.0.2");
        make_registered(0, ID32);  // adds 127.0.0.1, the chosen server
        std::lock_guard<std::mutex> guard(engine.server_lock);
        for (ServerEntry* e = engine.server_list; e; e = e->next) e->delay_us = 1000;
        engine.servers_answered = 2;
    }

    // Runs the NAT test while a responder answers the chosen server's requests. `empty_reply`
    // tests get a header-only reply, which does not count.
    int run_nat_test(std::set<int> answer, std::set<int> empty_reply = {}) {
        std::vector<std::string> requests;
        std::vector<uint16_t> request_ports(4, 0);
        std::thread responder([&] {
            for (int waited = 0; waited < 100 && requests.size() < 3; ++waited) {
                int32_t s = server.sock();
                bool ready = false;
                if (udp_wait_readable(&s, 1, 20, &ready) <= 0) continue;
                std::vector<sockaddr_in> senders;
                auto got = server.drain(0, &senders);
                for (size_t i = 0; i < got.size(); ++i) {
                    if (got[i].type != MSG_NAT_TEST_REQUEST) continue;
                    requests.push_back(got[i].text);
                    int test = got[i].text.back() - '0';
                    if (test >= 1 && test <= 3) request_ports[test] = got[i].from_port;
                    PacketSequence seq{100};
                    if (answer.count(test))
                        packet_send(seq, server.sock(), reinterpret_cast<sockaddr*>(&senders[i]),
                                    sizeof senders[i], MSG_NAT_TEST_REPLY, "x");
                    if (empty_reply.count(test))
                        packet_send(seq, server.sock(), reinterpret_cast<sockaddr*>(&senders[i]),
                                    sizeof senders[i], MSG_NAT_TEST_REPLY, nullptr);
                }
            }
        });
        nat_test_step(engine);
        responder.join();

        const std::string prefix = "127.0.0.2|" + std::to_string(server.port()) + "|";
        EXPECT_EQ(requests, (std::vector<std::string>{prefix + "1", prefix + "2", prefix + "3"}));
        // Socket 2 opened the second server's port + 1, socket 3 its port; socket 1 nothing.
        auto opens_alt = second_alt->drain(0);
        auto opens_main = second_main->drain(0);
        EXPECT_EQ(opens_alt.size(), 1u);
        EXPECT_EQ(opens_main.size(), 1u);
        if (opens_alt.size() == 1 && opens_main.size() == 1) {
            EXPECT_EQ(opens_alt[0].type, MSG_NAT_OPEN);
            EXPECT_EQ(opens_alt[0].from_port, request_ports[2]);
            EXPECT_EQ(opens_main[0].from_port, request_ports[3]);
        }
        return engine.nat_type.load();
    }

    std::unique_ptr<FakeServer> second_main, second_alt;
};

TEST_F(NatTest, NoReplyGivesMinusFour) { EXPECT_EQ(run_nat_test({}), -4); }
TEST_F(NatTest, ReplyToTheSilentSocketMeansFullCone) { EXPECT_EQ(run_nat_test({1, 3}), 2); }
TEST_F(NatTest, ReplyToTheSocketThatOpenedPortPlusOneMeansRestrictedCone) {
    EXPECT_EQ(run_nat_test({2}), 3);
}
TEST_F(NatTest, ReplyOnlyToTheSocketThatOpenedThePortMeansPortRestricted) {
    EXPECT_EQ(run_nat_test({3}, {1, 2}), 4);
}
TEST_F(NatTest, ATestResultReplacesASymmetricVerdictFoundMeanwhile) {
    engine.nat_type = 5;  // as the server receive thread may set it while the test runs
    EXPECT_EQ(run_nat_test({3}), 4);
}

TEST_F(NatTest, WhenTheTestCannotRun) {
    // Only the chosen server has a usable delay: no second server.
    {
        std::lock_guard<std::mutex> guard(engine.server_lock);
        for (ServerEntry* e = engine.server_list; e; e = e->next)
            if (strcmp(e->ipv4_text, "127.0.0.2") == 0) e->delay_us = 0;
    }
    nat_test_step(engine);
    EXPECT_EQ(engine.nat_type.load(), -3);

    // Only one server answered within the second the test waits.
    engine.nat_type = 0;
    engine.servers_answered = 1;
    const int64_t before = clock.now_us();
    nat_test_step(engine);
    EXPECT_EQ(engine.nat_type.load(), -2);
    EXPECT_EQ(clock.now_us() - before, 1'000'000);

    // Only one server listed.
    server_list_free(engine);
    server_list_add(engine, "127.0.0.1");
    engine.nat_type = 0;
    nat_test_step(engine);
    EXPECT_EQ(engine.nat_type.load(), -1);
}

TEST(NatTypeOffer, SmallestTestResultWins) {
    struct Case { int current, offered, result; };
    const Case cases[] = {{0, 4, 4}, {-4, 3, 3}, {5, 4, 4}, {4, 2, 2}, {2, 3, 2}, {1, 2, 1}};
    for (const Case& c : cases) {
        EngineState engine;
        engine.nat_type = c.current;
        nat_type_offer(engine, c.offered);
        EXPECT_EQ(engine.nat_type.load(), c.result) << c.current << " <- " << c.offered;
    }
}

}  // namespace

// Why the engine is not online is written where it is found out, once per reason, and again
// only after the engine was online in between.
class RegistrationLog : public Registration {
protected:
    void SetUp() override {
        Registration::SetUp();
        log_open(LogStyle::none, LogLevel::info);
    }
    void TearDown() override {
        Registration::TearDown();
        log_open(LogStyle::none, LogLevel::info);
    }
    int count(const std::string& part) {
        int n = 0;
        for (const std::string& line : log.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    LogLines log;
};

TEST_F(RegistrationLog, ANameThatDoesNotResolveIsSaidOnceNotAsSilence) {
    std::strcpy(engine.server_host, "no such host.invalid");
    run(120);  // two restarts
    EXPECT_EQ(count("not online: the rendezvous host name \"no such host.invalid\" does not resolve"), 1) << log.all();
    EXPECT_EQ(log.lines().size(), 1u) << log.all();
}

TEST_F(RegistrationLog, SilentServersAndRefusalsAreSaidOnceEach) {
    run(120);  // nobody answers the list requests: two restarts
    EXPECT_EQ(count("not online: no rendezvous server answered 10 server list requests; starting over"), 1) << log.all();

    engine.reg_mode = 0;
    make_registered(3, "GW-0001");
    run(130, [&](const Received& r) {
        if (r.type == MSG_REGISTER) reply(MSG_REGISTER_REPLY, "0|0|60|0|0|0|0");
    });
    EXPECT_EQ(count("not online: the rendezvous server refused the registration (0)"), 1) << log.all();

    // Refused again, now the keepalive: the same reason as before, so only once it was online
    // in between is it written.
    make_registered(2, ID32);
    engine.reg_mode = 2;
    reply(MSG_KEEPALIVE_REPLY, "0|30|0");
    registration_step(engine);
    EXPECT_EQ(count("refused the keepalive"), 0) << log.all();
    make_registered(2, ID32);
    reply(MSG_KEEPALIVE_REPLY, "1|30|0");
    bool was_online = false;
    engine_note_online(engine, &was_online);
    reply(MSG_KEEPALIVE_REPLY, "0|30|0");
    engine.keepalive_sent = 0;
    registration_step(engine);
    EXPECT_EQ(count("not online: the rendezvous server refused the keepalive; starting over in"), 1) << log.all();
}

TEST_F(RegistrationLog, ComingOnlineAndGoingOfflineAreEachOneLine) {
    make_registered(2, ID32);
    {
        std::lock_guard<std::mutex> guard(engine.text_lock);
        std::strcpy(engine.server_addr_text, "127.0.0.1");
    }
    bool was_online = false;
    engine_note_online(engine, &was_online);
    EXPECT_TRUE(log.lines().empty());
    reply(MSG_KEEPALIVE_REPLY, "1|30|0");
    engine_note_online(engine, &was_online);
    engine_note_online(engine, &was_online);
    EXPECT_EQ(count("online: the rendezvous server 127.0.0.1 answers (NAT type 2)"), 1) << log.all();
    clock.advance(61'000'000);  // interval + 30 s passed without a reply
    engine_note_online(engine, &was_online);
    EXPECT_EQ(count("no longer online: the rendezvous server 127.0.0.1 stopped answering"), 1) << log.all();
    // Online in between: the same trouble is news again.
    engine_note_trouble(engine, ENGINE_TROUBLE_NO_ANSWER, "first");
    engine_note_trouble(engine, ENGINE_TROUBLE_NO_ANSWER, "again");
    reply(MSG_KEEPALIVE_REPLY, "1|30|0");
    engine_note_online(engine, &was_online);
    engine_note_trouble(engine, ENGINE_TROUBLE_NO_ANSWER, "after");
    EXPECT_EQ(count("not online: first"), 1);
    EXPECT_EQ(count("not online: again"), 0);
    EXPECT_EQ(count("not online: after"), 1);
}
