// calls-posix.h: the kinds of call of the POSIX call layer, and the calls
// the layer's files make outside it on purpose. No system header: the
// tests read these lists as they are.

#pragma once

// Every kind of call the layer makes: its name (for VELTRA_FAULT and the
// fault log), and whether a failure of it can end the run (REPORTED) or is
// by design never more than a thing not done (IGNORED): the time carry-over,
// a lock other than one held by another run, owner and extended attributes
// a file system or the user's rights do not allow, and the looks that only
// tune what the run does (the file system's kind and flags, the write-out
// started, a lease that cannot be had, the place of the locks, a hole not
// made where zeros are written instead, the process table looked through
// for a writer, the advice on how a file is read, random bytes where a
// clock's do as well, a file system's longest name, the page cache looked
// at, a device's kind). A lease refused with EAGAIN is another matter: a
// writer holds the file, and the run stops. A look whose failure would
// loosen a check fails closed: a run whose capabilities cannot be read
// counts itself privileged and makes every check. readback-flip is no
// failure: the test builds' destination that gives back another byte than
// it took, at the n-th read of a copy read back (--verify).
#define CALL_KINDS(X)                              \
    X(OPEN, "open", REPORTED)                      \
    X(READ, "read", REPORTED)                      \
    X(WRITE, "write", REPORTED)                    \
    X(CLOSE, "close", REPORTED)                    \
    X(FSYNC, "fsync", REPORTED)                    \
    X(FSTAT, "fstat", REPORTED)                    \
    X(FTRUNCATE, "ftruncate", IGNORED)             \
    X(FCHMOD, "fchmod", REPORTED)                  \
    X(FUTIMENS, "futimens", IGNORED)               \
    X(RENAME_NOREPLACE, "renameat2", REPORTED)     \
    X(RENAME, "rename", REPORTED)                  \
    X(LINK, "link", REPORTED)                      \
    X(UNLINK, "unlink", REPORTED)                  \
    X(READDIR, "readdir", REPORTED)                \
    X(FLOCK, "flock", IGNORED)                     \
    X(COPY_RANGE, "copy_file_range", REPORTED)     \
    X(FDATASYNC, "fdatasync", REPORTED)            \
    X(FSTATAT, "fstatat", REPORTED)                \
    X(READLINKAT, "readlinkat", REPORTED)          \
    X(UTIMENSAT, "utimensat", IGNORED)             \
    X(FACCESSAT, "faccessat", REPORTED)            \
    X(LSEEK, "lseek", REPORTED)                    \
    X(FCNTL, "fcntl", IGNORED)                     \
    X(FCHOWN, "fchown", IGNORED)                   \
    X(XATTR, "xattr", IGNORED)                     \
    X(FSTATFS, "fstatfs", IGNORED)                 \
    X(IOCTL, "ioctl", IGNORED)                     \
    X(SYNC_RANGE, "sync_file_range", IGNORED)      \
    X(MKDIR, "mkdir", IGNORED)                     \
    X(TERMINAL, "terminal", IGNORED)               \
    X(CAPGET, "capget", IGNORED)                   \
    X(PROC, "proc", IGNORED)                       \
    X(ADVISE, "fadvise", IGNORED)                  \
    X(RANDOM, "getrandom", IGNORED)                \
    X(PATHCONF, "fpathconf", IGNORED)              \
    X(CACHE, "cachestat", IGNORED)                 \
    X(STAT, "stat", IGNORED)                       \
    X(APPEND, "append", REPORTED)                  \
    X(APPEND_SYNC, "append-sync", REPORTED)        \
    X(FLIP, "readback-flip", IGNORED)

// The calls made outside the call layer on purpose, each with the file
// that makes it, and why: none of them can fail in a way that a run must
// report, so no fault seam stands for them. tests/calls_check.py holds
// every object of the layer to the call layer's wrappers and this list.
//   terminal, tty, keyboard, brk: the terminal's modes, job control and
//     signals, whose failure only means that the terminal is not the
//     run's to change (and the looks at the standard streams);
//   held: the end that runs in a signal handler, async-signal-safe and
//     past reporting;
//   clock, dirs, lock, trust, places, writers, metadata, glyphs: the
//     clock, the process's and user's identity, the environment, the
//     umask, the locale's character widths, which cannot fail;
//   writeout, digest: the lock of the flusher's and of the hashing and
//     reading threads, and the timed wait for the reader;
//   record: the time of day and the process's number for its lines;
//   files: the descriptor of an open directory stream;
//   gate: the test builds' gates, a FIFO read to its end.
#define OUTSIDE_CALLS(X)                                                                       \
    X(terminal, tcgetattr) X(terminal, tcsetattr) X(terminal, tcgetpgrp) X(terminal, tcsetpgrp) \
    X(terminal, tcgetsid) X(terminal, isatty) X(terminal, ioctl) X(terminal, getpgrp)          \
    X(terminal, setpgid) X(terminal, getsid) X(terminal, getpid) X(terminal, sigaction)        \
    X(terminal, sigemptyset) X(terminal, signal) X(terminal, raise) X(terminal, dup2)          \
    X(terminal, open) X(terminal, close) X(terminal, fstat) X(terminal, fcntl)                 \
    X(terminal, getenv) X(tty, tcsetattr) X(keyboard, ioctl) X(keyboard, poll)                \
    X(keyboard, ppoll) X(keyboard, sigaddset) X(keyboard, sigemptyset)                        \
    X(keyboard, sigprocmask) X(keyboard, tcflush) X(keyboard, tcgetpgrp) X(keyboard, getpgrp)  \
    X(brk, sigaction) X(brk, sigemptyset)                                                      \
    X(held, close) X(held, fstat) X(held, unlinkat) X(clock, clock_gettime) X(dirs, geteuid)  \
    X(lock, getenv) X(lock, geteuid) X(trust, geteuid) X(places, clock_gettime) X(places, dirfd) \
    X(places, geteuid) X(places, getpid) X(writers, getpid) X(writers, sigaction) X(writers, sigemptyset)        \
    X(metadata, umask) X(glyphs, newlocale) X(glyphs, uselocale) X(glyphs, wcwidth)           \
    X(writeout, pthread_mutex_lock) X(writeout, pthread_mutex_unlock)                         \
    X(files, dirfd)                                                                            \
    X(record, clock_gettime) X(record, getpid)                                                 \
    X(digest, pthread_mutex_lock) X(digest, pthread_mutex_unlock) X(digest, pthread_cond_clockwait) \
    X(gate, fopen) X(gate, fgetc) X(gate, ferror) X(gate, clearerr) X(gate, fclose)
