// call-win32.cpp: names at the system's edge, the call layer and its fault
// seam, and the run's open files.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/ascii.h"
#include "services/fault.h"
#include "services/settings.h"
#include "win32/win32.h"

FAULT_TABLES(CALL_KINDS)

bool win_wide(const std::string& text, std::wstring& out) {
    out.clear();
    if (text.empty()) return true;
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
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(size_t(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), n,
                        nullptr, nullptr);
    return true;
}

bool win_info_of(HANDLE h, WinInfo& info) {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) return false;
    info.id.volume = bh.dwVolumeSerialNumber;
    info.id.index = (uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    info.size = (uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.attributes = bh.dwFileAttributes;
    info.written = bh.ftLastWriteTime;
    return true;
}

bool win_info_of_name(const std::wstring& path, WinInfo& info, DWORD* code) {
    // Attributes only: that needs no sharing from any other holder.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (code) *code = GetLastError();
        return false;
    }
    bool ok = win_info_of(h, info);
    if (!ok && code) *code = GetLastError();
    CloseHandle(h);
    return ok;
}

namespace {

FaultSeam fault;

}  // namespace

bool call_fault(CallKind kind) {
    if (!SETTING_FAULTS) return false;
    if (!fault_due(fault, CALL_NAMES, CALL_KIND_COUNT, kind)) return false;
    SetLastError(DWORD(fault.code));
    return true;
}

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
        DWORD part = n > 0x40000000 ? 0x40000000 : DWORD(n), done = 0;
        if (!WriteFile(h, p, part, &done, nullptr)) return false;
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
