// lock-win32.cpp: the run's locks, which keep a second run off the same
// directories: named mutexes of each directory's identity, which any
// spelling of the directory reaches.

#include <cwchar>
#include <string>

#include "services/failure.h"
#include "services/files.h"
#include "services/rehearsal.h"
#include "services/syserr.h"
#include "win32/files-win32.h"
#include "win32/win32.h"

namespace {

// A directory's identity. One that cannot be looked at stops the run: the
// lock would be another's, or none.
WinInfo look(const std::wstring& path) {
    WinInfo info;
    DWORD code = 0;
    if (!win_info_of_name(path, info, &code)) syserr_raise(OP_LOCK, int(code));
    return info;
}

// Locks a directory for the rest of the process: a named mutex of the
// directory's volume and file index, so that every spelling of it (another
// drive letter, a share) names one lock. Another run holding it is a lock
// violation; a mutex that cannot be made leaves the run unlocked, as it
// would be without this net.
void lock_directory(const std::wstring& path) {
    WinInfo info = look(path);
    wchar_t name[80];
    int taken = -1;
    for (const wchar_t* space : {L"Global", L"Local"}) {
        std::swprintf(name, sizeof name / sizeof name[0], L"%ls\\veltra-run-%08lX-%016llX", space,
                      static_cast<unsigned long>(info.id.volume),
                      static_cast<unsigned long long>(info.id.index));
        // A rehearsal looks in both: the mutex is there only while a run
        // holds it.
        taken = rehearsing() ? (call_lock_held(name) ? 0 : -1) : call_lock(name);
        if (taken >= 0) break;
    }
    if (taken == 0 && rehearsing()) rehearsal_why("a run is under way");
    if (taken == 0) failure_raise(ERR_PERMISSION_DENIED, OP_LOCK, ERROR_LOCK_VIOLATION);
}

}  // namespace

void files_lock_run(const std::string& directory, const std::string& dest) {
    win_hold_directory(directory);
    win_hold_directory(dest);
    std::wstring here = win_directory_path(".", OP_LOCK);
    lock_directory(here);
    std::wstring source;
    if (!win_wide(directory, source)) return;
    source = win_directory_path(directory, OP_LOCK);
    if (!win_is_directory(source) || look(here).id == look(source).id) return;
    lock_directory(source);
}
