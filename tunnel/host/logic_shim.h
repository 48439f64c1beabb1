// Stand-ins for the engine's runtime and address helpers until those are available.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

// Copies at most size-1 bytes of src and always terminates dst; size 0 leaves dst untouched.
inline void shim_copy_text(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

inline void shim_sleep_seconds(int32_t seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

inline void shim_network_text(const char* ip, const char* mask, char* out, size_t size) {
    in_addr a{};
    a.s_addr = inet_addr(ip) & inet_addr(mask);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    shim_copy_text(out, size, text);
}
