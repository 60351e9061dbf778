// copy-posix.cpp: the source and the copy of a move across file systems.
//
// One move at a time. The source's identity (device, inode), size and
// change and modification times are kept from its opening; the copy is a
// new file named .veltra-part-<pid>-<n> in the destination's directory
// (hidden from every listing), remembered by the call layer so that any end
// of the process removes it until it is published under the destination's
// name by one rename. What the destination directory is, is learnt once by
// a probe file: whether it is the source directory reached another way (a
// second mount, another spelling on a file system that folds case), and
// whether it folds the case of names.

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "services/files-posix.h"
#include "services/files.h"
#include "services/posix.h"
#include "services/syserr.h"

namespace {

const size_t BLOCK = 16384;

// The copy's write-out is started every so many bytes, so that the disk
// works while the copy goes on instead of all at the final sync. Where the
// source is not read from the destination's device, the write-out is a
// flush to the device beside the copy (the flusher's), which neither waits
// for the device's queue nor leaves the device's own cache to the end.
const off_t WRITEOUT_EVERY = 8 << 20;
// On one device, a flush beside the copy needs so many bytes of what the
// copy reads next in memory: a read behind the flush would wait for it.
const off_t IN_MEMORY_AHEAD = 64 << 20;

// The kernel's count of a file's pages held in memory (Linux 6.5 on); the
// C library may not name it yet.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
struct CacheRange {
    uint64_t offset, length;
};
struct CacheCounts {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

// The flusher: one thread beside the run's own, which only ever calls
// fdatasync on the copy under way when asked to, and keeps the first error
// for the sync step to report (a write-back error is told only once per
// open file, so the final fsync alone would miss it). It is made once and
// lives as long as the process, so that no end of the process waits on it.
struct Flusher {
    std::mutex lock;
    std::condition_variable wake, done;
    int fd = -1;       // the copy to flush, -1 for none asked
    bool busy = false;
    int error = 0;
    bool started = false;
};

// Never destroyed: the exit must not wait for the thread that waits on it.
Flusher& flusher = *new Flusher;

void flusher_loop() {
    std::unique_lock<std::mutex> hold(flusher.lock);
    for (;;) {
        flusher.wake.wait(hold, [] { return flusher.fd >= 0; });
        int fd = flusher.fd;
        flusher.fd = -1;
        flusher.busy = true;
        hold.unlock();
        int code = call_fdatasync(fd) == 0 ? 0 : errno;
        hold.lock();
        if (code != 0 && code != EINVAL && flusher.error == 0) flusher.error = code;
        flusher.busy = false;
        flusher.done.notify_all();
    }
}

// Asks for a flush of fd beside the run; one already under way or asked
// for is enough.
void flush_beside(int fd) {
    std::lock_guard<std::mutex> hold(flusher.lock);
    if (!flusher.started) {
        // The thread takes no signal: a stop is the run's own thread's to
        // see, in whatever call it waits.
        sigset_t all, was;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &was);
        std::thread(flusher_loop).detach();
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        flusher.started = true;
    }
    if (flusher.busy || flusher.fd >= 0) return;
    flusher.fd = fd;
    flusher.wake.notify_one();
}

// Waits until no flush is under way; the first error kept, or 0.
int flush_settled() {
    std::unique_lock<std::mutex> hold(flusher.lock);
    if (!flusher.started) return 0;
    flusher.done.wait(hold, [] { return !flusher.busy && flusher.fd < 0; });
    int code = flusher.error;
    flusher.error = 0;
    return code;
}

struct Move {
    off_t written = 0, started_to = 0;  // the copy's bytes, and how far write-out began
    // On one file system the kernel copies each block itself (a shared
    // extent where the file system can): the read step only takes note of
    // the block, and the write step moves it.
    bool in_kernel = false;
    size_t pending = 0;
    bool flush_beside = false;  // the source is surely on another device
    bool copy_in_memory = false;  // nothing to write out: no device below
    std::string source_name;
    struct stat source = {};  // as opened
    int source_fd = -1;       // held, with its lease, until the delete
    std::string unfinished;   // the copy's own name until it is published
    int copy_fd = -1;
    struct stat copy = {};
};

Move move;

// A writer of the source: a read lease on it is broken (the system asks
// for it back) when another process opens it for writing; the opener
// waits until the run lets the lease go, which it does by stopping.
volatile sig_atomic_t lease_broken = 0;

void on_lease_break(int) { lease_broken = 1; }

// File systems where a lease proves nothing: a writer can reach the file
// by another path (the backing directory of a FUSE or overlay mount, a
// network file system's other clients).
bool lease_blind(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546UL:  // FUSE
    case 0x794c7630UL:  // overlay
    case 0x6969UL:      // NFS
    case 0x517bUL:      // SMB
    case 0xff534d42UL:  // CIFS
    case 0xfe534d42UL:  // SMB2
    case 0x01021997UL:  // 9P
    case 0x00c36400UL:  // Ceph
        return true;
    default:
        return false;
    }
}

