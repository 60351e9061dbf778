// keyboard-posix.cpp: the keyboard seen through the terminal's input
// queue.
//
// With canonical mode off, the bytes typed wait in the queue; FIONREAD
// counts them without taking them, and a wait for the count to grow sets
// VMIN one above it and polls. The stop signals are let in only inside the
// poll, so that one arriving between the look at the stop flag and the
// wait cannot be missed: it interrupts the poll instead.

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "services/clock.h"
#include "services/keyboard.h"
#include "posix/posix.h"

namespace {

// The most bytes VMIN can wait for; beyond it the count is looked at once
// a tick instead.
const int VMIN_LIMIT = 255;
// About one clock tick.
const int64_t TICK_NS = 55000000;

bool keyboard_gone = false;
// Set when the terminal wakes a poll before the count grows.
bool vmin_unreliable = false;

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

// One poll of the wait for the count to grow past *base. False when the
// wait is over: a key, the deadline, a hang-up or an interruption.
bool poll_once(int64_t deadline_ns, int* base, const sigset_t* open_mask) {
    struct pollfd pfd = {tty_fd(), POLLIN, 0};
    nfds_t nfds = 0;
    int64_t slice = -1;
    if (keyboard_present()) {
        int n = keys_waiting();
        if (n > *base) return false;
        *base = n;
        if (*base < VMIN_LIMIT && !vmin_unreliable) {
            tty_set_vmin(*base + 1);
            nfds = 1;
        } else {
            slice = TICK_NS;
        }
    }
    if (deadline_ns >= 0 && deadline_ns <= clock_now_ns()) return false;
    struct timespec ts;
    int r = ppoll(&pfd, nfds, poll_timeout(deadline_ns, slice, &ts), open_mask);
    if (r < 0) return false;  // a stop signal, or a poll that cannot wait
    if (r > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // The terminal hung up: that is a stop, as its signal would be.
        keyboard_gone = true;
        call_raise_stop();
    }
    else if (r > 0 && keys_waiting() <= *base) vmin_unreliable = true;
    return true;
}

}  // namespace

bool keyboard_present() { return tty_modes_set() && !keyboard_gone; }

void keyboard_wait(int64_t deadline_ns, const std::atomic<bool>* stop) {
    sigset_t stops, open_mask;
    sigemptyset(&stops);
    for (int sig : STOP_SIGNALS) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &open_mask);
    bool had_keyboard = keyboard_present();
    int base = had_keyboard ? keys_waiting() : 0;
    // A console that hangs up ends the wait as a key would.
    while (!(stop && stop->load()) && !(had_keyboard && !keyboard_present()) &&
           poll_once(deadline_ns, &base, &open_mask)) {
    }
    tty_set_vmin(1);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

// A stop signal interrupts the poll by itself.
void keyboard_wake() {}

void keyboard_discard() {
    if (keyboard_present()) tcflush(tty_fd(), TCIFLUSH);
}

void keyboard_get_key() {
    if (!keyboard_present()) return;
    keyboard_wait(-1, nullptr);
    if (keys_waiting() <= 0) return;
    char c;
    call_read(tty_fd(), &c, 1);
}
