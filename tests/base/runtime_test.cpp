#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/test_clock.h"

namespace {

class WithManualClock : public ::testing::Test {
protected:
    void SetUp() override { time_source_install(&clock); }
    void TearDown() override { time_source_install(nullptr); }
    ManualClock clock;
};

TEST_F(WithManualClock, TimeOfDayAndCalendarSeconds) {
    clock.set_us(1'500'000);
    TimeOfDay t{};
    EXPECT_EQ(0, time_of_day(&t));
    EXPECT_EQ(1, t.seconds);
    EXPECT_EQ(500000, t.microseconds);
    EXPECT_EQ(1, time_seconds());
    EXPECT_EQ(-1, time_of_day(nullptr));
}

TEST_F(WithManualClock, ElapsedMicroseconds) {
    clock.set(TimeOfDay{10000, 200000});
    struct Case {
        TimeOfDay then;
        uint32_t expected;
    } cases[] = {
        {{0, 0}, 0},                 // never
        {{-5, 0}, 0},                // never
        {{9998, 700000}, 1500000},   // 1.5 s ago, borrowing a second
        {{10000, 200000}, 0},        // now
        {{10001, 0}, 0},             // a later second
        {{10000 - 4295, 200000}, static_cast<uint32_t>(4295000000ULL)},  // wraps in 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, elapsed_us(&c.then)) << c.then.seconds << "." << c.then.microseconds;
    EXPECT_EQ(0u, elapsed_us(nullptr));
}

TEST_F(WithManualClock, WaitsGoThroughTheClockInWholeMilliseconds) {
    int64_t start = clock.now_us();
    wait_us(500);  // less than a millisecond: returns at once
    EXPECT_EQ(start, clock.now_us());
    wait_us(100999);
    EXPECT_EQ(start + 100000, clock.now_us());
    sleep_seconds(30);
    EXPECT_EQ(start + 30100000, clock.now_us());
    sleep_seconds(5000);  // longer than one 32-bit microsecond wait
    EXPECT_EQ(start + 5030100000LL, clock.now_us());
    sleep_seconds(-1);
    EXPECT_EQ(start + 5030100000LL, clock.now_us());
}

TEST_F(WithManualClock, MonotonicSecondsIgnoreClockStepsButFollowWaits) {
    int64_t start = time_monotonic_seconds();
    clock.set_us(clock.now_us() - 3600LL * 1'000'000);  // the time of day steps back an hour
    EXPECT_EQ(start, time_monotonic_seconds());
    clock.set_us(clock.now_us() + 7200LL * 1'000'000);  // and forward two
    EXPECT_EQ(start, time_monotonic_seconds());
    sleep_seconds(30);
    EXPECT_EQ(start + 30, time_monotonic_seconds());
    clock.advance(5'000'000);
    EXPECT_EQ(start + 35, time_monotonic_seconds());
}

// A wake-up given before the wait (while the loop was busy) or during it ends the wait; a wait
// nobody signals runs its full length on whichever clock is installed.
TEST_F(WithManualClock, WakeSignalEndsAWaitAndIsNotLost) {
    WakeSignal wake;
    int64_t start = clock.now_us();
    EXPECT_FALSE(wait_us_or_woken(wake, 250'000));
    EXPECT_EQ(start + 250'000, clock.now_us());
    wake_signal(wake);
    wake_signal(wake);  // two signals before one wait: one early return
    EXPECT_TRUE(wait_us_or_woken(wake, 1'000'000));
    EXPECT_EQ(start + 250'000, clock.now_us());
    EXPECT_FALSE(wait_us_or_woken(wake, 1'000'000));
    EXPECT_EQ(start + 1'250'000, clock.now_us());
}

TEST(ScaledClock, WakeSignalFromAnotherThreadEndsAWait) {
    ScaledClock clock(1000.0, 1'600'000'000LL * 1'000'000);
    time_source_install(&clock);
    WakeSignal wake;
    // 30 virtual seconds without a signal: 30 ms real, and the virtual time has moved on.
    int64_t before = clock.now_us();
    EXPECT_FALSE(wait_us_or_woken(wake, 30'000'000));
    EXPECT_GE(clock.now_us(), before + 30'000'000);
    // A wait of a virtual hour (3.6 s real) ends when another thread signals.
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        while (!waiting.load()) std::this_thread::yield();
        wake_signal(wake);
    });
    waiting = true;
    bool woken = wait_us_or_woken(wake, 3'600'000'000u);
    waker.join();
    time_source_install(nullptr);
    EXPECT_TRUE(woken);
}

TEST(SystemClock, MonotonicSecondsMoveWithWaits) {
    int64_t start = time_monotonic_seconds();
    sleep_seconds(1);
    EXPECT_GE(time_monotonic_seconds(), start + 1);
}

TEST(ScaledClock, VirtualTimeRunsFastAndAgreesAcrossThreads) {
    ScaledClock clock(1000.0, 1'600'000'000LL * 1'000'000);
    time_source_install(&clock);
    // Two threads each wait 5 virtual seconds (5 ms real); each sees the full wait elapse.
    std::atomic<int> ok{0};
    auto body = [&] {
        int64_t before = time_seconds();
        int64_t before_monotonic = time_monotonic_seconds();
        TimeOfDay t0{};
        time_of_day(&t0);
        sleep_seconds(5);
        if (time_seconds() >= before + 5 && elapsed_us(&t0) >= 5000000u &&
            time_monotonic_seconds() >= before_monotonic + 5) {
            ok++;
        }
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    time_source_install(nullptr);
    EXPECT_EQ(2, ok.load());
    EXPECT_GE(clock.now_us(), 1'600'000'005LL * 1'000'000);
}

TEST(Random, RangeIsHalfOpenAndSymmetric) {
    random_seed();
    struct Case {
        int32_t a, b, lo, hi;  // results in [lo, hi]
    } cases[] = {{5, 60, 5, 59}, {60, 5, 5, 59}, {1, 18, 1, 17}, {2000, 65000, 2000, 64999}, {7, 7, 7, 7}};
    for (const auto& c : cases) {
        std::set<int32_t> seen;
        for (int i = 0; i < 20000; ++i) {
            int32_t r = random_range(c.a, c.b);
            ASSERT_GE(r, c.lo);
            ASSERT_LE(r, c.hi);
            seen.insert(r);
        }
        if (c.hi - c.lo < 100) {
            EXPECT_EQ(static_cast<size_t>(c.hi - c.lo + 1), seen.size()) << c.a << "," << c.b;
        }
    }
}

// Draws come from the kernel: seeding at the same clock reading does not repeat them, and the
// whole range of ports can come out (a 15-bit draw reaches at most 32768 of its 63000 values).
TEST(Random, NotFromTheClockAndCoversTheRange) {
    ManualClock clock;
    time_source_install(&clock);
    auto draw = [] {
        random_seed();
        std::vector<int32_t> v;
        for (int i = 0; i < 8; ++i) v.push_back(random_range(2000, 65000));
        return v;
    };
    std::vector<int32_t> first = draw();
    EXPECT_NE(first, draw());
    time_source_install(nullptr);

    std::set<int32_t> seen;
    for (int i = 0; i < 300000; ++i) seen.insert(random_range(2000, 65000));
    EXPECT_GT(seen.size(), 40000u);
}

TEST(SplitFields, PiecesAndCapacity) {
    struct Case {
        const char* text;
        int capacity;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a||b", 10, {"a", "", "b"}},
        {"a|", 10, {"a", ""}},
        {"", 10, {}},
        {"abc", 10, {"abc"}},
        {"|", 10, {"", ""}},
        {"a|b|c|d", 2, {"a", "b"}},  // past the capacity the rest is dropped
        {"a|b", 0, {}},
    };
    for (const auto& c : cases) {
        std::string buf = c.text;
        buf.push_back('\0');
        std::vector<char*> fields(12, nullptr);
        int n = split_fields(buf.data(), fields.data(), c.capacity, '|');
        ASSERT_EQ(static_cast<int>(c.pieces.size()), n) << '"' << c.text << '"';
        for (int i = 0; i < n; ++i) EXPECT_EQ(c.pieces[static_cast<size_t>(i)], fields[static_cast<size_t>(i)]);
        for (size_t i = static_cast<size_t>(n); i < fields.size(); ++i) EXPECT_EQ(nullptr, fields[i]);
    }
    char* fields[2];
    EXPECT_EQ(0, split_fields(nullptr, fields, 2, '|'));
}

std::atomic<int> ran{0};
std::atomic<bool> release{false};

TEST(Threads, StartAndJoin) {
    ran = 0;
    Thread t = thread_start([] { ran++; });
    ASSERT_TRUE(t);
    thread_join(t);
    EXPECT_FALSE(t);
    EXPECT_EQ(1, ran.load());
    thread_join(t);  // joining again does nothing
    Thread none = thread_start(nullptr);
    EXPECT_FALSE(none);
    thread_join(none);
}

TEST(Threads, JoinGivesUpOnAThreadThatKeepsRunning) {
    ran = 0;
    release = false;
    Thread t = thread_start([] {
        for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ran++;
    });
    thread_join(t);  // returns after the bounded wait, thread still running
    EXPECT_FALSE(t);
    EXPECT_EQ(0, ran.load());
    release = true;
    for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, ran.load());
}

}  // namespace
