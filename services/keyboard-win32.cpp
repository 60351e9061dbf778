// keyboard-win32.cpp: the keyboard seen through the console's input
// buffer.
//
// A key goes down when a key-down event arrives in the buffer: Shift,
// Ctrl, Alt and the lock keys make such events too. Events are looked at
// with PeekConsoleInputW, never read, so that the buffer keeps every key
// for whoever reads it next (after the run, the command interpreter); the
// events already waiting when a wait begins are counted and passed over.
// While the buffer holds events the input handle stays signalled, so the
// wait then looks again every few milliseconds instead of waiting on it.

#include <vector>

#include "services/clock.h"
#include "services/keyboard.h"
#include "services/win32.h"

namespace {

// How often a buffer that holds events is looked at again.
const int64_t SLICE_NS = 10000000;

DWORD events_waiting() {
    DWORD n = 0;
    if (!GetNumberOfConsoleInputEvents(console_input(), &n)) return 0;
    return n;
}

// True when one of the events after the first `base` is a key going down;
// *count is the number of events waiting.
bool key_down_after(DWORD base, DWORD* count) {
    DWORD n = events_waiting();
    *count = n;
    if (n <= base) return false;
    std::vector<INPUT_RECORD> records(n);
    DWORD got = 0;
    if (!PeekConsoleInputW(console_input(), records.data(), n, &got)) return false;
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

HANDLE keyboard_wake_event() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

bool keyboard_present() { return console_input() != INVALID_HANDLE_VALUE; }

void keyboard_wait(int64_t deadline_ns, const std::atomic<bool>* stop) {
    HANDLE wake = keyboard_wake_event();
    // Reset before the stop flag is looked at: a stop asked for after the
    // look sets the event again.
    ResetEvent(wake);
    break_test_event();
    bool keys = keyboard_present();
    DWORD base = keys ? events_waiting() : 0;
    for (;;) {
        if (stop && stop->load()) return;
        DWORD count = 0;
        if (keys && key_down_after(base, &count)) return;
        base = count;
        if (deadline_ns >= 0 && clock_now_ns() >= deadline_ns) return;
        HANDLE handles[2] = {wake, console_input()};
        bool on_input = keys && count == 0;
        DWORD r = WaitForMultipleObjects(on_input ? 2 : 1, handles, FALSE,
                                         wait_ms(deadline_ns, keys && !on_input));
        if (r == WAIT_OBJECT_0) return;  // woken: a stop request
        if (r == WAIT_FAILED) Sleep(DWORD(SLICE_NS / 1000000));
    }
}

void keyboard_wake() { SetEvent(keyboard_wake_event()); }

void keyboard_discard() {
    if (keyboard_present()) FlushConsoleInputBuffer(console_input());
}

void keyboard_get_key() {
    if (!keyboard_present()) return;
    keyboard_wait(-1, nullptr);
    // Takes the events up to and including the first key going down.
    DWORD count = 0;
    if (!key_down_after(0, &count)) return;
    for (DWORD i = 0; i < count; ++i) {
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(console_input(), &r, 1, &got) || got == 0) return;
        if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown) return;
    }
}
