// keyboard-win32.cpp: the keyboard seen through the console's input
// buffer.
//
// A key goes down when a key-down event arrives in the buffer: Shift,
// Ctrl, Alt and the lock keys make such events too. Events are looked at
// with PeekConsoleInputW, never read, so that the buffer keeps every key
// for whoever reads it next (after the run, the command interpreter); the
// events already waiting when a wait begins are counted and passed over.
// The wait looks at the buffer every few milliseconds rather than waiting
// on the input handle, which stays signalled while any event is waiting
// (and which Wine's console, drawing on a terminal, does not let a wait
// with a timeout return from).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/clock.h"
#include "services/keyboard.h"
#include "services/settings.h"
#include "win32/tty-win32.h"
#include "win32/win32.h"

namespace {

// How often a buffer that holds events is looked at again.
const int64_t SLICE_NS = 10000000;

// True when one of the events after the first `base` is a key going down;
// *count is the number of events waiting.
bool key_down_after(DWORD base, DWORD* count) {
    std::vector<INPUT_RECORD> records;
    if (!tty_peek_events(records)) return false;
    DWORD got = DWORD(records.size());
    *count = got;
    for (DWORD i = base; i < got; ++i)
        if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) return true;
    return false;
}

// Milliseconds to wait: to the deadline, at most a slice when asked.
DWORD wait_ms(int64_t deadline_ns, bool sliced) {
    int64_t wait = deadline_ns >= 0 ? deadline_ns - clock_now_ns() : -1;
    if (sliced && (wait < 0 || wait > SLICE_NS)) wait = SLICE_NS;
    if (wait < 0) return INFINITE;
    return DWORD((wait + 999999) / 1000000);
}

}  // namespace

bool keyboard_present() { return tty_input() != INVALID_HANDLE_VALUE; }

bool keyboard_wait(int64_t deadline_ns, const std::atomic<bool>* stop) {
    HANDLE wake = tty_wake_event();
    // Reset before the stop flag is looked at: a stop asked for after the
    // look sets the event again.
    ResetEvent(wake);
    tty_wait_begins();
    bool keys = keyboard_present();
    DWORD base = keys ? tty_events_waiting() : 0;
    for (;;) {
        if (stop && stop->load()) return false;
        DWORD count = 0;
        if (keys && key_down_after(base, &count)) return false;
        base = count;
        if (deadline_ns >= 0 && clock_now_ns() >= deadline_ns) return false;
        DWORD r = WaitForSingleObject(wake, wait_ms(deadline_ns, keys));
        if (r == WAIT_OBJECT_0) return false;  // woken: a stop request
        if (r == WAIT_FAILED) Sleep(DWORD(SLICE_NS / 1000000));
    }
}

void keyboard_wake() { SetEvent(tty_wake_event()); }

void keyboard_discard() {
    if (keyboard_present()) FlushConsoleInputBuffer(tty_input());
}

bool keyboard_get_key() {
    if (!keyboard_present()) return true;
    keyboard_wait(-1, nullptr);
    // Takes the events up to and including the first key going down.
    DWORD count = 0;
    if (!key_down_after(0, &count)) return true;
    for (DWORD i = 0; i < count; ++i) {
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(tty_input(), &r, 1, &got) || got == 0) return true;
        if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown) return true;
    }
    return true;
}
