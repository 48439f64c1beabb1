// Counting and converting texts in the Chinese code page, by each host's converter.
#include <gtest/gtest.h>

#include "client/text_codec.h"

namespace {

TEST(CodePage, ChineseCharactersCountTwoBytes) {
    struct Case {
        const char* text;
        size_t bytes;
    } cases[] = {
        {"", 0}, {"abc123", 6}, {"网关", 4}, {"a网b", 4}, {"，！……", 8}, {"😀", 4}, {"\xff", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(gbk_length(c.text), c.bytes) << c.text;
    EXPECT_EQ(to_gbk("网关"), "\xcd\xf8\xb9\xd8");
    EXPECT_EQ(to_gbk("GW01"), "GW01");
    EXPECT_EQ(to_gbk("亅"), "\x81|");  // a '|' inside a character

    EXPECT_EQ(utf8_cut("abcdef", 4), "abcd");
    EXPECT_EQ(utf8_cut("ab网", 4), "ab");  // never half a character
    EXPECT_EQ(utf8_cut("ab网", 5), "ab网");
    EXPECT_EQ(utf8_cut("网", 0), "");
}

}  // namespace
