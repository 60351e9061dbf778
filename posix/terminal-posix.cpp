// terminal-posix.cpp: the console on a POSIX terminal, and the signals
// that end the process.
//
// The terminal's queue is the keyboard buffer (keyboard-posix.cpp). Modes
// are restored with TCSANOW, never a flushing variant, so that keys the run
// did not take stay for the shell, and only while they are still the run's
// own. Ctrl+\ stays a signal key (the break); Ctrl+C, Ctrl+Z and the
// flow-control keys become ordinary keys. The run drives the terminal only
// while its process group is the terminal's foreground group: a SIGCONT or
// a change of group is looked at before every flush.
//
// The break is the run's alone: a run started by a wrapper (a script, make,
// script(1)) shares the wrapper's process group, which Ctrl+\ would kill
// too; so, as a shell does for a job, the run then takes a group of its
// own as the terminal's foreground, takes it again when the wrapper's group
// is handed the terminal after a stop, and gives it back at every end.
// A run whose standard output is a pipe or a socket leaves the terminal to
// the pipe's reader (a pager, tee, watch): it never opens it, and the
// job-control keys act on it as on any program of the pipeline.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "posix/held-posix.h"
#include "posix/posix.h"
#include "posix/tty-posix.h"
#include "services/ascii.h"
#include "services/process.h"
#include "services/syserr.h"
#include "services/terminal.h"

namespace {

// The terminal device's own state is tty_state (tty-posix.cpp), shared
// with the keyboard.

int rows = 25, cols = 80;
bool out_console = false, in_console = false, out_tty = false;
bool plain = false, ascii = false, colour = true;
bool foreground = false;
// The group the run found as the terminal's foreground, to be given back
// when it took one of its own (own_group).
pid_t found_group = -1;
// The terminal's modes as found, while the run has set its own.
struct termios saved_modes;
// Set once anything has been drawn, so a fatal signal knows to restore.
volatile std::sig_atomic_t drawn = 0;

// Cancel a sequence cut short, reset the scroll region without moving the
// cursor, the drawing colours, and show the cursor.
const char RESTORE[] = "\x18\x1b" "7\x1b[r\x1b" "8\x1b[0m\x1b[?25h";
// What earlier programs may have left on that would make keys of clicks and
// window switches, or other bytes of Ctrl+\: mouse reporting (1000, 1002,
// 1003 and the encodings 1006, 1015), focus reporting (1004) and xterm's
// modifyOtherKeys, switched off and left off (whoever set them is gone).
const char KEYS_PLAIN[] =
    "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1006l\x1b[?1015l\x1b[>4;0m";
// The kitty keyboard protocol: flags 0 pushed at the start, popped at the
// end, so that the program below gets its own back.
const char KITTY_PUSH[] = "\x1b[>0u";
const char KITTY_POP[] = "\x1b[<u";

// Writes to the console outside the drawing; false when it did not all
// go (a failure is no matter beyond that).
// Once a stop has been asked for (or the run is ending), by the one
// deadline of the writes after it: a terminal that takes no more output
// cannot hold the end. Async-signal-safe.
bool tty_send(const char* bytes, size_t n) {
    if (call_past_stop() || call_stopping() || process_ending())
        return call_write_all_bounded(tty_state.fd, bytes, n) == 0;
    return call_write_all(tty_state.fd, bytes, n) == 0;
}

// The foreground goes back to the group the run found there, if the run
// still has it. Async-signal-safe.
void give_back_foreground() {
    if (!tty_state.own_group || tty_state.fd < 0) return;
    if (tcgetpgrp(tty_state.fd) == getpgrp()) tcsetpgrp(tty_state.fd, found_group);
    tty_state.own_group = false;
}

bool same_modes(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool modes_still_ours() {
    struct termios now;
    return tty_state.have_modes && tcgetattr(tty_state.fd, &now) == 0 && same_modes(now, tty_state.run_modes);
}

// The modes are handed back only while they are still the run's: another
// program that changed them since (a pager, a second run) keeps its own.
void give_back_modes() {
    if (modes_still_ours()) tcsetattr(tty_state.fd, TCSANOW, &saved_modes);
    tty_state.have_modes = false;
}

void restore_now() {
    give_back_modes();
    if (drawn && tty_state.fd >= 0 && foreground) tty_send(RESTORE, sizeof RESTORE - 1);
    if (tty_state.kitty_pushed && tty_state.fd >= 0 && foreground) tty_send(KITTY_POP, sizeof KITTY_POP - 1);
    tty_state.kitty_pushed = false;
    give_back_foreground();
}

// A signal that ends the process: the unfinished copy goes and the
// terminal is given back first, then the signal does what it would have.
void on_fatal_signal(int sig) {
    call_note_stop();
    held_remove_unfinished();
    restore_now();
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_resize(int) { tty_state.resized = 1; }
void on_continue(int) { tty_state.continued = 1; }

// A handler, unless the signal was ignored when the run started (nohup, a
// shell's background job): then it stays ignored.
void set_handler(int sig, void (*handler)(int), int flags) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// With the terminal left to others (output into a pipe) the job-control
// signals do what they do to any program.
void setup_signals(bool with_terminal) {
    for (int sig : {SIGPIPE, SIGXFSZ}) signal(sig, SIG_IGN);
    if (with_terminal)
        for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_IGN);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP, SIGXCPU, SIGALRM,
                    SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT})
        set_handler(sig, on_fatal_signal, SA_RESTART);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) set_handler(sig, on_fatal_signal, SA_RESTART);
    set_handler(SIGWINCH, on_resize, SA_RESTART);
    set_handler(SIGCONT, on_continue, SA_RESTART);
}

