// The vector and portable cipher paths must give identical bytes for every length and key.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "p2p/cipher_kernel.h"
#include "p2p/wire.h"

namespace {

TEST(CipherPaths, VectorMatchesPortableForEveryBlockCount) {
    if (!cipher::avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(42);
    for (int blocks = 0; blocks <= 200; ++blocks) {
        uint8_t key_bytes[16];
        for (auto& b : key_bytes) b = static_cast<uint8_t>(rng());
        const cipher::Key key = cipher::load_key(key_bytes);
        // One spare block on each side catches a write outside the range.
        std::vector<uint8_t> plain(8 * (blocks + 2));
        for (auto& b : plain) b = static_cast<uint8_t>(rng());
        auto portable = plain, vector = plain;
        cipher::encipher_blocks_portable(portable.data() + 8, blocks, key);
        cipher::encipher_blocks_avx2(vector.data() + 8, blocks, key);
        ASSERT_EQ(portable, vector) << "encipher, " << blocks << " blocks";
        cipher::decipher_blocks_avx2(vector.data() + 8, blocks, key);
        ASSERT_EQ(plain, vector) << "decipher, " << blocks << " blocks";
        cipher::decipher_blocks_portable(portable.data() + 8, blocks, key);
        ASSERT_EQ(plain, portable);
    }
}

TEST(CipherPaths, PayloadCallsMatchBlockAtATime) {
    // A full-size payload through the public calls equals the cipher applied block by block.
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 17 + 3);
    std::vector<uint8_t> payload(PACKET_MAX_PAYLOAD);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto reference = payload;
    for (size_t off = 0; off < reference.size(); off += 8) block_encipher(reference.data() + off, key);
    auto data = payload;
    EXPECT_EQ(PACKET_MAX_PAYLOAD, payload_encipher(data.data(), PACKET_MAX_PAYLOAD - 3, key));
    EXPECT_EQ(reference, data);
    payload_decipher(data.data(), PACKET_MAX_PAYLOAD, key);
    EXPECT_EQ(payload, data);
}

}  // namespace
