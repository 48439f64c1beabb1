// The payload cipher eight blocks at a time with AVX2. Blocks are independent and share one key,
// so the eight v0 words sit in one register and the eight v1 words in another; the rounds are
// the portable ones, lane by lane, and give identical bytes.
#include "p2p/cipher_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace cipher {
namespace {

#define AVX2_FN __attribute__((target("avx2")))

// Swaps the bytes of every 32-bit word: blocks are big-endian on the wire.
AVX2_FN inline __m256i bswap32(__m256i x) {
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                           3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(x, order);
}

struct Lanes {
    __m256i v0, v1;  // word 0 and word 1 of eight blocks (in a lane order undone by store)
};

// 64 bytes = eight blocks -> v0/v1 words. The even/odd split works within 128-bit halves;
// store() applies the exact inverse, and the rounds do not care about lane order.
AVX2_FN inline Lanes load(const uint8_t* p) {
    __m256i a = bswap32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    __m256i b = bswap32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    __m256 af = _mm256_castsi256_ps(a), bf = _mm256_castsi256_ps(b);
    return Lanes{_mm256_castps_si256(_mm256_shuffle_ps(af, bf, _MM_SHUFFLE(2, 0, 2, 0))),
                 _mm256_castps_si256(_mm256_shuffle_ps(af, bf, _MM_SHUFFLE(3, 1, 3, 1)))};
}

AVX2_FN inline void store(uint8_t* p, const Lanes& l) {
    __m256i a = _mm256_unpacklo_epi32(l.v0, l.v1);
    __m256i b = _mm256_unpackhi_epi32(l.v0, l.v1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), bswap32(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), bswap32(b));
}

// ((x << 4) + ka) ^ (x + sum) ^ ((x >> 5) + kb)
AVX2_FN inline __m256i mix(__m256i x, __m256i ka, __m256i kb, __m256i sum) {
    __m256i left = _mm256_add_epi32(_mm256_slli_epi32(x, 4), ka);
    __m256i mid = _mm256_add_epi32(x, sum);
    __m256i right = _mm256_add_epi32(_mm256_srli_epi32(x, 5), kb);
    return _mm256_xor_si256(_mm256_xor_si256(left, mid), right);
}

struct VecKey {
    __m256i k0, k1, k2, k3;
};

AVX2_FN inline VecKey broadcast(const Key& k) {
    return VecKey{_mm256_set1_epi32(static_cast<int>(k.k0)), _mm256_set1_epi32(static_cast<int>(k.k1)),
                  _mm256_set1_epi32(static_cast<int>(k.k2)), _mm256_set1_epi32(static_cast<int>(k.k3))};
}

// Two groups of eight blocks per pass keep both vector ports busy.
AVX2_FN void encipher_avx2(uint8_t* buffer, int blocks, const Key& key) {
    const VecKey k = broadcast(key);
    int i = 0;
    for (; i + 16 <= blocks; i += 16) {
        uint8_t* p = buffer + 8 * i;
        Lanes a = load(p), b = load(p + 64);
        uint32_t sum = 0;
        for (int r = 0; r < CYCLES; ++r) {
            sum += DELTA;
            const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
            a.v0 = _mm256_add_epi32(a.v0, mix(a.v1, k.k0, k.k1, s));
            b.v0 = _mm256_add_epi32(b.v0, mix(b.v1, k.k0, k.k1, s));
            a.v1 = _mm256_add_epi32(a.v1, mix(a.v0, k.k2, k.k3, s));
            b.v1 = _mm256_add_epi32(b.v1, mix(b.v0, k.k2, k.k3, s));
        }
        store(p, a);
        store(p + 64, b);
    }
    for (; i + 8 <= blocks; i += 8) {
        uint8_t* p = buffer + 8 * i;
        Lanes a = load(p);
        uint32_t sum = 0;
        for (int r = 0; r < CYCLES; ++r) {
            sum += DELTA;
            const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
            a.v0 = _mm256_add_epi32(a.v0, mix(a.v1, k.k0, k.k1, s));
            a.v1 = _mm256_add_epi32(a.v1, mix(a.v0, k.k2, k.k3, s));
        }
        store(p, a);
    }
    for (; i < blocks; ++i) encipher_block(buffer + 8 * i, key);
}

AVX2_FN void decipher_avx2(uint8_t* buffer, int blocks, const Key& key) {
    const VecKey k = broadcast(key);
    int i = 0;
    for (; i + 16 <= blocks; i += 16) {
        uint8_t* p = buffer + 8 * i;
        Lanes a = load(p), b = load(p + 64);
        uint32_t sum = DECIPHER_SUM;
        for (int r = 0; r < CYCLES; ++r) {
            const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
            a.v1 = _mm256_sub_epi32(a.v1, mix(a.v0, k.k2, k.k3, s));
            b.v1 = _mm256_sub_epi32(b.v1, mix(b.v0, k.k2, k.k3, s));
            a.v0 = _mm256_sub_epi32(a.v0, mix(a.v1, k.k0, k.k1, s));
            b.v0 = _mm256_sub_epi32(b.v0, mix(b.v1, k.k0, k.k1, s));
            sum -= DELTA;
        }
        store(p, a);
        store(p + 64, b);
    }
    for (; i + 8 <= blocks; i += 8) {
        uint8_t* p = buffer + 8 * i;
        Lanes a = load(p);
        uint32_t sum = DECIPHER_SUM;
        for (int r = 0; r < CYCLES; ++r) {
            const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
            a.v1 = _mm256_sub_epi32(a.v1, mix(a.v0, k.k2, k.k3, s));
            a.v0 = _mm256_sub_epi32(a.v0, mix(a.v1, k.k0, k.k1, s));
            sum -= DELTA;
        }
        store(p, a);
    }
    for (; i < blocks; ++i) decipher_block(buffer + 8 * i, key);
}

}  // namespace

bool avx2_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

void encipher_blocks_avx2(uint8_t* buffer, int blocks, const Key& k) { encipher_avx2(buffer, blocks, k); }
void decipher_blocks_avx2(uint8_t* buffer, int blocks, const Key& k) { decipher_avx2(buffer, blocks, k); }

}  // namespace cipher

#else  // not x86: the portable path only

namespace cipher {
bool avx2_available() { return false; }
void encipher_blocks_avx2(uint8_t* buffer, int blocks, const Key& k) {
    encipher_blocks_portable(buffer, blocks, k);
}
void decipher_blocks_avx2(uint8_t* buffer, int blocks, const Key& k) {
    decipher_blocks_portable(buffer, blocks, k);
}
}  // namespace cipher

#endif
