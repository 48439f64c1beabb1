// Internal to the payload cipher: its constants and the one-block rounds shared by the portable
// and the vector code paths.
#pragma once

#include <cstdint>

#include "base/byte_order.h"

namespace cipher {

// The round constant. Peers encipher with 0xFE3779B9 (not published TEA's 0x9E3779B9): it is the
// value that reproduces captured traffic byte for byte, and the decipher's starting sum
// 0xF1BBCDC8 is exactly 8 times it. Changing either constant breaks every peer.
constexpr uint32_t DELTA = 0xFE3779B9u;
constexpr int CYCLES = 8;
constexpr uint32_t DECIPHER_SUM = DELTA * static_cast<uint32_t>(CYCLES);
static_assert(DECIPHER_SUM == 0xF1BBCDC8u, "decipher must start from CYCLES x DELTA");

struct Key {
    uint32_t k0, k1, k2, k3;
};

inline Key load_key(const uint8_t key[16]) {
    return Key{get_be32(key), get_be32(key + 4), get_be32(key + 8), get_be32(key + 12)};
}

inline void encipher_words(uint32_t& v0, uint32_t& v1, const Key& k) {
    uint32_t sum = 0;
    for (int i = 0; i < CYCLES; ++i) {
        sum += DELTA;
        v0 += ((v1 << 4) + k.k0) ^ (v1 + sum) ^ ((v1 >> 5) + k.k1);
        v1 += ((v0 << 4) + k.k2) ^ (v0 + sum) ^ ((v0 >> 5) + k.k3);
    }
}

inline void decipher_words(uint32_t& v0, uint32_t& v1, const Key& k) {
    uint32_t sum = DECIPHER_SUM;
    for (int i = 0; i < CYCLES; ++i) {
        v1 -= ((v0 << 4) + k.k2) ^ (v0 + sum) ^ ((v0 >> 5) + k.k3);
        v0 -= ((v1 << 4) + k.k0) ^ (v1 + sum) ^ ((v1 >> 5) + k.k1);
        sum -= DELTA;
    }
}

inline void encipher_block(uint8_t* block, const Key& k) {
    uint32_t v0 = get_be32(block), v1 = get_be32(block + 4);
    encipher_words(v0, v1, k);
    put_be32(block, v0);
    put_be32(block + 4, v1);
}

inline void decipher_block(uint8_t* block, const Key& k) {
    uint32_t v0 = get_be32(block), v1 = get_be32(block + 4);
    decipher_words(v0, v1, k);
    put_be32(block, v0);
    put_be32(block + 4, v1);
}

// Whole blocks only: `blocks` 8-byte blocks starting at buffer. Both paths give the same bytes.
// encipher_blocks/decipher_blocks take the AVX2 path when the processor has it (checked once);
// the *_avx2 functions may be called only when avx2_available().
void encipher_blocks(uint8_t* buffer, int blocks, const Key& k);
void decipher_blocks(uint8_t* buffer, int blocks, const Key& k);
void encipher_blocks_portable(uint8_t* buffer, int blocks, const Key& k);
void decipher_blocks_portable(uint8_t* buffer, int blocks, const Key& k);
bool avx2_available();
void encipher_blocks_avx2(uint8_t* buffer, int blocks, const Key& k);
void decipher_blocks_avx2(uint8_t* buffer, int blocks, const Key& k);

}  // namespace cipher
