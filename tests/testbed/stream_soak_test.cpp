// Soak of the reliable stream through the impairment relay: two stream ends, each with its
// receive, sender and tick threads, talk through a relay that drops, duplicates, reorders and
// delays. 2,000 messages of 1 to 10,240 bytes in each direction must arrive intact, in order and
// one per read.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "p2p/session/stream_internal.h"
#include "base/test_clock.h"
#include "testbed/impair/impair.h"
#include "testbed/impair/stream_link.h"

namespace {

struct Soak {
    const char* name;
    ImpairConfig network;
    int messages;
    // Above 1: everything (relay delays, stream timers, ticks) runs on a clock this many times
    // faster than real time. A 50 ms path gives the stream about one segment and a half per
    // round trip under 10% loss, so 2,000 messages take some ten minutes of its time.
    double clock_factor;
};

void soak(const Soak& run) {
    SCOPED_TRACE(run.name);
    ScaledClock fast(run.clock_factor);
    struct ClockGuard {
        explicit ClockGuard(TimeSource* source) { time_source_install(source); }
        ~ClockGuard() { time_source_install(nullptr); }
    } clock_guard(run.clock_factor > 1 ? &fast : nullptr);
    StreamEnd a, b;
    // The round trip the ends' keepalives would measure: the relay's delay, both ways.
    const uint32_t rtt_us = 2 * run.network.delay_us;
    ASSERT_TRUE(stream_end_open(a, rtt_us));
    ASSERT_TRUE(stream_end_open(b, rtt_us));
    ImpairRelay* relay = impair_open(run.network, "127.0.0.1", 0, 0);
    ASSERT_NE(nullptr, relay);
    impair_set_peer(relay, 0, a.address);
    impair_set_peer(relay, 1, b.address);
    sockaddr_in via{};
    addr_resolve_ipv4("127.0.0.1", impair_port(relay, 0), &via);
    stream_end_point_to(a, via);
    addr_resolve_ipv4("127.0.0.1", impair_port(relay, 1), &via);
    stream_end_point_to(b, via);

    std::atomic<bool> relay_stop{false};
    std::thread relay_thread([&] { impair_run(relay, relay_stop); });
    stream_end_start(a, true);
    stream_end_start(b, true);
    stream_end_keepalive(a);
    stream_end_keepalive(b);

    const MessagePlan plan_ab{31, 1, 10'240}, plan_ba{32, 1, 10'240};
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(400);
    std::atomic<bool> abort{false};
    int written_ab = 0, written_ba = 0, read_ab = 0, read_ba = 0;
    std::string error_ab, error_ba;
    {
        std::thread w1([&] { written_ab = stream_write_plan(a, plan_ab, run.messages, deadline, abort); });
        std::thread w2([&] { written_ba = stream_write_plan(b, plan_ba, run.messages, deadline, abort); });
        std::thread r1([&] {
            read_ab = stream_read_plan(b, plan_ab, run.messages, 10'240, deadline, abort, &error_ab);
            if (read_ab < run.messages) abort = true;
        });
        std::thread r2([&] {
            read_ba = stream_read_plan(a, plan_ba, run.messages, 10'240, deadline, abort, &error_ba);
            if (read_ba < run.messages) abort = true;
        });
        for (std::thread* t : {&w1, &w2, &r1, &r2}) t->join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stream_end_stop(a);
    stream_end_stop(b);
    relay_stop = true;
    relay_thread.join();

    ImpairStats s = impair_stats(relay);
    SessionInfo ia{}, ib{};
    stream_fill_info(a.session, &ia);
    stream_fill_info(b.session, &ib);
    std::printf("[ soak ] %s: %.1f s (real), relay received %llu dropped %llu duplicated %llu reordered %llu; "
                "sent a %d (resent %d) b %d (resent %d); segment size a %d b %d\n",
                run.name, seconds, static_cast<unsigned long long>(s.received),
                static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.duplicated),
                static_cast<unsigned long long>(s.reordered), ia.tx_packets, ia.tx_resent, ib.tx_packets,
                ib.tx_resent, int{a.session.send_stream->segment_size},
                int{b.session.send_stream->segment_size});
    stream_end_close(a);
    stream_end_close(b);
    impair_close(relay);

    EXPECT_EQ(run.messages, written_ab);
    EXPECT_EQ(run.messages, written_ba);
    EXPECT_EQ(run.messages, read_ab) << error_ab;
    EXPECT_EQ(run.messages, read_ba) << error_ba;
    EXPECT_GT(s.dropped, 0u);
    EXPECT_GT(s.duplicated, 0u);
    EXPECT_GT(s.reordered, 0u);
}

ImpairConfig bad_network(uint32_t delay_us, uint64_t seed) {
    ImpairConfig c;
    c.loss = 0.10;
    c.duplicate = 0.05;
    c.reorder = 0.05;
    c.delay_us = delay_us;
    c.seed = seed;
    return c;
}

TEST(StreamSoak, TwoThousandMessagesEachWayAtTenPercentLoss) {
    soak({"10% loss, 5% duplicated, 5% reordered", bad_network(0, 41), 2000, 1});
}

TEST(StreamSoak, TwoThousandMessagesEachWayAtTenPercentLossAnd50MsDelay) {
    soak({"10% loss, 5% duplicated, 5% reordered, 50 ms delay", bad_network(50'000, 42), 2000, 10});
}

}  // namespace
