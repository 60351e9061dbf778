// failure.cpp: the message texts and the failure report.

#include "services/failure.h"

#include <cstdio>

#include "services/process.h"
#include "services/settings.h"

namespace {

// Every report names the label on the run's first step: every step that can
// fail lies after it, and the only other label stands on a step that cannot.
const int LINE_LABEL = 1;

}  // namespace

const char* failure_message(FailErr err) {
    // One case for every error: the build refuses an error without a text.
    switch (err) {
    case ERR_ILLEGAL_FUNCTION: return "Illegal function call";
    case ERR_OVERFLOW: return "Overflow";
    case ERR_OUT_OF_MEMORY: return "Out of memory";
    case ERR_DEVICE_TIMEOUT: return "Device timeout";
    case ERR_DEVICE_FAULT: return "Device fault";
    case ERR_OUT_OF_PAPER: return "Out of paper";
    case ERR_FILE_NOT_FOUND: return "File not found";
    case ERR_FILE_ALREADY_OPEN: return "File already open";
    case ERR_DEVICE_IO: return "Device I/O error";
    case ERR_FILE_EXISTS: return "File already exists";
    case ERR_DISK_FULL: return "Disk full";
    case ERR_PAST_END: return "Input past end of file";
    case ERR_BAD_FILE_NAME: return "Bad file name";
    case ERR_TOO_MANY_FILES: return "Too many files";
    case ERR_DEVICE_UNAVAILABLE: return "Device unavailable";
    case ERR_PERMISSION_DENIED: return "Permission denied";
    case ERR_DISK_NOT_READY: return "Disk not ready";
    case ERR_MEDIA: return "Disk-media error";
    case ERR_RENAME_ACROSS_DISKS: return "Rename across disks";
    case ERR_ACCESS: return "Path/File access error";
    case ERR_PATH_NOT_FOUND: return "Path not found";
    }
    return "Unprintable error";
}

std::string failure_text(FailErr err, FailOp op, int code, const char* module_name) {
    char address[16];
    std::snprintf(address, sizeof address, "%04X:%04X", unsigned(op) & 0xFFFFu,
                  unsigned(code) & 0xFFFFu);
    return std::string(failure_message(err)) + " in " + "line " + std::to_string(LINE_LABEL) +
           " of " + "module " + module_name + " at address " + address;
}

void failure_raise(FailErr err, FailOp op, int code) {
    // A failure while the process is already ending (a report that cannot
    // be written, say) must not start a second report.
    if (process_ending()) process_end(255);
    process_stop(255, "\r\n" + failure_text(err, op, code, SETTING_MODULE_NAME) + "\r\n", false);
}