// Standard input or output is the console when it is a terminal whose
// session is ours: the controlling terminal.
bool is_console(int fd) { return tty_state.fd >= 0 && isatty(fd) && tcgetsid(fd) == getsid(0); }

// Modes that are already a raw program's (another run's): what they were
// before it is not known, so the end gives back the usual line mode.
bool raw_modes(const struct termios& m) {
    return !(m.c_lflag & ICANON) && !(m.c_lflag & ECHO) && m.c_cc[VINTR] == _POSIX_VDISABLE;
}

void set_modes() {
    if (tcgetattr(tty_state.fd, &saved_modes) != 0) return;
    tty_state.run_modes = saved_modes;
    if (raw_modes(saved_modes)) {
        saved_modes.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ISIG;
        saved_modes.c_iflag |= IXON;
        saved_modes.c_cc[VINTR] = 3;
        saved_modes.c_cc[VSUSP] = 26;
    }
    tty_state.run_modes.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
    tty_state.run_modes.c_lflag |= ISIG | NOFLSH;
    tty_state.run_modes.c_iflag &= ~tcflag_t(IXON | IGNBRK);
    tty_state.run_modes.c_iflag |= BRKINT;
    tty_state.run_modes.c_cc[VINTR] = _POSIX_VDISABLE;
    tty_state.run_modes.c_cc[VSUSP] = _POSIX_VDISABLE;
    tty_state.run_modes.c_cc[VMIN] = 1;
    tty_state.run_modes.c_cc[VTIME] = 0;
    tty_state.have_modes = true;
    if (tcsetattr(tty_state.fd, TCSANOW, &tty_state.run_modes) != 0) tty_state.have_modes = false;
}

// A run started by a wrapper in the foreground, drawing on the terminal,
// takes a group of its own there. Left as it was if that cannot be done.
void take_own_group() {
    pid_t group = getpgrp();
    if (group == getpid() || !out_console) return;
    if (setpgid(0, 0) != 0) return;
    if (tcsetpgrp(tty_state.fd, getpid()) != 0) {
        setpgid(0, group);
        return;
    }
    tty_state.own_group = true;
    found_group = group;
}

