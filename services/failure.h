// failure.h: the numbered run-time errors and the failure report.
//
// No service hands an error back. A failing operation calls failure_raise,
// which writes the one-line report and has the process service stop the
// run: every open file closed, the console prompt, exit status 255. The
// report's address names the failing operation and the system's own error
// code behind it, so that a report can be traced to its cause. Arguments
// come in one order everywhere: the error, the operation, the system code.

#pragma once

#include <string>

// The numbered errors, with the message texts of failure_message.
enum FailErr : int {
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
// The README and the manual page list the same codes.
enum FailOp : unsigned {
    OP_OPEN_TEXT = 0x0101,
    OP_READ_TEXT = 0x0102,
    OP_READ_ITEM = 0x0103,
    OP_CLOSE = 0x0104,
    OP_CHECK_CONFIG = 0x0105,
    OP_OPEN_BINARY = 0x0201,
    OP_OPEN_REPLACING = 0x0202,
    OP_LENGTH = 0x0203,
    OP_READ_BYTES = 0x0204,
    OP_WRITE_BYTES = 0x0205,
    OP_SYNC = 0x0206,
    OP_COPY_MODE = 0x0207,
    OP_CHECK_SOURCE = 0x0208,
    OP_PUBLISH = 0x0209,
    OP_RENAME = 0x0301,
    OP_DELETE = 0x0302,
    OP_JOIN = 0x0303,
    OP_RUN_COMMAND = 0x0401,
    OP_LISTING = 0x0402,
    OP_LOCK = 0x0403,
    OP_CREATE_LISTING = 0x0404,
    OP_SCREEN = 0x0501,
    OP_TERMINAL = 0x0502,
    OP_OUTPUT = 0x0503,
};

// The message text of an error ("Unprintable error" for a number that has
// none).
const char* failure_message(FailErr err);

// The report line without its line ends:
// "<message> in line 1 of module <name> at address OOOO:CCCC".
std::string failure_text(FailErr err, FailOp op, int code, const char* module_name);

// Ends the run with the failure report. code is the system's error code
// (0 when the failure is the program's own finding).
[[noreturn]] void failure_raise(FailErr err, FailOp op, int code = 0);
