// terminal.h: the platform's console and standard output.
//
// The console is the controlling terminal the program was started from.
// Without one (a run from a scheduler) the screen lives only in memory,
// and so it does when standard output is a pipe or a socket: the pipe's
// reader (a pager, tee) has the terminal, and the run leaves it alone.
// While the run has the terminal in the foreground, it does not echo and
// Ctrl+C is an ordinary key; every way the process ends hands the modes
// back as they were found, unless another program has changed them since.
// A run in the background (started so, or sent there) leaves the modes to
// the shell and writes nothing to the terminal. Where the platform has
// process groups, a run started in the foreground by another program (a
// script, make) takes the foreground for a group of its own, so that the
// break key reaches the run alone, and gives it back at the end. A console
// that hangs up stops the run, unless the hang-up was ignored at the start
// (nohup): then the run goes on without it.

#pragma once

#include <string_view>

#include "services/screen.h"

// Opens the console, judges standard input and output, sets the modes and
// the handling of the signals that end the process. Called once, first.
void terminal_start();
// The same for a run that draws nothing and asks nothing (a rehearsal):
// the standard streams looked at, the terminal neither opened nor changed.
void terminal_start_plain();
// The line end of a plain line: LF, CR LF on Windows.
const char* terminal_line_end();

// True when there is a console to draw the screen on.
bool terminal_present();
// The window's size, as the terminal last reported it (at least 1 x 1).
int terminal_rows();
int terminal_cols();

// What the console can show: plain lines only (TERM unset, empty or
// "dumb"), only ASCII (a locale whose character set is not UTF-8), no
// colours (NO_COLOR set).
bool terminal_plain();
bool terminal_ascii();
bool terminal_colour();

// Looks at what happened to the console since the last look: a resize,
// the run stopped and continued, sent to or brought from the background.
// True when the screen must be drawn afresh (when the run may draw).
bool terminal_refresh();
// True while the run may write to the console: it is in the foreground.
bool terminal_drawable();

// Standard output (input) is the console itself.
bool terminal_stdout_is_console();
bool terminal_stdin_is_console();
// Standard output is some terminal, the console or another one.
bool terminal_stdout_is_tty();

// Writes all bytes to the console / to standard output. A failure ends the
// run through the failure report, unless the process is already ending
// (then what standard output does not take goes to standard error); a
// console that has hung up takes nothing more.
void terminal_write(std::string_view bytes);
void terminal_stdout_write(std::string_view bytes);
// The last words of a run that cannot draw them on the console it writes
// to (it is out of the foreground, or the console hung up): where someone
// will read them, standard error when that is not the console, else the
// console itself, once it can be written without the run being stopped.
void terminal_undrawn_write(std::string_view bytes);

// A console made of cells (the Windows console) is drawn from the screen
// model by the platform itself: terminal_draw brings it up to date with s
// and returns true. False where the console takes a stream of bytes, which
// the terminal writer of render.h produces for terminal_write.
bool terminal_draw(Screen& s);
// The end of the drawing: the cursor shown where the model has it. False
// where the terminal writer does it.
bool terminal_draw_end(const Screen& s);

// Gives the console its modes back. Safe to call more than once.
void terminal_end();
