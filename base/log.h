// The program's log: one line per event worth knowing about afterwards (state changes, refused
// input, host configuration steps and failures). Nothing is written until the program chooses
// where lines go, so the window and the tests stay quiet unless they ask.
//
// Lines never carry secrets (passwords, keys); callers log what was decided and why, not the
// bytes that came in. Lines caused by datagrams from the network pass a LogLimit first, so a
// flood cannot fill the journal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// printf-style format checking for functions that format like log_write. MinGW's own archetype
// is the Microsoft runtime's, which lacks %zu and %lld; its formatting functions are the GNU
// ones (__USE_MINGW_ANSI_STDIO), so those are the rules to check against.
#if defined(__MINGW32__)
#define LOG_FORMAT(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define LOG_FORMAT(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif

// Severities, numbered as syslog and systemd number them.
enum class LogLevel : int32_t {
    error = 3,
    warning = 4,
    notice = 5,
    info = 6,
    debug = 7,
};

enum class LogStyle : int32_t {
    none,     // nothing is written to stderr (a sink may still receive lines)
    plain,    // "HH:MM:SS.mmm level: text", for a person at a terminal
    journal,  // "<N>text": systemd keeps the priority when stderr goes to the journal
};

// Longest line that is written; longer lines are cut.
constexpr int LOG_LINE_MAX = 480;

// Chooses where lines go and the least severe level that is still written. Not thread-safe
// against concurrent log_open calls; call it once at start-up.
void log_open(LogStyle style, LogLevel max_level);

// A sink receives every line that passes the level, after it was formatted and before it is
// written (tests collect lines; a service may forward them). Null removes it.
using LogSink = void (*)(void* context, LogLevel level, const char* line);
void log_set_sink(LogSink sink, void* context);

// True when a line of this level would go anywhere (skip costly formatting when false).
bool log_enabled(LogLevel level);

// Formats one line (no trailing newline needed) and writes it with one call. Thread-safe,
// allocates nothing.
void log_write(LogLevel level, const char* format, ...) LOG_FORMAT(2, 3);

// A text that came from outside (a gateway serial, a host name) as a line may carry it: printable
// ASCII as it is, every other byte as \xNN; cut to fit `size` (always terminated).
void log_escape(const char* text, char* out, size_t size);

// Rate limit for lines caused by outside input: at most `burst` lines per `period_s` seconds
// pass; the first line of a new period tells how many were held back in the one before.
struct LogLimit {
    std::atomic<int64_t> period_start{0};
    std::atomic<int32_t> passed{0};
    std::atomic<int32_t> held_back{0};
};
// True when a line may be written now (`now_s` is any seconds counter that moves forward).
// `*held_back_before`, when not null, receives the count held back in the previous period
// (0 if none), to be mentioned in the line.
bool log_limit_pass(LogLimit& limit, int64_t now_s, int32_t burst, int32_t period_s,
                    int32_t* held_back_before);
