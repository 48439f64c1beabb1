#include "base/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/clock.h"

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
};

SystemClock system_clock;
std::atomic<TimeSource*> installed{nullptr};

TimeSource& source() {
    TimeSource* s = installed.load(std::memory_order_acquire);
    return s ? *s : system_clock;
}

// One process-wide generator giving 0..32767, like the C runtime's rand().
std::mutex random_lock;
uint32_t random_state = 1;

int random_next() {
    std::lock_guard<std::mutex> guard(random_lock);
    random_state = random_state * 214013u + 2531011u;
    return static_cast<int>((random_state >> 16) & 0x7FFF);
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
    double span = static_cast<double>(hi - lo);
    uint32_t offset = static_cast<uint32_t>(span * random_next() / 32768.0);
    return static_cast<int32_t>(lo + offset);
}

void random_seed() {
    TimeOfDay now{};
    source().now(&now);
    std::lock_guard<std::mutex> guard(random_lock);
    random_state = static_cast<uint32_t>(now.microseconds);
}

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
