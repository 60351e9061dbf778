// call-win32.cpp: names at the system's edge, the call layer and its fault
// seam, and the run's open files.

#include <aclapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/ascii.h"
#include "services/fault.h"
#include "services/settings.h"
#include "win32/win32.h"

// Converts names between UTF-8 and UTF-16, reads file identities, and wraps Win32 file calls so
// that a planned fault fails like a real one, with its code in GetLastError. Callers read that
// code before any other call can replace it. The rest is process-wide state: the list of open
// files, the unfinished copy and the held source. A handle enters the list through call_remember
// and leaves it through call_forget before it is closed or passed to the source slot, so that
// call_close_remembered does not close it twice at the end.
FAULT_TABLES(CALL_KINDS)

bool win_wide(const std::string& text, std::wstring& out) {
    out.clear();
    // The conversion call treats a zero length as an error, so an empty name is answered here as a
    // success.
    if (text.empty()) return true;
    // The first call only measures and the second fills. Invalid UTF-8 makes the measuring call
    // return 0, which leaves out empty and returns false.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                nullptr, 0);
    if (n <= 0) return false;
    out.resize(size_t(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), n);
    return true;
}

bool win_narrow(const std::wstring& text, std::string& out) {
    out.clear();
    if (text.empty()) return true;
    // An unpaired surrogate is refused here rather than replaced, so a name that converts leads
    // back to the same file.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(size_t(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), n,
                        nullptr, nullptr);
    return true;
}

namespace {

FaultSeam fault;

}  // namespace

bool call_fault(CallKind kind) {
    if (!SETTING_FAULTS) return false;
    if (!fault_due(fault, CALL_NAMES, CALL_KIND_COUNT, kind)) return false;
    // Wrappers return straight after this, so their callers find the planned code just where a
    // system error would be.
    SetLastError(DWORD(fault.code));
    return true;
}

namespace {

bool info_of(HANDLE h, WinInfo& info) {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) return false;
    info.id.volume = bh.dwVolumeSerialNumber;
    info.id.index = (uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    info.size = (uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.attributes = bh.dwFileAttributes;
    info.written = bh.ftLastWriteTime;
    info.links = bh.nNumberOfLinks;
    // A change in place that puts the last-write time back still moves
    // the change time.
    FILE_BASIC_INFO basic;
    info.changed = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ? basic.ChangeTime.QuadPart : 0;
    return true;
}

}  // namespace

bool win_info_of(HANDLE h, WinInfo& info) {
    if (call_fault(CALL_INFO)) return false;
    return info_of(h, info);
}

bool win_info_of_name(const std::wstring& path, WinInfo& info, DWORD* code) {
    DWORD error = 0;
    bool ok = false;
    if (call_fault(CALL_LOOK)) {
        error = GetLastError();
    } else {
        // Attributes only: that needs no sharing from any other holder.
        HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            error = GetLastError();
        } else {
            ok = info_of(h, info);
            if (!ok) error = GetLastError();
            CloseHandle(h);
        }
    }
    if (code) *code = error;
    return ok;
}

