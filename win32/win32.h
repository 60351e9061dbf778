// win32.h: what the Win32 files of the platform layer share, and nothing
// that the portable files see.
//
// Names are UTF-8 in the program and UTF-16 at the system: each name is
// converted once, at the call, by win_path, which also makes it absolute
// with the \\?\ prefix so that long paths work on every Windows and the
// entry's own name reaches the file system exactly as it was listed (no
// trailing blank or dot taken off). Every system call that can fail goes
// through one wrapper here, which returns false (or INVALID_HANDLE_VALUE)
// with the system's error code for its caller to hand to syserr_raise, the
// one place that maps it. Test builds can fail the n-th call of a kind
// (VELTRA_FAULT, see call_fault).

#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// From failure.h and files.h, which the layer's own files include.
enum FailOp : unsigned;
enum class FileHandle : std::uintptr_t;

// Names.

// The UTF-16 form of a UTF-8 text; false when it is not valid UTF-8.
bool win_wide(const std::string& text, std::wstring& out);
// The UTF-8 form of a UTF-16 text; false when it is not valid UTF-16 (an
// unpaired surrogate).
bool win_narrow(const std::wstring& text, std::string& out);
// The identity of a file: its volume's serial number and its index there.
struct WinId {
    DWORD volume = 0;
    uint64_t index = 0;
    bool operator==(const WinId&) const = default;
};
// The identity, size, attributes and last-write time of an open file.
struct WinInfo {
    WinId id;
    uint64_t size = 0;
    DWORD attributes = 0;
    FILETIME written = {};
};
bool win_info_of(HANDLE h, WinInfo& info);
// The same for a name, without following a link and without needing any
// sharing from whoever holds the file open; false (the system's code in
// *code) when it cannot be looked at.
bool win_info_of_name(const std::wstring& path, WinInfo& info, DWORD* code);

// Handles are the program's FileHandle as they are.
inline HANDLE win_handle(FileHandle h) { return reinterpret_cast<HANDLE>(std::uintptr_t(h)); }
inline FileHandle win_file(HANDLE h) { return FileHandle(reinterpret_cast<std::uintptr_t>(h)); }

// The call layer.

#include "win32/calls-win32.h"

enum CallKind {
#define CALL_KIND(kind, name, failure) CALL_##kind,
    CALL_KINDS(CALL_KIND)
#undef CALL_KIND
    CALL_KIND_COUNT
};
extern const char* const CALL_NAMES[CALL_KIND_COUNT];
extern const bool CALL_IGNORED[CALL_KIND_COUNT];

// Test builds only: true (the last error set) when this call is the one
// that VELTRA_FAULT="<kind>:<n>:<code>" names: the n-th call of that kind,
// or every call of it when n is 0.
bool call_fault(CallKind kind);

// Each returns false (or INVALID_HANDLE_VALUE) with GetLastError set.
HANDLE call_create(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags);
// Some bytes, 0 at the end.
bool call_read(HANDLE h, void* buf, DWORD n, DWORD* got);
// Every byte (ERROR_DISK_FULL when the file takes no more).
bool call_write_all(HANDLE h, const void* buf, size_t n);
bool call_flush(HANDLE h);
bool call_size(HANDLE h, int64_t* size);
bool call_truncate(HANDLE h);
bool call_move(const std::wstring& from, const std::wstring& to, DWORD flags);
bool call_delete(const std::wstring& path);
// Deletes the open file through its handle (opened with DELETE access).
bool call_dispose(HANDLE h);
// The same at the end of the process, past the fault seam.
bool call_dispose_now(HANDLE h);
bool call_set_times(HANDLE h, const FILETIME* created, const FILETIME* accessed,
                    const FILETIME* written);
// The attributes of the entry path names, INVALID_FILE_ATTRIBUTES when it
// cannot be looked at.
DWORD call_attributes(const std::wstring& path);
bool call_set_attributes(const std::wstring& path, DWORD attributes);
// The lock of that name, taken for the rest of the process: 1, 0 when
// another process holds it, -1 when it cannot be made.
int call_lock(const wchar_t* name);
// The directory path held open for the rest of the process, shared for
// reading and writing its entries but never for deleting it; false when
// it cannot be opened now.
bool call_hold_directory(const std::wstring& path);
// The first entry of a directory search, or INVALID_HANDLE_VALUE.
HANDLE call_find_first(const std::wstring& pattern, WIN32_FIND_DATAW* data);
bool call_find_next(HANDLE find, WIN32_FIND_DATAW* data);

// The run's open files, remembered with their identity so that the end of
// the process can close them and a rename or delete can tell a file the
// run holds open.
void call_remember(HANDLE h, const std::string& name);
void call_forget(HANDLE h);
// False when no open file of the run was opened under the last part of
// path's name.
bool call_may_be_open(const std::string& path);
bool call_is_open(const WinId& id);
void call_close_remembered();

// The unfinished copy of a move: held open and deleted through its handle
// by any end of the process, until it is forgotten.
void call_remember_unfinished(HANDLE h, const std::wstring& path);
void call_forget_unfinished();
void call_remove_unfinished();
// The source of a move, held open until it is deleted so that nobody can
// write, rename or delete it meanwhile; closed by any end of the process.
void call_remember_source(HANDLE h);
void call_forget_source();

// The event that ends a key wait.
HANDLE keyboard_wake_event();

// Test builds only: delivers the console control event that
// VELTRA_CTRL_EVENT asks for at this wait, as Windows delivers one (to the
// handler, on a thread of its own). Called at the start of every key wait.
void break_test_event();
