// call-posix.cpp: the call layer and its fault seam: every system call of
// the platform layer that can fail, made again where a signal cut it short.

#include <dirent.h>
#include <poll.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "posix/posix.h"
#include "services/fault.h"
#include "services/settings.h"

// Puts a thin function in front of the system calls. Typically it first asks call_fault whether an
// ordered failure is due, then makes the real call and reports failure as the system does, with -1
// or null and errno set. Calls that may block loop on again(), which retries EINTR until the
// watched stop flag is up and then lets the error through. The stop signal handler feeds the
// counter and the deadline kept here, and call_write_all_bounded spends that deadline. call_watch
// has to run before a stop can be seen.
FAULT_TABLES(CALL_KINDS)

namespace {

// Borrowed, not owned: break_start passes the address of break_flag. Null until then, hence the
// null test before each load.
std::atomic<bool>* stop_flag = nullptr;

// Made again: interrupted, and no stop asked for.
bool again() { return errno == EINTR && !(stop_flag && stop_flag->load()); }

FaultSeam fault;

}  // namespace

void call_watch(std::atomic<bool>* stop) { stop_flag = stop; }

namespace {
// Changed inside a signal handler, so it has to stay a volatile sig_atomic_t.
volatile std::sig_atomic_t stops_asked = 0;
}

unsigned call_stop_count() { return unsigned(stops_asked); }

// Runs inside on_stop_signal, so whatever is added here must be async-signal-safe; clock_gettime,
// reached through call_note_stop, is.
void call_count_stop() {
    stops_asked = stops_asked + 1;
    call_note_stop();
}

// Asks for a stop from ordinary code: the flag ends the retries of again(), then the count and the
// deadline move as they do for a signal.
void call_raise_stop() {
    if (stop_flag) stop_flag->store(true);
    call_count_stop();
}

bool call_stopping() { return stop_flag && stop_flag->load(); }

// On true, errno already holds the ordered code, so a caller only has to return its failure value.
// Callers return before they reach again(), so an ordered EINTR is reported, not retried.
bool call_fault(CallKind kind) {
    if (!SETTING_FAULTS) return false;
    if (!fault_due(fault, CALL_NAMES, CALL_KIND_COUNT, kind)) return false;
    errno = int(fault.code);
    return true;
}

int call_open(const char* path, int flags, mode_t mode) {
    return call_openat(AT_FDCWD, path, flags, mode);
}

namespace {

// False (errno set) for a directory the run could not open.
bool reaches(int dir) {
    // A directory that failed to open is passed on as -1000 minus its errno: ENOENT (2) travels as
    // -1002 and comes back out as 2. AT_FDCWD is -100 on Linux and so passes as usable.
    if (dir > -1000) return true;
    errno = -1000 - dir;
    return false;
}

}  // namespace

int call_openat(int dir, const char* name, int flags, mode_t mode) {
    for (;;) {
        if (call_fault(CALL_OPEN) || !reaches(dir)) return -1;
        int fd = openat(dir, name, flags | O_CLOEXEC, mode);
        if (fd >= 0 || !again()) return fd;
    }
}

int call_fstatat(int dir, const char* name, struct stat* st, int flags) {
    if (call_fault(CALL_FSTATAT) || !reaches(dir)) return -1;
    return fstatat(dir, name, st, flags);
}

