// clock.cpp: tick arithmetic.

#include "services/clock.h"

#include <cstdint>

#include "services/settings.h"

int64_t clock_ticks_for(int64_t seconds) {
    if (seconds <= 0 || seconds >= 131072) return -1;
    return 18 * seconds + (seconds + 2) / 5;
}

namespace {

// a * b / c, rounded down, for a product wider than 64 bits whose
// quotient is not: the product in two halves, then divided a bit at a time.
uint64_t times_over(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t LOW = 0xffffffffu;
    uint64_t p0 = (a & LOW) * (b & LOW), p1 = (a & LOW) * (b >> 32);
    uint64_t p2 = (a >> 32) * (b & LOW), p3 = (a >> 32) * (b >> 32);
    uint64_t mid = (p0 >> 32) + (p1 & LOW) + (p2 & LOW);
    uint64_t lo = (mid << 32) | (p0 & LOW);
    uint64_t hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
    uint64_t q = 0, r = 0;
    for (int i = 127; i >= 0; --i) {
        bool carry = r >> 63;
        r = (r << 1) | ((i >= 64 ? hi >> (i - 64) : lo >> i) & 1);
        q <<= 1;
        if (carry || r >= c) {
            r -= c;
            q |= 1;
        }
    }
    return q;
}

}  // namespace

int64_t clock_deadline(int64_t now_ns, int64_t ticks) {
    // The tick that now falls in, counted from the clock's zero, and the
    // moment that the tick ticks later begins.
    int64_t index = int64_t(times_over(uint64_t(now_ns), SETTING_TICK_DEN, SETTING_TICK_NUM));
    return int64_t(times_over(uint64_t(index + ticks), SETTING_TICK_NUM, SETTING_TICK_DEN));
}
