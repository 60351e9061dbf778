// tty-win32.h: the console's input handle, which the console
// (terminal-win32.cpp) opens and gives back and the keyboard
// (keyboard-win32.cpp) reads, so that neither needs the other.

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