void win_unix_time(const FILETIME& t, int64_t* seconds, int64_t* nanoseconds) {
    const uint64_t ticks = (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    *seconds = int64_t(ticks / 10000000) - 11644473600LL;
    *nanoseconds = int64_t(ticks % 10000000) * 100;
}

bool win_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

HANDLE call_create(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
    if (call_fault(CALL_CREATE)) return INVALID_HANDLE_VALUE;
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

bool call_read(HANDLE h, void* buf, DWORD n, DWORD* got) {
    *got = 0;
    if (call_fault(CALL_READ)) return false;
    return ReadFile(h, buf, n, got, nullptr) != 0;
}

bool call_write_all(HANDLE h, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        if (call_fault(CALL_WRITE)) return false;
        // WriteFile counts in a DWORD, so a large buffer goes out in parts of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 when each completes. A short write simply continues
        // from where it stopped.
        DWORD part = n > 0x40000000 ? 0x40000000 : DWORD(n), done = 0;
        if (!WriteFile(h, p, part, &done, nullptr)) return false;
        // A write that succeeds without progress would repeat this loop forever, so it ends as a
        // full disk.
        if (done == 0) {
            SetLastError(ERROR_DISK_FULL);
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

bool call_flush(HANDLE h) {
    if (call_fault(CALL_FLUSH)) return false;
    return FlushFileBuffers(h) != 0;
}

bool call_size(HANDLE h, int64_t* size) {
    if (call_fault(CALL_SIZE)) return false;
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h, &li)) return false;
    *size = li.QuadPart;
    return true;
}

bool call_truncate(HANDLE h) {
    if (call_fault(CALL_TRUNCATE)) return false;
    LARGE_INTEGER zero = {};
    // SetEndOfFile cuts at the file pointer, so the pointer must go to the start first. It stays
    // there for the writes that follow.
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

bool call_move(const std::wstring& from, const std::wstring& to, DWORD flags) {
    if (call_fault(CALL_MOVE)) return false;
    return MoveFileExW(from.c_str(), to.c_str(), flags) != 0;
}

bool call_delete(const std::wstring& path) {
    if (call_fault(CALL_DELETE)) return false;
    return DeleteFileW(path.c_str()) != 0;
}

bool call_dispose_now(HANDLE h) {
    FILE_DISPOSITION_INFO d = {};
    d.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

bool call_dispose(HANDLE h) {
    if (call_fault(CALL_DISPOSE)) return false;
    return call_dispose_now(h);
}

bool call_set_times(HANDLE h, const FILETIME* created, const FILETIME* accessed,
                    const FILETIME* written) {
    if (call_fault(CALL_TIMES)) return false;
    return SetFileTime(h, created, accessed, written) != 0;
}

HANDLE call_find_first(const std::wstring& pattern, WIN32_FIND_DATAW* data) {
    if (call_fault(CALL_FIND)) return INVALID_HANDLE_VALUE;
    return FindFirstFileExW(pattern.c_str(), FindExInfoBasic, data, FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
}

bool call_find_next(HANDLE find, WIN32_FIND_DATAW* data) {
    if (call_fault(CALL_FIND)) return false;
    return FindNextFileW(find, data) != 0;
}

DWORD call_attributes(const std::wstring& path) {
    if (call_fault(CALL_ATTRIBUTES)) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(path.c_str());
}

bool call_set_attributes(const std::wstring& path, DWORD attributes) {
    if (call_fault(CALL_SET_ATTRIBUTES)) return false;
    return SetFileAttributesW(path.c_str(), attributes) != 0;
}

int call_lock(const wchar_t* name) {
    if (call_fault(CALL_LOCK)) return -1;
    HANDLE lock = CreateMutexW(nullptr, FALSE, name);
    if (!lock) return -1;
    // Held until the process ends; an owner that died gives it up.
    return WaitForSingleObject(lock, 0) == WAIT_TIMEOUT ? 0 : 1;
}

bool call_hold_directory(const std::wstring& path) {
    if (call_fault(CALL_HOLD)) return false;
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr) != INVALID_HANDLE_VALUE;
}

DWORD call_file_type(HANDLE h) {
    if (call_fault(CALL_FILE_TYPE)) return FILE_TYPE_UNKNOWN;
    return GetFileType(h);
}

bool call_full_path(const std::wstring& path, std::wstring& full) {
    if (call_fault(CALL_FULL_PATH)) return false;
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    full.assign(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) {
        if (n != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    full.resize(n);
    return true;
}

bool call_close(HANDLE h) {
    if (call_fault(CALL_CLOSE)) {
        // The handle goes all the same: only the report is the fault's.
        DWORD code = GetLastError();
        CloseHandle(h);
        SetLastError(code);
        return false;
    }
    return CloseHandle(h) != 0;
}

bool call_get_times(HANDLE h, FILETIME* created, FILETIME* accessed, FILETIME* written) {
    if (call_fault(CALL_GET_TIMES)) return false;
    return GetFileTime(h, created, accessed, written) != 0;
}

DWORD call_volume_flags(HANDLE h) {
    DWORD flags = 0;
    if (call_fault(CALL_VOLUME) ||
        !GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
        return ~DWORD(0);
    return flags;
}

DWORD call_get_security(HANDLE h, PACL* dacl, PSECURITY_DESCRIPTOR* sd) {
    if (call_fault(CALL_GET_SECURITY)) return GetLastError();
    return GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                           nullptr, sd);
}

DWORD call_get_trust(HANDLE h, PSID* owner, PACL* dacl, PSECURITY_DESCRIPTOR* sd) {
    if (call_fault(CALL_TRUST)) return GetLastError();
    return GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, owner,
                           nullptr, dacl, nullptr, sd);
}

namespace {

bool token_information(TOKEN_INFORMATION_CLASS what, void* buf, DWORD n) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD got = 0;
    const bool ok = GetTokenInformation(token, what, buf, n, &got) != 0;
    const DWORD code = GetLastError();
    CloseHandle(token);
    SetLastError(code);
    return ok;
}

}  // namespace

bool call_token_elevated(bool* elevated) {
    if (call_fault(CALL_TOKEN)) return false;
    TOKEN_ELEVATION e = {};
    if (!token_information(TokenElevation, &e, sizeof e)) return false;
    *elevated = e.TokenIsElevated != 0;
    return true;
}

bool call_token_user(void* buf, DWORD n) {
    if (call_fault(CALL_TOKEN_USER)) return false;
    return token_information(TokenUser, buf, n);
}

DWORD call_set_security(HANDLE h, PACL dacl) {
    if (call_fault(CALL_SET_SECURITY)) return GetLastError();
    return SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, dacl, nullptr);
}

HANDLE call_find_stream_first(const std::wstring& path, WIN32_FIND_STREAM_DATA* data) {
    if (call_fault(CALL_STREAMS)) return INVALID_HANDLE_VALUE;
    return FindFirstStreamW(path.c_str(), FindStreamInfoStandard, data, 0);
}

bool call_find_stream_next(HANDLE find, WIN32_FIND_STREAM_DATA* data) {
    if (call_fault(CALL_STREAMS)) return false;
    return FindNextStreamW(find, data) != 0;
}

bool call_read_at(HANDLE h, void* buf, DWORD n, uint64_t offset, DWORD* got) {
    *got = 0;
    if (call_fault(CALL_READ)) return false;
    OVERLAPPED at = {};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    return ReadFile(h, buf, n, got, &at) != 0;
}

bool call_append(HANDLE h, const void* buf, DWORD n) {
    if (call_fault(CALL_APPEND)) return false;
    DWORD done = 0;
    if (!WriteFile(h, buf, n, &done, nullptr)) return false;
    if (done != n) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

bool call_append_flush(HANDLE h) {
    if (call_fault(CALL_APPEND_FLUSH)) return false;
    return FlushFileBuffers(h) != 0;
}

bool call_lock_held(const wchar_t* name) {
    if (call_fault(CALL_LOCK)) return false;
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, name);
    if (!lock) return false;
    CloseHandle(lock);
    return true;
}

bool call_final_path(HANDLE h, std::wstring& path) {
    if (call_fault(CALL_FINAL_PATH)) return false;
    // Asked with room to spare, and again with the room it says it needs.
    for (DWORD room = 1024; room <= 65536;) {
        path.assign(room, L'\0');
        DWORD n = GetFinalPathNameByHandleW(h, path.data(), room, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return false;
        if (n < room) {
            path.resize(n);
            return true;
        }
        room = n + 1 > room ? n + 1 : room * 2;
    }
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}
