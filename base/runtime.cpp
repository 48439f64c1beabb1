#include "base/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/clock.h"
#include "platform/random.h"

namespace {

// The host's clocks: wall time for time of day, the monotonic clock for waits, so a clock step
// never stretches or cuts a wait.
class SystemClock : public TimeSource {
public:
    void now(TimeOfDay* out) override {
        int64_t us = os_wall_clock_us();
        out->seconds = static_cast<int32_t>(us / 1000000);
        out->microseconds = static_cast<int32_t>(us % 1000000);
    }
    void wait(uint32_t microseconds) override {
        if (microseconds == 0) return;
        os_sleep_until_us(os_monotonic_us() + microseconds);
    }
    int64_t monotonic_us() override { return os_monotonic_us(); }
    int64_t boot_us() override { return os_boot_us(); }
};

SystemClock system_clock;
std::atomic<TimeSource*> installed{nullptr};

TimeSource& source() {
    TimeSource* s = installed.load(std::memory_order_acquire);
    return s ? *s : system_clock;
}

// Draws come from the kernel's generator, a pool at a time, so that a draw per frame costs no
// system call. Ports, session ids and nonces made from them cannot be foretold from the clock.
std::mutex random_lock;
uint8_t random_pool[256];
size_t random_used = sizeof random_pool;  // empty: filled at the first draw

uint32_t random_next() {
    std::lock_guard<std::mutex> guard(random_lock);
    if (random_used + sizeof(uint32_t) > sizeof random_pool) {
        os_random_fill(random_pool, sizeof random_pool);
        random_used = 0;
    }
    uint32_t value;
    std::memcpy(&value, random_pool + random_used, sizeof value);
    random_used += sizeof value;
    return value;
}

constexpr auto JOIN_LIMIT = std::chrono::milliseconds(2000);

}  // namespace

void time_source_install(TimeSource* s) { installed.store(s, std::memory_order_release); }

int time_of_day(TimeOfDay* out) {
    if (!out) return -1;
    source().now(out);
    return 0;
}

int64_t time_seconds() {
    TimeOfDay now{};
    source().now(&now);
    return now.seconds;
}

int64_t time_monotonic_seconds() { return source().monotonic_us() / 1000000; }
int64_t time_monotonic_us() { return source().monotonic_us(); }

int64_t time_boot_us() { return source().boot_us(); }

uint32_t elapsed_us(const TimeOfDay* then) {
    if (!then || then->seconds <= 0) return 0;
    TimeOfDay now{};
    source().now(&now);
    if (then->seconds > now.seconds) return 0;
    // 32-bit arithmetic on purpose: callers measure short delays and accept the wrap.
    uint32_t secs = static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(then->seconds);
    uint32_t micros = static_cast<uint32_t>(now.microseconds) - static_cast<uint32_t>(then->microseconds);
    return secs * 1000000u + micros;
}

void wake_signal(WakeSignal& wake) {
    {
        std::lock_guard<std::mutex> guard(wake.lock);
        wake.pending = true;
    }
    wake.changed.notify_all();
}

bool TimeSource::wait_or_woken(WakeSignal& wake, uint32_t microseconds) {
    // The steady clock, like the system clock's waits: a step of the time of day never
    // stretches or cuts the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    std::unique_lock<std::mutex> guard(wake.lock);
    bool woken = wake.changed.wait_until(guard, until, [&wake] { return wake.pending; });
    wake.pending = false;
    return woken;
}

bool wait_us_or_woken(WakeSignal& wake, uint32_t microseconds) {
    uint32_t ms = microseconds / 1000;
    return source().wait_or_woken(wake, ms * 1000);
}

void wait_us(uint32_t microseconds) {
    uint32_t ms = microseconds / 1000;
    if (ms == 0) return;
    source().wait(ms * 1000);
}

void sleep_seconds(int32_t seconds) {
    // In chunks, so that long sleeps never overflow the 32-bit microsecond wait.
    while (seconds > 0) {
        int32_t chunk = std::min<int32_t>(seconds, 1000);
        source().wait(static_cast<uint32_t>(chunk) * 1000000u);
        seconds -= chunk;
    }
}

int32_t random_range(int32_t a, int32_t b) {
    uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    uint32_t lo = std::min(ua, ub), hi = std::max(ua, ub);
    // span * r / 2^32 with a 32-bit r: every value of [lo, hi) can come out.
    uint32_t offset = static_cast<uint32_t>((uint64_t{hi - lo} * random_next()) >> 32);
    return static_cast<int32_t>(lo + offset);
}

// The kernel's generator needs no seed; kept for the callers that seed before drawing.
void random_seed() {}

// ---- threads

struct ThreadExit {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
};

Thread thread_start(void (*routine)()) {
    if (!routine) return nullptr;
    auto handle = std::make_unique<ThreadHandle>();
    handle->exit = std::make_shared<ThreadExit>();
    try {
        handle->thread = std::thread([routine, exit = handle->exit] {
            routine();
            std::lock_guard<std::mutex> guard(exit->lock);
            exit->done = true;
            exit->ended.notify_all();
        });
    } catch (const std::system_error&) {
        return nullptr;  // the thread never runs; callers do not check
    }
    return handle;
}

ThreadHandle::~ThreadHandle() {
    if (!thread.joinable()) return;
    bool done = false;
    if (exit) {
        std::unique_lock<std::mutex> guard(exit->lock);
        done = exit->ended.wait_for(guard, JOIN_LIMIT, [this] { return exit->done; });
    }
    // The thread has only its last few instructions left once done is set, so join is short.
    if (done) {
        thread.join();
    } else {
        thread.detach();
    }
}

void thread_join(Thread& thread) { thread.reset(); }

// ---- text

int split_fields(char* text, char** fields, int capacity, char separator) {
    if (!text || !fields || capacity <= 0 || text[0] == '\0') return 0;
    int count = 0;
    char* piece = text;
    while (count < capacity) {
        fields[count++] = piece;
        char* sep = std::strchr(piece, separator);
        if (separator == '\0' || !sep) break;
        *sep = '\0';
        piece = sep + 1;
    }
    return count;
}

void copy_text(char* dst, size_t size, const char* src) {
    if (dst == nullptr || size == 0) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}
