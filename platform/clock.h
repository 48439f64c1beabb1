// The host's clocks and sleeping. base/runtime builds the system's time helpers on these (and
// is where a test clock replaces them); nothing else reads the host's clocks directly.
#pragma once

#include <cstdint>
#include <ctime>

// Microseconds since 1970-01-01 00:00 UTC from the host's wall clock, which may be set or
// stepped: for time stamps that other parties read (the wire's) and for the calendar.
int64_t os_wall_clock_us();

// Microseconds since an arbitrary fixed origin; never steps back and ignores clock changes:
// for intervals and deadlines.
int64_t os_monotonic_us();

// Microseconds since an arbitrary fixed origin on a clock that, unlike the monotonic one on
// some hosts, also runs while the machine sleeps (suspend): a gap in it between two readings
// that should be close tells of a resume. Never steps back.
int64_t os_boot_us();

// Blocks the calling thread until os_monotonic_us() has reached `deadline_us` (at once when it
// already has). Accurate to about a millisecond; never returns early.
void os_sleep_until_us(int64_t deadline_us);

// The local calendar time of `seconds` since 1970; false when the host cannot convert it.
bool os_local_time(int64_t seconds, std::tm* out);
