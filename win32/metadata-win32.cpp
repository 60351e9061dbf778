// metadata-win32.cpp: what a move across drives carries over beside the
// bytes: the times, the access control list and the alternate data
// streams, the mark of the web among them.

#include <string>
#include <vector>

#include "services/files.h"
#include "services/syserr.h"
#include "win32/copy-win32.h"
#include "win32/win32.h"

namespace {

// The access control list is the source's, never the one the new file
// took from its directory: the copy is no wider than the source. A source
// on a volume without access control lists has none to give; one on a
// volume that keeps them whose list cannot be read, and a destination
// that keeps them and refuses the source's, stop the run, since the
// inherited one may be wider.
void copy_security(HANDLE from, HANDLE to) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD code = call_get_security(from, &dacl, &sd);
    if (code != ERROR_SUCCESS) {
        if (call_volume_flags(from) & FILE_PERSISTENT_ACLS) syserr_raise(OP_COPY_MODE, int(code));
        return;
    }
    code = call_set_security(to, dacl);
    LocalFree(sd);
    if (code != ERROR_SUCCESS && (call_volume_flags(to) & FILE_PERSISTENT_ACLS))
        syserr_raise(OP_COPY_MODE, int(code));
}

// The stream Windows marks a file from the web with: a copy without it
// would be more trusted than its source.
bool is_mark_of_the_web(const std::wstring& stream) {
    const std::wstring mark = L":ZONE.IDENTIFIER:$DATA";
    return folded(stream) == mark;
}

// Copies one alternate data stream (":name:$DATA") of the source; false,
// with the system's code, when it could not be copied whole.
bool copy_stream(const std::wstring& stream, DWORD& code) {
    HANDLE in = call_create(move.source_path + stream, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (in == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        return false;
    }
    HANDLE out = call_create(move.unfinished + stream, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    bool whole = out != INVALID_HANDLE_VALUE;
    if (!whole) code = GetLastError();
    std::vector<unsigned char> buf(16384);
    while (whole) {
        DWORD got = 0;
        if (!call_read(in, buf.data(), DWORD(buf.size()), &got)) {
            code = GetLastError();
            whole = false;
        } else if (got == 0) {
            break;
        } else if (!call_write_all(out, buf.data(), got)) {
            code = GetLastError();
            whole = false;
        }
    }
    if (out != INVALID_HANDLE_VALUE && !call_close(out) && whole) {
        code = GetLastError();
        whole = false;
    }
    call_close(in);
    return whole;
}

// The alternate data streams go over, best effort but for the mark of the
// web: where the destination's volume has streams and that one cannot be
// copied whole, the run stops (the source stays, whole and marked). A
// volume without streams (FAT) cannot hold it, as it cannot hold an
// access control list. Streams that cannot be listed on a volume that
// has them might hold the mark: the run stops too. True when there was a
// stream.
bool copy_streams() {
    WIN32_FIND_STREAM_DATA d;
    HANDLE find = call_find_stream_first(move.source_path, &d);
    DWORD failed = 0;
    bool any = false;
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code != ERROR_HANDLE_EOF && (call_volume_flags(move.source) & FILE_NAMED_STREAMS))
            syserr_raise(OP_COPY_MODE, int(code));
        return false;
    }
    for (;;) {
        std::wstring name = d.cStreamName;
        if (name != L"::$DATA") {
            DWORD code = 0;
            if (!copy_stream(name, code) && is_mark_of_the_web(name)) failed = code ? code : ERROR_WRITE_FAULT;
            any = true;
        }
        if (call_find_stream_next(find, &d)) continue;
        DWORD code = GetLastError();
        if (code != ERROR_HANDLE_EOF && !failed) failed = code;
        break;
    }
    FindClose(find);
    if (failed && (call_volume_flags(move.copy) & FILE_NAMED_STREAMS)) syserr_raise(OP_COPY_MODE, int(failed));
    return any;
}

}  // namespace

void files_copy_time(const BinaryFile& from, const BinaryFile& to) {
    FILETIME created, accessed, written;
    if (!call_get_times(win_handle(from.handle), &created, &accessed, &written)) return;
    call_set_times(win_handle(to.handle), &created, &accessed, &written);
}

void files_copy_mode(const BinaryFile& from, const BinaryFile& to) {
    copy_security(win_handle(from.handle), win_handle(to.handle));
    // A stream written is the file written: NTFS moves its last-write
    // time, so the source's times go over once more.
    if (copy_streams()) files_copy_time(from, to);
}
