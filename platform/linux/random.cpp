/*
 * Fills with getrandom, looping over short or interrupted reads; any other failure aborts, so it
 * never returns with bytes left unfilled.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

void os_random_fill(uint8_t* buffer, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(buffer + filled, size - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
        else if (errno != EINTR)
            std::abort();
    }
}