// True when the file system holds its files in memory (tmpfs, ramfs): its
// reads wait for no device.
bool in_memory(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type == 0x01021994UL || type == 0x858458f6UL;
}

// True when the source surely lies on another device than the copy: a
// source in memory, or two block devices of their own. A FUSE, network,
// loop or device-mapper file system may be read from the very device the
// copy goes to, and a flush beside the copy would stall its reads: there
// it is not done.
bool separate_devices(int source, int copy) {
    struct stat a, b;
    if (fstat(source, &a) != 0 || fstat(copy, &b) != 0 || a.st_dev == b.st_dev) return false;
    if (lease_blind(source) || lease_blind(copy)) return false;
    if (in_memory(source)) return !in_memory(copy);
    for (dev_t dev : {a.st_dev, b.st_dev}) {
        // A loop or device-mapper device may sit on any other.
        std::string block = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                            std::to_string(minor(dev));
        struct stat st;
        if (stat((block + "/loop").c_str(), &st) == 0 || stat((block + "/dm").c_str(), &st) == 0)
            return false;
    }
    return true;
}

// True when the next bytes of the source, as many as a flush beside the
// copy takes to go by, are all in memory: while the flush holds the
// device, reading them waits for nothing, wherever the source lies. Where
// the kernel cannot say, or less is left (the copy's own sync follows
// soon), false.
bool source_cached_ahead() {
    if (move.source_fd < 0 || move.source.st_size - move.written < IN_MEMORY_AHEAD) return false;
    static const off_t page = sysconf(_SC_PAGESIZE) > 0 ? off_t(sysconf(_SC_PAGESIZE)) : 4096;
    off_t from = move.written / page * page;
    off_t length = move.written + IN_MEMORY_AHEAD - from;
    uint64_t pages = uint64_t((length + page - 1) / page);
    CacheRange range = {uint64_t(from), uint64_t(length)};
    CacheCounts counts = {};
    if (syscall(SYS_cachestat, move.source_fd, &range, &counts, 0) == 0) return counts.cached >= pages;
    if (errno != ENOSYS) return false;
    // An older kernel: the same asked of a mapping of the range, which is
    // never touched.
    static unsigned char resident[IN_MEMORY_AHEAD / 4096 + 1];
    if (pages > sizeof resident) return false;
    void* map = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, move.source_fd, from);
    if (map == MAP_FAILED) return false;
    bool all = mincore(map, size_t(length), resident) == 0;
    for (uint64_t i = 0; all && i < pages; ++i) all = (resident[i] & 1) != 0;
    munmap(map, size_t(length));
    return all;
}

// True when a process the run can see holds the file (device, inode) open
// for writing. Processes of other users are not visible without the
// rights to look.
bool writer_visible(dev_t dev, ino_t ino) {
    DIR* procs = opendir("/proc");
    if (!procs) return false;
    bool found = false;
    std::string self = std::to_string(getpid());
    while (struct dirent* p = readdir(procs)) {
        if (found) break;
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
        std::string base = std::string("/proc/") + p->d_name;
        DIR* fds = opendir((base + "/fd").c_str());
        if (!fds) continue;
        while (struct dirent* e = readdir(fds)) {
            struct stat st;
            if (e->d_name[0] == '.' || stat((base + "/fd/" + e->d_name).c_str(), &st) != 0) continue;
            if (st.st_dev != dev || st.st_ino != ino) continue;
            FILE* info = std::fopen((base + "/fdinfo/" + e->d_name).c_str(), "r");
            if (!info) continue;
            char line[256];
            while (std::fgets(line, sizeof line, info))
                if (std::strncmp(line, "flags:", 6) == 0 &&
                    (std::strtoul(line + 6, nullptr, 8) & O_ACCMODE) != O_RDONLY)
                    found = true;
            std::fclose(info);
            if (found) break;
        }
        closedir(fds);
    }
    closedir(procs);
    return found;
}