// The empty name makes readlinkat read the link that fd itself refers to, so fd must be opened on
// the link with O_PATH and O_NOFOLLOW. n includes the terminator and must not be 0.
ssize_t call_readlink(int fd, char* buf, size_t n) {
    if (call_fault(CALL_READLINKAT)) return -1;
    ssize_t r = readlinkat(fd, "", buf, n - 1);
    if (r < 0) return -1;
    // readlinkat cuts a long target without saying so, so a full buffer counts as too long: with n
    // = 256, a target of 255 bytes is already refused.
    if (size_t(r) == n - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[r] = '\0';
    return r;
}

int call_utimensat(int dir, const char* name, const struct timespec times[2]) {
    if (call_fault(CALL_UTIMENSAT) || !reaches(dir)) return -1;
    return utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
}

// AT_EACCESS asks for the effective user and group, the ones a later open is judged by, instead of
// the real ones.
int call_faccessat(int dir, const char* name, int mode) {
    if (call_fault(CALL_FACCESSAT) || !reaches(dir)) return -1;
    return faccessat(dir, name, mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}

// May return fewer bytes than asked; 0 is the end of the file. A caller that needs all n has to
// loop.
ssize_t call_read(int fd, void* buf, size_t n) {
    for (;;) {
        if (call_fault(CALL_READ)) return -1;
        ssize_t r = read(fd, buf, n);
        if (r >= 0 || !again()) return r;
    }
}

// Returns 0 only when all n bytes are written. After -1 an unknown part of them may already be
// out.
int call_write_all(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        // A write cut short by a stop is not taken up again: the rest
        // could wait on a reader that has stopped reading for ever.
        if (p != buf && call_stopping()) {
            errno = EINTR;
            return -1;
        }
        if (call_fault(CALL_WRITE)) return -1;
        ssize_t r = write(fd, p, n);
        if (r < 0 && again()) continue;
        if (r < 0 && errno == EAGAIN && !call_stopping()) {
            // A descriptor that does not wait (the terminal): the wait is
            // a poll, which a stop ends.
            struct pollfd pfd = {fd, POLLOUT, 0};
            // Any result of the poll leads back to write, which reports a hang-up or an error
            // itself.
            if (poll(&pfd, 1, -1) >= 0 || again()) continue;
            errno = EINTR;
            return -1;
        }
        // A full descriptor during a stop is reported as EINTR, so callers see one code for a
        // write ended by a stop.
        if (r < 0 && errno == EAGAIN) errno = EINTR;
        if (r < 0) return -1;
        // Without this, a write that takes nothing would keep the loop turning for ever.
        if (r == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += r;
        n -= size_t(r);
    }
    return 0;
}

namespace {

// The one deadline of every write made after a stop: a second from it.
const int STOP_WRITES_MS = 1000;
volatile std::sig_atomic_t deadline_set = 0;
struct timespec deadline_at;

// What is left of the deadline, in milliseconds (0 once it has passed).
int ms_left() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 11.9 s to a deadline at 12.2 s is 1 * 1000 - 700 =
    // 300 ms.
    long long ms = (long long)(deadline_at.tv_sec - now.tv_sec) * 1000 +
                   (deadline_at.tv_nsec - now.tv_nsec) / 1000000;
    return ms <= 0 ? 0 : ms > STOP_WRITES_MS ? STOP_WRITES_MS : int(ms);
}

}  // namespace

// Only the first stop sets the deadline; later ones return at once, so repeated signals cannot
// push it back.
void call_note_stop() {
    if (deadline_set) return;
    clock_gettime(CLOCK_MONOTONIC, &deadline_at);
    deadline_at.tv_sec += STOP_WRITES_MS / 1000;
    deadline_set = 1;
}

bool call_past_stop() { return deadline_set; }

// Clearing the mark first lets call_note_stop set a fresh full second from now.
void call_renew_deadline() {
    deadline_set = 0;
    call_note_stop();
}

// Starts the deadline itself if no stop has. Successive calls share it, each getting what the
// earlier ones left. reserve_ms is held back for later writes: with 700 ms left and 200 reserved,
// this call waits 500 at most.
int call_write_all_bounded(int fd, const void* buf, size_t n, int reserve_ms) {
    call_note_stop();
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        // Worked out anew on every turn, so interruptions and partial writes do not lengthen the
        // total wait.
        int left = ms_left() - reserve_ms;
        struct pollfd pfd = {fd, POLLOUT, 0};
        int ready = left > 0 ? poll(&pfd, 1, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (call_fault(CALL_WRITE)) return -1;
        // One byte past what a pipe is sure to take might block: write no
        // more than the pipe's atomic size at once.
        ssize_t r = write(fd, p, n < 4096 ? n : 4096);
        // EINTR is retried here even with the stop flag up, unlike in call_write_all: the deadline
        // bounds the loop.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
            if (r == 0) errno = ENOSPC;
            return -1;
        }
        p += r;
        n -= size_t(r);
    }
    return 0;
}

