// files-win32.cpp: the file services on the Win32 API, in wide characters.
//
// Every call goes through the call layer (win32.h) and every failure
// becomes its numbered error. The run's open files are remembered, so that
// the end of the process can close them and so that a rename or delete of
// a file the run holds open fails with "File already open".

#include <cstdio>
#include <string>

#include "services/failure.h"
#include "services/files-sys.h"
#include "services/files.h"
#include "services/glyphs.h"
#include "services/record.h"
#include "services/rehearsal.h"
#include "services/syserr.h"
#include "win32/copy-win32.h"
#include "win32/files-win32.h"
#include "win32/held-win32.h"
#include "win32/win32.h"

namespace {

const std::wstring LONG_PREFIX = L"\\\\?\\";

bool separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The directory made absolute by the system's own rules (the current
// directory, the current directory of another drive, "." and "..").
std::wstring absolute(const std::wstring& dir, FailOp op) {
    std::wstring full;
    if (!call_full_path(dir, full)) failure_raise(ERR_BAD_FILE_NAME, op, int(GetLastError()));
    return full;
}

std::wstring with_prefix(std::wstring full) {
    if (full.rfind(LONG_PREFIX, 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.size() >= 2 && separator(full[0]) && separator(full[1]))
        return LONG_PREFIX + L"UNC\\" + full.substr(2);
    return LONG_PREFIX + full;
}

std::wstring wide_or_fail(const std::string& path, FailOp op) {
    std::wstring w;
    if (!win_wide(path, w)) failure_raise(ERR_BAD_FILE_NAME, op, ERROR_NO_UNICODE_TRANSLATION);
    return w;
}

}  // namespace

std::wstring win_directory_path(const std::string& path, FailOp op) {
    std::wstring w = wide_or_fail(path, op);
    if (w.rfind(LONG_PREFIX, 0) == 0) return w;
    if (w.empty()) w = L".";
    return with_prefix(absolute(w, op));
}

std::wstring win_path(const std::string& path, FailOp op) {
    std::wstring w = wide_or_fail(path, op);
    if (w.rfind(LONG_PREFIX, 0) == 0) return w;
    size_t sep = w.find_last_of(L"\\/");
    std::wstring dir, name;
    if (sep != std::wstring::npos) {
        dir = w.substr(0, sep + 1);
        name = w.substr(sep + 1);
    } else if (w.size() >= 2 && w[1] == L':') {
        dir = w.substr(0, 2);
        name = w.substr(2);
    } else {
        dir = L".";
        name = w;
    }
    // "." and ".." are no names of an entry: the system's rules apply.
    if (name.empty() || name == L"." || name == L"..") return with_prefix(absolute(w, op));
    std::wstring full = absolute(dir, op);
    if (!separator(full.back())) full += L'\\';
    return with_prefix(full + name);
}

bool close_handle(HANDLE h) {
    held_forget(h);
    return call_close(h);
}

void require_not_open(const std::string& name, const std::wstring& path, FailOp op) {
    // Looked at by name first, so that an entry costs no call of its own
    // unless it bears the name of a file the run holds open. One that
    // cannot be looked at may be one of them: the run stops.
    if (!held_may_be_open(name)) return;
    WinInfo info;
    DWORD code = 0;
    if (!win_info_of_name(path, info, &code)) {
        if (win_gone(code)) return;
        syserr_raise(op, int(code), name.c_str());
    }
    if (held_is_open(info.id)) failure_raise(ERR_FILE_ALREADY_OPEN, op);
}

namespace {

// The directory a path's entry lies in.
std::wstring parent_of(const std::wstring& path) {
    size_t sep = path.find_last_of(L'\\');
    return sep == std::wstring::npos ? path : path.substr(0, sep);
}

// A directory's path as the system resolves it, asked once a directory.
std::wstring resolved_directory(const std::wstring& dir, const std::string& name, FailOp op) {
    static std::wstring known_dir, known;
    if (dir == known_dir && !known.empty()) return known;
    HANDLE h = call_create(dir, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) syserr_raise(op, int(GetLastError()), name.c_str());
    std::wstring path;
    bool ok = call_final_path(h, path);
    DWORD code = GetLastError();
    call_close(h);
    if (!ok && code == ERROR_MORE_DATA) return std::wstring();
    if (!ok) syserr_raise(op, int(code), name.c_str());
    known_dir = dir;
    known = path;
    return path;
}

}  // namespace

void require_in_place(HANDLE h, const std::wstring& path, const std::string& name, FailOp op) {
    std::wstring held;
    if (!call_final_path(h, held)) {
        DWORD code = GetLastError();
        // Wine gives no path this long (ERROR_MORE_DATA, measured with
        // some 300 characters; Windows does): there the look cannot be
        // made, and a link there is what it is without it.
        if (code == ERROR_MORE_DATA) return;
        close_handle(h);
        syserr_raise(op, int(code), name.c_str());
    }
    // The directory it lies in is the one its name says. (Its own name is
    // not compared: the system may spell it otherwise, a name with a
    // trailing blank under Wine among them.)
    const std::wstring dir = resolved_directory(parent_of(path), name, op);
    if (dir.empty() || folded(parent_of(held)) == folded(dir)) return;
    close_handle(h);
    failure_raise(ERR_ACCESS, op, ERROR_ACCESS_DENIED);
}

void open_failed(FailOp op, DWORD code, const std::string& name) {
    syserr_raise(op, int(code), name.c_str());
}

HANDLE open_regular(const std::string& name, const std::wstring& path, DWORD access, DWORD share,
                    DWORD disposition, DWORD flags, FailOp op) {
    // A link is opened as itself, not followed, and refused below.
    HANDLE h = call_create(path, access, share, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) open_failed(op, GetLastError(), name);
    WinInfo info;
    if (!win_info_of(h, info)) {
        DWORD code = GetLastError();
        call_close(h);
        open_failed(op, code, name);
    }
    if (call_file_type(h) != FILE_TYPE_DISK ||
        (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        call_close(h);
        failure_raise(ERR_ACCESS, op, ERROR_ACCESS_DENIED);
    }
    held_remember(h, name);
    return h;
}

FileHandle files_sys_open_read(const std::string& name) {
    std::wstring path = win_path(name, OP_OPEN_TEXT);
    // An elevated run's texts and the directory they lie in are its own.
    win_require_trusted_place(parent_of(path), OP_OPEN_TEXT);
    HANDLE h = open_regular(name, path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, OP_OPEN_TEXT);
    win_require_trusted(h, OP_OPEN_TEXT);
    return win_file(h);
}

namespace {

// True for a name the system takes for a device whatever directory it is
// in (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any extension and any
// trailing blanks and dots), or whose trailing blanks or dots it drops
// (data., data ): either names something else than what was written.
bool names_another(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    if (part.back() == '.' || part.back() == ' ') return true;
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

void files_sys_check_directory(const std::string& item) {
    // Each part of the path, the drive or share and the long prefix aside.
    if (item.rfind("\\\\?\\", 0) == 0) return;
    size_t at = item.size() >= 2 && item[1] == ':' ? 2 : 0;
    while (at <= item.size()) {
        size_t end = item.find_first_of("\\/", at);
        if (end == std::string::npos) end = item.size();
        if (names_another(item.substr(at, end - at)))
            failure_raise(ERR_BAD_FILE_NAME, OP_CHECK_CONFIG, ERROR_INVALID_NAME);
        at = end + 1;
    }
}

size_t files_sys_read(FileHandle handle, unsigned char* buf, size_t n) {
    DWORD got = 0;
    if (!call_read(win_handle(handle), buf, DWORD(n), &got)) syserr_raise(OP_READ_TEXT, int(GetLastError()));
    return got;
}

void files_sys_close(FileHandle handle) {
    if (!close_handle(win_handle(handle))) syserr_raise(OP_CLOSE, int(GetLastError()));
}

// An old listing keeps its access list when it is made anew: in an
// elevated run one that anyone else may change is refused, as the
// configuration is. One that is not there is made by the run.
void files_require_own(const std::string& name) {
    if (!win_privileged()) return;
    std::wstring path = win_path(name, OP_OPEN_TEXT);
    HANDLE h = call_create(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (win_gone(code)) return;
        open_failed(OP_OPEN_TEXT, code, name);
    }
    win_require_trusted(h, OP_OPEN_TEXT);
    call_close(h);
}

void files_create_listing(BinaryFile& f, const std::string& name) {
    std::wstring path = win_path(name, OP_CREATE_LISTING);
    HANDLE h = open_regular(name, path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, OP_CREATE_LISTING);
    if (!call_truncate(h)) {
        DWORD code = GetLastError();
        close_handle(h);
        syserr_raise(OP_CREATE_LISTING, int(code), name.c_str());
    }
    f.handle = win_file(h);
}

void files_write_bytes(BinaryFile& f, const unsigned char* buf, size_t n) {
    if (call_write_all(win_handle(f.handle), buf, n)) return;
    // The file is closed first, as after a disk that filled.
    DWORD code = GetLastError();
    close_handle(win_handle(f.handle));
    f.handle = FileHandle::NONE;
    syserr_raise(OP_WRITE_BYTES, int(code));
}

namespace {

// What a rename from f to t would answer, as far as looks can tell: 0, or
// the system's code.
DWORD rehearsed_rename(const std::wstring& f, const std::wstring& t, const std::string& to) {
    WinInfo a, b, dir;
    DWORD code = 0;
    if (!win_info_of_name(f, a, &code)) return code;
    if (win_info_of_name(t, b, nullptr)) return a.id == b.id ? 0 : ERROR_ALREADY_EXISTS;
    const std::wstring d = win_directory_path(to.substr(0, to.find_last_of('\\')), OP_RENAME);
    if (!win_info_of_name(d, dir, &code)) return ERROR_PATH_NOT_FOUND;
    return dir.id.volume == a.id.volume ? 0 : ERROR_NOT_SAME_DEVICE;
}

}  // namespace

void files_rename(const std::string& from, const std::string& to) {
    std::wstring f = win_path(from, OP_RENAME), t = win_path(to, OP_RENAME);
    require_not_open(from, f, OP_RENAME);
    // The entry itself, not what a link it is leads to: one the system
    // resolves elsewhere (Wine follows a Linux link whatever it is told)
    // stays. One that cannot be opened is the rename's to report.
    HANDLE entry = call_create(f, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (entry != INVALID_HANDLE_VALUE) {
        require_in_place(entry, f, from, OP_RENAME);
        call_close(entry);
    }
    // Never replacing, and never copying across volumes; a rehearsal
    // renames nothing and takes the answer a rename would give from looks.
    DWORD code = 0;
    if (rehearsing()) {
        code = rehearsed_rename(f, t, to);
        if (code == 0) return;
    } else {
        if (call_move(f, t, 0)) return;
        code = GetLastError();
    }
    // Either the entry itself is gone or a directory is missing.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        // A look that fails takes the entry for gone: it only chooses the
        // name the report carries.
        bool there = call_attributes(f) != INVALID_FILE_ATTRIBUTES;
        syserr_raise(OP_RENAME, int(code), (there ? to : from).c_str());
    }
    syserr_raise(OP_RENAME, int(code), from.c_str());
}

void files_delete(const std::string& name) {
    // A rehearsal deletes nothing (its listing was never made).
    if (rehearsing()) return;
    std::wstring path = win_path(name, OP_DELETE);
    require_not_open(name, path, OP_DELETE);
    if (!call_delete(path)) syserr_raise(OP_DELETE, int(GetLastError()), name.c_str());
}

std::string files_join(const std::string& directory, const std::string& name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/:") != std::string::npos)
        failure_raise(ERR_BAD_FILE_NAME, OP_JOIN);
    // A bare drive ("D:") is that drive's current directory, as the
    // listing took it: "D:\name" would be the drive's root instead, a file
    // never listed.
    if (directory.size() == 2 && directory[1] == ':') return directory + name;
    return directory + "\\" + name;
}

namespace {

// The UTF-8 form of a name, any unpaired surrogate spelt as its three
// bytes (which are no UTF-8): for the record of a name the listing cannot
// carry.
std::string spelt(const std::wstring& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(name[++i]) - 0xDC00);
        glyph_utf8(c, out);
    }
    return out;
}

// Entries a listing by the command interpreter's DIR leaves out.
const DWORD UNLISTED = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

void add_entry(const WIN32_FIND_DATAW& d, std::vector<DirEntry>& entries) {
    std::wstring name = d.cFileName;
    if (name == L"." || name == L".." || (d.dwFileAttributes & UNLISTED)) return;
    // A name that is not valid UTF-16 has no UTF-8 form to list it by: it
    // stays where it is.
    std::string narrow;
    const char* unlisted = nullptr;
    if (!win_narrow(name, narrow)) {
        narrow = spelt(name);
        unlisted = "not valid UTF-16 (an unpaired surrogate)";
    }
    uint64_t t = (uint64_t(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
    DirEntry entry = {int64_t(t / 10000000), int64_t(t % 10000000) * 100, narrow, unlisted, {}};
    // Its look, for the record's line should it move by a rename.
    WinInfo info;
    info.size = (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    info.attributes = d.dwFileAttributes;
    info.written = d.ftLastWriteTime;
    files_look_of(info, entry.look);
    entries.push_back(std::move(entry));
}

}  // namespace

bool files_list_directory(const std::string& directory, std::vector<DirEntry>& entries) {
    std::wstring dir = win_directory_path(directory, OP_LISTING);
    std::wstring pattern = dir + (dir.back() == L'\\' ? L"*" : L"\\*");
    WIN32_FIND_DATAW d;
    HANDLE find = call_find_first(pattern, &d);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // A root directory with nothing in it has not even "." and "..".
        if (code == ERROR_FILE_NOT_FOUND && win_is_directory(dir)) return true;
        // A source that is missing (or is no directory) lists as nothing;
        // one that exists but cannot be read is a failure.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            code == ERROR_DIRECTORY || code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH ||
            code == ERROR_BAD_NET_NAME)
            return false;
        syserr_raise(OP_LISTING, int(code), directory.c_str());
    }
    do add_entry(d, entries);
    while (call_find_next(find, &d));
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) syserr_raise(OP_LISTING, int(code));
    return true;
}

bool win_is_directory(const std::wstring& path) {
    DWORD a = call_attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// The parts of a path the run was given: its directory, and its last name.
std::wstring directory_of(const std::wstring& path) {
    size_t sep = path.find_last_of(L'\\');
    return sep == std::wstring::npos ? path : path.substr(0, sep);
}

bool same_entry(const std::wstring& path, const WinInfo& info) {
    WinInfo other;
    return win_info_of_name(path, other, nullptr) && other.id == info.id;
}

}  // namespace

void files_look_of(const WinInfo& info, EntryLook& look) {
    const DWORD a = info.attributes;
    look.regular = !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    look.kind = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? "link" : (a & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "file";
    look.bytes = look.regular ? int64_t(info.size) : 0;
    win_unix_time(info.written, &look.mtime_seconds, &look.mtime_nanoseconds);
}

bool files_in_place(const std::string& from, const std::string& to, const EntryLook&) {
    // The two directories one (asked once), or one file under both names.
    WinInfo a, b;
    return win_info_of_name(win_path(from, OP_RENAME), a, nullptr) &&
           win_info_of_name(win_path(to, OP_RENAME), b, nullptr) && a.id == b.id;
}

// An elevated run writes its record only in a directory of its own, as it
// reads its configuration.
void files_open_record(const std::string& name, const std::string& source, const std::string& dest) {
    const std::wstring path = win_path(name, OP_OPEN_RECORD);
    win_require_trusted_place(directory_of(path), OP_OPEN_RECORD);
    // Appended to only (never written in place), read for its last byte,
    // deleted again only when the run made it and refuses it; shared with
    // every other reader, writer and deleter, so that a rotation between
    // runs can rename it; never through a link.
    HANDLE h = call_create(path, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) open_failed(OP_OPEN_RECORD, GetLastError(), name);
    const bool made = GetLastError() != ERROR_ALREADY_EXISTS;
    WinInfo info, dir;
    if (!win_info_of(h, info)) {
        DWORD code = GetLastError();
        call_close(h);
        open_failed(OP_OPEN_RECORD, code, name);
    }
    bool refused = call_file_type(h) != FILE_TYPE_DISK ||
                   (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    // Not in the source or the destination directory, not a file the run
    // reads or replaces, not the file standard output or standard error
    // goes to (a report there would land among the lines).
    if (!refused && win_info_of_name(directory_of(path), dir, nullptr))
        for (const std::string* run_dir : {&source, &dest})
            refused = refused || same_entry(win_directory_path(*run_dir, OP_OPEN_RECORD), dir);
    for (const char* run_file : {"veltra2.cfg", "FromPath.Dat"})
        refused = refused || same_entry(win_path(run_file, OP_OPEN_RECORD), info);
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        WinInfo out;
        HANDLE std_out = GetStdHandle(which);
        if (std_out && std_out != INVALID_HANDLE_VALUE && call_file_type(std_out) == FILE_TYPE_DISK &&
            win_info_of(std_out, out) && out.id == info.id)
            refused = true;
    }
    if (refused) {
        if (made) call_dispose(h);
        call_close(h);
        failure_raise(ERR_ACCESS, OP_OPEN_RECORD, ERROR_ACCESS_DENIED);
    }
    // A last line cut short (a crash, a full disk) is ended before the
    // run's first; a last byte that cannot be read stops the run, as the
    // first line would be glued to a cut one.
    const int ends = record_sys_ends_line(win_file(h));
    if (ends < 0) {
        DWORD code = GetLastError();
        call_close(h);
        open_failed(OP_OPEN_RECORD, code, name);
    }
    held_remember(h, name);
    record_opened(win_file(h), ends == 0);
}

namespace {

// The run's start, for a leftover's change time: what changed since is no
// earlier run's.
const int64_t run_started = [] {
    FILETIME t;
    GetSystemTimePreciseAsFileTime(&t);
    return int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}();

// Why the leftover at path is kept, or nullptr once it is removed: it is
// opened sharing nothing (which fails while any process has it open) and
// deleted through that very handle.
const char* remove_leftover(const std::wstring& path, bool dir_mine) {
    HANDLE h = call_create(path, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? "a process has it open" : "it cannot be opened";
    WinInfo info;
    const char* why = nullptr;
    if (!win_info_of(h, info)) why = "it cannot be looked at";
    else if (info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) why = "not a file";
    else if (info.links != 1) why = "it has another name";
    else if (!dir_mine && !win_only_mine(h, OP_LEFTOVERS))
        why = "others may write the directory and it is not the run's user's alone";
    else if (info.changed == 0 || info.changed >= run_started) why = "changed since this run started";
    else if (!rehearsing() && !call_dispose(h)) why = "it cannot be removed";
    call_close(h);
    return why;
}

}  // namespace

std::vector<Leftover> files_leftovers(const std::string& dest) {
    std::vector<Leftover> found;
    const std::wstring dir = win_directory_path(dest, OP_LEFTOVERS);
    const std::wstring base = dir + (dir.back() == L'\\' ? L"" : L"\\");
    // On a network share a run on another machine is invisible: nothing
    // there is taken for an earlier run's.
    const bool remote = dir.rfind(L"\\\\?\\UNC\\", 0) == 0 ||
                        (dir.size() >= 7 && GetDriveTypeW((dir.substr(4, 3)).c_str()) == DRIVE_REMOTE);
    HANDLE d = call_create(dir, READ_CONTROL | FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
    // A destination that is not there, or that the run may not list (a
    // drop box it may only write), is the first copy's to report; any
    // other failure is the run's.
    if (d == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (win_gone(code) || code == ERROR_ACCESS_DENIED || code == ERROR_DIRECTORY) return found;
        syserr_raise(OP_LEFTOVERS, int(code));
    }
    WIN32_FIND_DATAW data;
    HANDLE find = call_find_first(base + L".veltra-*", &data);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        call_close(d);
        // No such name.
        if (code == ERROR_FILE_NOT_FOUND) return found;
        syserr_raise(OP_LEFTOVERS, int(code));
    }
    int dir_mine = -1;  // judged at the first leftover
    do {
        std::string name;
        if (!win_narrow(data.cFileName, name)) continue;
        if (!files_leftover_like(name)) continue;
        Leftover l{name, nullptr};
        if (!files_run_given_name(name)) l.kept = "not a name a run gives";
        else if (remote) l.kept = "on a network file system";
        else {
            if (dir_mine < 0) dir_mine = win_only_mine(d, OP_LEFTOVERS);
            l.kept = remove_leftover(base + data.cFileName, dir_mine == 1);
        }
        found.push_back(l);
    } while (call_find_next(find, &data));
    const DWORD code = GetLastError();
    FindClose(find);
    call_close(d);
    if (code != ERROR_NO_MORE_FILES) syserr_raise(OP_LEFTOVERS, int(code));
    return found;
}
