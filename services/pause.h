// pause.h: the pause of the run driver and of the throttle.
//
// A pause lasts a whole number of clock ticks and ends early when a key
// goes down or a stop is asked for. The console is brought up to date
// first, so that what the run has done is on the screen while it waits.

#pragma once

#include <cstdint>

// Waits the given seconds (clock_ticks_for), or until a key goes down or a
// stop is asked for; without a time limit only a key or a stop ends it.
void pause_wait(int64_t seconds);
