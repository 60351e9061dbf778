// tty-win32.h: the console's input handle, which the console
// (terminal-win32.cpp) opens and gives back and the keyboard
// (keyboard-win32.cpp) reads, and the event that ends a key wait, which
// the stop requests (brk-win32.cpp) set: so that none needs another.

#pragma once

#include <vector>

#include "win32/win32.h"

// The console's input handle, INVALID_HANDLE_VALUE without one.
HANDLE tty_input();
void tty_set_input(HANDLE h);
// The number of events waiting in its buffer.
DWORD tty_events_waiting();
// Every event waiting, left in the buffer; false when they cannot be seen.
bool tty_peek_events(std::vector<INPUT_RECORD>& records);
// Test builds only: writes the characters of the key-down events still
// waiting in the input buffer to the file VELTRA_KEYS_LEFT names. Called
// by the normal end: Wine's console drops unread keys when the process
// ends, so a test cannot see them afterwards.
void tty_report_left_keys();

// The event that ends a key wait, set from any thread.
HANDLE tty_wake_event();
// Test builds only: the key waits begun so far, and an event set at the
// start of each, for the control events a test asks for at the n-th wait
// (brk-win32.cpp).
void tty_wait_begins();
long tty_waits_begun();
HANDLE tty_wait_event();
