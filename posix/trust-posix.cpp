// trust-posix.cpp: what a run with more rights than others may trust.
//
// A run as root (or with any capability) does what its configuration
// says, in its working directory: whoever could change either could make
// it move or write anything. So the configuration, the directory it lies
// in and an old listing there must be the run's own: owned by root or the
// run's user, and writable by no one else (no group or other write bit,
// and no entry of the access control list that grants write to anyone
// but those two, after the mask).

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "posix/files-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/syserr.h"

namespace {

// The access control list as the system stores it: a version word, then
// entries of a tag, the permissions and an id.
const char ACL_NAME[] = "system.posix_acl_access";
const uint16_t TAG_USER = 0x02, TAG_GROUP_OBJ = 0x04, TAG_GROUP = 0x08, TAG_MASK = 0x10;
const uint16_t PERM_WRITE = 0x02;
const size_t ACL_HEADER = 4, ACL_ENTRY = 8;

bool run_owns(uid_t uid) { return uid == 0 || uid == geteuid(); }

// True when the access control list of fd lets someone other than root
// or the run's user write.
bool acl_grants_write(int fd) {
    unsigned char acl[4096];
    ssize_t n = call_xattr_get(fd, ACL_NAME, acl, sizeof acl);
    if (n < ssize_t(ACL_HEADER)) return n < 0 && errno == ERANGE;
    uint16_t mask = 0x07;
    for (ssize_t at = ACL_HEADER; at + ssize_t(ACL_ENTRY) <= n; at += ACL_ENTRY) {
        uint16_t tag, perm;
        std::memcpy(&tag, acl + at, 2);
        std::memcpy(&perm, acl + at + 2, 2);
        if (tag == TAG_MASK) mask = perm;
    }
    for (ssize_t at = ACL_HEADER; at + ssize_t(ACL_ENTRY) <= n; at += ACL_ENTRY) {
        uint16_t tag, perm;
        uint32_t id;
        std::memcpy(&tag, acl + at, 2);
        std::memcpy(&perm, acl + at + 2, 2);
        std::memcpy(&id, acl + at + 4, 4);
        bool others = tag == TAG_GROUP_OBJ || tag == TAG_GROUP || (tag == TAG_USER && !run_owns(id));
        if (others && (perm & mask & PERM_WRITE)) return true;
    }
    return false;
}

bool trusted(int fd, const struct stat& st) {
    return run_owns(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !acl_grants_write(fd);
}

[[noreturn]] void untrusted(FailOp op) { failure_raise(ERR_ACCESS, op, CODE_UNTRUSTED); }

}  // namespace

bool files_privileged() {
    static const bool privileged = [] {
        if (geteuid() == 0) return true;
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) return false;
        return data[0].effective != 0 || data[1].effective != 0;
    }();
    return privileged;
}

void files_require_trusted_place(int dir) {
    if (!files_privileged()) return;
    struct stat st;
    if (call_fstatat(dir, "", &st, AT_EMPTY_PATH) != 0) syserr_raise(OP_OPEN_TEXT, errno);
    if (!trusted(dir, st)) untrusted(OP_OPEN_TEXT);
}

void files_require_trusted(int fd) {
    if (!files_privileged()) return;
    struct stat st;
    if (call_fstat(fd, &st) != 0) syserr_raise(OP_OPEN_TEXT, errno);
    if (!trusted(fd, st)) untrusted(OP_OPEN_TEXT);
}

void files_require_own(const std::string& name) {
    if (!files_privileged()) return;
    const At at = files_at(name);
    struct stat st;
    if (call_fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        syserr_raise(OP_OPEN_TEXT, errno);
    }
    // Only the run's user could have made it in a working directory of
    // the run's own; one that another user may write says that someone
    // else was given a hand in the run's files. (Its name alone goes when
    // the listing is made anew: a second name of the file is no matter. A
    // link or anything else of the run's own that is not a file is refused
    // there.)
    bool shared = S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH));
    if (!run_owns(st.st_uid) || shared) untrusted(OP_OPEN_TEXT);
}
