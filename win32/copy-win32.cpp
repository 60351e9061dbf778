// copy-win32.cpp: the source and the copy of a move across drives.
//
// One move at a time. The source is opened for reading and deleting and
// shared for reading only: while the run holds it nobody can write,
// rename, replace or delete it, and one that is open for writing already
// cannot be opened at all ("Permission denied", a sharing violation). It
// stays open until it is deleted through that very handle, so only the
// file that was copied can go. The copy is a new hidden file named
// .veltra-part-<pid>-<n> in the destination's directory, shared with
// nobody while it is written, and removed by any end of the process until
// it is put under the destination's name by one MoveFileExW that replaces
// a file of another's and writes through. The identity of a file is its
// volume's serial number and its file index, which every spelling of a
// name reaches alike (another drive letter, a share, another case).

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "services/brk.h"
#include "services/files.h"
#include "services/record.h"
#include "services/gate.h"
#include "services/rehearsal.h"
#include "services/syserr.h"
#include "win32/copy-win32.h"
#include "win32/files-win32.h"
#include "win32/held-win32.h"
#include "win32/win32.h"

Move move;

std::wstring folded(const std::wstring& path) {
    std::wstring out = path;
    if (out.empty()) return out;
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path.data(), int(path.size()),
                          out.data(), int(out.size()), nullptr, nullptr, 0);
    if (n <= 0 || size_t(n) != path.size()) return path;
    // The file system folds by its table of upper cases, which holds the
    // characters of the first plane only: a character beyond it (a
    // surrogate pair, U+10400 and U+10428 among them) keeps its case.
    for (size_t i = 0; i < path.size(); ++i)
        if (path[i] >= 0xD800 && path[i] <= 0xDFFF) out[i] = path[i];
    return out;
}

namespace {

// The names this run has published, as the file system compares them
// (without regard to case): a second source folded onto one of them would
// replace what the run itself delivered.
std::set<std::wstring> published;

// The attributes a copy may be given.
const DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::wstring directory_part(const std::wstring& path) {
    size_t sep = path.find_last_of(L'\\');
    return sep == std::wstring::npos ? L"." : path.substr(0, sep);
}

bool same_time(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// True when the source name still names the file opened, unchanged (its
// change time too: a writer that puts the last-write time back cannot put
// that back). A
// look that fails for another reason than a name that is gone ends the
// run with its error.
bool source_unchanged(const std::string& name) {
    WinInfo now;
    DWORD code = 0;
    if (!win_info_of_name(move.source_path, now, &code)) {
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
        syserr_raise(OP_CHECK_SOURCE, int(code), name.c_str());
    }
    const WinInfo& was = move.source_info;
    return now.id == was.id && now.size == was.size && same_time(now.written, was.written) &&
           now.changed == was.changed;
}

void remove_unfinished() {
    if (move.unfinished.empty()) return;
    held_remove_unfinished();
    move.copy = INVALID_HANDLE_VALUE;
    move.unfinished.clear();
}

// An existing destination that the publish would not replace, or that the
// user could not write, is refused now, before anything is copied: one that
// is no plain file, a read-only one, one the user may not write.
void require_replaceable(const std::string& name, const std::wstring& path) {
    WinInfo info;
    DWORD code = 0;
    if (!win_info_of_name(path, info, &code)) {
        if (win_gone(code)) return;
        syserr_raise(OP_OPEN_REPLACING, int(code), name.c_str());
    }
    if (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY))
        failure_raise(ERR_ACCESS, OP_OPEN_REPLACING, ERROR_ACCESS_DENIED);
    HANDLE h = call_create(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) syserr_raise(OP_OPEN_REPLACING, int(GetLastError()), name.c_str());
    call_close(h);
}

// A new name for the copy in dir.
std::wstring own_name(const std::wstring& dir) {
    static unsigned counter = 0;
    wchar_t buf[64];
    std::swprintf(buf, sizeof buf / sizeof buf[0], L"\\.veltra-part-%lu-%u",
                  static_cast<unsigned long>(GetCurrentProcessId()), ++counter);
    return dir + buf;
}

}  // namespace

void files_source_look(const BinaryFile&, EntryLook& look) { files_look_of(move.source_info, look); }

