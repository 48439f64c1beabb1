/*
 * Checks crc16 against the standard check value, against empty input, and against a
 * one-bit-at-a-time reference over many lengths and start offsets. crc16_bytewise is checked
 * against the same reference up to 100 bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "p2p/crc16.h"

namespace {

TEST(Crc16, CheckValueAndEmptyInput) {
    const char* digits = "123456789";
    // 0x31C3 is the check value over the nine ASCII digits for polynomial 0x1021 with initial
    // value 0, no reflection and no final XOR, which is what the bitwise reference below computes.
    EXPECT_EQ(0x31C3, crc16(reinterpret_cast<const uint8_t*>(digits), 9));
    EXPECT_EQ(0, crc16(reinterpret_cast<const uint8_t*>(digits), 0));
    // With length 0 nothing is read, so a null pointer passes and the result is the initial value
    // 0.
    EXPECT_EQ(0, crc16(nullptr, 0));
}

TEST(Crc16, MatchesBitwiseDefinition) {
    // Straight from the polynomial, one bit at a time, over lengths crossing every block size.
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint16_t crc = 0;
        for (size_t i = 0; i < n; ++i) {
            // Each byte enters the top of the register and is shifted out most significant bit
            // first.
            crc ^= static_cast<uint16_t>(p[i] << 8);
            for (int b = 0; b < 8; ++b)
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        return crc;
    };
    uint8_t data[1600];
    uint32_t x = 12345;
    for (auto& b : data) {
        // Fixed-seed linear congruential step, so every run sees the same data; bits 16 to 23 are
        // kept because the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (size_t n = 0; n <= 100; ++n) {
        ASSERT_EQ(bitwise(data, n), crc16(data, n)) << n;
        ASSERT_EQ(bitwise(data, n), crc16_bytewise(data, n)) << n;
    }
    // Long inputs started at 16 different offsets, so misaligned heads and tails are both covered.
    for (size_t n : {1492u, 1500u, 1600u})
        for (size_t off = 0; off < 16; ++off)
            ASSERT_EQ(bitwise(data + off, n - off), crc16(data + off, n - off)) << n << "+" << off;
}

}  // namespace
