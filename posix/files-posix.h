// files-posix.h: an open file's handle on POSIX, for the platform's own
// files and its tests.

#pragma once

#include <cstdint>

#include "services/files.h"

// The handle is the descriptor plus one, so that 0 is none.
inline int fd_of(FileHandle h) { return int(std::uintptr_t(h)) - 1; }
inline FileHandle handle_of(int fd) { return FileHandle(std::uintptr_t(fd + 1)); }

// What the POSIX files of the file service share (files-posix.cpp and
// the files of the copy, copy-posix.h).

#include <sys/stat.h>

#include "services/failure.h"

// Closes fd and forgets it; false (errno set) when the close fails.
bool close_fd(int fd);
// Takes the handle out and closes it.
bool close_file(FileHandle& h);
[[noreturn]] void close_and_raise(int fd, FailOp op, int code, const std::string& name);
// "File already open" when the run holds the file of that name open.
void require_not_open(const std::string& name, FailOp op);
// The failure of an open: an entry that is no regular file fails as such.
[[noreturn]] void open_failed(FailOp op, int code, const std::string& name);
struct stat stat_of(FileHandle h, FailOp op);
// Opens a file of the run, remembered until it is closed; anything but a
// regular file is refused.
FileHandle open_regular(const std::string& name, int flags, mode_t mode, FailOp op);
// Puts the directory entry of name on the disk.
void files_sync_directory_of(const std::string& name);
// True when name is one the destination's file system refused (the
// system said code): a character that FAT, exFAT and NTFS cannot hold.
bool files_refused_name(const std::string& name, int code);
// True when a rename into name's directory may give the file the time of
// the rename (FUSE, FAT, exFAT, NTFS), so that its own must be set again.
bool files_resets_times(const std::string& name);
// Gives a renamed file back the times was has, where the rename
// changed them.
void files_keep_time(const std::string& to, const struct stat& was);
