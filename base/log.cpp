/*
 * Keeps the level and style in atomics so that log_enabled can filter a line without locking.
 * log_write formats the caller's text once and turns CR and LF into spaces. It then builds a
 * stderr line in the chosen style, and under sink_lock hands the bare text to the sink and writes
 * the line with one fwrite, so lines from different threads never interleave. log_set_sink changes
 * the sink pair under the same lock. log_escape and log_limit_pass are standalone helpers for text
 * and floods that come from outside.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/clock.h"

namespace {

// Read without the lock on every call; only log_open writes them.
std::atomic<int32_t> log_style{static_cast<int32_t>(LogStyle::none)};
std::atomic<int32_t> log_max{static_cast<int32_t>(LogLevel::info)};
std::mutex sink_lock;  // guards the sink pair and serialises writes
LogSink sink_fn = nullptr;
void* sink_context = nullptr;
// Mirrors sink_fn != nullptr so log_enabled can answer without taking sink_lock.
std::atomic<bool> sink_set{false};

const char* level_name(LogLevel level) {
    switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warning: return "warning";
    case LogLevel::notice: return "notice";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
    }
    // Reached only for a value outside the five named levels.
    return "log";
}

// Appends at most what fits; `used` never passes size - 1.
void append(char* out, size_t size, size_t& used, const char* format, ...)
    LOG_FORMAT(4, 5);
void append(char* out, size_t size, size_t& used, const char* format, ...) {
    // Only the terminating NUL fits already, so nothing more is written.
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + used, size - used, format, args);
    va_end(args);
    if (n < 0) return;
    used += static_cast<size_t>(n);
    // vsnprintf returns the length it wanted, not what it wrote: size 10, used 4, n 20 leaves used
    // at 9, the bytes actually in the buffer.
    if (used > size - 1) used = size - 1;
}

}  // namespace

void log_open(LogStyle style, LogLevel max_level) {
    log_style.store(static_cast<int32_t>(style));
    log_max.store(static_cast<int32_t>(max_level));
}

void log_set_sink(LogSink sink, void* context) {
    std::lock_guard<std::mutex> guard(sink_lock);
    sink_fn = sink;
    sink_context = context;
    sink_set.store(sink != nullptr);
}

bool log_enabled(LogLevel level) {
    // Larger numbers are less severe: with max info (6), debug (7) is dropped and error (3)
    // passes.
    if (static_cast<int32_t>(level) > log_max.load()) return false;
    return log_style.load() != static_cast<int32_t>(LogStyle::none) || sink_set.load();
}

void log_write(LogLevel level, const char* format, ...) {
    if (!log_enabled(level)) return;

    char text[LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    // One line each: a newline inside the text would let input forge a second line.
    for (char* p = text; *p; ++p) {
        if (*p == '\n' || *p == '\r') *p = ' ';
    }

    // Extra room for the style prefix and newline; append still clamps if the prefix and text
    // together exceed it.
    char line[LOG_LINE_MAX + 64];
    size_t used = 0;
    auto style = static_cast<LogStyle>(log_style.load());
    if (style == LogStyle::journal) {
        append(line, sizeof line, used, "<%d>%s\n", static_cast<int>(level), text);
    } else if (style == LogStyle::plain) {
        int64_t us = os_wall_clock_us();
        std::tm local{};
        os_local_time(us / 1000000, &local);
        // Milliseconds come from the microsecond remainder: 1234567 us gives 234.
        append(line, sizeof line, used, "%02d:%02d:%02d.%03d %s: %s\n", local.tm_hour, local.tm_min,
               local.tm_sec, static_cast<int>(us % 1000000 / 1000), level_name(level), text);
    }

    // The lock spans both the sink call and the write, so the sink sees lines in stderr order; a
    // sink that calls log_write would block on this non-recursive mutex.
    std::lock_guard<std::mutex> guard(sink_lock);
    if (sink_fn) sink_fn(sink_context, level, text);
    // used stays 0 for LogStyle::none, so only the sink gets the line.
    if (used > 0) {
        fwrite(line, 1, used, stderr);
        fflush(stderr);
    }
}

void log_escape(const char* text, char* out, size_t size) {
    if (size == 0) return;
    size_t used = 0;
    for (const char* p = text ? text : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A backslash is escaped as well, so text that reads like an escape in the input stays
        // distinct from one made here.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            if (used + 1 >= size) break;
            out[used++] = static_cast<char>(c);
        } else {
            // An escape needs four bytes plus the NUL; a byte that does not fit ends the output
            // rather than being split.
            if (used + 4 >= size) break;
            static const char hex[] = "0123456789abcdef";
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = hex[c >> 4];
            out[used++] = hex[c & 15];
        }
    }
    out[used] = '\0';
}

bool log_limit_pass(LogLimit& limit, int64_t now_s, int32_t burst, int32_t period_s,
                    int32_t* held_back_before) {
    if (held_back_before) *held_back_before = 0;
    int64_t start = limit.period_start.load();
    // A now_s below the start, as after a counter went back, also opens a new period.
    if (now_s - start >= period_s || now_s < start) {
        // A new period: whoever wins the exchange resets the counts and reports the old one.
        if (limit.period_start.compare_exchange_strong(start, now_s)) {
            int32_t held = limit.held_back.exchange(0);
            limit.passed.store(0);
            if (held_back_before) *held_back_before = held;
        }
    }
    // fetch_add returns the old count: with burst 3, the first three calls see 0, 1 and 2 and
    // pass, and the fourth sees 3 and is held back.
    if (limit.passed.fetch_add(1) < burst) return true;
    limit.held_back.fetch_add(1);
    return false;
}
