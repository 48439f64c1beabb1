#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

bool os_md5(const void* data, size_t length, uint8_t digest[16]) {
    static UCHAR nothing = 0;
    if (!data) length = 0;
    if (length > 0xFFFFFFFFu) return false;  // one call takes at most 4 GiB
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    if (ok) {
        PUCHAR bytes = data ? static_cast<PUCHAR>(const_cast<void*>(data)) : &nothing;
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, bytes, static_cast<ULONG>(length), 0)) &&
             BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, 16, 0));
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}
