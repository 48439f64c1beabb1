#include "p2p/md5.h"

#include <openssl/evp.h>

void md5_hex(const void* data, size_t length, char out[33]) {
    static const char digits[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    static const unsigned char nothing = 0;
    if (!data) length = 0;
    if (EVP_Digest(data ? data : &nothing, length, digest, &size, EVP_md5(), nullptr) != 1 ||
        size != 16) {
        out[0] = '\0';
        return;
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0xF];
    }
    out[32] = '\0';
}
