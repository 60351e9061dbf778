// places-posix.cpp: the places a move goes between.
//
// What the destination directory is, is learnt once by a probe file:
// whether it is the source directory reached another way (a second mount,
// another spelling on a file system that folds case), and whether it folds
// the case of names. And what kind of file system a file lies on, where
// the move does something else for it.

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <string>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/files.h"

namespace {

// What a probe found out about a pair of directories.
struct Directories {
    int source = -1, dest = -1;
    bool same = false;   // one directory, reached two ways
    bool folds = false;  // the destination folds the case of names
};

Directories known;
bool probed = false;

std::string folded(const std::string& name, bool folds) {
    if (!folds) return name;
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string upper(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

}  // namespace

std::string places_own_name(const char* prefix) {
    static unsigned counter = 0;
    return prefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

void places_require_removable(int dir) {
    int fd = call_openat(dir, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    bool keeps = call_inode_flags(fd, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL));
    call_close(fd);
    if (keeps) failure_raise(ERR_ACCESS, OP_OPEN_REPLACING, EPERM);
}

// Learns what the destination directory is, with a probe file made there
// and looked for in the source directory and under another case. A
// directory that cannot be probed (missing, read-only) is taken for a
// directory of its own that keeps case: the copy's own failures follow. A
// probe that cannot be removed again stops the run: every run would leave
// one more.
void places_probe(int source_dir, int dest_dir) {
    if (probed && known.source == source_dir && known.dest == dest_dir) return;
    probed = true;
    known = Directories{source_dir, dest_dir, false, false};
    struct stat a, b;
    if (call_fstatat(source_dir, "", &a, AT_EMPTY_PATH) == 0 &&
        call_fstatat(dest_dir, "", &b, AT_EMPTY_PATH) == 0 && same_identity(a, b))
        known.same = true;
    std::string name = places_own_name(".veltra-probe-");
    int fd = call_openat(dest_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    call_remember_unfinished(dest_dir, name.c_str());
    // The probe is found in the source only as the very file made here:
    // anyone who may write the source can give a file the probe's name.
    struct stat made, st;
    bool known_made = call_fstat(fd, &made) == 0;
    call_close(fd);
    if (!known.same && known_made &&
        call_fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_identity(st, made))
        known.same = true;
    if (known_made && call_fstatat(dest_dir, upper(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_identity(st, made))
        known.folds = true;
    if (call_unlink(dest_dir, name.c_str()) != 0) failure_raise(ERR_ACCESS, OP_OPEN_REPLACING, errno);
    call_forget_unfinished();
}

std::string places_folded(const std::string& name) { return folded(name, known.folds); }

bool places_same_name(const std::string& a, const std::string& b) {
    const At x = files_at(a), y = files_at(b);
    places_probe(x.dir, y.dir);
    return known.same && folded(x.name, known.folds) == folded(y.name, known.folds);
}

bool same_identity(const struct stat& x, const struct stat& y) {
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool same_times(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool files_same_place(const std::string& a, const std::string& b) {
    const At x = files_at(a), y = files_at(b);
    struct stat sx, sy;
    if (call_fstatat(x.dir, x.name.c_str(), &sx, AT_SYMLINK_NOFOLLOW) == 0 &&
        call_fstatat(y.dir, y.name.c_str(), &sy, AT_SYMLINK_NOFOLLOW) == 0 && same_identity(sx, sy))
        return true;
    return places_same_name(a, b);
}

unsigned places_fs_traits(int fd) {
    switch (call_fs_type(fd)) {
    case -1:
        return FS_UNKNOWN;
    case 0x01021994L:  // tmpfs
    case 0x858458f6L:  // ramfs
        return FS_IN_MEMORY;
    case 0x65735546L:  // FUSE (fusefat and exfat-fuse among its drivers)
        return FS_LEASE_BLIND | FS_RESETS_TIMES;
    case 0x4d44L:      // FAT
    case 0x2011bab0L:  // exFAT
    case 0x5346544eL:  // NTFS
    case 0x7366746eL:  // NTFS (ntfs3)
        return FS_RESETS_TIMES;
    case 0x794c7630L:  // overlay
    case 0x6969L:      // NFS
    case 0x517bL:      // SMB
    case 0xff534d42L:  // CIFS
    case 0xfe534d42L:  // SMB2
    case 0x01021997L:  // 9P
    case 0x00c36400L:  // Ceph
        return FS_LEASE_BLIND;
    default:
        return 0;
    }
}

bool places_lease_blind(int fd) { return places_fs_traits(fd) & (FS_LEASE_BLIND | FS_UNKNOWN); }

bool places_in_memory(int fd) { return places_fs_traits(fd) & FS_IN_MEMORY; }
