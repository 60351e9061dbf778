// files-posix.h: an open file's handle on POSIX, and what the POSIX files
// of the file service share (files-posix.cpp, the held directories, trust,
// the locks and the files of the copy, copy-posix.h), for the platform's
// own files and its tests.

#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "services/failure.h"
#include "services/files.h"

// The handle is the descriptor plus one, so that 0 is none.
inline int fd_of(FileHandle h) { return int(std::uintptr_t(h)) - 1; }
inline FileHandle handle_of(int fd) { return FileHandle(std::uintptr_t(fd + 1)); }

// An entry reached through the descriptor of its directory and its bare
// name (dirs-posix.cpp).
struct At {
    int dir;
    std::string name;
};

// The working directory, opened at the first use and held.
int files_here();
// Opens the run's two directories for the rest of the run (a link on the
// way is followed only where its owner may be trusted).
void files_open_directories(const std::string& source, const std::string& dest);
// The file named by path, reached as the run's directories are (a link
// at any part, the last included, followed only by their rule; a refused
// one ends the run, op): a new descriptor of the directory it really lies
// in, for the caller to close, and its own name there.
int files_walk_file(const std::string& path, std::string& name, FailOp op);
// The directory named by text, as the run holds it open.
int files_directory(const std::string& text);
// The directory and bare name of path, as the run joined it: its directory
// is one the run holds open (a bare name is in the working directory).
At files_at(const std::string& path);
// True when the directory is there: opened, and not removed since.
bool files_directory_exists(int dir);
// Ends the run with the error for code met on at: a missing entry is
// "File not found" in a directory that is there, "Path not found" else.
[[noreturn]] void files_raise(FailOp op, int code, const At& at);
// What the record says of an entry, from a look at it.
void files_look_of(const struct stat& st, EntryLook& look);

// The second half of the address of a refusal to trust what another user
// could have changed: beyond every system error code.
const int CODE_UNTRUSTED = 0x100;
// True when the run has more rights than its user's own: root, or any
// capability (trust-posix.cpp).
bool files_privileged();
// A privileged run reads its configuration only when the directory it lies
// in (looked at before the file is opened) and the file open as fd are the
// run's own ("Path/File access error" otherwise).
void files_require_trusted_place(int dir, FailOp op = OP_OPEN_TEXT);
void files_require_trusted(int fd);
// True when the run may believe what the mount that name in dir lies on
// (name "" for dir itself) says: always for a run of no more rights than
// its user's; else anything but a FUSE mount of another user than root
// or the run's own (and a mount that cannot be told). Asked without a
// word to that file system.
bool files_mount_believed(int dir, const char* name);
// True when the directory lets no one but the run's user make entries in
// it: the user's own, with no group or other write bit and no entry of its
// access list granting write to anyone else.
bool files_place_only_mine(int dir);
// As files_mount_believed, for a mount known by its identity.
bool files_mount_believed_id(unsigned long long id);
// Refuses ("Path/File access error") what files_mount_believed does not
// believe.
void files_require_believed(int dir, const char* name, FailOp op);
// True when fd's mount makes set-ID bits and file capabilities count, as
// far as a privileged run is concerned: not mounted without set-ID
// (always true for a run of its user's rights). Whether the mount is
// believed at all is files_mount_believed's.
bool files_honours_setid(int fd);
// The device of the mount of that identity in the mountinfo file given
// (another process's: its own mount ids), or -1.
dev_t files_mount_device(const std::string& mountinfo, unsigned long long id);

// True (and fd kept open) when fd is the listing being written: it is read
// back through the same descriptor, never opened again by its name.
bool files_keep_listing(int fd);
// Closes fd and forgets it; false (errno set) when the close fails.
bool close_fd(int fd);
// Takes the handle out and closes it.
bool close_file(FileHandle& h);
[[noreturn]] void close_and_raise(int fd, FailOp op, int code, const At& at);
// "File already open" when the run holds the file of that name open.
void require_not_open(const At& at, FailOp op);
// The failure of an open: an entry that is no regular file fails as such.
[[noreturn]] void open_failed(FailOp op, int code, const At& at);
struct stat stat_of(FileHandle h, FailOp op);
// Opens a file of the run, remembered until it is closed; anything but a
// regular file is refused.
FileHandle open_regular(const At& at, int flags, mode_t mode, FailOp op);
// Puts the entries of the directory on the disk.
void files_sync_directory(int dir);
// True when name is one the destination's file system refused (the
// system said code): a character that FAT, exFAT and NTFS cannot hold.
bool files_refused_name(const std::string& name, int code);
// True when a rename into the directory may give the file the time of
// the rename (FUSE, FAT, exFAT, NTFS), so that its own must be set again.
bool files_resets_times(int dir);
// Gives a renamed file back the times was has, where the rename
// changed them.
void files_keep_time(const At& to, const struct stat& was);
