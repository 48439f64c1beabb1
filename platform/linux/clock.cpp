/*
 * Linux host clocks, each read from a clock_gettime source and truncated to whole microseconds,
 * plus an absolute sleep on the monotonic clock.
 */
#include "platform/clock.h"

#include <cerrno>

int64_t os_wall_clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t os_monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t os_boot_us() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void os_sleep_until_us(int64_t deadline_us) {
    if (deadline_us <= os_monotonic_us()) return;
    // An absolute deadline: a sleep cut short by a signal resumes towards the same instant.
    timespec deadline{};
    // Example: a deadline of 2,500,000 µs becomes 2 s and 500,000,000 ns.
    deadline.tv_sec = static_cast<time_t>(deadline_us / 1000000);
    deadline.tv_nsec = static_cast<long>(deadline_us % 1000000) * 1000;
    // clock_nanosleep returns the error number itself rather than setting errno, hence the direct
    // comparison.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool os_local_time(int64_t seconds, std::tm* out) {
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}
