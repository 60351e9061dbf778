// record-win32.cpp: the record's time of day, process number, write and
// flush.

#include "services/record.h"
#include "win32/win32.h"

void record_sys_now(int64_t* seconds, int64_t* nanoseconds) {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    win_unix_time(t, seconds, nanoseconds);
}

long record_sys_pid() { return long(GetCurrentProcessId()); }

int record_sys_write(FileHandle h, std::string_view line) {
    return call_append(win_handle(h), line.data(), DWORD(line.size())) ? 0 : int(GetLastError());
}

// Gives 1 for an empty file or one whose last byte is a newline, 0 when it ends otherwise, and -1
// when the size or the byte cannot be had.
int record_sys_ends_line(FileHandle h) {
    WinInfo info;
    if (!win_info_of(win_handle(h), info)) return -1;
    if (info.size == 0) return 1;
    char last = 0;
    DWORD got = 0;
    // An empty file has returned by now, so size - 1 cannot wrap: 10 bytes are read at offset 9.
    if (!call_read_at(win_handle(h), &last, 1, info.size - 1, &got)) return -1;
    return got == 1 && last == '\n' ? 1 : 0;
}

int record_sys_sync(FileHandle h) { return call_append_flush(win_handle(h)) ? 0 : int(GetLastError()); }
