// failure.cpp: the failure report and the one way out of the process.

#include "services/failure.h"

#include <cstdio>

#include "services/clock.h"
#include "services/console.h"
#include "services/files.h"
#include "services/keyboard.h"
#include "services/settings.h"

namespace {

bool ending = false;

// Every report names the label on the run's first step: every step that can
// fail lies after it, and the only other label stands on a step that cannot.
const int LINE_LABEL = 1;

struct Message {
    int err;
    const char* text;
};

const Message MESSAGES[] = {
    {ERR_ILLEGAL_FUNCTION, "Illegal function call"},
    {ERR_OVERFLOW, "Overflow"},
    {ERR_OUT_OF_MEMORY, "Out of memory"},
    {ERR_DEVICE_TIMEOUT, "Device timeout"},
    {ERR_DEVICE_FAULT, "Device fault"},
    {ERR_OUT_OF_PAPER, "Out of paper"},
    {ERR_FILE_NOT_FOUND, "File not found"},
    {ERR_FILE_ALREADY_OPEN, "File already open"},
    {ERR_DEVICE_IO, "Device I/O error"},
    {ERR_FILE_EXISTS, "File already exists"},
    {ERR_DISK_FULL, "Disk full"},
    {ERR_PAST_END, "Input past end of file"},
    {ERR_BAD_FILE_NAME, "Bad file name"},
    {ERR_TOO_MANY_FILES, "Too many files"},
    {ERR_DEVICE_UNAVAILABLE, "Device unavailable"},
    {ERR_PERMISSION_DENIED, "Permission denied"},
    {ERR_DISK_NOT_READY, "Disk not ready"},
    {ERR_MEDIA, "Disk-media error"},
    {ERR_RENAME_ACROSS_DISKS, "Rename across disks"},
    {ERR_ACCESS, "Path/File access error"},
    {ERR_PATH_NOT_FOUND, "Path not found"},
};

}  // namespace

const char* failure_message(int err) {
    for (const Message& m : MESSAGES)
        if (m.err == err) return m.text;
    return "Unprintable error";
}

std::string failure_text(int err, const char* module_name, unsigned op, unsigned code) {
    char address[16];
    std::snprintf(address, sizeof address, "%04X:%04X", op & 0xFFFFu, code & 0xFFFFu);
    return std::string(failure_message(err)) + " in " + "line " + std::to_string(LINE_LABEL) +
           " of " + "module " + module_name + " at address " + address;
}

bool failure_ending() { return ending; }

void failure_begin_end() { ending = true; }

void failure_prompt() {
    if (!console_stdin_is_console() || !console_stdout_is_console() || !keyboard_present()) return;
    console_write_stdout("\r\nHit any key to return to system");
    console_flush();
    clock_delay_ms(100);
    keyboard_discard();
    keyboard_get_key();
    keyboard_discard();
    console_write_stdout("\r\n");
}

void failure_raise(int err, unsigned op, int code) {
    // A failure while the process is already ending (a report that cannot
    // be written, say) must not start a second report.
    if (ending) process_end(255);
    ending = true;
    console_write_stdout("\r\n" + failure_text(err, SETTING_MODULE_NAME, op, unsigned(code)) + "\r\n");
    files_close_all();
    failure_prompt();
    process_end(255);
}

void process_end(int status) {
    // The last output of a complete run is part of it: a failure to write
    // it is reported (status 255) rather than lost behind a status of 0.
    if (!ending) console_flush();
    ending = true;
    files_close_all();
    console_end();
    std::exit(status);
}