void files_open_source(BinaryFile& f, const std::string& name) {
    move.source_name = name;
    move.source_path = win_path(name, OP_OPEN_BINARY);
    // Read and delete; shared for reading only, so that nobody writes,
    // renames or deletes it while the run holds it.
    HANDLE h = open_regular(name, move.source_path, GENERIC_READ | DELETE | READ_CONTROL,
                            FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            OP_OPEN_BINARY);
    // Nothing from outside the source: not a file a link leads to.
    require_in_place(h, move.source_path, name, OP_OPEN_BINARY);
    if (!win_info_of(h, move.source_info)) {
        DWORD code = GetLastError();
        close_handle(h);
        syserr_raise(OP_OPEN_BINARY, int(code), name.c_str());
    }
    move.source = h;
    move.attributes = move.source_info.attributes & KEPT_ATTRIBUTES;
    f.handle = win_file(h);
}

// A name that cannot be looked at might be the source's own: the run
// stops rather than take it for another file.
bool files_same_file(const BinaryFile& f, const std::string& name) {
    WinInfo a, b;
    DWORD code = 0;
    if (!win_info_of(win_handle(f.handle), a)) syserr_raise(OP_OPEN_REPLACING, int(GetLastError()), name.c_str());
    if (!win_info_of_name(win_path(name, OP_OPEN_REPLACING), b, &code)) {
        if (win_gone(code)) return false;
        syserr_raise(OP_OPEN_REPLACING, int(code), name.c_str());
    }
    return a.id == b.id;
}

void files_open_replacing(BinaryFile& f, const std::string& name) {
    std::wstring path = win_path(name, OP_OPEN_REPLACING);
    if (published.count(folded(path))) failure_raise(ERR_FILE_EXISTS, OP_OPEN_REPLACING, ERROR_FILE_EXISTS);
    // The run's own files (its configuration, its listing) are never a
    // copy's destination: a source holding a veltra2.cfg of someone else's
    // would become the configuration of every later run.
    for (const char* own : {"veltra2.cfg", "FromPath.Dat"})
        if (folded(path) == folded(win_path(own, OP_OPEN_REPLACING)))
            failure_raise(ERR_ACCESS, OP_OPEN_REPLACING, ERROR_FILE_EXISTS);
    require_replaceable(name, path);
    if (rehearsing()) {
        // The checks alone: no copy made. A directory that is not there
        // fails as the copy's own open would.
        if (!win_is_directory(directory_part(path))) open_failed(OP_OPEN_REPLACING, ERROR_PATH_NOT_FOUND, name);
        WinInfo info;
        rehearsal_replaces(win_info_of_name(path, info, nullptr));
        f.handle = FileHandle::NONE;
        return;
    }
    std::wstring dir = directory_part(path), own;
    HANDLE h;
    do {
        own = own_name(dir);
        // Shared with nobody while it is written; with --verify, for
        // reading, so that it can be read back past the cache.
        h = call_create(own, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, files_verifying() ? FILE_SHARE_READ : 0,
                        CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_SEQUENTIAL_SCAN);
    } while (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS);
    if (h == INVALID_HANDLE_VALUE) open_failed(OP_OPEN_REPLACING, GetLastError(), name);
    std::string own_narrow;
    win_narrow(own, own_narrow);
    held_remember(h, own_narrow);
    held_remember_unfinished(h, own);
    move.unfinished = own;
    move.copy = h;
    sha256_start(move.hash);
    // The copy's identity, which the delete checks the destination by: a
    // copy that cannot be looked at is none to deliver.
    WinInfo info;
    if (!win_info_of(h, info)) {
        DWORD code = GetLastError();
        remove_unfinished();
        syserr_raise(OP_OPEN_REPLACING, int(code), name.c_str());
    }
    move.copy_id = info.id;
    f.handle = win_file(h);
}

int64_t files_length(const BinaryFile& f) {
    int64_t size = 0;
    if (!call_size(win_handle(f.handle), &size)) syserr_raise(OP_LENGTH, int(GetLastError()));
    return size;
}

void files_read_bytes(BinaryFile& f, unsigned char* buf, size_t n) {
    unsigned char* start = buf;
    const size_t want = n;
    while (n > 0) {
        DWORD got = 0;
        if (!call_read(win_handle(f.handle), buf, DWORD(n), &got))
            syserr_raise(OP_READ_BYTES, int(GetLastError()));
        // The file ends before its length said.
        if (got == 0) failure_raise(ERR_PAST_END, OP_READ_BYTES);
        buf += got;
        n -= got;
    }
    if (files_verifying() && win_handle(f.handle) == move.source) sha256_add(move.hash, start, want);
}

