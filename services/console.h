// console.h: the screen and standard output as the program's logic sees
// them: clear, colours, position, print line.
//
// The screen model takes every operation; the console is brought up to date
// from it at a bounded rate and always before a wait and at the end, so
// that a stream of prints never floods the terminal. When standard output
// is not the console, printed lines go to standard output instead (CR LF
// line ends, no wrap) while clearing, colours and positioning still act on
// the screen.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Sizes the screen from the console (80 x 25 without one).
void console_start();

void console_clear();
// Fails with "Illegal function call" out of range.
void console_colours(int fg, int bg);
void console_locate(int row, int col);

void console_print_line(std::string_view text);
// The number as its text: sign (blank or "-"), digits, one trailing blank.
void console_print_number_line(int64_t n);

// Writes bytes to standard output as the failure report does: at the
// console each CR LF is a line end and the rest goes in at the cursor.
void console_write_stdout(std::string_view bytes);

// A plain line to standard output (a rehearsal's), whatever standard
// output is: shown safely, ended by the platform's line end.
void console_plain_line(std::string_view text);

// Brings the console and standard output up to date now.
void console_flush();

// Last output: everything flushed, the terminal handed back.
void console_end();

bool console_stdout_is_console();
bool console_stdin_is_console();
