// brk-posix.cpp: the stop requests of a POSIX system: SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (Ctrl+\ at the console, a break condition on the
// line, the terminal closing, kill, a service manager).

#include "services/brk.h"
#include "services/posix.h"

namespace {

void on_stop_signal(int) { break_raise(); }

}  // namespace

void break_start() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Not restarted: a call blocked on a pipe that nobody reads, a FIFO or
    // a hung mount is interrupted, and the call layer ends the run there.
    sa.sa_flags = 0;
    for (int sig : STOP_SIGNALS) sigaction(sig, &sa, nullptr);
    call_watch(&break_flag);
}
