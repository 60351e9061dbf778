// keyboard.h: key presses seen on the console.
//
// A key "goes down" when a byte arrives from the console. Keys are seen
// without being read, so that every key the program does not take stays in
// the terminal's queue for whoever reads it next (after the run, the shell).

#pragma once

#include <atomic>
#include <cstdint>

// True when keys can arrive: a console in the foreground.
bool keyboard_present();

// Waits until a key goes down (keys already waiting do not count), *stop
// is true (looked at so that a stop asked for just before the wait is not
// missed; stop may be null), the wait is woken (a stop request), or the
// monotonic clock reaches deadline_ns (never, when deadline_ns is
// negative). Nothing else ends it: a signal that does not stop the run
// does not. True when the wait was cut short only for the console to be
// brought up to date (a resize, the run continued): the caller does so
// and waits again with the same deadline at once, and that wait takes up
// where this one stopped (a key that went down in between counts).
bool keyboard_wait(int64_t deadline_ns, const std::atomic<bool>* stop);

// Ends a wait under way, from a signal handler or another thread.
void keyboard_wake();

// Discards every key waiting.
void keyboard_discard();

// Waits for one key and takes it, all of it (the rest of an arrow key's
// sequence too); a further stop request or a hang-up ends the wait too,
// and nothing else does. False when the wait was cut short for the console
// to be brought up to date (a resize, sent to or brought back from the
// background): the caller does so and calls again. Out of the foreground
// it reads nothing and waits for the run to come back.
bool keyboard_get_key();
