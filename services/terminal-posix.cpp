// terminal-posix.cpp: the console on a POSIX terminal, the keyboard seen
// through the terminal's input queue, and the signals.
//
// The terminal's queue is the keyboard buffer. With canonical mode off, the
// bytes typed wait there; FIONREAD counts them without taking them, and a
// wait for the count to grow sets VMIN one above it and polls. Modes are
// restored with TCSANOW, never a flushing variant, so that keys the run did
// not take stay for the shell. Ctrl+\ stays a signal key (the break);
// Ctrl+C, Ctrl+Z and the flow-control keys become ordinary keys.

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <cerrno>

#include "services/brk.h"
#include "services/clock.h"
#include "services/failure.h"
#include "services/keyboard.h"
#include "services/syserr.h"
#include "services/terminal.h"

volatile std::sig_atomic_t break_flag = 0;

namespace {

int tty = -1;
int rows = 25, cols = 80;
bool out_console = false, in_console = false, out_tty = false;
bool foreground = false;
bool keyboard_gone = false;
// The terminal's modes as found, and the run's own.
bool have_modes = false;
struct termios saved_modes, run_modes;
// Set once anything has been drawn, so a fatal signal knows to restore.
volatile std::sig_atomic_t drawn = 0;
// Set when the terminal wakes a poll before the count grows.
bool vmin_unreliable = false;

const char RESTORE[] = "\x18\x1b[r\x1b[0m\x1b[?25h";

void restore_now() {
    if (have_modes) tcsetattr(tty, TCSANOW, &saved_modes);
    if (drawn && tty >= 0) {
        ssize_t r = write(tty, RESTORE, sizeof RESTORE - 1);
        (void)r;
    }
}

void on_break_signal(int) { break_flag = 1; }

// A signal that ends the process: give the terminal back first, then let
// the signal do what it would have done.
void on_fatal_signal(int sig) {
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
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) set_handler(sig, on_break_signal);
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

void set_vmin(int n) {
    if (!have_modes || run_modes.c_cc[VMIN] == n) return;
    run_modes.c_cc[VMIN] = cc_t(n);
    tcsetattr(tty, TCSANOW, &run_modes);
}

int keys_waiting() {
    int n = 0;
    if (ioctl(tty, FIONREAD, &n) != 0) return 0;
    return n;
}

void write_all(int fd, std::string_view bytes, unsigned op) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int code = n < 0 ? errno : ENOSPC;
        // Output that cannot be written while the run is stopping, or once
        // a stop has been asked for (a terminal that hung up), is dropped.
        if (failure_ending() || break_flag) return;
        syserr_raise(op, code);
    }
}

}  // namespace

void terminal_start() {
    setup_signals();
    out_tty = isatty(1);
    tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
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
    if (tty < 0 || bytes.empty()) return;
    drawn = 1;
    write_all(tty, bytes, OP_TERMINAL);
}

void terminal_stdout_write(std::string_view bytes) { write_all(1, bytes, OP_OUTPUT); }

void terminal_end() {
    if (!have_modes) return;
    tcsetattr(tty, TCSANOW, &saved_modes);
    have_modes = false;
}

bool terminal_single_width(char32_t ch) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!utf8) return true;
    locale_t old = uselocale(utf8);
    int w = wcwidth(wchar_t(ch));
    uselocale(old);
    return w == 1;
}

bool keyboard_present() { return have_modes && !keyboard_gone; }

void keyboard_wait(int64_t deadline_ns) {
    sigset_t stops, open_mask;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    // The stop signals are let in only inside ppoll, so that one arriving
    // between the flag's check and the wait cannot be missed.
    sigprocmask(SIG_BLOCK, &stops, &open_mask);
    bool had_keyboard = keyboard_present();
    int base = had_keyboard ? keys_waiting() : 0;
    for (;;) {
        // A console that hangs up ends the wait as a key would.
        if (break_flag || (had_keyboard && !keyboard_present())) break;
        struct pollfd pfd = {tty, POLLIN, 0};
        nfds_t nfds = 0;
        int64_t slice = -1;
        if (keyboard_present()) {
            int n = keys_waiting();
            if (n > base) break;
            base = n;
            if (base < 255 && !vmin_unreliable) {
                set_vmin(base + 1);
                nfds = 1;
            } else {
                slice = 55000000;  // look at the count once a tick
            }
        }
        struct timespec ts, *tsp = nullptr;
        int64_t wait = -1;
        if (deadline_ns >= 0) {
            wait = deadline_ns - clock_now_ns();
            if (wait <= 0) break;
        }
        if (slice >= 0 && (wait < 0 || slice < wait)) wait = slice;
        if (wait >= 0) {
            ts.tv_sec = time_t(wait / 1000000000LL);
            ts.tv_nsec = long(wait % 1000000000LL);
            tsp = &ts;
        }
        int r = ppoll(&pfd, nfds, tsp, &open_mask);
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) keyboard_gone = true;
        else if (r > 0 && keys_waiting() <= base) vmin_unreliable = true;
    }
    set_vmin(1);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

void keyboard_discard() {
    if (keyboard_present()) tcflush(tty, TCIFLUSH);
}

void keyboard_get_key() {
    if (!keyboard_present()) return;
    keyboard_wait(-1);
    if (keys_waiting() <= 0) return;
    char c;
    while (read(tty, &c, 1) < 0 && errno == EINTR) {
    }
}
