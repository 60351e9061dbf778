// files-win32.h: what the Win32 files of the file service share
// (files-win32.cpp, copy-win32.cpp, metadata-win32.cpp), beside the layer's
// own header.

#pragma once

#include <string>

#include "services/record.h"
#include "win32/win32.h"

// Names.

// The path as the system is given it: the directory part made absolute by
// the system's rules, then the last name exactly as written, all behind
// the \\?\ (or \\?\UNC\) prefix. A path that is not valid UTF-8 ends the
// run with "Bad file name" (op).
std::wstring win_path(const std::string& path, FailOp op);
// The same for a directory, with nothing taken as its last name.
std::wstring win_directory_path(const std::string& path, FailOp op);

// Files.

// Closes h and forgets it; false (the last error set) when the close fails.
bool close_handle(HANDLE h);
// "File already open" when the run holds the file of that name open.
void require_not_open(const std::string& name, const std::wstring& path, FailOp op);
// The failure of an open of name, the system having said code.
[[noreturn]] void open_failed(FailOp op, DWORD code, const std::string& name);
// Opens a file of the run, remembered until it is closed; anything but a
// file on a disk (a directory, a link, a device) is refused.
HANDLE open_regular(const std::string& name, const std::wstring& path, DWORD access, DWORD share,
                    DWORD disposition, DWORD flags, FailOp op);

// What the record says of an entry, from a look at it.
void files_look_of(const WinInfo& info, EntryLook& look);

// The file h holds (opened by path, for name) lies where path says, in its
// directory, and is not what a link there leads to ("Path/File access
// error" otherwise, h closed).
void require_in_place(HANDLE h, const std::wstring& path, const std::string& name, FailOp op);

// True when path names a directory.
bool win_is_directory(const std::wstring& path);

// Directories (dirs-win32.cpp): holds the directory open for the rest of
// the run, shared for reading and writing its entries but never for
// deleting it.
void win_hold_directory(const std::string& directory);

// Trust (trust-win32.cpp). A run with an elevated token (an administrator
// or SYSTEM) takes its configuration, its listing and its working
// directory only where they are its own; "Path/File access error" at op
// with CODE_UNTRUSTED otherwise, or the look's own failure.
const int CODE_UNTRUSTED = 0x100;
bool win_privileged();
// The run's user; one that cannot be told stops the run at op.
PSID win_run_user(FailOp op);
// True when an owner and access list leave their object to user, SYSTEM
// and the Administrators: no one else may change it.
bool win_trusted_security(PSID owner, PACL dacl, PSID user);
// What h holds, and the directory of that path, when the run is elevated.
void win_require_trusted(HANDLE h, FailOp op);
void win_require_trusted_place(const std::wstring& directory, FailOp op);
// The link rule for the run's directories: a directory that is a link (a
// junction or a symbolic link) is followed only where the link is the
// run's user's, SYSTEM's or the Administrators', or belongs to the owner
// of the directory it leads to; "Path/File access error" at op otherwise.
// (The system resolves the links on the way to it; this is the last.)
void win_require_link_allowed(const std::wstring& path, FailOp op);
// True when what h holds is owned by the run's user and no one else but
// SYSTEM and the Administrators may change it (for a directory: make
// entries in it); false too when that cannot be told.
bool win_only_mine(HANDLE h, FailOp op);
