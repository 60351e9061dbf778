// places-posix.cpp: the places a move goes between.
//
// What the destination directory is, is learnt once by a probe file:
// whether it is the source directory reached another way (a second mount,
// another spelling on a file system that folds case), and whether it folds
// the case of names. And what kind of file system a file lies on, where
// the move does something else for it.

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/held-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/rehearsal.h"
#include "services/ascii.h"
#include "services/files.h"
#include "services/gate.h"
#include "services/syserr.h"

namespace {

// What a probe found out about a pair of directories.
struct Directories {
    int source = -1, dest = -1;
    bool same = false;   // one directory, reached two ways
    bool folds = false;  // the destination folds the case of names
};

Directories known;
bool probed = false;

// Names drawn for the probe before the run gives up: eight names of 64
// random bits each all taken is no chance but someone who can read the
// run's randomness.
const int PROBE_TRIES = 8;

std::string folded(const std::string& name, bool folds) { return folds ? ascii_lower(name) : name; }

// Bytes of the probe's own: random, or where the system gives none, what
// this process alone knows at this moment.
std::string probe_token() {
    unsigned char bytes[16];
    if (call_random(bytes, sizeof bytes) != ssize_t(sizeof bytes)) {
        struct timespec t = {};
        clock_gettime(CLOCK_MONOTONIC, &t);
        uint64_t mix[2] = {uint64_t(t.tv_nsec) ^ uint64_t(t.tv_sec) << 30,
                           uint64_t(getpid()) ^ uint64_t(reinterpret_cast<uintptr_t>(&t))};
        std::memcpy(bytes, mix, sizeof bytes);
    }
    static const char HEX[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += HEX[b >> 4];
        token += HEX[b & 15];
    }
    return token;
}

// True when name in dir is a regular file that holds token and no more. A
// failure to read it where it is there ends the run: which directory is
// which must not be guessed.
bool holds(int dir, const std::string& name, const std::string& token) {
    struct stat st, opened;
    if (call_fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != off_t(token.size()))
        return false;
    int fd = call_openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) syserr_raise(OP_OPEN_REPLACING, errno);
    char buf[64];
    ssize_t n = 0;
    if (call_fstat(fd, &opened) == 0 && same_identity(st, opened)) n = call_read(fd, buf, sizeof buf);
    int code = errno;
    call_close(fd);
    if (n < 0) syserr_raise(OP_OPEN_REPLACING, code);
    return n == ssize_t(token.size()) && std::memcmp(buf, token.data(), token.size()) == 0;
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
    // A rehearsal makes no file: what only the probe would find, it cannot
    // tell (and says so).
    if (rehearsing()) return;
    // A name no one can know beforehand: a file planted under a name the
    // probe would take (or under that name in upper case) could make it
    // fail or find what is not there. One that is taken all the same is
    // left alone, and another drawn.
    std::string name;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < PROBE_TRIES; ++tries) {
        name = ".veltra-probe-" + probe_token().substr(0, 16);
        fd = call_openat(dest_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return;
    }
    if (fd < 0) failure_raise(ERR_ACCESS, OP_OPEN_REPLACING, EEXIST);
    held_remember_unfinished(dest_dir, name.c_str());
    // The probe is known by bytes of its own that no one else can know:
    // anyone who may write the source can give a file the probe's name,
    // and a directory reached two ways may show one file under two
    // identities (FUSE, bind views).
    const std::string token = probe_token();
    if (call_write_all(fd, token.data(), token.size()) != 0) {
        int code = errno;
        call_close(fd);
        failure_raise(syserr_number(OP_OPEN_REPLACING, code, nullptr), OP_OPEN_REPLACING, code);
    }
    call_close(fd);
    if (!known.same && holds(source_dir, name, token)) known.same = true;
    if (holds(dest_dir, ascii_upper(name), token)) known.folds = true;
    if (call_unlink(dest_dir, name.c_str()) != 0) failure_raise(ERR_ACCESS, OP_OPEN_REPLACING, errno);
    held_forget_unfinished();
}

std::string places_folded(const std::string& name) { return folded(name, known.folds); }

