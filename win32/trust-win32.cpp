// trust-win32.cpp: what a run with more rights than its users may trust.
//
// A run whose token is elevated (an administrator's, or SYSTEM's as a
// scheduled task has it) does what its configuration says, in its working
// directory: whoever could change either could make it move or write
// anything. So the configuration, an old listing and the working directory
// must be the run's own: owned by the run's user, SYSTEM or the
// Administrators, and with no entry of the access list that grants anyone
// else a right that changes them. Those rights are writing or appending
// data, writing attributes, deleting, and writing the access list or the
// owner (with the generic rights that hold them); on a directory, writing
// and appending data are adding a file and adding a subdirectory. An entry
// that only children inherit does not apply to the object itself; one
// that denies grants nothing. No access list at all grants everyone
// everything.

#include <string>

#include "services/failure.h"
#include "services/syserr.h"
#include "win32/files-win32.h"
#include "win32/win32.h"

namespace {

const DWORD CHANGING = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                       WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct Sid {
    BYTE bytes[SECURITY_MAX_SID_SIZE];
};

bool well_known(WELL_KNOWN_SID_TYPE type, Sid& sid) {
    DWORD n = sizeof sid.bytes;
    return CreateWellKnownSid(type, nullptr, sid.bytes, &n) != 0;
}

// The run's user, SYSTEM, the Administrators, and the owner's own rights
// (which go to one of the others).
bool trusted_sid(PSID sid, PSID user) {
    static Sid system, admins, owner_rights;
    static const bool made = well_known(WinLocalSystemSid, system) &&
                             well_known(WinBuiltinAdministratorsSid, admins) &&
                             well_known(WinCreatorOwnerRightsSid, owner_rights);
    if (!made || !IsValidSid(sid)) return false;
    return (user && EqualSid(sid, user)) || EqualSid(sid, system.bytes) || EqualSid(sid, admins.bytes) ||
           EqualSid(sid, owner_rights.bytes);
}

[[noreturn]] void untrusted(FailOp op) { failure_raise(ERR_ACCESS, op, CODE_UNTRUSTED); }

// One look at what h holds: its owner copied into *owner, and whether it
// is the run's own into *trusted (either may be null). ERROR_SUCCESS, or
// the code of a look that could not be made, which must not pass for a
// trusted one.
DWORD look(HANDLE h, FailOp op, Sid* owner, bool* trusted) {
    PSID found = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD code = call_get_trust(h, &found, &dacl, &sd);
    if (trusted) *trusted = code == ERROR_SUCCESS && win_trusted_security(found, dacl, win_run_user(op));
    if (owner && code == ERROR_SUCCESS && !CopySid(sizeof owner->bytes, owner->bytes, found)) code = GetLastError();
    if (sd) LocalFree(sd);
    return code;
}

// The run stops where the look failed, or found the object not its own.
void require_looked(DWORD code, bool trusted, FailOp op) {
    if (code != ERROR_SUCCESS) syserr_raise(op, int(code));
    if (!trusted) untrusted(op);
}

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

void win_require_link_allowed(const std::wstring& directory, FailOp op) {
    // The link itself, not the directory in it that a last separator
    // names; a drive's root is none.
    std::wstring path = directory;
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/') && path[path.size() - 2] != L':')
        path.pop_back();
    // What cannot be opened now is the first use's to report.
    HANDLE h = call_create(path, READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return;
    WinInfo info;
    Sid link, target;
    DWORD code = win_info_of(h, info) ? ERROR_SUCCESS : GetLastError();
    const bool is_link = code == ERROR_SUCCESS && (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (is_link) code = look(h, op, &link, nullptr);
    call_close(h);
    if (code != ERROR_SUCCESS) syserr_raise(op, int(code));
    if (!is_link || trusted_sid(PSID(link.bytes), win_run_user(op))) return;
    h = call_create(path, READ_CONTROL, SHARE_ALL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    code = h == INVALID_HANDLE_VALUE ? GetLastError() : look(h, op, &target, nullptr);
    if (h != INVALID_HANDLE_VALUE) call_close(h);
    if (win_gone(code)) return;
    if (code != ERROR_SUCCESS) syserr_raise(op, int(code));
    if (!EqualSid(PSID(link.bytes), PSID(target.bytes))) failure_raise(ERR_ACCESS, op, CODE_UNTRUSTED);
}

bool win_trusted_security(PSID owner, PACL dacl, PSID user) {
    if (!owner || !trusted_sid(owner, user) || !dacl) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return false;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        switch (header->AceType) {
            case ACCESS_DENIED_ACE_TYPE:
            case ACCESS_DENIED_OBJECT_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
            case SYSTEM_AUDIT_ACE_TYPE:
            case SYSTEM_ALARM_ACE_TYPE:
                continue;
            case ACCESS_ALLOWED_ACE_TYPE: {
                const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
                if ((allowed->Mask & CHANGING) && !trusted_sid(PSID(&allowed->SidStart), user)) return false;
                continue;
            }
            default:
                // An entry of a kind this does not read (a conditional or an
                // object's one) counts as granting what its mask says to
                // anyone. Its mask comes first after the header in each.
                if (static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask & CHANGING) return false;
                continue;
        }
    }
    return true;
}

bool win_privileged() {
    static const bool privileged = [] {
        // A token that cannot be read may be elevated: every check is made.
        bool elevated = true;
        return !call_token_elevated(&elevated) || elevated;
    }();
    return privileged;
}

PSID win_run_user(FailOp op) {
    static Sid user;
    static bool known = false;
    if (!known) {
        BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        // A user that cannot be told cannot be trusted with anything.
        if (!call_token_user(buf, sizeof buf)) syserr_raise(op, int(GetLastError()));
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
        if (!CopySid(sizeof user.bytes, user.bytes, sid)) syserr_raise(op, int(GetLastError()));
        known = true;
    }
    return PSID(user.bytes);
}

void win_require_trusted(HANDLE h, FailOp op) {
    if (!win_privileged()) return;
    bool ok = false;
    const DWORD code = look(h, op, nullptr, &ok);
    require_looked(code, ok, op);
}

void win_require_trusted_place(const std::wstring& directory, FailOp op) {
    if (!win_privileged()) return;
    HANDLE h = call_create(directory, READ_CONTROL, SHARE_ALL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) syserr_raise(op, int(GetLastError()));
    bool ok = false;
    DWORD code = look(h, op, nullptr, &ok);
    if (!call_close(h) && code == ERROR_SUCCESS) code = GetLastError();
    require_looked(code, ok, op);
}

bool win_only_mine(HANDLE h, FailOp op) {
    Sid owner;
    bool ok = false;
    return look(h, op, &owner, &ok) == ERROR_SUCCESS && ok && EqualSid(PSID(owner.bytes), win_run_user(op));
}
