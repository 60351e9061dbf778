// brk-posix.cpp: the stop requests of a POSIX system: SIGINT, SIGTERM,
// SIGHUP and SIGQUIT (Ctrl+\ at the console, a break condition on the
// line, the terminal closing, kill, a service manager).

#include "services/brk.h"
#include "posix/posix.h"

namespace {

// A signal the terminal sends (Ctrl+\, a break condition) comes from the
// kernel; one that another process sends carries that process's id. A
// hang-up is no one at the console.
void on_stop_signal(int sig, siginfo_t* info, void*) {
    bool from_terminal = info && info->si_code == SI_KERNEL;
    call_count_stop();
    break_raise(from_terminal && sig != SIGHUP);
}

}  // namespace

void break_start() {
    struct sigaction sa = {};
    sa.sa_sigaction = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Not restarted: a call blocked on a pipe that nobody reads, a FIFO or
    // a hung mount is interrupted, and the call layer ends the run there.
    sa.sa_flags = SA_SIGINFO;
    for (int sig : STOP_SIGNALS) {
        // A stop signal ignored when the run started (nohup, a shell's
        // background job) stays ignored.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    call_watch(&break_flag);
}