int call_close(int fd) {
    // An ordered failure still closes the descriptor, so it does not leak; errno is put back
    // because close may change it.
    if (call_fault(CALL_CLOSE)) {
        int code = errno;
        close(fd);
        errno = code;
        return -1;
    }
    // Linux has released the descriptor even when close reports EINTR. Closing again could hit a
    // descriptor another thread has just been given, so EINTR counts as done.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

void call_close_keeping_errno(int fd) {
    int code = errno;
    close(fd);
    errno = code;
}

int call_fsync(int fd) {
    for (;;) {
        if (call_fault(CALL_FSYNC)) return -1;
        if (fsync(fd) == 0) return 0;
        if (!again()) return -1;
    }
}

// Writes the whole record with a single write and never continues a short one: a partial write is
// reported as ENOSPC, with the part left in the file for the caller to deal with.
int call_append(int fd, const void* buf, size_t n) {
    for (;;) {
        if (call_fault(CALL_APPEND)) {
            // A full disk takes part of a write before it refuses the rest.
            const int code = errno;
            // Leaves a torn record as a full disk would: of 100 bytes, 50 are written before
            // ENOSPC is reported.
            if (code == ENOSPC && n > 1 && write(fd, buf, n / 2) < 0) return -1;
            errno = code;
            return -1;
        }
        ssize_t r = write(fd, buf, n);
        if (r < 0 && again()) continue;
        if (r < 0) return -1;
        if (size_t(r) != n) {
            errno = ENOSPC;
            return -1;
        }
        return 0;
    }
}

int call_append_sync(int fd) {
    for (;;) {
        if (call_fault(CALL_APPEND_SYNC)) return -1;
        if (fdatasync(fd) == 0) return 0;
        // EINTR is retried whether or not a stop was asked for, so a stop does not cut short the
        // flush of what was appended.
        if (errno != EINTR) return -1;
    }
}

int call_fdatasync(int fd) {
    for (;;) {
        if (call_fault(CALL_FDATASYNC)) return -1;
        if (fdatasync(fd) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int call_fstat(int fd, struct stat* st) {
    if (call_fault(CALL_FSTAT)) return -1;
    return fstat(fd, st);
}

int call_ftruncate(int fd, off_t length) {
    for (;;) {
        if (call_fault(CALL_FTRUNCATE)) return -1;
        if (ftruncate(fd, length) == 0) return 0;
        if (!again()) return -1;
    }
}

int call_fchmod(int fd, mode_t mode) {
    for (;;) {
        if (call_fault(CALL_FCHMOD)) return -1;
        if (fchmod(fd, mode) == 0) return 0;
        if (!again()) return -1;
    }
}

int call_futimens(int fd, const struct timespec times[2]) {
    if (call_fault(CALL_FUTIMENS)) return -1;
    return futimens(fd, times);
}

// The kernel checks for the target and renames in one step, failing with EEXIST if the name is
// taken, so nothing can slip in between. call_rename replaces an existing target instead.
int call_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    for (;;) {
        if (call_fault(CALL_RENAME_NOREPLACE) || !reaches(from_dir) || !reaches(to_dir)) return -1;
        if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
        if (!again()) return -1;
    }
}

int call_rename(int from_dir, const char* from, int to_dir, const char* to) {
    for (;;) {
        if (call_fault(CALL_RENAME) || !reaches(from_dir) || !reaches(to_dir)) return -1;
        if (renameat(from_dir, from, to_dir, to) == 0) return 0;
        if (!again()) return -1;
    }
}

int call_link(int from_dir, const char* from, int to_dir, const char* to) {
    if (call_fault(CALL_LINK) || !reaches(from_dir) || !reaches(to_dir)) return -1;
    return linkat(from_dir, from, to_dir, to, 0);
}

int call_unlink(int dir, const char* name) {
    for (;;) {
        if (call_fault(CALL_UNLINK) || !reaches(dir)) return -1;
        if (unlinkat(dir, name, 0) == 0) return 0;
        if (!again()) return -1;
    }
}

// A blocking lock request waits here until it is granted or a stop interrupts it.
int call_flock(int fd, int operation) {
    for (;;) {
        if (call_fault(CALL_FLOCK)) return -1;
        if (flock(fd, operation) == 0) return 0;
        if (!again()) return -1;
    }
}

// The time is absolute on the monotonic clock, so going back to sleep after a signal does not
// lengthen the wait. A stop makes it return early.
void call_sleep_until(const struct timespec* until) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, until, nullptr) == EINTR) {
        // clock_nanosleep returns its error and leaves errno alone, but again() reads errno.
        errno = EINTR;
        if (!again()) return;
    }
}

