// dirs-win32.cpp: the run's directories, held open for the whole run so
// that nobody can rename one away, replace or remove it while the run
// works in it.

#include <string>

#include "services/failure.h"
#include "win32/files-win32.h"
#include "win32/win32.h"

// Holds the directory open for the rest of the run, shared with anyone for
// reading and writing its entries but never for deleting: while the run
// holds it, nobody can rename it away, replace it or remove it. One that
// cannot be opened now fails at its first use, as without this. A link
// is held only by the link rule.
void win_hold_directory(const std::string& directory) {
    std::wstring wide;
    if (!win_wide(directory, wide)) return;
    const std::wstring path = win_directory_path(directory, OP_LOCK);
    win_require_link_allowed(path, OP_LOCK);
    call_hold_directory(path);
}
