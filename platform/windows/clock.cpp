#include "platform/clock.h"

#include <windows.h>
#include <mmsystem.h>

namespace {

// Microseconds between 1601-01-01 (the origin of FILETIME) and 1970-01-01.
constexpr uint64_t FILETIME_TO_UNIX_US = 11644473600000000ULL;
// Longest single timer wait; longer sleeps are taken in pieces.
constexpr uint32_t TIMER_WAIT_MAX_MS = 60000;

int64_t counter_frequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    return frequency;
}

void CALLBACK release_waiter(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    ReleaseSemaphore(reinterpret_cast<HANDLE>(user), 1, nullptr);
}

// Waits `ms` milliseconds on a one-shot multimedia timer of 1-ms resolution (Sleep's own is 10
// to 16 ms); falls back to Sleep when no semaphore or timer can be had.
void wait_ms(uint32_t ms) {
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    if (semaphore != nullptr) {
        MMRESULT timer = timeSetEvent(ms, 1, release_waiter, reinterpret_cast<DWORD_PTR>(semaphore),
                                      TIME_ONESHOT | TIME_CALLBACK_FUNCTION);
        if (timer != 0) {
            WaitForSingleObject(semaphore, INFINITE);  // the callback has released it by now
            CloseHandle(semaphore);
            return;
        }
        CloseHandle(semaphore);
    }
    Sleep(ms);
}

}  // namespace

int64_t os_wall_clock_us() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;  // 100-ns units
    return static_cast<int64_t>(ticks / 10 - FILETIME_TO_UNIX_US);
}

int64_t os_monotonic_us() {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    int64_t f = counter_frequency();
    // Whole seconds and the rest apart, so the product never overflows.
    return c.QuadPart / f * 1000000 + c.QuadPart % f * 1000000 / f;
}

// The performance counter goes on counting while the machine sleeps.
int64_t os_boot_us() { return os_monotonic_us(); }

void os_sleep_until_us(int64_t deadline_us) {
    for (;;) {
        int64_t left = deadline_us - os_monotonic_us();
        if (left <= 0) return;
        int64_t ms = (left + 999) / 1000;
        wait_ms(static_cast<uint32_t>(ms > TIMER_WAIT_MAX_MS ? TIMER_WAIT_MAX_MS : ms));
    }
}

bool os_local_time(int64_t seconds, std::tm* out) {
    time_t t = static_cast<time_t>(seconds);
    return localtime_s(out, &t) == 0;
}
