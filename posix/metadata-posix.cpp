// metadata-posix.cpp: what a move carries over beside the bytes.
//
// The last-write and access times, owner and group, the permission bits,
// extended attributes and the access control list, as far as the file
// systems and the user's rights allow; never wider than the source.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/posix.h"
#include "services/files.h"
#include "services/syserr.h"

namespace {

// Setting metadata the file system or the user's rights do not allow is
// no failure of the move.
bool unsupported(int code) {
    return code == EPERM || code == EACCES || code == ENOSYS || code == EOPNOTSUPP ||
           code == ENOTSUP || code == EINVAL || code == ENODATA || code == EROFS;
}

// The attributes that give a file rights of its own (file capabilities) or
// that the system's security relies on: believed only from a mount that
// could have made them count.
bool grants_rights(const std::string& name) { return name == "security.capability"; }
bool security_attribute(const std::string& name) {
    return name.rfind("security.", 0) == 0 || name.rfind("trusted.", 0) == 0;
}

void copy_xattrs(int from, int to, bool honoured, bool believed) {
    char names[65536];
    ssize_t len = call_xattr_list(from, names, sizeof names);
    if (len <= 0) return;
    std::string value(65536, '\0');
    for (ssize_t i = 0; i < len; i += ssize_t(std::string(names + i).size()) + 1) {
        std::string name(names + i);
        if (name.rfind("system.posix_acl_", 0) == 0) continue;  // the ACL follows
        if ((!honoured && grants_rights(name)) || (!believed && security_attribute(name))) continue;
        ssize_t n = call_xattr_get(from, name.c_str(), value.data(), value.size());
        if (n >= 0) call_xattr_set(to, name.c_str(), value.data(), size_t(n));
    }
}

// True when the directory gives new files a default access control list
// (asked once per directory).
bool inherits_acl(int dir) {
    static DirAnswer last;
    return asked_once(last, dir, [dir] {
        char probe[1];
        return call_xattr_get(dir, "system.posix_acl_default", probe, 0) > 0;
    });
}

// The access control list is the source's, never one the new file took
// from its directory's default list.
void copy_acl(int from, int to, int dir) {
    const char* ACL = "system.posix_acl_access";
    std::string value(65536, '\0');
    ssize_t n = call_xattr_get(from, ACL, value.data(), value.size());
    if (n >= 0) call_xattr_set(to, ACL, value.data(), size_t(n));
    else if (inherits_acl(dir)) call_xattr_remove(to, ACL);
}

}  // namespace

void files_copy_time(const BinaryFile& from, const BinaryFile& to) {
    // The copy's last bytes first: a write would give it a time of its own.
    if (fd_of(to.handle) == move.copy_fd) pieces_flush();
    struct stat st;
    if (call_fstat(fd_of(from.handle), &st) != 0) return;
    // Both times: some file systems set neither when one is left out. The
    // source's access time as it was before the copy read it.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (fd_of(from.handle) == move.source_fd) times[0] = move.source.st_atim;
    call_futimens(fd_of(to.handle), times);
}

void files_copy_mode(const BinaryFile& from, const BinaryFile& to) {
    static const mode_t mask = [] {
        mode_t m = umask(022);
        umask(m);
        return m;
    }();
    int in = fd_of(from.handle), out = fd_of(to.handle);
    if (out == move.copy_fd) pieces_flush();
    struct stat st = stat_of(from.handle, OP_COPY_MODE);
    mode_t mode = st.st_mode & 07777 & ~mask;
    // Owner and group where the user may give them; the set-ID bits only
    // with both, and only from a mount where they counted: a run with
    // more rights than its user's never makes a program of someone
    // else's bytes run with rights its source never had.
    bool owners = (move.copy.st_uid == st.st_uid && move.copy.st_gid == st.st_gid) ||
                  call_fchown(out, st.st_uid, st.st_gid) == 0;
    const bool believed = files_mount_believed(in, "");
    const bool honoured = believed && files_honours_setid(in);
    if (!owners || !honoured) mode &= ~mode_t(S_ISUID | S_ISGID);
    copy_xattrs(in, out, honoured, believed);
    copy_acl(in, out, move.copy_dir);
    if (call_fchmod(out, mode) != 0 && !unsupported(errno)) syserr_raise(OP_COPY_MODE, errno);
}
