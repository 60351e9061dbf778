// brk.h: the user break.
//
// The break flag is set from outside the steps (the break key, or a signal
// asking the run to stop) and acted on only at the check points of the run
// driver and the copy routine, so that a step under way always completes.

#pragma once

#include <csignal>

extern volatile std::sig_atomic_t break_flag;

// Stops the run: "*Break*", files closed, the console prompt, status 0.
[[noreturn]] void break_stop();

// One check point.
inline void break_check() {
    if (break_flag) break_stop();
}
