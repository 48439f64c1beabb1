/*
 * Checks the logging helpers: level filtering and one-line output through a sink, the cut of long
 * lines, the limit LogLimit keeps per period, and log_escape's printable rendering of outside
 * text. The fixture routes every line into Collected through log_set_sink, and TearDown restores
 * no sink and the none/info setup so later tests start from the same state.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

struct Collected {
    std::vector<std::pair<LogLevel, std::string>> lines;
};

void collect(void* context, LogLevel level, const char* line) {
    static_cast<Collected*>(context)->lines.emplace_back(level, line);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { log_set_sink(collect, &got); }
    void TearDown() override {
        log_set_sink(nullptr, nullptr);
        log_open(LogStyle::none, LogLevel::info);
    }
    Collected got;
};

TEST_F(LogTest, LevelFiltersAndLinesStayOneLine) {
    log_open(LogStyle::none, LogLevel::notice);
    log_write(LogLevel::info, "dropped %d", 1);
    // The newline and carriage return come out as spaces, as the expected text shows, so one call
    // never yields two lines.
    log_write(LogLevel::warning, "kept %s", "a\nforged line\r");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].first, LogLevel::warning);
    EXPECT_EQ(got.lines[0].second, "kept a forged line ");
    EXPECT_FALSE(log_enabled(LogLevel::debug));
    EXPECT_TRUE(log_enabled(LogLevel::error));
}

TEST_F(LogTest, LongLinesAreCut) {
    std::string long_text(2000, 'x');
    log_write(LogLevel::error, "%s", long_text.c_str());
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].second.size(), static_cast<size_t>(LOG_LINE_MAX - 1));
}

TEST(LogLimitTest, BurstThenHoldsBackAndReportsInNextPeriod) {
    LogLimit limit;
    int32_t held = -1;
    int passed = 0;
    // Ten calls at time 100 with 3 and 10 pass three; the call at 110 starts the next period and
    // reports 8 held, and the one at 111 reports 0 because nothing was held since.
    for (int i = 0; i < 10; ++i) passed += log_limit_pass(limit, 100, 3, 10, &held);
    EXPECT_EQ(passed, 3);
    EXPECT_TRUE(log_limit_pass(limit, 105, 3, 10, &held) == false);
    EXPECT_TRUE(log_limit_pass(limit, 110, 3, 10, &held));
    EXPECT_EQ(held, 8) << "seven of the first ten and the one at 105 were held back";
    EXPECT_TRUE(log_limit_pass(limit, 111, 3, 10, &held));
    EXPECT_EQ(held, 0);
}

}  // namespace

TEST(LogEscape, OutsideTextsShowAsPrintableAsciiAndAlwaysEnd) {
    const struct {
        const char* in;
        size_t size;
        const char* out;
    } cases[] = {
        {"GW-0001", 64, "GW-0001"},
        {"网", 64, "\\xe7\\xbd\\x91"},
        {"a\nb\x1b[2J\\", 64, "a\\x0ab\\x1b[2J\\x5c"},
        {"abcdef", 4, "abc"},
        {"ab\x01", 6, "ab"},  // an escape that does not fit whole is left out
        {nullptr, 8, ""},
    };
    for (const auto& c : cases) {
        char out[64];
        // Filling with '#' makes a missing terminator show up as a mismatch.
        std::memset(out, '#', sizeof out);
        log_escape(c.in, out, c.size);
        EXPECT_STREQ(out, c.out);
    }
}
