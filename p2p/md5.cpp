/*
 * Hashes the bytes with the host's MD5 and writes the hex text; a failed hash leaves an empty
 * string instead.
 */
#include "p2p/md5.h"

#include <cstdint>

#include "platform/digest.h"

void md5_hex(const void* data, size_t length, char out[33]) {
    static const char digits[] = "0123456789abcdef";
    uint8_t digest[16];
    if (!os_md5(data, length, digest)) {
        out[0] = '\0';
        return;
    }
    for (int i = 0; i < 16; ++i) {
        // High nibble first, so byte 0xA5 becomes "a5".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0xF];
    }
    out[32] = '\0';
}
