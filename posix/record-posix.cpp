// record-posix.cpp: the record's time of day, process number, write and
// sync.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "posix/posix.h"
#include "services/record.h"

void record_sys_now(int64_t* seconds, int64_t* nanoseconds) {
    struct timespec t = {};
    clock_gettime(CLOCK_REALTIME, &t);
    *seconds = t.tv_sec;
    *nanoseconds = t.tv_nsec;
}

long record_sys_pid() { return long(getpid()); }

namespace {

// A handle of the file layer is its descriptor plus one.
int descriptor(FileHandle h) { return int(static_cast<std::uintptr_t>(h)) - 1; }

}  // namespace

int record_sys_write(FileHandle h, std::string_view line) {
    return call_append(descriptor(h), line.data(), line.size()) == 0 ? 0 : errno;
}

int record_sys_ends_line(FileHandle h) {
    const int fd = descriptor(h);
    struct stat st;
    if (call_fstat(fd, &st) != 0) return -1;
    if (st.st_size == 0) return 1;
    // The record is appended to whatever its offset: moving it costs the
    // next line nothing.
    char last = 0;
    if (call_lseek(fd, -1, SEEK_END) < 0) return -1;
    const ssize_t r = call_read(fd, &last, 1);
    if (r < 0) return -1;
    return r == 1 && last == '\n' ? 1 : 0;
}

int record_sys_sync(FileHandle h) { return call_append_sync(descriptor(h)) == 0 ? 0 : errno; }
