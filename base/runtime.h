// Time, wait, random, thread and text helpers shared by the engine and the tunnel service.
// They are the only place that touches the clock and the thread facilities of the host, so the
// clock can be replaced by a test clock here, in one place (see TimeSource).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// A time of day: seconds since 1970-01-01 00:00 UTC and microseconds within that second.
// seconds <= 0 means "never".
struct TimeOfDay {
    int32_t seconds;
    int32_t microseconds;
};

int time_of_day(TimeOfDay* out);          // 0, or -1 for a null pointer
int64_t time_seconds();                   // calendar seconds since 1970
// Whole seconds on a clock that only moves forward: a step of the time of day (NTP at boot, a
// user setting the clock) never moves it. For intervals (retry delays, periodic passes); its
// zero point is arbitrary.
int64_t time_monotonic_seconds();
// Microseconds on a clock that also runs while the host sleeps (suspend) and while the process
// is stopped: the supervisor reads a resume from a gap in it. Arbitrary zero point.
int64_t time_boot_us();
int64_t time_monotonic_us();  // the same clock in microseconds
uint32_t elapsed_us(const TimeOfDay* then);  // 32-bit microseconds from then to now; 0 if never/ahead
void wait_us(uint32_t microseconds);      // blocks microseconds/1000 whole ms, 1 ms accuracy
void sleep_seconds(int32_t seconds);
// A number of [lo, hi), lo and hi the smaller and the larger of a and b compared as unsigned,
// drawn from the kernel's random generator.
int32_t random_range(int32_t a, int32_t b);
void random_seed();  // nothing to do: the kernel's generator needs no seed

// A loop's wake-up: a loop that sleeps until its next deadline waits on one of these, and any
// thread that has work for it signals it. A signal given while the loop is busy is kept, so the
// loop's next wait returns at once: nothing signalled between two waits is missed.
struct WakeSignal {
    std::mutex lock;
    std::condition_variable changed;
    bool pending = false;
};
void wake_signal(WakeSignal& wake);
// Waits `microseconds` (whole ms, like wait_us) or until `wake` is signalled, whichever comes
// first, through the installed clock. True when it was signalled; the signal is used up.
bool wait_us_or_woken(WakeSignal& wake, uint32_t microseconds);

// Replaceable clock. Every helper above reads time and waits through the installed source.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual void now(TimeOfDay* out) = 0;
    virtual void wait(uint32_t microseconds) = 0;
    // Microseconds on the source's monotonic clock (see time_monotonic_seconds).
    virtual int64_t monotonic_us() = 0;
    // Microseconds on the source's clock that runs through a suspend (see time_boot_us). Test
    // clocks have no suspend: their monotonic reading.
    virtual int64_t boot_us() { return monotonic_us(); }
    // Waits like wait() but returns early when `wake` is signalled (true then; the signal is
    // used up). The default waits the same real time; sources with their own time override it.
    virtual bool wait_or_woken(WakeSignal& wake, uint32_t microseconds);
};
// Installs a source (nullptr restores the system clock). Not thread-safe against concurrent
// installs; install before starting the threads that use it.
void time_source_install(TimeSource* source);

// Thread with a bounded join. thread_join waits at most 2000 ms; a thread still running then is
// left to finish on its own (the handle is released either way).
//
// A thread left behind is detached: it keeps running and must only touch state that outlives it
// (the engine's and the tunnel service's process-wide records do). Destroying a Thread that was
// never joined applies the same bounded join. thread_start returns null when the host cannot
// start a thread; thread_join of a null Thread does nothing.
struct ThreadExit;  // completion flag shared with the running thread
struct ThreadHandle {
    std::thread thread;
    std::shared_ptr<ThreadExit> exit;
    ~ThreadHandle();
};
using Thread = std::unique_ptr<ThreadHandle>;
Thread thread_start(void (*routine)());
void thread_join(Thread& thread);

// Copies src (null = empty) into a fixed text field of `size` bytes: at most size - 1 characters
// and a NUL. Every copy into a fixed text field goes through here.
void copy_text(char* dst, size_t size, const char* src);
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
    copy_text(dst, N, src);
}

// Cuts `text` in place at every `separator`, storing a pointer to each piece in `fields`; returns
// the number of pieces (0 for a null or empty text). Never stores more than `capacity` pointers.
// Past the capacity, further pieces are dropped: the last stored piece is cut at its separator
// like every other, so each stored piece is exactly one field, and the text after it is left
// as it was and not reported. A capacity of 0 or less (or null fields) stores nothing and
// returns 0.
int split_fields(char* text, char** fields, int capacity, char separator);
