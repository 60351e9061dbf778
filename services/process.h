// process.h: the one way out of the process.
//
// Every end of a run comes here, in a fixed order: the last words written,
// every open file closed, at the console the "Hit any key to return to
// system" prompt, the output flushed, the terminal handed back, and the
// exit. Once the process has begun to end, output that cannot be written
// is dropped instead of reported (the report itself may be what fails).

#pragma once

#include <string_view>

// True once the process has begun to end: a failure or a break under way,
// or the normal end.
bool process_ending();

// A run that stops (a failure, status 255, or a break, status 0): writes
// the last words as the failure report writes, closes every open file,
// prompts at the console, and ends. With discard_keys the keys waiting are
// thrown away first, as a break does.
[[noreturn]] void process_stop(int status, std::string_view last_words, bool discard_keys,
                               bool prompt = true);

// The break's stop: "*Break*" at the cursor and status 0; the console
// prompt only when the stop was asked for at the console.
[[noreturn]] void process_break(bool prompt);

// The end: output flushed (a failure to write the last of a complete run
// is reported, not lost behind status 0), every file closed, the terminal
// handed back, exit with status.
[[noreturn]] void process_end(int status);

// The platform's part: closes every file the run still has open.
void process_close_files();
