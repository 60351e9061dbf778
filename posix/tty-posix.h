// tty-posix.h: the terminal device that the POSIX console draws on
// (terminal-posix.cpp) and the POSIX keyboard reads (keyboard-posix.cpp):
// its descriptor, the run's modes on it, and what has happened to it.

#pragma once

#include <termios.h>

#include <csignal>

struct TtyState {
    int fd = -1;  // the console's descriptor, -1 without one or once let go
    bool hung_up = false;
    // The hang-up was ignored when the run started (nohup).
    bool hang_up_ignored = false;
    // The run took a process group of its own as the terminal's
    // foreground, to be given back.
    bool own_group = false;
    // The kitty keyboard protocol's flags were pushed (off), to be popped.
    bool kitty_pushed = false;
    // The run's own modes, while it has set them.
    bool have_modes = false;
    struct termios run_modes = {};
    // The run is out of the terminal's foreground: its keys are not looked
    // at, but its return is (a shell's fg of a running job sends no signal).
    bool in_background = false;
    // Set by the signals: the window's size changed; the run was continued.
    volatile std::sig_atomic_t resized = 0, continued = 0;
};

extern TtyState tty_state;

// The console's descriptor (-1 without one, or once it has been let go).
int tty_fd();
// True while the run's own modes are set: the run is in the foreground
// and keys can arrive.
bool tty_modes_set();
// The run's key-wait mode: how many waiting bytes a poll of it waits for.
void tty_set_vmin(int n);

// True when something happened to the console that the screen must
// follow (a resize, the run continued): terminal_refresh will see it.
bool tty_changed();

// The console hung up (its window closed): a stop, as the terminal's
// SIGHUP is, unless the hang-up was ignored when the run started (nohup);
// then the run lets go of the console and goes on without it.
void tty_hung_up();
