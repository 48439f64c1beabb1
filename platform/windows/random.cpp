#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

void os_random_fill(uint8_t* buffer, size_t size) {
    while (size > 0) {
        ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) std::abort();
        buffer += chunk;
        size -= chunk;
    }
}
