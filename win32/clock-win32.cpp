// clock-win32.cpp: the monotonic clock (the performance counter) and the
// fixed delay.

#include "services/clock.h"
#include "win32/win32.h"

int64_t clock_now_ns() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Split so that the product cannot overflow for any uptime.
    int64_t whole = c.QuadPart / frequency, part = c.QuadPart % frequency;
    return whole * 1000000000LL + part * 1000000000LL / frequency;
}

// The tick count the system keeps anyway: a read of memory, to the
// scheduler's tick.
int64_t clock_coarse_ns() { return int64_t(GetTickCount64()) * 1000000LL; }

void clock_delay_ms(int ms) {
    int64_t until = clock_now_ns() + int64_t(ms) * 1000000LL;
    for (int64_t left = until - clock_now_ns(); left > 0; left = until - clock_now_ns())
        Sleep(DWORD((left + 999999) / 1000000));
}
