// The host's cryptographic random generator. base/runtime draws every random number from it
// (ports, session ids, nonces); nothing here is seeded from the clock.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `size` bytes from the kernel's generator. Without one there is nothing safe to fall
// back on, so the process ends.
void os_random_fill(uint8_t* buffer, size_t size);