// With null offsets both file positions move on by the result, which may be less than n; 0 means
// the source is at its end.
ssize_t call_copy_range(int in, int out, size_t n) {
    for (;;) {
        if (call_fault(CALL_COPY_RANGE)) return -1;
        ssize_t r = copy_file_range(in, nullptr, out, nullptr, n, 0);
        if (r >= 0 || !again()) return r;
    }
}

off_t call_lseek(int fd, off_t offset, int whence) {
    if (call_fault(CALL_LSEEK)) return -1;
    return lseek(fd, offset, whence);
}

int call_fcntl(int fd, int command, int argument) {
    for (;;) {
        if (call_fault(CALL_FCNTL)) return -1;
        int r = fcntl(fd, command, argument);
        if (r >= 0 || !again()) return r;
    }
}

int call_fchown(int fd, uid_t owner, gid_t group) {
    if (call_fault(CALL_FCHOWN)) return -1;
    return fchown(fd, owner, group);
}

// A size of 0 asks only for the length of the value, as it does for the list in call_xattr_list.
ssize_t call_xattr_get(int fd, const char* name, void* value, size_t n) {
    if (call_fault(CALL_XATTR)) return -1;
    return fgetxattr(fd, name, value, n);
}

int call_xattr_set(int fd, const char* name, const void* value, size_t n) {
    if (call_fault(CALL_XATTR)) return -1;
    return fsetxattr(fd, name, value, n, 0);
}

ssize_t call_xattr_list(int fd, char* names, size_t n) {
    if (call_fault(CALL_XATTR)) return -1;
    return flistxattr(fd, names, n);
}

int call_xattr_remove(int fd, const char* name) {
    if (call_fault(CALL_XATTR)) return -1;
    return fremovexattr(fd, name);
}

long call_fs_type(int fd) {
    struct statfs fs;
    if (call_fault(CALL_FSTATFS) || fstatfs(fd, &fs) != 0) return -1;
    // The type of f_type differs between architectures. Keeping the low 32 bits stops a
    // sign-extended value from coming out negative, where long has 64 bits, and being taken for
    // the failure value.
    return long(static_cast<unsigned long>(fs.f_type) & 0xffffffffUL);
}

long call_mount_flags(int fd) {
    struct statvfs fs;
    if (call_fault(CALL_FSTATFS) || fstatvfs(fd, &fs) != 0) return -1;
    return long(fs.f_flag);
}

