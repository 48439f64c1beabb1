// Time, wait, random, thread and text helpers shared by the engine and the tunnel service.
// They are the only place that touches the clock and the thread facilities of the host, so the
// clock can be replaced by a test clock here, in one place (see TimeSource).
#pragma once

#include <cstdint>
#include <memory>

// A time of day: seconds since 1970-01-01 00:00 UTC and microseconds within that second.
// seconds <= 0 means "never".
struct TimeOfDay {
    int32_t seconds;
    int32_t microseconds;
};

int time_of_day(TimeOfDay* out);          // 0, or -1 for a null pointer
int64_t time_seconds();                   // calendar seconds since 1970
uint32_t elapsed_us(const TimeOfDay* then);  // 32-bit microseconds from then to now; 0 if never/ahead
void wait_us(uint32_t microseconds);      // blocks microseconds/1000 whole ms, 1 ms accuracy
void sleep_seconds(int32_t seconds);
int32_t random_range(int32_t a, int32_t b);  // [lo, hi)
void random_seed();

// Replaceable clock. Every helper above reads time and waits through the installed source.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual void now(TimeOfDay* out) = 0;
    virtual void wait(uint32_t microseconds) = 0;
};
// Installs a source (nullptr restores the system clock). Not thread-safe against concurrent
// installs; install before starting the threads that use it.
void time_source_install(TimeSource* source);

// Thread with a bounded join. thread_join waits at most 2000 ms; a thread still running then is
// left to finish on its own (the handle is released either way).
struct ThreadHandle;
using Thread = std::unique_ptr<ThreadHandle>;
Thread thread_start(void (*routine)());
void thread_join(Thread& thread);

// Cuts `text` in place at every `separator`, storing a pointer to each piece in `fields`; returns
// the number of pieces (0 for a null or empty text). Never stores more than `capacity` pointers.
int split_fields(char* text, char** fields, int capacity, char separator);
