// terminal-posix.h: what the POSIX keyboard shares with the POSIX
// terminal (terminal-posix.cpp), beneath the portable terminal.h.

#pragma once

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
