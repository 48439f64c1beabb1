// MD5 of a byte string as 32 lower-case hexadecimal digits (the host's crypto library underneath).
#pragma once
#include <cstddef>

void md5_hex(const void* data, size_t length, char out[33]);