bool places_run_file(int dir, const std::string& name) {
    if (places_folded(name) != places_folded("veltra2.cfg") && places_folded(name) != places_folded("FromPath.Dat"))
        return false;
    struct stat here, there;
    return call_fstatat(files_here(), "", &here, AT_EMPTY_PATH) != 0 ||
           call_fstatat(dir, "", &there, AT_EMPTY_PATH) != 0 || same_identity(here, there);
}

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
    case 0x58465342L:  // xfs
    case 0x9123683eL:  // btrfs
        return FS_SHARES_EXTENTS;
    case 0x9fa0L:      // proc
    case 0x62656572L:  // sysfs
    case 0x27e0ebL:    // cgroup
    case 0x63677270L:  // cgroup2
    case 0x64626720L:  // debugfs
    case 0x74726163L:  // tracefs
    case 0x73636673L:  // securityfs
    case 0x62656570L:  // configfs
    case 0xcafe4a11L:  // bpf
    case 0x6165676cL:  // pstore
    case 0xde5e81e4L:  // efivarfs
    case 0xf97cff8cL:  // selinuxfs
    case 0x43415d53L:  // smackfs
    case 0x65735543L:  // fusectl
    case 0x42494e4dL:  // binfmt_misc
    case 0x6e736673L:  // nsfs
    case 0x1cd1L:      // devpts
    case 0x19800202L:  // mqueue
        return FS_KERNEL;
    default:
        return 0;
    }
}

bool places_lease_blind(int fd) { return places_fs_traits(fd) & (FS_LEASE_BLIND | FS_UNKNOWN); }

bool places_in_memory(int fd) { return places_fs_traits(fd) & FS_IN_MEMORY; }

bool places_shares_extents(int fd) { return places_fs_traits(fd) & FS_SHARES_EXTENTS; }

namespace {

// The run's start, for a leftover's status-change time: what changed since
// is no earlier run's.
const struct timespec run_started = [] {
    struct timespec t = {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

bool before_start(const struct timespec& t) {
    return t.tv_sec < run_started.tv_sec || (t.tv_sec == run_started.tv_sec && t.tv_nsec < run_started.tv_nsec);
}

// Why the leftover name in dir is not removed, or nullptr when no one
// holds it open (a write lease, which any other descriptor refuses, and
// the process table for any open at all) and it is still the file looked
// at.
const char* open_elsewhere(int dir, const char* name, const struct stat& st) {
    int fd = call_openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "it cannot be opened";
    struct stat now;
    const char* why = nullptr;
    if (call_fstat(fd, &now) != 0 || !same_identity(st, now)) why = "it changed while looked at";
    else if (call_fcntl(fd, F_SETLEASE, F_WRLCK) != 0) why = "a process has it open";
    else if (writers_open_anywhere(st.st_dev, st.st_ino)) why = "a process has it open";
    call_fcntl(fd, F_SETLEASE, F_UNLCK);
    call_close(fd);
    return why;
}

[[noreturn]] void leftovers_failed(DIR* list, int code) {
    call_closedir(list);
    syserr_raise(OP_LEFTOVERS, code);
}

}  // namespace

std::vector<Leftover> files_leftovers(const std::string& dest) {
    gate_pass("VELTRA_LEFTOVERS_GATE");
    std::vector<Leftover> found;
    // A destination that is not there, or that the run may write but not
    // read, is the first copy's to report; any other failure to read it
    // is the run's.
    int fd = call_openat(files_directory(dest), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM)) return found;
    if (fd < 0) syserr_raise(OP_LEFTOVERS, errno);
    DIR* list = call_fdopendir(fd);
    if (!list) {
        int code = errno;
        call_close(fd);
        syserr_raise(OP_LEFTOVERS, code);
    }
    const int dir = dirfd(list);
    // On a network, FUSE or overlay file system a run on another host, or
    // an open through another layer, is invisible: nothing there is taken
    // for an earlier run's.
    const bool remote = places_lease_blind(dir);
    const bool mine = files_place_only_mine(dir);
    while (struct dirent* e = call_readdir(list)) {
        const std::string name = e->d_name;
        if (!files_leftover_like(name)) continue;
        Leftover l{name, nullptr};
        struct stat st;
        if (!files_run_given_name(name)) l.kept = "not a name a run gives";
        else if (remote) l.kept = "on a network, FUSE or overlay file system";
        else if (call_fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            leftovers_failed(list, errno);
        }
        else if (!S_ISREG(st.st_mode)) l.kept = "not a file";
        else if (st.st_nlink != 1) l.kept = "it has another name";
        else if (!mine && !(st.st_uid == geteuid() && (st.st_mode & 07777) == 0600))
            l.kept = "others may write the directory and it is not the run's user's alone";
        else if (!before_start(st.st_ctim)) l.kept = "changed since this run started";
        else l.kept = open_elsewhere(dir, name.c_str(), st);
        // Between the looks and the removal the name can be given to
        // another file only by someone who could remove that file anyway.
        if (!l.kept && !rehearsing() && call_unlink(dir, name.c_str()) != 0) {
            if (errno == ENOENT) continue;
            l.kept = "it cannot be removed";
        }
        found.push_back(l);
    }
    if (errno != 0) leftovers_failed(list, errno);
    call_closedir(list);
    return found;
}