// Takes a read lease on the open source, or finds out another way whether
// it is being written. A writer stops the run ("Permission denied", a
// sharing violation); where neither way can tell, the run goes on, and the
// checks before the publish and the delete see any change made.
void require_no_writer(int fd) {
    static bool handler = false;
    if (!handler) {
        struct sigaction sa = {};
        sa.sa_handler = on_lease_break;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGIO, &sa, nullptr);
        handler = true;
    }
    lease_broken = 0;
    bool leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    int code = errno;
    if (!leased && code == EAGAIN) failure_raise(ERR_PERMISSION_DENIED, OP_OPEN_BINARY, EAGAIN);
    if (leased && !lease_blind(fd)) return;
    if (writer_visible(move.source.st_dev, move.source.st_ino))
        failure_raise(ERR_PERMISSION_DENIED, OP_OPEN_BINARY, EAGAIN);
}

// A writer opened the source while it was copied: the copy is abandoned.
void require_lease() {
    if (!lease_broken) return;
    failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE, EAGAIN);
}

// What a probe found out about a pair of directories.
struct Directories {
    std::string source, dest;
    bool same = false;   // one directory, reached two ways
    bool folds = false;  // the destination folds the case of names
};

Directories known;
bool probed = false;

// Names this run has published, as the destination folds them.
std::set<std::string> published;

