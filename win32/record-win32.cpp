// record-win32.cpp: the record's time of day, process number, write and
// flush.

#include "services/record.h"
#include "win32/win32.h"

void record_sys_now(int64_t* seconds, int64_t* nanoseconds) {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    // Hundreds of nanoseconds since 1601.
    uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    *seconds = int64_t(ticks / 10000000) - 11644473600LL;
    *nanoseconds = int64_t(ticks % 10000000) * 100;
}

long record_sys_pid() { return long(GetCurrentProcessId()); }

int record_sys_write(FileHandle h, std::string_view line) {
    return call_append(win_handle(h), line.data(), DWORD(line.size())) ? 0 : int(GetLastError());
}

int record_sys_sync(FileHandle h) { return call_append_flush(win_handle(h)) ? 0 : int(GetLastError()); }
