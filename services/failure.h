// failure.h: the numbered run-time errors and the failure report.
//
// No service hands an error back. A failing operation calls failure_raise,
// which writes the one-line report, closes every open file, prompts for a
// key when the run is at the console, and ends the process with status 255.
// The report's address names the failing operation and the system's own
// error code behind it, so that a report can be traced to its cause.

#pragma once

#include <cstdint>
#include <string>

enum {
    ERR_ILLEGAL_FUNCTION = 5,
    ERR_OVERFLOW = 6,
    ERR_OUT_OF_MEMORY = 7,
    ERR_DEVICE_TIMEOUT = 24,
    ERR_DEVICE_FAULT = 25,
    ERR_OUT_OF_PAPER = 27,
    ERR_FILE_NOT_FOUND = 53,
    ERR_FILE_ALREADY_OPEN = 55,
    ERR_DEVICE_IO = 57,
    ERR_FILE_EXISTS = 58,
    ERR_DISK_FULL = 61,
    ERR_PAST_END = 62,
    ERR_BAD_FILE_NAME = 64,
    ERR_TOO_MANY_FILES = 67,
    ERR_DEVICE_UNAVAILABLE = 68,
    ERR_PERMISSION_DENIED = 70,
    ERR_DISK_NOT_READY = 71,
    ERR_MEDIA = 72,
    ERR_RENAME_ACROSS_DISKS = 74,
    ERR_ACCESS = 75,
    ERR_PATH_NOT_FOUND = 76,
};

// The operations a failure can come from: the first half of the address.
enum FailOp : unsigned {
    OP_OPEN_TEXT = 0x0101,
    OP_READ_TEXT = 0x0102,
    OP_READ_ITEM = 0x0103,
    OP_CLOSE = 0x0104,
    OP_OPEN_BINARY = 0x0201,
    OP_OPEN_REPLACING = 0x0202,
    OP_LENGTH = 0x0203,
    OP_READ_BYTES = 0x0204,
    OP_WRITE_BYTES = 0x0205,
    OP_SYNC = 0x0206,
    OP_RENAME = 0x0301,
    OP_DELETE = 0x0302,
    OP_JOIN = 0x0303,
    OP_RUN_COMMAND = 0x0401,
    OP_LISTING = 0x0402,
    OP_LOCK = 0x0403,
    OP_SCREEN = 0x0501,
    OP_TERMINAL = 0x0502,
    OP_OUTPUT = 0x0503,
};

// The message text of error number err ("Unprintable error" if unknown).
const char* failure_message(int err);

// The report line without its line ends:
// "<message> in line 1 of module <name> at address OOOO:EEEE".
std::string failure_text(int err, const char* module_name, unsigned op, unsigned code);

// Ends the run with the failure report. code is the system's error code
// (0 when the failure is the program's own finding).
[[noreturn]] void failure_raise(int err, unsigned op, int code = 0);

// True once the process has begun to end (failure, break or normal end):
// output failures from then on are ignored instead of reported.
bool failure_ending();

// Marks the process as ending, from a break.
void failure_begin_end();

// The console's "Hit any key to return to system" prompt, shared with the
// break: given only when standard input and output are both the console.
void failure_prompt();

// Closes every open file, restores the terminal and exits with status.
[[noreturn]] void process_end(int status);
