// terminal-posix.cpp: the console on a POSIX terminal, and the signals
// that end the process.
//
// The terminal's queue is the keyboard buffer (keyboard-posix.cpp). Modes
// are restored with TCSANOW, never a flushing variant, so that keys the run
// did not take stay for the shell. Ctrl+\ stays a signal key (the break);
// Ctrl+C, Ctrl+Z and the flow-control keys become ordinary keys.

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "services/posix.h"
#include "services/process.h"
#include "services/syserr.h"
#include "services/terminal.h"

namespace {

int tty = -1;
int rows = 25, cols = 80;
bool out_console = false, in_console = false, out_tty = false;
bool foreground = false;
bool hung_up = false;
// The terminal's modes as found, and the run's own.
bool have_modes = false;
struct termios saved_modes, run_modes;
// Set once anything has been drawn, so a fatal signal knows to restore.
volatile std::sig_atomic_t drawn = 0;

const char RESTORE[] = "\x18\x1b[r\x1b[0m\x1b[?25h";

void restore_now() {
    if (have_modes) tcsetattr(tty, TCSANOW, &saved_modes);
    if (drawn && tty >= 0) {
        ssize_t r = write(tty, RESTORE, sizeof RESTORE - 1);
        (void)r;
    }
}

// A signal that ends the process: give the terminal back first, then let
// the signal do what it would have done.
void on_fatal_signal(int sig) {
    call_remove_unfinished();
    restore_now();
    signal(sig, SIG_DFL);
    raise(sig);
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void setup_signals() {
    for (int sig : {SIGPIPE, SIGXFSZ, SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_IGN);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGXCPU, SIGALRM,
                    SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT})
        set_handler(sig, on_fatal_signal);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) set_handler(sig, on_fatal_signal);
}

// Standard input or output is the console when it is a terminal whose
// session is ours: the controlling terminal.
bool is_console(int fd) { return tty >= 0 && isatty(fd) && tcgetsid(fd) == getsid(0); }

void set_modes() {
    if (tcgetattr(tty, &saved_modes) != 0) return;
    run_modes = saved_modes;
    run_modes.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
    run_modes.c_lflag |= ISIG | NOFLSH;
    run_modes.c_iflag &= ~tcflag_t(IXON | IGNBRK);
    run_modes.c_iflag |= BRKINT;
    run_modes.c_cc[VINTR] = _POSIX_VDISABLE;
    run_modes.c_cc[VSUSP] = _POSIX_VDISABLE;
    run_modes.c_cc[VMIN] = 1;
    run_modes.c_cc[VTIME] = 0;
    have_modes = true;
    if (tcsetattr(tty, TCSANOW, &run_modes) != 0) have_modes = false;
}

// Output that cannot be written once the process is ending is dropped,
// and so is output that nobody takes within a second then.
const int ENDING_WRITE_MS = 1000;

int write_bytes(int fd, std::string_view bytes) {
    if (process_ending()) return call_write_all_within(fd, bytes.data(), bytes.size(), ENDING_WRITE_MS);
    return call_write_all(fd, bytes.data(), bytes.size());
}

void write_all(int fd, std::string_view bytes, FailOp op) {
    if (write_bytes(fd, bytes) == 0 || process_ending()) return;
    syserr_raise(op, errno);
}

}  // namespace

int tty_fd() { return tty; }
bool tty_modes_set() { return have_modes; }

void tty_set_vmin(int n) {
    if (!have_modes || run_modes.c_cc[VMIN] == n) return;
    run_modes.c_cc[VMIN] = cc_t(n);
    tcsetattr(tty, TCSANOW, &run_modes);
}

void terminal_start() {
    setup_signals();
    out_tty = isatty(1);
    tty = call_open("/dev/tty", O_RDWR | O_NOCTTY);
    if (tty < 0) return;
    struct winsize ws = {};
    if (ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_row >= 2 && ws.ws_col >= 1) {
        rows = ws.ws_row;
        cols = ws.ws_col;
    }
    out_console = is_console(1);
    in_console = is_console(0);
    foreground = tcgetpgrp(tty) == getpgrp();
    if (foreground) set_modes();
}

bool terminal_present() { return tty >= 0; }
int terminal_rows() { return rows; }
int terminal_cols() { return cols; }
bool terminal_stdout_is_console() { return out_console; }
bool terminal_stdin_is_console() { return in_console; }
bool terminal_stdout_is_tty() { return out_tty; }

void terminal_write(std::string_view bytes) {
    if (tty < 0 || hung_up || bytes.empty()) return;
    drawn = 1;
    if (write_bytes(tty, bytes) == 0 || process_ending()) return;
    // A terminal that has hung up (its window closed) fails every write
    // with EIO: nobody is there to show anything to, and the hang-up
    // signal that follows stops the run.
    if (errno == EIO) {
        hung_up = true;
        return;
    }
    syserr_raise(OP_TERMINAL, errno);
}

void terminal_stdout_write(std::string_view bytes) { write_all(1, bytes, OP_OUTPUT); }

void terminal_end() {
    if (!have_modes) return;
    tcsetattr(tty, TCSANOW, &saved_modes);
    have_modes = false;
}