// The wrapper's group was handed the terminal again (fg after a stop):
// the run takes it back.
void retake_foreground() {
    if (tty_state.own_group && tcgetpgrp(tty_state.fd) == found_group) tcsetpgrp(tty_state.fd, getpgrp());
}

// Keys stay keys: the modes earlier programs left are switched off. A
// dumb terminal has none, and gets no escape sequence.
void plain_keys() {
    if (plain) return;
    if (!tty_send(KEYS_PLAIN, sizeof KEYS_PLAIN - 1)) return;
    // Pushed only when it went: a pop of a push that never arrived would
    // take the flags of the program below.
    if (!tty_state.kitty_pushed) tty_state.kitty_pushed = tty_send(KITTY_PUSH, sizeof KITTY_PUSH - 1);
}

// Standard output is a pipe or a socket: its reader has the terminal.
bool stdout_piped() {
    struct stat st;
    return fstat(1, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool hang_up_ignored_now() {
    struct sigaction old;
    return sigaction(SIGHUP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void read_size() {
    struct winsize ws = {};
    if (ioctl(tty_state.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row >= 1 && ws.ws_col >= 1) {
        rows = ws.ws_row;
        cols = ws.ws_col;
    }
}

// The locale's character set is UTF-8, by the usual variables.
bool utf8_locale() {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (!v || !*v) continue;
        const std::string s = ascii_lower(v);
        return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
    }
    return false;
}

// Output that cannot be written once the process is ending, or once a
// stop has been asked for, is dropped, and so is output that nobody takes
// by the deadline a second from then.
// What the run wrote before a stop goes out in the first half of that
// second at most: the last words that follow it must have time left.
const int LAST_WORDS_MS = 500;

int write_bytes(int fd, std::string_view bytes) {
    if (process_ending()) return call_write_all_bounded(fd, bytes.data(), bytes.size());
    if (call_stopping()) return call_write_all_bounded(fd, bytes.data(), bytes.size(), LAST_WORDS_MS);
    return call_write_all(fd, bytes.data(), bytes.size());
}

// Standard output took nothing by the deadline once, or a stop found the
// run waiting on it: the last words go straight to standard error, in the
// time that is left.
bool stdout_stuck = false;

// Standard error, unless it is where standard output goes.
bool stderr_apart() {
    struct stat a, b;
    return fstat(1, &a) != 0 || fstat(2, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino;
}

// A standard stream closed at the start is opened on /dev/null, so that
// the terminal and the run's directories never take its number (their
// bytes would go where a report was meant to go, and fail there).
void fill_closed_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

void terminal_start_plain() {
    fill_closed_streams();
    setup_signals(false);
    out_tty = isatty(1);
    ascii = !utf8_locale();
}

const char* terminal_line_end() { return "\n"; }

void terminal_start() {
    fill_closed_streams();
    bool piped = stdout_piped();
    setup_signals(!piped);
    tty_state.hang_up_ignored = hang_up_ignored_now();
    out_tty = isatty(1);
    const char* term = std::getenv("TERM");
    plain = !term || !*term || std::strcmp(term, "dumb") == 0;
    ascii = !utf8_locale();
    const char* no_colour = std::getenv("NO_COLOR");
    colour = !(no_colour && *no_colour);
    if (piped) return;
    tty_state.fd = call_open_terminal();
    if (tty_state.fd < 0) return;
    // The run's own open of the terminal, so that this is no one else's
    // business: a write that the terminal cannot take at once waits in a
    // poll, which a stop ends, never in the write itself.
    call_fcntl(tty_state.fd, F_SETFL, O_RDWR | O_NONBLOCK);
    read_size();
    out_console = is_console(1);
    in_console = is_console(0);
    foreground = tcgetpgrp(tty_state.fd) == getpgrp();
    tty_state.in_background = !foreground;
    if (!foreground) return;
    take_own_group();
    set_modes();
    plain_keys();
}

bool terminal_present() { return tty_state.fd >= 0; }
int terminal_rows() { return rows; }
int terminal_cols() { return cols; }
bool terminal_plain() { return plain; }
bool terminal_ascii() { return ascii; }
bool terminal_colour() { return colour; }
bool terminal_stdout_is_console() { return out_console; }
bool terminal_stdin_is_console() { return in_console; }
bool terminal_stdout_is_tty() { return out_tty; }
bool terminal_drawable() { return tty_state.fd >= 0 && foreground && !tty_state.hung_up; }

bool terminal_refresh() {
    if (tty_state.fd < 0 || tty_state.hung_up) return false;
    bool repaint = false;
    retake_foreground();
    bool now = tcgetpgrp(tty_state.fd) == getpgrp();
    if (tty_state.continued || now != foreground) {
        tty_state.continued = 0;
        if (now) {
            // In the foreground again: the shell has had the terminal and
            // set its own modes, which are the ones to give back; unless
            // the run's own are still set (stopped and continued with
            // nobody in between).
            if (!modes_still_ours()) {
                tty_state.have_modes = false;
                set_modes();
            }
            plain_keys();
            repaint = true;
        } else {
            // Sent to the background: the shell has the terminal.
            tty_state.have_modes = false;
        }
        foreground = now;
        tty_state.in_background = !now;
    }
    if (tty_state.resized) {
        tty_state.resized = 0;
        read_size();
        repaint = true;
    }
    return repaint && foreground;
}

void terminal_write(std::string_view bytes) {
    if (!terminal_drawable() || bytes.empty()) return;
    drawn = 1;
    if (write_bytes(tty_state.fd, bytes) == 0) return;
    // A terminal that has hung up (its window closed) fails every write
    // with EIO: nobody is there to show anything to.
    if (errno == EIO) {
        tty_hung_up();
        return;
    }
    // After a stop, what the terminal did not take by the deadline is
    // dropped: the break follows at the next step.
    if (process_ending() || call_stopping()) return;
    syserr_raise(OP_TERMINAL, errno);
}

void terminal_stdout_write(std::string_view bytes) {
    if (!stdout_stuck && write_bytes(1, bytes) == 0) return;
    int code = stdout_stuck ? ETIMEDOUT : errno;
    if (code == ETIMEDOUT || code == EINTR) stdout_stuck = true;
    // What the run wrote before a stop and standard output did not take
    // by the deadline is dropped: the break follows at the next step.
    if (!process_ending() && call_stopping()) return;
    if (!process_ending()) syserr_raise(OP_OUTPUT, code);
    // The last words of a run that ends reach standard error when standard
    // output does not take them (a closed or blocked pipe).
    if (stderr_apart()) call_write_all_bounded(2, bytes.data(), bytes.size());
}

void terminal_undrawn_write(std::string_view bytes) {
    struct stat err, term;
    bool err_is_terminal = tty_state.fd >= 0 && fstat(2, &err) == 0 && fstat(tty_state.fd, &term) == 0 &&
                           err.st_rdev == term.st_rdev && S_ISCHR(err.st_mode);
    if (!err_is_terminal) {
        call_write_all_bounded(2, bytes.data(), bytes.size());
        return;
    }
    // The terminal, from the background: SIGTTOU is ignored while the run
    // has a terminal, so a terminal that stops background writers (TOSTOP)
    // lets this one through, as a shell's own messages are.
    if (tty_state.fd >= 0 && !tty_state.hung_up) call_write_all_bounded(tty_state.fd, bytes.data(), bytes.size());
}

void terminal_end() {
    give_back_modes();
    if (tty_state.kitty_pushed && terminal_drawable()) tty_send(KITTY_POP, sizeof KITTY_POP - 1);
    tty_state.kitty_pushed = false;
    give_back_foreground();
}

// A terminal takes bytes: the terminal writer draws on it.
bool terminal_draw(Screen&) { return false; }
bool terminal_draw_end(const Screen&) { return false; }
