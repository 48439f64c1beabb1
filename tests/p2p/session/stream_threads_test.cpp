// The reliable stream with its threads: two ends on loopback, each with a receive thread, a
// sender thread and the 50 ms tick, writers and readers on threads of their own, and datagrams
// dropped and duplicated on arrival. Messages must arrive whole, in order and intact both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "testbed/impair/stream_link.h"

namespace {

struct Run {
    const char* name;
    double drop;
    double duplicate;
    int messages;
};

void exchange(const Run& run) {
    SCOPED_TRACE(run.name);
    StreamEnd a, b;
    ASSERT_TRUE(stream_end_open(a, 0, 11));
    ASSERT_TRUE(stream_end_open(b, 0, 12));
    stream_end_point_to(a, b.address);
    stream_end_point_to(b, a.address);
    for (StreamEnd* e : {&a, &b}) {
        e->drop = run.drop;
        e->duplicate = run.duplicate;
    }
    stream_end_start(a, true);
    stream_end_start(b, true);
    stream_end_keepalive(a);
    stream_end_keepalive(b);

    const MessagePlan plan_ab{21, 1, 10'240}, plan_ba{22, 1, 10'240};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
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
    stream_end_close(a);
    stream_end_close(b);
    EXPECT_EQ(run.messages, written_ab);
    EXPECT_EQ(run.messages, written_ba);
    EXPECT_EQ(run.messages, read_ab) << error_ab;
    EXPECT_EQ(run.messages, read_ba) << error_ba;
}

TEST(StreamThreads, MessagesArriveWholeInOrderBothWays) {
    exchange({"clean", 0, 0, 300});
}

TEST(StreamThreads, MessagesSurviveLossAndDuplicates) {
    exchange({"10% dropped, 5% duplicated", 0.10, 0.05, 300});
}

}  // namespace
