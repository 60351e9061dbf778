// brk-win32.cpp: the stop requests of the Windows console: Ctrl+Break,
// and the console window closing, logoff and shutdown. Ctrl+C is no stop
// (the console hands it over as an ordinary key, processed input being
// off): its event, where it comes all the same, only ends a pause.
//
// Windows calls the handler on a thread of its own. For a close, logoff
// or shutdown it ends the process as soon as the handler returns, so the
// handler waits there: the run reaches its next check point meanwhile and
// ends itself, its unfinished copy removed and the console given back.

#include <cstdio>
#include <cstdlib>

#include "services/brk.h"
#include "services/keyboard.h"
#include "services/settings.h"
#include "win32/tty-win32.h"
#include "win32/win32.h"

namespace {

// Longer than Windows waits for a handler of a closing console (5 s).
const DWORD CLOSE_WAIT_MS = 10000;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        // What a key does: a pause under way ends. (Typed at the console
        // it comes as a key, processed input being off; Wine's console
        // raises this event for it all the same, and no key comes.)
        keyboard_wake();
        return TRUE;
    case CTRL_BREAK_EVENT:
        break_raise(true);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Nobody is left at the console to answer a prompt.
        break_raise(false);
        Sleep(CLOSE_WAIT_MS);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

namespace {

// Test builds only: VELTRA_CTRL_EVENT="<event>:<n>" (event 1 is
// Ctrl+Break, 2 the close of the console window) delivered at the start of
// the n-th key wait of the run, on a thread of its own as Windows delivers
// one.
unsigned long test_event = 0;
long test_wait = 0;

DWORD WINAPI deliver_at_wait(void*) {
    while (tty_waits_begun() < test_wait) WaitForSingleObject(tty_wait_event(), INFINITE);
    on_console_event(DWORD(test_event));
    return 0;
}

void start_test_events() {
    const char* asked = std::getenv("VELTRA_CTRL_EVENT");
    if (!SETTING_FAULTS || !asked || std::sscanf(asked, "%lu:%ld", &test_event, &test_wait) != 2 ||
        test_wait < 1)
        return;
    HANDLE t = CreateThread(nullptr, 0, deliver_at_wait, nullptr, 0, nullptr);
    if (t) CloseHandle(t);
}

}  // namespace

void break_start() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    start_test_events();
}