std::string base_of(const std::string& name) {
    size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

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

// A new name for a file of the run's own in directory: "<prefix><pid>-<n>".
std::string own_name(const std::string& directory, const char* prefix) {
    static unsigned counter = 0;
    return directory + "/" + prefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Learns what the destination directory is, with a probe file made there
// and looked for in the source directory and under another case. A
// directory that cannot be probed (missing, read-only) is taken for a
// directory of its own that keeps case: the copy's own failures follow.
void probe(const std::string& source_dir, const std::string& dest_dir) {
    if (probed && known.source == source_dir && known.dest == dest_dir) return;
    probed = true;
    known = Directories{source_dir, dest_dir, false, false};
    struct stat a, b;
    if (stat(source_dir.c_str(), &a) == 0 && stat(dest_dir.c_str(), &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        known.same = true;
    }
    std::string name = own_name(dest_dir, ".veltra-probe-");
    int fd = call_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    call_remember_unfinished(name.c_str());
    call_close(fd);
    struct stat st;
    std::string base = base_of(name);
    if (!known.same && lstat((source_dir + "/" + base).c_str(), &st) == 0) known.same = true;
    if (lstat((dest_dir + "/" + upper(base)).c_str(), &st) == 0) known.folds = true;
    unlink(name.c_str());
    call_forget_unfinished();
}

bool same_times(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the source name still names the file opened, unchanged. A
// look that fails for another reason than a name that is gone ends the run
// with its error.
bool source_unchanged(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        syserr_raise(OP_CHECK_SOURCE, errno, name.c_str());
    }
    const struct stat& was = move.source;
    return st.st_dev == was.st_dev && st.st_ino == was.st_ino && st.st_size == was.st_size &&
           same_times(st.st_ctim, was.st_ctim) && same_times(st.st_mtim, was.st_mtim);
}

void remove_unfinished() {
    if (move.unfinished.empty()) return;
    if (move.copy_fd >= 0) {
        close_fd(move.copy_fd);
        move.copy_fd = -1;
    }
    unlink(move.unfinished.c_str());
    move.unfinished.clear();
    call_forget_unfinished();
}

// An existing destination that an open for writing would refuse is
// refused as it would be: one that is no regular file (the run's own
// finding, with no system error behind it), or that the user could not
// write.
void require_replaceable(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) failure_raise(ERR_ACCESS, OP_OPEN_REPLACING);
    if (faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0)
        syserr_raise(OP_OPEN_REPLACING, errno, name.c_str());
}

// Setting metadata the file system or the user's rights do not allow is
// no failure of the move.
bool unsupported(int code) {
    return code == EPERM || code == EACCES || code == ENOSYS || code == EOPNOTSUPP ||
           code == ENOTSUP || code == EINVAL || code == ENODATA || code == EROFS;
}

void copy_xattrs(int from, int to) {
    char names[65536];
    ssize_t len = flistxattr(from, names, sizeof names);
    if (len <= 0) return;
    std::string value(65536, '\0');
    for (ssize_t i = 0; i < len; i += ssize_t(std::string(names + i).size()) + 1) {
        std::string name(names + i);
        if (name.rfind("system.posix_acl_", 0) == 0) continue;  // the ACL follows
        ssize_t n = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (n >= 0) fsetxattr(to, name.c_str(), value.data(), size_t(n), 0);
    }
}

// True when the directory gives new files a default access control list
// (asked once per directory).
bool inherits_acl(const std::string& dir) {
    static std::string known_dir;
    static bool answer = false;
    if (dir == known_dir && !dir.empty()) return answer;
    known_dir = dir;
    char probe[1];
    answer = getxattr(dir.c_str(), "system.posix_acl_default", probe, 0) > 0;
    return answer;
}

// The access control list is the source's, never one the new file took
// from its directory's default list.
void copy_acl(int from, int to, const std::string& dir) {
    const char* ACL = "system.posix_acl_access";
    std::string value(65536, '\0');
    ssize_t n = fgetxattr(from, ACL, value.data(), value.size());
    if (n >= 0) fsetxattr(to, ACL, value.data(), size_t(n), 0);
    else if (inherits_acl(dir)) fremovexattr(to, ACL);
}

}  // namespace

namespace {

// The same name, as the destination folds names, in one directory that the
// probe found reached two ways.
bool same_name_in_one_directory(const std::string& a, const std::string& b) {
    probe(files_directory_of(a), files_directory_of(b));
    return known.same && folded(base_of(a), known.folds) == folded(base_of(b), known.folds);
}

bool same_identity(const struct stat& x, const struct stat& y) {
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

bool files_same_place(const std::string& a, const std::string& b) {
    struct stat x, y;
    if (lstat(a.c_str(), &x) == 0 && lstat(b.c_str(), &y) == 0 && same_identity(x, y)) return true;
    return same_name_in_one_directory(a, b);
}

void files_open_source(BinaryFile& f, const std::string& name) {
    // Read only: the move never writes its source. Not following a link
    // and not waiting on a FIFO: only a regular file is moved by copying.
    f.handle = open_regular(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, OP_OPEN_BINARY);
    move.source_name = name;
    move.source = stat_of(f.handle, OP_OPEN_BINARY);
    move.source_fd = fd_of(f.handle);
    require_no_writer(move.source_fd);
    posix_fadvise(move.source_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool files_same_file(const BinaryFile& f, const std::string& name) {
    struct stat a, b;
    if (fstat(fd_of(f.handle), &a) == 0 && lstat(name.c_str(), &b) == 0 && same_identity(a, b))
        return true;
    return same_name_in_one_directory(move.source_name, name);
}

void files_open_replacing(BinaryFile& f, const std::string& name) {
    std::string dir = files_directory_of(name);
    probe(files_directory_of(move.source_name), dir);
    if (published.count(folded(name, known.folds)))
        failure_raise(ERR_FILE_EXISTS, OP_OPEN_REPLACING, EEXIST);
    require_replaceable(name);
    // Made private at first; files_copy_mode gives the finished copy its
    // source's permissions.
    std::string own;
    int fd;
    do {
        own = own_name(dir, ".veltra-part-");
        fd = call_open(own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) open_failed(OP_OPEN_REPLACING, errno, name);
    call_remember(fd, own.c_str());
    call_remember_unfinished(own.c_str());
    move.unfinished = own;
    move.copy_fd = fd;
    move.written = move.started_to = 0;
    if (fstat(fd, &move.copy) != 0) move.copy = {};
    move.copy_in_memory = in_memory(fd);
    // Not for a sparse source: its holes are kept by the read and write
    // of each block instead. Not in memory (tmpfs), which has no copy of
    // its own to offer: the kernel would only read and write for it.
    move.in_kernel = move.source_fd >= 0 && move.copy.st_dev == move.source.st_dev &&
                     off_t(move.source.st_blocks) * 512 >= move.source.st_size && !move.copy_in_memory;
    move.pending = 0;
    move.flush_beside = separate_devices(move.source_fd, fd);
    f.handle = handle_of(fd);
}

int64_t files_length(const BinaryFile& f) { return int64_t(stat_of(f.handle, OP_LENGTH).st_size); }

void files_read_bytes(BinaryFile& f, unsigned char* buf, size_t n) {
    require_lease();
    if (move.in_kernel && fd_of(f.handle) == move.source_fd && move.copy_fd >= 0) {
        move.pending = n;
        return;
    }
    while (n > 0) {
        ssize_t r = call_read(fd_of(f.handle), buf, n);
        if (r < 0) syserr_raise(OP_READ_BYTES, errno);
        // The file ends before its length said: it shrank under the copy.
        if (r == 0) failure_raise(ERR_PAST_END, OP_READ_BYTES);
        buf += r;
        n -= size_t(r);
    }
}

bool copy_in_kernel(BinaryFile& f, size_t n) {
    if (!move.in_kernel || fd_of(f.handle) != move.copy_fd || move.pending != n) return false;
    move.pending = 0;
    while (n > 0) {
        ssize_t r = call_copy_range(move.source_fd, move.copy_fd, n);
        if (r > 0) {
            n -= size_t(r);
            copy_wrote(f, size_t(r));
            continue;
        }
        if (r < 0 && errno != EXDEV && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
            int code = errno;
            close_file(f.handle);
            move.copy_fd = -1;
            syserr_raise(OP_WRITE_BYTES, code);
        }
        // Not offered here, or an early end: the rest by read and write,
        // from where the kernel stopped (a source that shrank ends there).
        move.in_kernel = false;
        std::string rest(n, '\0');
        BinaryFile source;
        source.handle = handle_of(move.source_fd);
        files_read_bytes(source, reinterpret_cast<unsigned char*>(rest.data()), n);
        files_write_bytes(f, reinterpret_cast<const unsigned char*>(rest.data()), n);
        return true;
    }
    return true;
}

void copy_wrote(BinaryFile& f, size_t n) {
    if (fd_of(f.handle) != move.copy_fd) return;
    move.written += off_t(n);
    if (move.written - move.started_to >= WRITEOUT_EVERY) files_start_writeout();
}

void files_start_writeout() {
    if (move.copy_fd < 0 || move.written == move.started_to || move.copy_in_memory) return;
    if (move.flush_beside || source_cached_ahead()) {
        // One flush under way is enough: it takes all that is written by
        // the time it starts, and the next one the rest.
        flush_beside(move.copy_fd);
    } else {
        // Only started: the wait for it is the sync's, whose failure is
        // reported.
        sync_file_range(move.copy_fd, move.started_to, move.written - move.started_to,
                        SYNC_FILE_RANGE_WRITE);
    }
    move.started_to = move.written;
}

bool copy_skips_zeros(BinaryFile& f, const unsigned char* buf, size_t n) {
    if (n != BLOCK || fd_of(f.handle) != move.copy_fd) return false;
    for (size_t i = 0; i < n; ++i)
        if (buf[i] != 0) return false;
    // The file is made as long as the hole at once, so that it has its
    // length whatever follows.
    off_t at = lseek(move.copy_fd, off_t(n), SEEK_CUR);
    if (at < 0) return false;
    if (call_ftruncate(move.copy_fd, at) == 0) {
        move.written = at;
        return true;
    }
    lseek(move.copy_fd, -off_t(n), SEEK_CUR);
    return false;
}

void files_copy_time(const BinaryFile& from, const BinaryFile& to) {
    struct stat st;
    if (call_fstat(fd_of(from.handle), &st) != 0) return;
    // Both times: some file systems set neither when one is left out.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    call_futimens(fd_of(to.handle), times);
}

void files_copy_mode(const BinaryFile& from, const BinaryFile& to) {
    static const mode_t mask = [] {
        mode_t m = umask(022);
        umask(m);
        return m;
    }();
    int in = fd_of(from.handle), out = fd_of(to.handle);
    struct stat st = stat_of(from.handle, OP_COPY_MODE);
    mode_t mode = st.st_mode & 07777 & ~mask;
    // Owner and group where the user may give them; the set-ID bits only
    // with both.
    bool owners = (move.copy.st_uid == st.st_uid && move.copy.st_gid == st.st_gid) ||
                  fchown(out, st.st_uid, st.st_gid) == 0;
    if (!owners) mode &= ~mode_t(S_ISUID | S_ISGID);
    copy_xattrs(in, out);
    copy_acl(in, out, files_directory_of(move.unfinished));
    if (call_fchmod(out, mode) != 0 && !unsupported(errno)) syserr_raise(OP_COPY_MODE, errno);
}

void files_sync(const BinaryFile& f) {
    if (fd_of(f.handle) == move.copy_fd) {
        if (int code = flush_settled()) syserr_raise(OP_SYNC, code);
    }
    if (call_fsync(fd_of(f.handle)) != 0) syserr_raise(OP_SYNC, errno);
}

void files_close(BinaryFile& f) {
    if (f.handle == FileHandle::NONE) return;
    int fd = fd_of(f.handle);
    if (fd == move.copy_fd) move.copy_fd = -1;
    // The source stays open, unseen by the rest of the run, so that its
    // lease keeps watching for a writer until the source is deleted.
    if (fd == move.source_fd && !move.unfinished.empty()) {
        call_forget(fd);
        call_remember_lease(fd);
        f.handle = FileHandle::NONE;
        return;
    }
    if (fd == move.source_fd) move.source_fd = -1;
    if (!close_file(f.handle)) syserr_raise(OP_CLOSE, errno);
}

namespace {

void release_source() {
    if (move.source_fd < 0) return;
    fcntl(move.source_fd, F_SETLEASE, F_UNLCK);
    call_forget_lease();
    move.source_fd = -1;
}

}  // namespace

void files_publish(const std::string& source, const std::string& dest) {
    if (lease_broken) remove_unfinished();
    require_lease();
    if (!source_unchanged(source)) {
        remove_unfinished();
        failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE);
    }
    if (call_rename(move.unfinished.c_str(), dest.c_str()) != 0) {
        int code = errno;
        remove_unfinished();
        // A name the destination's file system cannot hold.
        if (code == EILSEQ || code == ENAMETOOLONG || files_refused_name(dest, code))
            failure_raise(ERR_BAD_FILE_NAME, OP_PUBLISH, code);
        syserr_raise(OP_PUBLISH, code, dest.c_str());
    }
    move.unfinished.clear();
    call_forget_unfinished();
    published.insert(folded(dest, known.folds));
    // Some file systems give a renamed file the time of the rename.
    struct stat st;
    if (files_resets_times(dest) && lstat(dest.c_str(), &st) == 0 &&
        (st.st_mtim.tv_sec != move.source.st_mtim.tv_sec ||
         st.st_mtim.tv_nsec != move.source.st_mtim.tv_nsec)) {
        struct timespec times[2] = {move.source.st_atim, move.source.st_mtim};
        utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    files_sync_directory_of(dest);
}

void files_delete_source(const std::string& source, const std::string& dest) {
    struct stat st;
    int looked = lstat(dest.c_str(), &st);
    if (looked != 0 && errno != ENOENT && errno != ENOTDIR)
        syserr_raise(OP_CHECK_SOURCE, errno, dest.c_str());
    // The destination still names the copy: the same file, or (on a file
    // system whose inode numbers do not last) one of its size and time.
    bool delivered = looked == 0 && S_ISREG(st.st_mode) &&
                     ((st.st_dev == move.copy.st_dev && st.st_ino == move.copy.st_ino) ||
                      (st.st_size == move.source.st_size &&
                       st.st_mtim.tv_sec == move.source.st_mtim.tv_sec));
    require_lease();
    if (!source_unchanged(source) || !delivered) failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE);
    require_not_open(source, OP_DELETE);
    if (call_unlink(source.c_str()) != 0) syserr_raise(OP_DELETE, errno, source.c_str());
    // A writer whose open was under way as the name went (it waits on the
    // lease until the run lets go) writes to a file that has no name any
    // more: that is reported, not passed over as a success.
    bool late_writer = lease_broken;
    release_source();
    if (late_writer) failure_raise(ERR_PERMISSION_DENIED, OP_DELETE, EAGAIN);
}
