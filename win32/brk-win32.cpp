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

DWORD WINAPI deliver(void* event) {
    on_console_event(DWORD(reinterpret_cast<std::uintptr_t>(event)));
    return 0;
}

}  // namespace

void break_start() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void break_test_event() {
    // VELTRA_CTRL_EVENT="<event>:<n>": event 1 is Ctrl+Break, 2 the close
    // of the console window; delivered at the n-th wait of the run.
    static long waits = 0;
    if (!SETTING_FAULTS) return;
    const char* asked = std::getenv("VELTRA_CTRL_EVENT");
    unsigned long event = 0;
    long nth = 0;
    if (!asked || std::sscanf(asked, "%lu:%ld", &event, &nth) != 2 || ++waits != nth) return;
    HANDLE t = CreateThread(nullptr, 0, deliver, reinterpret_cast<void*>(std::uintptr_t(event)), 0,
                            nullptr);
    if (t) CloseHandle(t);
}