int call_mount_of(int dir, const char* name, unsigned long long* mount, struct stat* st) {
    if (call_fault(CALL_FSTATAT) || !reaches(dir)) return -1;
    struct statx sx;
    // An empty name asks about dir itself. AT_STATX_DONT_SYNC accepts cached attributes, sparing a
    // network file system a trip to its server.
    int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (name[0] ? 0 : AT_EMPTY_PATH);
    const unsigned want = STATX_MNT_ID | (st ? STATX_TYPE | STATX_SIZE | STATX_NLINK | STATX_MTIME : 0);
    if (statx(dir, name, flags, want, &sx) != 0) return -1;
    // A kernel may succeed without filling in the mount id; only the returned mask tells.
    if (!(sx.stx_mask & STATX_MNT_ID)) {
        errno = ENOSYS;
        return -1;
    }
    *mount = sx.stx_mnt_id;
    // Only mode, size, link count and modification time are filled in; the other fields of st are
    // zero and must not be relied on.
    if (st) {
        *st = {};
        st->st_mode = sx.stx_mode;
        st->st_size = off_t(sx.stx_size);
        st->st_nlink = nlink_t(sx.stx_nlink);
        st->st_mtim = {time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
    }
    return 0;
}

int call_inode_flags(int fd, int* flags) {
    if (call_fault(CALL_IOCTL)) return -1;
    return ioctl(fd, FS_IOC_GETFLAGS, flags);
}

// Only starts the write-out of the range: it neither waits for it nor writes metadata, so it does
// not replace call_fsync.
int call_sync_range(int fd, off_t offset, off_t n) {
    if (call_fault(CALL_SYNC_RANGE)) return -1;
    return sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE);
}

int call_open_terminal() {
    for (;;) {
        if (call_fault(CALL_TERMINAL)) return -1;
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || !again()) return fd;
    }
}

int call_mkdir(const char* path, mode_t mode) {
    if (call_fault(CALL_MKDIR)) return -1;
    return mkdir(path, mode);
}

// On success the stream owns fd and call_closedir closes it; on null fd is still the caller's.
DIR* call_fdopendir(int fd) {
    if (call_fault(CALL_READDIR)) return nullptr;
    return fdopendir(fd);
}

namespace {

// The next entry of dir, a failure of it counted as kind's.
struct dirent* next_entry(DIR* dir, CallKind kind) {
    // readdir returns null both at the end and on failure, and only errno tells them apart: 0 is
    // the end. It is cleared before call_fault, which may set it.
    errno = 0;
    if (call_fault(kind)) return nullptr;
    return readdir(dir);
}

}  // namespace

struct dirent* call_readdir(DIR* dir) { return next_entry(dir, CALL_READDIR); }

void call_closedir(DIR* dir) { closedir(dir); }

DIR* call_proc_opendir(const char* path) {
    if (call_fault(CALL_PROC)) return nullptr;
    return opendir(path);
}

struct dirent* call_proc_readdir(DIR* dir) { return next_entry(dir, CALL_PROC); }

// Makes one successful read at most and adds no terminator, so the caller has to go by the
// returned length.
ssize_t call_proc_read(const char* path, char* buf, size_t n) {
    if (call_fault(CALL_PROC)) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t r;
    do r = read(fd, buf, n);
    while (r < 0 && again());
    close(fd);
    return r;
}

int call_capabilities(unsigned* low, unsigned* high) {
    if (call_fault(CALL_CAPGET)) return -1;
    // Version 3 splits the capabilities over two 32-bit words, hence two data elements: capability
    // 33 is bit 1 of high. Process id 0 means the calling thread.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return -1;
    *low = data[0].effective;
    *high = data[1].effective;
    return 0;
}

