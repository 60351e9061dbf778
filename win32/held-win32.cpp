// held-win32.cpp: what the run holds, remembered by the call layer: its
// open files (so that a rename or delete of one fails with "File already
// open"), the unfinished copy of the moment and the source held open until
// its delete, so that any end of the process lets go of them all.

#include <string>
#include <vector>

#include "services/ascii.h"
#include "win32/held-win32.h"
#include "win32/win32.h"

namespace {

struct RunFile {
    HANDLE h;
    WinId id;
    std::string base;  // the last part of the name it was opened by
    bool known;        // its identity could be looked at
};

std::vector<RunFile> open_files;

std::string base_name(const std::string& path) {
    size_t sep = path.find_last_of("\\/:");
    // Names are looked at as the file system compares them: ASCII letters
    // without regard to case is enough to narrow the search.
    return ascii_upper(sep == std::string::npos ? path : path.substr(sep + 1));
}

HANDLE unfinished = INVALID_HANDLE_VALUE;
std::wstring unfinished_path;
HANDLE held_source = INVALID_HANDLE_VALUE;

}  // namespace

void held_remember(HANDLE h, const std::string& name) {
    WinInfo info;
    const bool known = win_info_of(h, info);
    open_files.push_back({h, known ? info.id : WinId{}, base_name(name), known});
}

void held_forget(HANDLE h) {
    for (size_t i = 0; i < open_files.size(); ++i)
        if (open_files[i].h == h) {
            open_files.erase(open_files.begin() + long(i));
            return;
        }
}

bool held_may_be_open(const std::string& path) {
    std::string base = base_name(path);
    for (const RunFile& o : open_files)
        if (o.base == base) return true;
    return false;
}

// A file whose identity could not be looked at may be any of them: taken
// for open, so that nothing the run holds is renamed or deleted.
bool held_is_open(const WinId& id) {
    for (const RunFile& o : open_files)
        if (!o.known || o.id == id) return true;
    return false;
}

void held_close_all() {
    while (!open_files.empty()) {
        HANDLE h = open_files.back().h;
        open_files.pop_back();
        if (h != unfinished) CloseHandle(h);
    }
    held_remove_unfinished();
    held_forget_source();
}

void held_remember_unfinished(HANDLE h, const std::wstring& path) {
    unfinished = h;
    unfinished_path = path;
}

void held_forget_unfinished() {
    unfinished = INVALID_HANDLE_VALUE;
    unfinished_path.clear();
}

void held_remove_unfinished() {
    if (unfinished != INVALID_HANDLE_VALUE) {
        // Through the handle: whatever name it has now, only the copy goes.
        held_forget(unfinished);
        bool gone = call_dispose_now(unfinished);
        CloseHandle(unfinished);
        if (!gone && !unfinished_path.empty()) DeleteFileW(unfinished_path.c_str());
    } else if (!unfinished_path.empty()) {
        DeleteFileW(unfinished_path.c_str());
    }
    held_forget_unfinished();
}

void held_remember_source(HANDLE h) { held_source = h; }

void held_forget_source() {
    if (held_source != INVALID_HANDLE_VALUE) CloseHandle(held_source);
    held_source = INVALID_HANDLE_VALUE;
}
