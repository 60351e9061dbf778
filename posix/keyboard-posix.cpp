// keyboard-posix.cpp: the keyboard seen through the terminal's input
// queue.
//
// With canonical mode off, the bytes typed wait in the queue; FIONREAD
// counts them without taking them, and a wait for the count to grow sets
// VMIN one above it and polls. The stop signals are let in only inside the
// poll, so that one arriving between the look at the stop flag and the
// wait cannot be missed: it interrupts the poll instead. Any other signal
// that interrupts the poll (a resize, SIGCONT, SIGCHLD) does not end the
// wait: it goes on to its deadline, after the console has been brought up
// to date where the signal asks for it. A queue longer than VMIN can wait
// for (a paste) is emptied at the start of a wait: a full queue takes no
// more keys, and the next key must still be seen.

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "services/clock.h"
#include "services/keyboard.h"
#include "posix/posix.h"
#include "posix/tty-posix.h"

namespace {

// The most bytes VMIN can wait for; beyond it the count is looked at once
// a tick instead.
const int VMIN_LIMIT = 255;
// About one clock tick.
const int64_t TICK_NS = 55000000;

bool keyboard_gone = false;
// Set when the terminal wakes a poll before the count grows.
bool vmin_unreliable = false;
// The count a wait cut short for the console had reached, for the wait
// that takes it up again; -1 for none.
int resumed_base = -1;

int keys_waiting() {
    int n = 0;
    if (ioctl(tty_fd(), FIONREAD, &n) != 0) return 0;
    return n;
}

// The poll's timeout: the time left to the deadline, shortened to one
// slice when the count must be looked at now and then; null for none.
struct timespec* poll_timeout(int64_t deadline_ns, int64_t slice_ns, struct timespec* ts) {
    int64_t wait = deadline_ns >= 0 ? deadline_ns - clock_now_ns() : -1;
    if (slice_ns >= 0 && (wait < 0 || slice_ns < wait)) wait = slice_ns;
    if (wait < 0) return nullptr;
    ts->tv_sec = time_t(wait / 1000000000LL);
    ts->tv_nsec = long(wait % 1000000000LL);
    return ts;
}

enum PollEnd { POLL_ON, POLL_OVER, POLL_CONSOLE };

// One poll of the wait for the count to grow past *base: POLL_OVER when
// the wait is over (a key, the deadline, a stop, a hang-up), POLL_CONSOLE
// when a signal asks for the console to be looked at.
PollEnd poll_once(int64_t deadline_ns, int* base, const sigset_t* open_mask, unsigned stops) {
    struct pollfd pfd = {tty_fd(), POLLIN, 0};
    nfds_t nfds = 0;
    int64_t slice = -1;
    if (keyboard_present()) {
        int n = keys_waiting();
        if (n > *base) return POLL_OVER;
        *base = n;
        if (*base < VMIN_LIMIT && !vmin_unreliable) {
            tty_set_vmin(*base + 1);
            nfds = 1;
        } else {
            slice = TICK_NS;
        }
    } else if (tty_fd() >= 0 && !tty_state.hung_up) {
        // Out of the foreground no key is looked for, but a hang-up still
        // is, and, every tick, a return to the foreground.
        pfd.events = 0;
        nfds = 1;
        if (tty_state.in_background) {
            if (tcgetpgrp(tty_fd()) == getpgrp()) return POLL_CONSOLE;
            slice = TICK_NS;
        }
    }
    if (deadline_ns >= 0 && deadline_ns <= clock_now_ns()) return POLL_OVER;
    if (tty_changed()) return POLL_CONSOLE;
    struct timespec ts;
    int r = ppoll(&pfd, nfds, poll_timeout(deadline_ns, slice, &ts), open_mask);
    if (r < 0) {
        // A poll that cannot wait ends the wait; so does a stop signal
        // that came during it (one that came before is no new reason:
        // the prompt after a break waits for its key all the same).
        if (errno != EINTR || call_stop_count() != stops) return POLL_OVER;
        return tty_changed() ? POLL_CONSOLE : POLL_ON;
    }
    if (r > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        keyboard_gone = true;
        tty_hung_up();
        // Nobody is left to press a key: a wait without a deadline is over.
        if (deadline_ns < 0) return POLL_OVER;
    }
    else if (r > 0 && keys_waiting() <= *base) vmin_unreliable = true;
    return POLL_ON;
}

}  // namespace