// A new thread inherits the signal mask, so all signals are blocked while it is made and the
// caller's mask is restored afterwards. Stop signals then go to other threads, whose blocked calls
// they interrupt. The thread is detached, so nothing can join it.
void call_start_thread(void (*body)()) {
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    std::thread(body).detach();
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

void call_advise_drop(int fd, off_t offset, off_t n) {
    if (call_fault(CALL_ADVISE)) return;
    // The kernel drops whole pages within the range only.
    const off_t from = offset / 4096 * 4096;
    // The length grows by what the start moved back, keeping the end in place: offset 5000 with n
    // 10000 becomes 4096 with 10904, both ending at 15000. An n of 0 means up to the end of the
    // file and has to stay 0. Dirty pages are not dropped, so they need syncing first.
    posix_fadvise(fd, from, n == 0 ? 0 : n + (offset - from), POSIX_FADV_DONTNEED);
}

ssize_t call_read_back(int fd, void* buf, size_t n) {
    ssize_t r = call_read(fd, buf, n);
    // Flips one bit of the middle byte, index 5 of 10, so that a comparison of the data read back
    // has a difference to find.
    if (r > 0 && call_fault(CALL_FLIP)) static_cast<unsigned char*>(buf)[r / 2] ^= 0x20;
    return r;
}

void call_advise_sequential(int fd) {
    if (call_fault(CALL_ADVISE)) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

ssize_t call_random(void* buf, size_t n) {
    if (call_fault(CALL_RANDOM)) return -1;
    // GRND_NONBLOCK fails with EAGAIN when the kernel's random pool is not ready yet, instead of
    // waiting.
    return getrandom(buf, n, GRND_NONBLOCK);
}

long call_name_max(int dir) {
    if (call_fault(CALL_PATHCONF)) return -1;
    return fpathconf(dir, _PC_NAME_MAX);
}

namespace {

#ifndef SYS_cachestat
// For headers that lack the number; a kernel without the call answers ENOSYS, which leads to the
// mincore path.
#define SYS_cachestat 451
#endif

// The kernel's cachestat range and counts.
struct CacheRange {
    // The kernel reads and fills these structures directly, so field order and widths must stay as
    // they are.
    uint64_t off, len;
};
struct CacheCounts {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

}  // namespace

// Any of the three results may be null. cached means every page of the range is resident, some
// that at least one is, dirty that something may still have to be written.
int call_cache_state(int fd, off_t offset, off_t n, bool* cached, bool* dirty, bool* some) {
    if (call_fault(CALL_CACHE)) return -1;
    static const off_t page = sysconf(_SC_PAGESIZE) > 0 ? off_t(sysconf(_SC_PAGESIZE)) : 4096;
    // Widened to whole pages: with 4096-byte pages, offset 5000 and n 4000 give from 4096, length
    // 4904 and 2 pages.
    off_t from = offset / page * page;
    off_t length = offset + n - from;
    uint64_t pages = uint64_t((length + page - 1) / page);
    CacheRange range = {uint64_t(from), uint64_t(length)};
    CacheCounts counts = {};
    if (syscall(SYS_cachestat, fd, &range, &counts, 0) == 0) {
        if (cached) *cached = counts.cached >= pages;
        if (some) *some = counts.cached > 0;
        if (dirty) *dirty = counts.dirty > 0;
        return 0;
    }
    // Residence is all the fallback can find out, so a caller that asked only about dirty gets the
    // failure.
    if (errno != ENOSYS || (!cached && !some)) return -1;
    // An older kernel: residence asked of a mapping of the range, which is
    // never touched; it cannot tell what is dirty.
    static unsigned char resident[64 * 1024 * 1024 / 4096 + 1];
    // One byte per page: with 4096-byte pages that covers 64 MiB, plus one page for a range that
    // starts inside a page.
    if (pages > sizeof resident) return -1;
    void* map = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, fd, from);
    if (map == MAP_FAILED) return -1;
    const bool known = mincore(map, size_t(length), resident) == 0;
    munmap(map, size_t(length));
    if (!known) return -1;
    bool all = true, any = false;
    for (uint64_t i = 0; i < pages; ++i) {
        // Only the lowest bit of each mincore byte is defined.
        all = all && (resident[i] & 1) != 0;
        any = any || (resident[i] & 1) != 0;
    }
    if (cached) *cached = all;
    if (some) *some = any;
    // The cautious answer, as dirtiness is unknown on this path.
    if (dirty) *dirty = true;
    return 0;
}

// Returns 1 for present, 0 for absent and -1 when it cannot tell, for instance without permission
// to search a directory. ENOTDIR is absence too: a parent in the path is a plain file. stat
// follows links, so a dangling link counts as absent.
int call_exists(const char* path) {
    if (call_fault(CALL_STAT)) return -1;
    struct stat st;
    if (stat(path, &st) == 0) return 1;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}