namespace {

// The copy read back through a handle of its own, past the system's cache
// where the volume allows it (reads of whole sectors into an aligned
// buffer); false, with the last error set, when a read fails.
bool read_back(unsigned char digest[32]) {
    const DWORD STEP = 1 << 20, ALIGN = 4096;
    HANDLE h = call_create(move.unfinished, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<unsigned char> room(STEP + ALIGN);
    unsigned char* buf = room.data() + (ALIGN - reinterpret_cast<std::uintptr_t>(room.data()) % ALIGN) % ALIGN;
    Sha256 back;
    sha256_start(back);
    bool ok = true;
    for (;;) {
        // A stop asked for ends it as it ends a read of the source.
        if (break_pending()) {
            SetLastError(ERROR_OPERATION_ABORTED);
            ok = false;
            break;
        }
        DWORD got = 0;
        if (!call_read(h, buf, STEP, &got)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        sha256_add(back, buf, got);
    }
    DWORD code = GetLastError();
    call_close(h);
    SetLastError(code);
    if (ok) sha256_finish(back, digest);
    return ok;
}

}  // namespace

void files_verify(const BinaryFile& source, const BinaryFile& dest) {
    if (!files_verifying() || win_handle(dest.handle) != move.copy) return;
    unsigned char want[32], got[32];
    sha256_finish(move.hash, want);
    if (!read_back(got)) syserr_raise(OP_READ_BACK, int(GetLastError()));
    // A read may move the copy's access time: its times are the source's.
    files_copy_time(source, dest);
    if (std::memcmp(want, got, sizeof want) != 0) {
        // Nothing published: the source stays the only copy, whole.
        remove_unfinished();
        failure_raise(ERR_MEDIA, OP_READ_BACK);
    }
    record_verified(sha256_hex(want), false);
}

void files_sync(const BinaryFile& f) {
    if (!call_flush(win_handle(f.handle))) syserr_raise(OP_SYNC, int(GetLastError()));
}

// The system writes behind on its own; FlushFileBuffers waits for it.
void files_start_writeout() {}

void files_close(BinaryFile& f) {
    if (f.handle == FileHandle::NONE) return;
    HANDLE h = win_handle(f.handle);
    f.handle = FileHandle::NONE;
    // The source stays open, unseen by the rest of the run, until it is
    // deleted through this handle.
    if (h == move.source && !move.unfinished.empty()) {
        held_forget(h);
        held_remember_source(h);
        return;
    }
    if (h == move.source) move.source = INVALID_HANDLE_VALUE;
    if (h == move.copy) {
        move.copy = INVALID_HANDLE_VALUE;
        held_remember_unfinished(INVALID_HANDLE_VALUE, move.unfinished);
    }
    if (!close_handle(h)) syserr_raise(OP_CLOSE, int(GetLastError()));
}

void files_publish(const std::string& source, const std::string& dest) {
    if (!source_unchanged(source)) {
        remove_unfinished();
        failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE);
    }
    std::wstring path = win_path(dest, OP_PUBLISH);
    if (!call_move(move.unfinished, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD code = GetLastError();
        remove_unfinished();
        syserr_raise(OP_PUBLISH, int(code), dest.c_str());
    }
    move.unfinished.clear();
    held_forget_unfinished();
    published.insert(folded(path));
    // Under its name the copy is no longer hidden, and gets the source's
    // attributes (read-only among them, which would have kept an
    // unfinished copy from being removed).
    call_set_attributes(path, move.attributes ? move.attributes : FILE_ATTRIBUTE_NORMAL);
}

void files_delete_source(const std::string& source, const std::string& dest) {
    gate_pass("VELTRA_PUBLISHED_GATE");
    WinInfo d;
    DWORD code = 0;
    bool looked = win_info_of_name(win_path(dest, OP_CHECK_SOURCE), d, &code);
    if (!looked && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        syserr_raise(OP_CHECK_SOURCE, int(code), dest.c_str());
    // The destination still names the copy.
    bool delivered = looked && !(d.attributes & FILE_ATTRIBUTE_DIRECTORY) && d.id == move.copy_id;
    if (!source_unchanged(source) || !delivered) failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE);
    // Through the handle held since the copy began: only that file goes.
    if (!call_dispose(move.source)) syserr_raise(OP_DELETE, int(GetLastError()), source.c_str());
    held_forget_source();
    move.source = INVALID_HANDLE_VALUE;
}
