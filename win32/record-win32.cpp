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

int record_sys_sync(FileHandle h) { return call_append_flush(win_handle(h)) ? 0 : int(GetLastError()); }
