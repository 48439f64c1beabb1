// Test clocks for TimeSource: install one with time_source_install before starting the threads
// under test, and restore the system clock with time_source_install(nullptr) afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/runtime.h"

// Virtual time that moves only when told to. wait() advances it by the waited time and returns
// at once, so a single-threaded step test sees exactly the time its code waited for.
//
// Like the host's clocks it has a time of day and a monotonic reading: wait() and advance() move
// both, set() and set_us() move only the time of day, as a clock step does.
class ManualClock : public TimeSource {
public:
    explicit ManualClock(int64_t start_us = 1'600'000'000LL * 1'000'000);
    void now(TimeOfDay* out) override;
    void wait(uint32_t microseconds) override;
    int64_t monotonic_us() override;
    // A signal already given returns at once without moving time; otherwise like wait().
    bool wait_or_woken(WakeSignal& wake, uint32_t microseconds) override;

    void set(const TimeOfDay& time);
    void set_us(int64_t microseconds_since_1970);
    void advance(int64_t microseconds);
    int64_t now_us() const;

private:
    std::atomic<int64_t> now_us_;
    std::atomic<int64_t> monotonic_us_;
};

// Virtual time that runs `factor` times faster than the real monotonic clock, and waits that
// last 1/factor of their virtual length. Every thread reads the same virtual clock, so threaded
// tests of 5-s pacing or 30-s retries run in milliseconds with their ordering intact.
class ScaledClock : public TimeSource {
public:
    // start_us: virtual microseconds since 1970 at construction (default: the real time of day).
    explicit ScaledClock(double factor, int64_t start_us = -1);
    void now(TimeOfDay* out) override;
    void wait(uint32_t microseconds) override;
    // The time of day's virtual microseconds: a scaled clock never steps.
    int64_t monotonic_us() override { return now_us(); }
    // A sleep or a stop is told by the host's own clock: a loaded machine's short stall, scaled
    // up, must not pass for one.
    int64_t boot_us() override;
    // Waits 1/factor of the virtual time, returning early when signalled.
    bool wait_or_woken(WakeSignal& wake, uint32_t microseconds) override;

    int64_t now_us() const;
    double factor() const { return factor_; }

private:
    double factor_;
    int64_t start_us_;
    int64_t real_start_us_;  // the host's monotonic clock at construction
};
