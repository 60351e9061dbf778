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
// The identity, size, attributes, last-write time and change time (of
// the file's data or metadata, 0 where the file system keeps none) of an
// open file.
struct WinInfo {
    WinId id;
    uint64_t size = 0;
    DWORD attributes = 0;
    FILETIME written = {};
    int64_t changed = 0;
    DWORD links = 1;
};
// Through the call layer (INFO and LOOK) like any other call.
bool win_info_of(HANDLE h, WinInfo& info);
// The same for a name, without following a link and without needing any
// sharing from whoever holds the file open; false (the system's code in
// *code) when it cannot be looked at.
bool win_info_of_name(const std::wstring& path, WinInfo& info, DWORD* code);
// True when a look's code says the name is gone (or its directory is),
// rather than that it could not be looked at.
bool win_gone(DWORD code);

// A file time (hundreds of nanoseconds since 1601) as seconds and
// nanoseconds since 1970.
void win_unix_time(const FILETIME& t, int64_t* seconds, int64_t* nanoseconds);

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
// Some bytes from the offset given, as call_read.
bool call_read_at(HANDLE h, void* buf, DWORD n, uint64_t offset, DWORD* got);
// One write of all n bytes to a file open for appending: a write cut
// short fails (ERROR_DISK_FULL) and is never taken up again, so that no
// other writer's bytes can land inside what it wrote.
bool call_append(HANDLE h, const void* buf, DWORD n);
bool call_append_flush(HANDLE h);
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
// True when a lock of that name is held (its mutex is there), looked at
// without taking it.
bool call_lock_held(const wchar_t* name);
// The directory path held open for the rest of the process, shared for
// reading and writing its entries but never for deleting it; false when
// it cannot be opened now.
bool call_hold_directory(const std::wstring& path);
// The kind of an open file (FILE_TYPE_UNKNOWN when it cannot be told).
DWORD call_file_type(HANDLE h);
// The absolute form of a path by the system's own rules.
bool call_full_path(const std::wstring& path, std::wstring& full);
// The path of the file an open handle holds, as the system resolved it.
bool call_final_path(HANDLE h, std::wstring& path);
// Closes the handle, which is gone whatever the answer.
bool call_close(HANDLE h);
bool call_get_times(HANDLE h, FILETIME* created, FILETIME* accessed, FILETIME* written);
// The abilities of an open file's volume; every one when they cannot be
// told, so that nothing is taken to be missing.
DWORD call_volume_flags(HANDLE h);
// An open file's access list (its memory freed with LocalFree), and a new
// one for another: ERROR_SUCCESS or the system's code.
DWORD call_get_security(HANDLE h, PACL* dacl, PSECURITY_DESCRIPTOR* sd);
DWORD call_set_security(HANDLE h, PACL dacl);
// An open file's owner and access list, for judging who may change it
// (its memory freed with LocalFree): ERROR_SUCCESS or the system's code.
DWORD call_get_trust(HANDLE h, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* sd);
// What the run's own token says of it: whether it is elevated, and its
// user (into buf, a TOKEN_USER).
bool call_token_elevated(bool* elevated);
bool call_token_user(void* buf, DWORD n);
// The streams of a file: the first, or INVALID_HANDLE_VALUE (with
// ERROR_HANDLE_EOF when it has none), then each next.
HANDLE call_find_stream_first(const std::wstring& path, WIN32_FIND_STREAM_DATA* data);
bool call_find_stream_next(HANDLE find, WIN32_FIND_STREAM_DATA* data);
// The first entry of a directory search, or INVALID_HANDLE_VALUE.
HANDLE call_find_first(const std::wstring& pattern, WIN32_FIND_DATAW* data);
bool call_find_next(HANDLE find, WIN32_FIND_DATAW* data);
