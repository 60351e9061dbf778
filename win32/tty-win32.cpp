// tty-win32.cpp: the console's input handle and what is waiting in its
// buffer, kept apart from the console that opens it and the keyboard that
// reads it.

#include "win32/tty-win32.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/settings.h"

namespace {

HANDLE in = INVALID_HANDLE_VALUE;
std::atomic<long> waits{0};

}  // namespace

HANDLE tty_wake_event() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

HANDLE tty_wait_event() {
    static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

void tty_wait_begins() {
    if (!SETTING_FAULTS) return;
    ++waits;
    SetEvent(tty_wait_event());
}

long tty_waits_begun() { return waits.load(); }

HANDLE tty_input() { return in; }

void tty_set_input(HANDLE h) { in = h; }

DWORD tty_events_waiting() {
    DWORD n = 0;
    if (!GetNumberOfConsoleInputEvents(in, &n)) return 0;
    return n;
}

// Peeked even when none seem to wait: some consoles (Wine's) take in what
// was typed only when asked for events.
bool tty_peek_events(std::vector<INPUT_RECORD>& records) {
    records.resize(tty_events_waiting() + 1);
    DWORD got = 0;
    if (!PeekConsoleInputW(in, records.data(), DWORD(records.size()), &got)) return false;
    records.resize(got);
    return true;
}

void tty_report_left_keys() {
    const char* path = std::getenv("VELTRA_KEYS_LEFT");
    if (!SETTING_PAUSE_LOG || !path || in == INVALID_HANDLE_VALUE) return;
    std::vector<INPUT_RECORD> records;
    if (!tty_peek_events(records)) return;
    std::string keys;
    for (const INPUT_RECORD& r : records) {
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        if (r.EventType == KEY_EVENT && k.bKeyDown && k.uChar.UnicodeChar > 0 &&
            k.uChar.UnicodeChar < 0x80)
            keys += char(k.uChar.UnicodeChar);
    }
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(keys.data(), 1, keys.size(), f);
        std::fclose(f);
    }
}
