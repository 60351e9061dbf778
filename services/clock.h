// clock.h: the clock tick.
//
// Time is counted in ticks of 65536/1193182 seconds (18.2 a second), with
// tick boundaries at a fixed phase of the monotonic clock, so that a pause
// of n ticks ends on the n-th boundary after it starts.

#pragma once

#include <cstdint>

// Ticks of a pause of the given seconds: 18 per second plus a fifth of a
// tick per second, rounded to nearest; -1 when the pause has no time limit
// (0 seconds, a negative count, or 131072 seconds or more).
int64_t clock_ticks_for(int64_t seconds);

// Monotonic nanoseconds at which the tick'th tick boundary after now falls.
int64_t clock_deadline(int64_t now_ns, int64_t ticks);

// The monotonic clock, in nanoseconds.
int64_t clock_now_ns();

// The same clock read cheaply, to within a few milliseconds: for pacing
// what is shown, which asks the time after every line, not for deadlines.
int64_t clock_coarse_ns();

// A fixed short wait that nothing ends early.
void clock_delay_ms(int ms);
