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
// The manual page's table of them is made from these lines when the build
// is configured: each code's comment is what the table says of it.
enum FailOp : unsigned {
    OP_OPEN_TEXT = 0x0101,  // open a text file (veltra2.cfg, the listing)
    OP_READ_TEXT = 0x0102,  // read a text file
    OP_READ_ITEM = 0x0103,  // read an item
    OP_CLOSE = 0x0104,  // close a file
    OP_CHECK_CONFIG = 0x0105,  // check a directory item of veltra2.cfg
    OP_OPEN_BINARY = 0x0201,  // open a source
    OP_OPEN_REPLACING = 0x0202,  // open a destination (and its checks before a copy)
    OP_LENGTH = 0x0203,  // length of a source
    OP_READ_BYTES = 0x0204,  // read a source
    OP_WRITE_BYTES = 0x0205,  // write a destination
    OP_SYNC = 0x0206,  // write to the disk
    OP_COPY_MODE = 0x0207,  // carry the permissions over (Windows: access control list, streams)
    OP_CHECK_SOURCE = 0x0208,  // check the source unchanged and unwritten (before publish, delete)
    OP_PUBLISH = 0x0209,  // put the copy under its destination name
    OP_READ_BACK = 0x020A,  // read the copy back and compare it with the source (--verify)
    OP_RENAME = 0x0301,  // rename
    OP_DELETE = 0x0302,  // delete
    OP_JOIN = 0x0303,  // join a directory and a name
    OP_LEFTOVERS = 0x0304,  // look for what an earlier run left unfinished in the destination
    OP_RUN_COMMAND = 0x0401,  // the listing command
    OP_LISTING = 0x0402,  // read the source directory
    OP_LOCK = 0x0403,  // open the two directories and lock the run
    OP_CREATE_LISTING = 0x0404,  // create the listing file
    OP_SCREEN = 0x0501,  // screen (colours, cursor position)
    OP_TERMINAL = 0x0502,  // terminal output
    OP_OUTPUT = 0x0503,  // standard output
    OP_OPEN_RECORD = 0x0601,  // open the record (--record)
    OP_WRITE_RECORD = 0x0602,  // write a line of the record
    OP_SYNC_RECORD = 0x0603,  // put the record on the disk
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
