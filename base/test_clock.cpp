/*
 * ManualClock keeps a virtual time of day and a monotonic reading in two atomics that move only
 * through set, set_us, advance and the waits. ScaledClock instead derives virtual time from the
 * real monotonic time elapsed since construction, multiplied by the factor. Its waits sleep the
 * real equivalent, rounded up. Both turn microseconds into a TimeOfDay through split_us.
 */
#include "base/test_clock.h"

#include <chrono>

#include "platform/clock.h"

namespace {

void split_us(int64_t us, TimeOfDay* out) {
    int64_t secs = us / 1000000;
    int64_t micros = us % 1000000;
    // Floors toward minus infinity for times before 1970: -1 us becomes seconds -1, microseconds
    // 999999.
    if (micros < 0) {
        micros += 1000000;
        secs -= 1;
    }
    out->seconds = static_cast<int32_t>(secs);
    out->microseconds = static_cast<int32_t>(micros);
}

}  // namespace

ManualClock::ManualClock(int64_t start_us) : now_us_(start_us), monotonic_us_(start_us) {}

void ManualClock::now(TimeOfDay* out) { split_us(now_us_.load(), out); }
void ManualClock::wait(uint32_t microseconds) { advance(microseconds); }
int64_t ManualClock::monotonic_us() { return monotonic_us_.load(); }
// Consumes a pending signal under the lock but never blocks on the condition variable; time moves
// only through advance.
bool ManualClock::wait_or_woken(WakeSignal& wake, uint32_t microseconds) {
    {
        std::lock_guard<std::mutex> guard(wake.lock);
        if (wake.pending) {
            wake.pending = false;
            return true;
        }
    }
    advance(microseconds);
    return false;
}
void ManualClock::set(const TimeOfDay& time) {
    // Widened to 64 bits before the multiply, since seconds times 10^6 exceeds 32 bits.
    now_us_.store(static_cast<int64_t>(time.seconds) * 1000000 + time.microseconds);
}
void ManualClock::set_us(int64_t microseconds_since_1970) { now_us_.store(microseconds_since_1970); }
void ManualClock::advance(int64_t microseconds) {
    now_us_.fetch_add(microseconds);
    monotonic_us_.fetch_add(microseconds);
}
int64_t ManualClock::now_us() const { return now_us_.load(); }

// A factor of zero or less falls back to 1.0; a negative start takes the real time of day.
ScaledClock::ScaledClock(double factor, int64_t start_us)
    : factor_(factor > 0 ? factor : 1.0),
      start_us_(start_us >= 0 ? start_us : os_wall_clock_us()),
      real_start_us_(os_monotonic_us()) {}

int64_t ScaledClock::now_us() const {
    double real_us = static_cast<double>(os_monotonic_us() - real_start_us_);
    // Factor 100 with 50 ms of real time gives 5 s of virtual time.
    return start_us_ + static_cast<int64_t>(real_us * factor_);
}

void ScaledClock::now(TimeOfDay* out) { split_us(now_us(), out); }

void ScaledClock::wait(uint32_t microseconds) {
    if (microseconds == 0) return;
    // Sleep until virtual time has moved on by the full amount: an absolute deadline on the
    // monotonic clock, so interrupted or early wake-ups never shorten the virtual wait.
    double real_us = microseconds / factor_;
    // Rounds the real duration up: 1000 us at factor 3 is 333.33 real us, which becomes 334.
    os_sleep_until_us(os_monotonic_us() + static_cast<int64_t>(real_us + 0.999));
}

int64_t ScaledClock::boot_us() { return os_boot_us(); }

bool ScaledClock::wait_or_woken(WakeSignal& wake, uint32_t microseconds) {
    auto real = std::chrono::microseconds(static_cast<int64_t>(microseconds / factor_ + 0.999));
    auto until = std::chrono::steady_clock::now() + real;
    std::unique_lock<std::mutex> guard(wake.lock);
    bool woken = wake.changed.wait_until(guard, until, [&wake] { return wake.pending; });
    wake.pending = false;
    return woken;
}
