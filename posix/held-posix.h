// held-posix.h: what the run holds: its open files, the unfinished copy
// and the source of a move, let go of by any end of the process.

#pragma once

#include <sys/types.h>

// The run's open files, remembered with their device and inode so that
// the end of the process can close them and a rename or delete can tell a
// file the run holds open.
void held_remember(int fd, const char* name);
// False when no open file of the run was opened under the last part of
// path's name: then path is not one of them (but through another hard
// link, which the run does not look for).
bool held_may_be_open(const char* path);
void held_forget(int fd);
bool held_is_open(dev_t dev, ino_t ino);
void held_close_all();

// The unfinished copy of a move (or the run's probe file), a name in the
// directory dir: removed by any end of the process, a fatal signal
// included, until it is forgotten.
void held_remember_unfinished(int dir, const char* name);
void held_forget_unfinished();
// Async-signal-safe.
void held_remove_unfinished();
// The source of a move, held open (not counted as open by the run) for
// its lease until it is deleted; closed by any end of the process.
void held_remember_source(int fd);
void held_forget_source();
// The run's lock files: the lock held on fd, the file named name in the
// directory place (a descriptor of its own, closed with it). Let go of by any end of
// the process: each name removed while its lock is held, then closed.
void held_remember_lock(int place, int fd, const char* name);
void held_let_go_locks();
// True when the file of that device and inode is one of the run's lock
// files.
bool held_is_lock(dev_t dev, ino_t ino);
