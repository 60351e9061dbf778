// posix.h: what the POSIX files of the platform layer share, and nothing
// that the portable files see.
//
// The call layer: every system call the layer makes that can fail goes
// through one small wrapper here. A wrapper finishes the call (an
// interrupted call is made again) or returns -1 with errno set for its
// caller to hand to syserr_raise, the one place that maps it. A call that
// is interrupted once a stop has been asked for is not made again: it
// returns EINTR, and syserr_raise ends the run as a break, so that no
// retry loop outlives a stop. Test builds can fail the n-th call of a kind
// (VELTRA_FAULT, see call_fault).

#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

// The signals that ask the run to stop.
const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The flag that tells the call layer a stop has been asked for.
void call_watch(std::atomic<bool>* stop);
// Asks for a stop from within the platform layer (the console hung up).
void call_raise_stop();
// True once a stop has been asked for: a loop of calls that are never
// interrupted (reading a regular file) looks, so that no read outlives a
// stop.
bool call_stopping();

// The kinds of call, for the fault seam.
enum CallKind {
    CALL_OPEN,
    CALL_READ,
    CALL_WRITE,
    CALL_CLOSE,
    CALL_FSYNC,
    CALL_FSTAT,
    CALL_FTRUNCATE,
    CALL_FCHMOD,
    CALL_FUTIMENS,
    CALL_RENAME_NOREPLACE,
    CALL_RENAME,
    CALL_LINK,
    CALL_UNLINK,
    CALL_READDIR,
    CALL_FLOCK,
    CALL_COPY_RANGE,
    CALL_FDATASYNC,
    CALL_FSTATAT,
    CALL_READLINKAT,
    CALL_UTIMENSAT,
    CALL_FACCESSAT,
};

// Test builds only: true (errno set) when this call is the one that
// VELTRA_FAULT="<kind>:<n>:<errno>" names: the n-th call of that kind, or
// every call of it when n is 0. Kinds are named as in CALL_NAMES. Each
// fault made is logged as "<kind> <n>" to the file VELTRA_FAULT_LOG names.
bool call_fault(CallKind kind);
extern const char* const CALL_NAMES[];

// A directory the run could not open, in place of its descriptor: every
// call through it fails with the error its opening met, as a call through
// its path would have.
inline int call_unreachable(int code) { return -1000 - code; }

int call_open(const char* path, int flags, mode_t mode = 0);
// The calls on an entry: a directory's descriptor and a name in it.
int call_openat(int dir, const char* name, int flags, mode_t mode = 0);
int call_fstatat(int dir, const char* name, struct stat* st, int flags);
// Some bytes, or 0 at the end, or -1.
ssize_t call_read(int fd, void* buf, size_t n);
// Every byte, or -1 (errno ENOSPC when the file takes no more).
int call_write_all(int fd, const void* buf, size_t n);
// As call_write_all, but giving up (errno ETIMEDOUT) when the file takes
// nothing for timeout_ms: the last words of a run that is ending must not
// keep it waiting on a reader that has stopped reading.
int call_write_all_within(int fd, const void* buf, size_t n, int timeout_ms);
// Closes; an interrupted close has closed the descriptor all the same.
int call_close(int fd);
int call_fsync(int fd);
// The data of fd on the device (the flusher's call, from its own thread).
int call_fdatasync(int fd);
int call_fstat(int fd, struct stat* st);
int call_ftruncate(int fd, off_t length);
int call_fchmod(int fd, mode_t mode);
int call_futimens(int fd, const struct timespec times[2]);
int call_utimensat(int dir, const char* name, const struct timespec times[2]);
int call_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);
int call_rename(int from_dir, const char* from, int to_dir, const char* to);
int call_link(int from_dir, const char* from, int to_dir, const char* to);
int call_unlink(int dir, const char* name);
// The target of the symbolic link open as fd (O_PATH), NUL-terminated;
// its length, or -1.
ssize_t call_readlink(int fd, char* buf, size_t n);
// Whether the run's effective user may access name (no link followed).
int call_faccessat(int dir, const char* name, int mode);
int call_flock(int fd, int operation);
// Up to n bytes from in to out at their positions, by the kernel.
ssize_t call_copy_range(int in, int out, size_t n);
// Sleeps until the monotonic clock reaches *until (or a stop is asked for).
void call_sleep_until(const struct timespec* until);

// The run's open files, remembered with their device and inode so that
// the end of the process can close them and a rename or delete can tell a
// file the run holds open.
void call_remember(int fd, const char* name);
// False when no open file of the run was opened under the last part of
// path's name: then path is not one of them (but through another hard
// link, which the run does not look for).
bool call_may_be_open(const char* path);
void call_forget(int fd);
bool call_is_open(dev_t dev, ino_t ino);
void call_close_remembered();

// The unfinished copy of a move (or the run's probe file), a name in the
// directory dir: removed by any end of the process, a fatal signal
// included, until it is forgotten.
void call_remember_unfinished(int dir, const char* name);
void call_forget_unfinished();
// Async-signal-safe.
void call_remove_unfinished();
// The source of a move, held open (not counted as open by the run) for
// its lease until it is deleted; closed by any end of the process.
void call_remember_lease(int fd);
void call_forget_lease();

// The console's descriptor (-1 without one), and the run's key-wait mode:
// how many waiting bytes a poll of it waits for.
int tty_fd();
bool tty_modes_set();
void tty_set_vmin(int n);
