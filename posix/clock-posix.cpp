// clock-posix.cpp: the monotonic clock and the fixed delay.

#include <time.h>

#include "services/clock.h"
#include "posix/posix.h"

// Gives monotonic time in nanoseconds, exact or coarse, and turns a delay into one absolute
// deadline for the call layer's sleep.
int64_t clock_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t clock_coarse_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return clock_now_ns();
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void clock_delay_ms(int ms) {
    int64_t until = clock_now_ns() + int64_t(ms) * 1000000LL;
    // At 2.7 s, a delay of 1500 ms ends at 4200000000, split into 4 s and 200000000 ns.
    struct timespec ts = {time_t(until / 1000000000LL), long(until % 1000000000LL)};
    call_sleep_until(&ts);
}