bool keyboard_present() { return tty_modes_set() && !keyboard_gone; }

bool keyboard_wait(int64_t deadline_ns, const std::atomic<bool>* stop) {
    sigset_t stops, open_mask;
    sigemptyset(&stops);
    for (int sig : STOP_SIGNALS) sigaddset(&stops, sig);
    // And the console's own, so that a resize or a return from the
    // background just before the poll is seen by the look at the console
    // before it, or interrupts it.
    sigaddset(&stops, SIGWINCH);
    sigaddset(&stops, SIGCONT);
    sigprocmask(SIG_BLOCK, &stops, &open_mask);
    bool had_keyboard = keyboard_present();
    int base = resumed_base;
    resumed_base = -1;
    if (base < 0) base = had_keyboard ? keys_waiting() : 0;
    if (base > VMIN_LIMIT) {
        // A paste longer than this fills the queue, which then takes no
        // more: emptied, so that the next key is seen (and so is what is
        // still to come of the paste).
        tcflush(tty_fd(), TCIFLUSH);
        base = 0;
    }
    PollEnd end = POLL_ON;
    const unsigned stops_before = call_stop_count();
    // A console that hangs up ends a wait without a time limit: nobody is
    // left to press a key.
    while (end == POLL_ON && !(stop && stop->load()) &&
           !(deadline_ns < 0 && had_keyboard && !keyboard_present()))
        end = poll_once(deadline_ns, &base, &open_mask, stops_before);
    tty_set_vmin(1);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    if (end != POLL_CONSOLE) return false;
    resumed_base = base;
    return true;
}

// A stop signal interrupts the poll by itself.
void keyboard_wake() {}

void keyboard_discard() {
    resumed_base = -1;
    if (keyboard_present()) tcflush(tty_fd(), TCIFLUSH);
}

namespace {

// How long the rest of a key's sequence may take to come after its first
// byte (an arrow key's bytes apart over a slow line or a multiplexer).
const int SEQUENCE_MS = 100;

// The next byte of the terminal's queue within SEQUENCE_MS, or -1.
int next_byte() {
    struct pollfd pfd = {tty_fd(), POLLIN, 0};
    if (keys_waiting() <= 0 && poll(&pfd, 1, SEQUENCE_MS) <= 0) return -1;
    unsigned char c;
    return call_read(tty_fd(), &c, 1) == 1 ? c : -1;
}

// Takes the rest of an escape sequence whose ESC has been read: CSI (ESC
// [ ... final byte) or SS3 (ESC O and one byte), so that none of it is
// left for the shell as text.
void take_sequence_rest() {
    int c = next_byte();
    if (c == 'O') {
        next_byte();
        return;
    }
    if (c != '[') return;
    for (int n = 0; n < 32; ++n) {
        c = next_byte();
        if (c < 0 || (c >= 0x40 && c <= 0x7e)) return;
    }
}

}  // namespace

bool keyboard_get_key() {
    // Out of the foreground the terminal is the shell's: nothing is read
    // until the run is brought back.
    const bool backgrounded = !keyboard_present() && tty_fd() >= 0 && !tty_state.hung_up &&
                              !keyboard_gone && tty_state.in_background;
    if (!keyboard_present() && !backgrounded) return true;
    const bool cut_short = keyboard_wait(-1, nullptr);
    // The key (or a repaint) may come long after the stop: the writes that
    // follow get their second from now.
    if (call_past_stop()) call_renew_deadline();
    if (cut_short) return false;
    if (!keyboard_present() || keys_waiting() <= 0) return !backgrounded || call_stopping();
    unsigned char c;
    if (call_read(tty_fd(), &c, 1) == 1 && c == 0x1b) take_sequence_rest();
    return true;
}
