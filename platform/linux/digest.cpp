/*
 * Computes MD5 with OpenSSL's one-shot EVP_Digest, passing a static byte instead of null for empty
 * input.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

bool os_md5(const void* data, size_t length, uint8_t digest[16]) {
    static const unsigned char nothing = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!data) length = 0;
    if (EVP_Digest(data ? data : &nothing, length, out, &size, EVP_md5(), nullptr) != 1 || size != 16)
        return false;
    for (int i = 0; i < 16; ++i) digest[i] = out[i];
    return true;
}
