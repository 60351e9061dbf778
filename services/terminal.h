// terminal.h: the platform's console and standard output.
//
// The console is the controlling terminal the program was started from.
// Without one (a run from a scheduler) the screen lives only in memory.
// For the whole run the terminal does not echo, Ctrl+C is an ordinary key,
// and every way the process ends hands the terminal back as it was found.
// A run in the background of a shell leaves the terminal's modes alone.

#pragma once

#include <string_view>

// Opens the console, judges standard input and output, sets the modes and
// the handling of the signals that end the process. Called once, first.
void terminal_start();

// True when there is a console to draw the screen on.
bool terminal_present();
int terminal_rows();
int terminal_cols();

// Standard output (input) is the console itself.
bool terminal_stdout_is_console();
bool terminal_stdin_is_console();
// Standard output is some terminal, the console or another one.
bool terminal_stdout_is_tty();

// Writes all bytes to the console / to standard output. A failure ends the
// run through the failure report, unless the process is already ending; a
// console that has hung up takes nothing more.
void terminal_write(std::string_view bytes);
void terminal_stdout_write(std::string_view bytes);

// Gives the console its modes back. Safe to call more than once.
void terminal_end();
