// brk.h: the user break.
//
// The break flag is set from outside the steps (the break key, or a signal
// asking the run to stop; on some systems from another thread) and acted
// on only at the check points of the run driver and the copy routine, so
// that a step under way always completes.

#pragma once

#include <atomic>

extern std::atomic<bool> break_flag;

// Puts the platform's stop requests in place (signals, a console control
// handler): each one calls break_raise. Called once, at start.
void break_start();

// Asks for a stop and wakes a pause under way. Safe to call from a signal
// handler and from another thread. at_console: asked for at the console
// itself (Ctrl+\, the break key), which the "Hit any key" prompt answers;
// a stop sent by another program (kill, a service manager, timeout) ends
// the run without waiting for a key.
void break_raise(bool at_console);

inline bool break_pending() { return break_flag.load(); }

// Stops the run: "*Break*", files closed, the console prompt, status 0.
[[noreturn]] void break_stop();

// One check point.
inline void break_check() {
    if (break_pending()) break_stop();
}
