// trust-posix.cpp: what a run with more rights than others may trust.
//
// A run as root (or with any capability) does what its configuration
// says, in its working directory: whoever could change either could make
// it move or write anything. So the configuration, the directory it lies
// in and an old listing there must be the run's own: owned by root or the
// run's user, and writable by no one else (no group or other write bit,
// and no entry of the access control list that grants write to anyone
// but those two, after the mask). Neither may lie on a file system of the
// kernel's own (proc, sysfs and the like), whose files say what their
// owner and mode are, not who wrote them.
//
// And such a run believes a file system only as far as the kernel vouches
// for it: a FUSE mount that another user made says whatever that user
// likes of owners, modes and links, and may never answer at all; a mount
// without set-ID (a stick, a user's FUSE) never made its set-ID bits or
// file capabilities count, and a copy must not make them count.

#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "posix/copy-posix.h"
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
    return run_owns(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !acl_grants_write(fd) &&
           !(places_fs_traits(fd) & FS_KERNEL);
}

// What the mount table says of one mount: whether it is FUSE, and whose.
struct MountLine {
    bool fuse = false;
    long owner = -1;  // user_id= of a FUSE mount
    dev_t dev = 0;
};

using MountTable = std::map<unsigned long long, MountLine>;

// The lines of a mountinfo file ("ID PARENT MAJ:MIN ROOT POINT OPTIONS
// [FIELDS] - TYPE SOURCE SUPER-OPTIONS"), by mount id; false (errno set)
// when it cannot be read.
bool read_mounts(const std::string& path, MountTable& table) {
    int fd = call_open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = call_read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    int code = errno;
    if (call_close(fd) != 0 && n >= 0) return false;
    if (n < 0) {
        errno = code;
        return false;
    }
    table.clear();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned long long id;
        unsigned major, minor;
        if (std::sscanf(line.c_str(), "%llu %*u %u:%u", &id, &major, &minor) != 3) continue;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        MountLine m;
        m.dev = makedev(major, minor);
        size_t type_end = line.find(' ', dash + 3);
        const std::string type = line.substr(dash + 3, type_end - dash - 3);
        m.fuse = type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
        size_t user = type_end == std::string::npos ? type_end : line.find("user_id=", type_end);
        if (user != std::string::npos && (line[user - 1] == ' ' || line[user - 1] == ','))
            m.owner = std::strtol(line.c_str() + user + 8, nullptr, 10);
        table[id] = m;
    }
    return true;
}

// True when the run may believe the mount: anything but a FUSE mount of
// another user than root or the run's own. The table is read at the first
// need and again for a mount made since; a mount it does not show is not
// believed. False with *code set when the table cannot be read.
bool mount_believed(unsigned long long id, int* code) {
    static MountTable table;
    *code = 0;
    auto it = table.find(id);
    if (it == table.end()) {
        if (!read_mounts("/proc/self/mountinfo", table)) {
            *code = errno;
            return false;
        }
        it = table.find(id);
        if (it == table.end()) return false;
    }
    const MountLine& m = it->second;
    return !(m.fuse && !run_owns(uid_t(m.owner)));
}

// The mount that name in dir lies on, or false (errno set) when it cannot
// be told.
bool mount_of(int dir, const char* name, unsigned long long& id) {
    return call_mount_of(dir, name, &id, nullptr) == 0;
}

[[noreturn]] void untrusted(FailOp op) { failure_raise(ERR_ACCESS, op, CODE_UNTRUSTED); }

}  // namespace

bool files_privileged() {
    static const bool privileged = [] {
        if (geteuid() == 0) return true;
        unsigned low = 0, high = 0;
        // Capabilities that cannot be read may be held: every check is made.
        if (call_capabilities(&low, &high) != 0) return true;
        return low != 0 || high != 0;
    }();
    return privileged;
}

bool files_mount_believed(int dir, const char* name) {
    if (!files_privileged()) return true;
    unsigned long long id;
    int code;
    return mount_of(dir, name, id) && mount_believed(id, &code);
}

void files_require_believed(int dir, const char* name, FailOp op) {
    if (!files_privileged()) return;
    unsigned long long id;
    if (mount_of(dir, name, id)) {
        int code;
        if (mount_believed(id, &code)) return;
        if (code != 0) syserr_raise(op, code);
        untrusted(op);
    }
    // An entry that is not there is the next call's to report.
    if (errno != ENOENT) syserr_raise(op, errno);
}

bool files_mount_believed_id(unsigned long long id) {
    int code;
    return !files_privileged() || mount_believed(id, &code);
}

bool files_honours_setid(int fd) {
    if (!files_privileged()) return true;
    long flags = call_mount_flags(fd);
    // A mount whose flags cannot be had is taken for one without set-ID.
    return flags >= 0 && !(flags & ST_NOSUID);
}

dev_t files_mount_device(const std::string& mountinfo, unsigned long long id) {
    MountTable table;
    if (!read_mounts(mountinfo, table)) return dev_t(-1);
    auto it = table.find(id);
    return it == table.end() ? dev_t(-1) : it->second.dev;
}

void files_require_trusted_place(int dir, FailOp op) {
    if (!files_privileged()) return;
    files_require_believed(dir, "", op);
    struct stat st;
    if (call_fstatat(dir, "", &st, AT_EMPTY_PATH) != 0) syserr_raise(op, errno);
    if (!trusted(dir, st)) untrusted(op);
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

bool files_place_only_mine(int dir) {
    struct stat st;
    return call_fstatat(dir, "", &st, AT_EMPTY_PATH) == 0 && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !acl_grants_write(dir);
}
