// tty-posix.cpp: the terminal device's state, kept apart from the console
// that draws on it and the keyboard that reads it, so that neither needs
// the other.

#include "posix/tty-posix.h"

#include <termios.h>

#include "posix/posix.h"

TtyState tty_state;

int tty_fd() { return tty_state.fd; }

bool tty_modes_set() { return tty_state.have_modes; }

void tty_set_vmin(int n) {
    TtyState& t = tty_state;
    if (!t.have_modes || t.run_modes.c_cc[VMIN] == n) return;
    t.run_modes.c_cc[VMIN] = cc_t(n);
    tcsetattr(t.fd, TCSANOW, &t.run_modes);
}

bool tty_changed() {
    const TtyState& t = tty_state;
    return t.fd >= 0 && !t.hung_up && (t.resized || t.continued);
}

void tty_hung_up() {
    TtyState& t = tty_state;
    if (t.hung_up) return;
    t.hung_up = true;
    if (!t.hang_up_ignored) {
        call_raise_stop();
        return;
    }
    // Nobody is there: the run goes on without a console, its lines where
    // standard output goes.
    t.have_modes = false;
    t.own_group = false;
    t.kitty_pushed = false;
    int fd = t.fd;
    t.fd = -1;
    call_close(fd);
}
