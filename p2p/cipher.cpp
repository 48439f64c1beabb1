/*
 * Provides the byte-level entry points of the 8-byte block cipher and chooses, once per process,
 * between the AVX2 and portable whole-block paths. payload_encipher rounds the length up to whole
 * blocks, so the buffer must have room for the padding. For example, 13 bytes become 2 blocks and
 * 16 is returned. payload_decipher handles only whole blocks, so 13 bytes decipher the first 8 and
 * leave the last 5 as they are.
 */
#include "p2p/cipher_kernel.h"
#include "p2p/wire.h"

namespace cipher {

void encipher_blocks_portable(uint8_t* buffer, int blocks, const Key& k) {
    for (int i = 0; i < blocks; ++i) encipher_block(buffer + 8 * i, k);
}

void decipher_blocks_portable(uint8_t* buffer, int blocks, const Key& k) {
    for (int i = 0; i < blocks; ++i) decipher_block(buffer + 8 * i, k);
}

void encipher_blocks(uint8_t* buffer, int blocks, const Key& k) {
    // The static is initialised on the first call and thread-safely, so the processor check runs
    // once per function.
    static const bool vector = avx2_available();
    if (vector) {
        encipher_blocks_avx2(buffer, blocks, k);
    } else {
        encipher_blocks_portable(buffer, blocks, k);
    }
}

void decipher_blocks(uint8_t* buffer, int blocks, const Key& k) {
    static const bool vector = avx2_available();
    if (vector) {
        decipher_blocks_avx2(buffer, blocks, k);
    } else {
        decipher_blocks_portable(buffer, blocks, k);
    }
}

}  // namespace cipher

void block_encipher(uint8_t block[8], const uint8_t key[16]) {
    cipher::encipher_block(block, cipher::load_key(key));
}

void block_decipher(uint8_t block[8], const uint8_t key[16]) {
    cipher::decipher_block(block, cipher::load_key(key));
}

int payload_encipher(uint8_t* buffer, int length, const uint8_t key[16]) {
    // A null buffer or a length of zero or less returns 0 and changes nothing.
    if (!buffer || length <= 0) return 0;
    int blocks = length / 8 + (length % 8 != 0);
    cipher::encipher_blocks(buffer, blocks, cipher::load_key(key));
    return blocks * 8;
}

void payload_decipher(uint8_t* buffer, int length, const uint8_t key[16]) {
    if (!buffer || length < 8) return;
    cipher::decipher_blocks(buffer, length / 8, cipher::load_key(key));
}
