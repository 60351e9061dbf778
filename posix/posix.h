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

#include <dirent.h>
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
// How many stops have been asked for so far (each stop signal counts), so
// that a wait can tell a new one from one that came before it; one more
// counted (which starts the writes' deadline). Async-signal-safe.
unsigned call_stop_count();
void call_count_stop();
// True once a stop has been asked for: a loop of calls that are never
// interrupted (reading a regular file) looks, so that no read outlives a
// stop.
bool call_stopping();

#include "posix/calls-posix.h"

// The kinds of call, for the fault seam.
enum CallKind {
#define CALL_KIND(kind, name, failure) CALL_##kind,
    CALL_KINDS(CALL_KIND)
#undef CALL_KIND
    CALL_KIND_COUNT
};

// Test builds only: true (errno set) when this call is the one that
// VELTRA_FAULT="<kind>:<n>:<errno>" names: the n-th call of that kind, or
// every call of it when n is 0. Kinds are named as in CALL_NAMES. Each
// fault made is logged as "<kind> <n>" to the file VELTRA_FAULT_LOG names.
bool call_fault(CallKind kind);
extern const char* const CALL_NAMES[CALL_KIND_COUNT];
// True for a kind whose failure never ends the run.
extern const bool CALL_IGNORED[CALL_KIND_COUNT];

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
// Every byte by the one deadline of the writes after a stop, a second
// from the stop (from the first such write where no stop set it): giving
// up (errno ETIMEDOUT) when the file has not taken them by then, so that
// the last words of a run that is ending never keep it waiting on a
// reader that has stopped reading; reserve_ms before the deadline, for
// what is not to take the time of what comes after it. Async-signal-safe.
int call_write_all_bounded(int fd, const void* buf, size_t n, int reserve_ms = 0);
// Starts the deadline of the writes after a stop, if it has not started.
// Async-signal-safe.
void call_note_stop();
// True once that deadline has started.
bool call_past_stop();
// A second from now: after a prompt, whose key may come any time later,
// the writes that end the run get a second of their own.
void call_renew_deadline();
// Closes; an interrupted close has closed the descriptor all the same.
// One write of all n bytes to a file open for appending: a write cut
// short fails (ENOSPC) and is never taken up again, so that no other
// writer's bytes can land inside what it wrote.
int call_append(int fd, const void* buf, size_t n);
int call_append_sync(int fd);
int call_close(int fd);
// Closes, after a failure of something else: errno stays that failure's.
void call_close_keeping_errno(int fd);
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
off_t call_lseek(int fd, off_t offset, int whence);
int call_fcntl(int fd, int command, int argument);
int call_fchown(int fd, uid_t owner, gid_t group);
// The extended attributes of an open file.
ssize_t call_xattr_get(int fd, const char* name, void* value, size_t n);
int call_xattr_set(int fd, const char* name, const void* value, size_t n);
ssize_t call_xattr_list(int fd, char* names, size_t n);
int call_xattr_remove(int fd, const char* name);
// The file system's kind of fd (its magic number), or -1.
long call_fs_type(int fd);
// The mount flags of fd's file system (ST_NOSUID and the like), or -1.
long call_mount_flags(int fd);
// The identity of the mount that name in dir lies on (name "" for dir
// itself), and (st, when given) its kind, size, links and last-write time
// as the kernel has them at hand: asked without a word to the file system,
// so that a mount that never answers cannot hold the run. 0, or -1 with
// errno set.
int call_mount_of(int dir, const char* name, unsigned long long* mount, struct stat* st);
// The inode flags of fd (append-only, immutable), or -1.
int call_inode_flags(int fd, int* flags);
// Starts writing n bytes of fd from offset to the device.
int call_sync_range(int fd, off_t offset, off_t n);
int call_mkdir(const char* path, mode_t mode);
// The controlling terminal, opened for reading and writing, or -1: a run
// without one has no console.
int call_open_terminal();
int call_flock(int fd, int operation);
// Up to n bytes from in to out at their positions, by the kernel.
ssize_t call_copy_range(int in, int out, size_t n);
// The directory stream of the open directory fd (which it takes over),
// its next entry (null at the end, errno 0, or on a failure, errno set),
// and its close.
DIR* call_fdopendir(int fd);
struct dirent* call_readdir(DIR* dir);
void call_closedir(DIR* dir);
// The entries and the small files of the process table (/proc), for the
// look for writers: an open directory stream of path or null, its next
// entry, and the first n bytes of a file there (its length, or -1).
DIR* call_proc_opendir(const char* path);
struct dirent* call_proc_readdir(DIR* dir);
ssize_t call_proc_read(const char* path, char* buf, size_t n);
// The capabilities in effect, as the kernel's two words; -1 when they
// cannot be read.
int call_capabilities(unsigned* low, unsigned* high);
// Advises the kernel that fd will be read from start to end.
void call_advise_sequential(int fd);
// Starts body on a thread beside the run's own that takes no signal (a
// stop is the run's own thread's to see, in whatever call it waits),
// detached: it lives as long as the process.
void call_start_thread(void (*body)());
// The file's pages dropped from the page cache (its data on the disk):
// all, or the n bytes from offset (n 0: to the end); a page only partly
// in the range is dropped too.
void call_advise_drop(int fd, off_t offset = 0, off_t n = 0);
// A read of a copy read back: as call_read (test builds may flip a byte).
ssize_t call_read_back(int fd, void* buf, size_t n);
// n random bytes, or -1 where the system gives none at once.
ssize_t call_random(void* buf, size_t n);
// The longest name the file system of the directory dir takes, or -1.
long call_name_max(int dir);
// Of the n bytes of fd from offset: whether all are in the page cache
// (*cached), any of them is (*some), or any is written but not yet on the
// device (*dirty). -1 where the kernel cannot say.
int call_cache_state(int fd, off_t offset, off_t n, bool* cached, bool* dirty, bool* some = nullptr);
// Whether path names an entry (looked at without opening it): 1, 0, or -1.
int call_exists(const char* path);
// Sleeps until the monotonic clock reaches *until (or a stop is asked for).
void call_sleep_until(const struct timespec* until);

