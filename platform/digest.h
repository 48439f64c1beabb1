// MD5 by the host's cryptographic library (OpenSSL's libcrypto on Linux, CNG on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

// The 16-byte MD5 digest of `length` bytes at `data` (null with length 0 is the empty input);
// false when the library could not compute it.
bool os_md5(const void* data, size_t length, uint8_t digest[16]);
