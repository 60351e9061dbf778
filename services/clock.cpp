// clock.cpp: tick arithmetic.

#include "services/clock.h"

#include "services/settings.h"

int64_t clock_ticks_for(int64_t seconds) {
    if (seconds <= 0 || seconds >= 131072) return -1;
    return 18 * seconds + (seconds + 2) / 5;
}

int64_t clock_deadline(int64_t now_ns, int64_t ticks) {
    __extension__ typedef __int128 wide;
    int64_t index = int64_t(wide(now_ns) * SETTING_TICK_DEN / SETTING_TICK_NUM);
    return int64_t(wide(index + ticks) * SETTING_TICK_NUM / SETTING_TICK_DEN);
}
