// copy-posix.cpp: the source and the copy of a move across file systems.
//
// One move at a time. The source's identity (device, inode), size and
// change and modification times are kept from its opening; the copy is a
// new file named .veltra-part-<pid>-<n> in the destination's directory
// (hidden from every listing), remembered by the call layer so that any end
// of the process removes it until it is published under the destination's
// name by one rename. The write-out, the watch for writers, the places
// and the metadata are parts of their own (copy-posix.h).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/held-posix.h"
#include "posix/posix.h"
#include "services/files.h"
#include "services/record.h"
#include "services/rehearsal.h"
#include "services/settings.h"
#include "services/sha256.h"
#include "services/gate.h"
#include "services/syserr.h"

Move move;

void move_wrote(off_t n) { move.written += n; }

void move_started_to_written() { move.started_to = move.written; }

void move_close_copy() {
    int code = errno;
    close_fd(move.copy_fd);
    move.copy_fd = -1;
    errno = code;
}

void move_let_go_source() { move.source_fd = -1; }

namespace {

// Names this run has published, as the destination folds them.
std::set<std::string> published;

// True when the source name still names the file opened, unchanged. A
// look that fails for another reason than a name that is gone ends the run
// with its error.
bool source_unchanged(const At& at) {
    struct stat st;
    if (call_fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        files_raise(OP_CHECK_SOURCE, errno, at);
    }
    const struct stat& was = move.source;
    return same_identity(st, was) && st.st_size == was.st_size &&
           same_times(st.st_ctim, was.st_ctim) && same_times(st.st_mtim, was.st_mtim);
}

// The read-back beside the copy, if one is under way, given up.
void close_read_back() {
    if (move.back_fd < 0) return;
    readback_abandon();
    call_close(move.back_fd);
    move.back_fd = -1;
}

void remove_unfinished() {
    close_read_back();
    if (move.unfinished.empty()) return;
    if (move.copy_fd >= 0) move_close_copy();
    // Should the removal fail, the end of the process tries again.
    if (call_unlink(move.copy_dir, move.unfinished.c_str()) == 0) held_forget_unfinished();
    move.unfinished.clear();
}

// An existing destination that an open for writing would refuse is
// refused as it would be: one that is no regular file (the run's own
// finding, with no system error behind it), or that the user could not
// write.
void require_replaceable(const At& at) {
    struct stat st;
    if (call_fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode)) failure_raise(ERR_ACCESS, OP_OPEN_REPLACING);
    if (call_faccessat(at.dir, at.name.c_str(), W_OK) != 0) files_raise(OP_OPEN_REPLACING, errno, at);
}

// The run's own files (its configuration, its listing) are never a copy's
// destination: a source holding a veltra2.cfg of someone else's would
// become the configuration of every later run, the run's own file.
void require_not_run_file(const At& at) {
    if (places_run_file(at.dir, at.name)) failure_raise(ERR_ACCESS, OP_OPEN_REPLACING, EEXIST);
}

// A name longer than the destination's file system can hold is refused
// before anything is copied.
void require_name_fits(const At& at) {
    long most = call_name_max(at.dir);
    if (most > 0 && at.name.size() > size_t(most))
        failure_raise(ERR_BAD_FILE_NAME, OP_OPEN_REPLACING, ENAMETOOLONG);
}

}  // namespace

void files_source_look(const BinaryFile&, EntryLook& look) { files_look_of(move.source, look); }

void files_open_source(BinaryFile& f, const std::string& name) {
    // Read only: the move never writes its source. Not following a link
    // and not waiting on a FIFO: only a regular file is moved by copying.
    move.source_at = files_at(name);
    files_require_believed(move.source_at.dir, move.source_at.name.c_str(), OP_OPEN_BINARY);
    f.handle = open_regular(move.source_at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, OP_OPEN_BINARY);
    move.source_name = name;
    move.source = stat_of(f.handle, OP_OPEN_BINARY);
    move.source_fd = fd_of(f.handle);
    move.length = -1;
    writers_watch(move.source_fd);
    call_advise_sequential(move.source_fd);
}

bool files_same_file(const BinaryFile& f, const std::string& name) {
    struct stat a, b;
    const At at = files_at(name);
    if (call_fstat(fd_of(f.handle), &a) == 0 &&
        call_fstatat(at.dir, at.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && same_identity(a, b))
        return true;
    // Before the probe makes its file there.
    places_require_removable(at.dir);
    return places_same_name(move.source_name, name);
}

void files_open_replacing(BinaryFile& f, const std::string& name) {
    const At at = files_at(name);
    places_require_removable(at.dir);
    if (rehearsing()) {
        // The checks alone: no probe file, no copy made. A writer found by
        // the lease or the open-file look stops the run at once, as at the
        // copy's first step.
        require_not_run_file(at);
        require_replaceable(at);
        require_name_fits(at);
        // Where the copy's own file could not be made: as that open fails.
        if (call_faccessat(at.dir, ".", W_OK | X_OK) != 0) open_failed(OP_OPEN_REPLACING, errno, at);
        writers_require_none();
        struct stat st;
        rehearsal_replaces(call_fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
        f.handle = FileHandle::NONE;
        return;
    }
    places_probe(move.source_at.dir, at.dir);
    if (published.count(places_folded(at.name)))
        failure_raise(ERR_FILE_EXISTS, OP_OPEN_REPLACING, EEXIST);
    require_not_run_file(at);
    require_replaceable(at);
    require_name_fits(at);
    // Made private at first; files_copy_mode gives the finished copy its
    // source's permissions.
    std::string own;
    int fd;
    do {
        own = places_own_name(".veltra-part-");
        fd = call_openat(at.dir, own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) open_failed(OP_OPEN_REPLACING, errno, at);
    held_remember(fd, own.c_str());
    held_remember_unfinished(at.dir, own.c_str());
    move.unfinished = own;
    move.copy_dir = at.dir;
    move.copy_fd = fd;
    move.written = move.started_to = 0;
    if (call_fstat(fd, &move.copy) != 0) close_and_raise(fd, OP_OPEN_REPLACING, errno, at);
    move.copy_in_memory = places_in_memory(fd);
    // Not for a sparse source: its holes are kept by the read and write
    // of each block instead. In memory (tmpfs) the kernel's copy saves the
    // two copies through the run's own memory.
    move.in_kernel = move.source_fd >= 0 && move.copy.st_dev == move.source.st_dev &&
                     off_t(move.source.st_blocks) * 512 >= move.source.st_size;
    move.shares_extents = move.in_kernel && places_shares_extents(fd);
    move.taken = 0;
    move.hash_passing = files_verifying() && !move.in_kernel;
    if (move.hash_passing) digest_start();
    pieces_start(0);
    move.flush_beside = writeout_separate_devices(move.source_fd, fd);
    // Flushed beside the run, the copy is read back as it reaches the disk.
    if (move.hash_passing && move.flush_beside && SETTING_MOVE_BYTES) {
        move.back_fd = open_direct_read_back(&move.back_touches_times);
        if (move.back_fd >= 0) readback_begin(move.back_fd);
    }
    f.handle = handle_of(fd);
}

int64_t files_length(const BinaryFile& f) {
    const off_t length = stat_of(f.handle, OP_LENGTH).st_size;
    if (fd_of(f.handle) == move.source_fd) move.length = length;
    return int64_t(length);
}

void files_read_bytes(BinaryFile& f, unsigned char* buf, size_t n) {
    writers_require_none();
    if (fd_of(f.handle) == move.source_fd && move.copy_fd >= 0) {
        // The kernel copies the block at the write step.
        if (!move.in_kernel && SETTING_MOVE_BYTES) pieces_read(buf, n);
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

namespace {

// The write step of n bytes on one file system: the kernel copies up to
// the end of their piece (past the last throttle point, on a file system
// that shares extents, to the end of the file), unless an earlier step
// took it that far. Where it will not (another kind of file system below,
// an early end), the rest is read and written.
void copy_in_kernel(size_t n) {
    move.taken += off_t(n);
    if (move.written >= move.taken) return;
    off_t to = std::max(pieces_end(move.written, move.shares_extents), move.taken);
    while (move.written < to) {
        // A long copy in the kernel comes back early for a signal: a stop
        // asked for is taken there.
        if (call_stopping()) syserr_raise(OP_WRITE_BYTES, EINTR);
        ssize_t r = call_copy_range(move.source_fd, move.copy_fd, size_t(to - move.written));
        if (r > 0) {
            writeout_wrote(size_t(r));
            continue;
        }
        if (r < 0 && errno != EXDEV && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
            int code = errno;
            move_close_copy();
            syserr_raise(OP_WRITE_BYTES, code);
        }
        // From where the kernel stopped (a source that shrank ends there):
        // the source's offset is the copy's.
        move.in_kernel = false;
        pieces_start(move.written);
        std::vector<unsigned char> rest(size_t(move.taken - move.written));
        pieces_read(rest.data(), rest.size());
        pieces_write(rest.data(), rest.size());
        pieces_flush();
        return;
    }
}

}  // namespace

bool copy_write_bytes(const BinaryFile& f, const unsigned char* buf, size_t n) {
    if (fd_of(f.handle) != move.copy_fd) return false;
    if (!SETTING_MOVE_BYTES) return true;
    if (move.hash_passing && !move.in_kernel) digest_add(buf, n);
    if (move.in_kernel) copy_in_kernel(n);
    else pieces_write(buf, n);
    return true;
}

namespace {

// The digest of a whole file read from its start through fd, in steps of
// one aligned buffer (a descriptor opened for direct I/O takes no other);
// false, with errno, when a read fails.
bool digest_of(int fd, bool back, unsigned char digest[32]) {
    const size_t STEP = 8 << 20, ALIGN = 4096;
    std::vector<unsigned char> room(STEP + ALIGN);
    unsigned char* buf = room.data() + (ALIGN - reinterpret_cast<std::uintptr_t>(room.data()) % ALIGN) % ALIGN;
    digest_start();
    for (;;) {
        // A stop asked for ends it as it ends a read of the source.
        if (call_stopping()) {
            errno = EINTR;
            return false;
        }
        ssize_t r = back ? call_read_back(fd, buf, STEP) : call_read(fd, buf, STEP);
        if (r < 0) return false;
        if (r == 0) break;
        digest_add(buf, size_t(r));
    }
    digest_finish(digest);
    return true;
}

// The copy's pages, synced, dropped from the page cache so that its
// read-back comes from the device, whichever way it is read (a file system
// may serve a direct read from pages still in the cache: btrfs does where
// the range has any), and the cache asked whether they went: where some
// stayed, they are asked to go once more. Where they stay (tmpfs, whose
// pages are the file itself), the read-back goes through the cache.
void drop_copy_pages() {
    call_advise_drop(move.copy_fd);
    bool some = false;
    if (call_cache_state(move.copy_fd, 0, move.written, nullptr, nullptr, &some) == 0 && some)
        call_advise_drop(move.copy_fd);
}

// The copy opened to be read back, direct (O_DIRECT) or not: without
// touching its access time where the run may (*times_touched false), else
// as it is. -1 with errno; EINVAL or EPERM where the file system refuses
// that way.
int open_copy_to_read(int direct, bool* times_touched) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | direct;
    for (int noatime : {O_NOATIME, 0}) {
        int fd = call_openat(move.copy_dir, move.unfinished.c_str(), flags | noatime);
        *times_touched = noatime == 0;
        if (fd >= 0 || (errno != EINVAL && errno != EPERM)) return fd;
    }
    return -1;
}

// The copy's own descriptor for its read-back: below the page cache
// (direct I/O) where the file system allows it, else through the cache;
// its pages dropped from it first either way; its times given back after
// where the read touches them.
int open_read_back(bool* times_touched) {
    drop_copy_pages();
    int fd = open_copy_to_read(O_DIRECT, times_touched);
    if (fd < 0 && (errno == EINVAL || errno == EPERM)) fd = open_copy_to_read(0, times_touched);
    return fd;
}

// The copy's times given back where its read-back touched them, then the
// two digests compared: a difference stops the run with nothing
// published.
void verified(const unsigned char want[32], const unsigned char got[32], bool times_touched) {
    if (times_touched) {
        struct timespec times[2] = {move.source.st_atim, move.source.st_mtim};
        call_futimens(move.copy_fd, times);
    }
    if (std::memcmp(want, got, 32) != 0) {
        // Nothing published: the source stays the only copy, whole.
        remove_unfinished();
        failure_raise(ERR_MEDIA, OP_READ_BACK);
    }
    record_verified(sha256_hex(want), false);
}

}  // namespace

int open_direct_read_back(bool* times_touched) { return open_copy_to_read(O_DIRECT, times_touched); }

void files_verify(const BinaryFile&, const BinaryFile& dest) {
    if (!files_verifying() || !SETTING_MOVE_BYTES || fd_of(dest.handle) != move.copy_fd) return;
    // A copy that shares its source's extents has no bytes of its own to
    // read back.
    if (move.shares_extents) {
        record_verified("", true);
        return;
    }
    unsigned char want[32], got[32];
    if (move.back_fd >= 0) {
        // Read back beside the copy: the rest, now that all is synced.
        drop_copy_pages();
        digest_finish(want);
        const int code = readback_end(got);
        const bool touched = move.back_touches_times;
        call_close(move.back_fd);
        move.back_fd = -1;
        if (code != 0) syserr_raise(OP_READ_BACK, code);
        verified(want, got, touched);
        return;
    }
    if (move.hash_passing) {
        digest_finish(want);
    } else {
        // The kernel's road: the source read for its digest.
        if (call_lseek(move.source_fd, 0, SEEK_SET) != 0 || !digest_of(move.source_fd, false, want))
            syserr_raise(OP_READ_BYTES, errno);
    }
    bool times_touched = false;
    int fd = open_read_back(&times_touched);
    if (fd < 0) syserr_raise(OP_READ_BACK, errno);
    const bool read = digest_of(fd, true, got);
    const int code = errno;
    call_close(fd);
    if (!read) syserr_raise(OP_READ_BACK, code);
    verified(want, got, times_touched);
}

void copy_settle(const BinaryFile& f) {
    if (fd_of(f.handle) != move.copy_fd) return;
    pieces_flush();
    if (int code = writeout_settled()) syserr_raise(OP_SYNC, code);
}

bool copy_close(BinaryFile& f) {
    int fd = fd_of(f.handle);
    if (fd == move.copy_fd) {
        pieces_flush();
        move.copy_fd = -1;
    }
    // The source stays open, unseen by the rest of the run, so that its
    // lease keeps watching for a writer until the source is deleted.
    if (fd == move.source_fd && !move.unfinished.empty()) {
        held_forget(fd);
        held_remember_source(fd);
        f.handle = FileHandle::NONE;
        return true;
    }
    if (fd == move.source_fd) move_let_go_source();
    return false;
}

void files_publish(const std::string& source, const std::string& dest) {
    if (writers_broke()) remove_unfinished();
    writers_require_none();
    if (!source_unchanged(files_at(source))) {
        remove_unfinished();
        failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE);
    }
    // Put in the directory the copy was made in, whatever its name now.
    const At to = {move.copy_dir, files_at(dest).name};
    if (call_rename(move.copy_dir, move.unfinished.c_str(), to.dir, to.name.c_str()) != 0) {
        int code = errno;
        remove_unfinished();
        // A name the destination's file system cannot hold.
        if (code == EILSEQ || code == ENAMETOOLONG || files_refused_name(to.name, code))
            failure_raise(ERR_BAD_FILE_NAME, OP_PUBLISH, code);
        files_raise(OP_PUBLISH, code, to);
    }
    move.unfinished.clear();
    held_forget_unfinished();
    published.insert(places_folded(to.name));
    // Some file systems give a renamed file the time of the rename.
    if (files_resets_times(to.dir)) files_keep_time(to, move.source);
    files_sync_directory(to.dir);
}

void files_delete_source(const std::string& source_path, const std::string& dest) {
    // Test builds: the window between the publish and the delete.
    gate_pass("VELTRA_PUBLISHED_GATE");
    const At source = files_at(source_path), to = {move.copy_dir, files_at(dest).name};
    struct stat st;
    int looked = call_fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno != ENOENT && errno != ENOTDIR) files_raise(OP_CHECK_SOURCE, errno, to);
    // The destination still names the copy: the same file, or (on a file
    // system whose inode numbers do not last) one of its size and time.
    bool delivered = looked == 0 && S_ISREG(st.st_mode) &&
                     (same_identity(st, move.copy) ||
                      (st.st_size == move.source.st_size &&
                       st.st_mtim.tv_sec == move.source.st_mtim.tv_sec));
    writers_require_none();
    if (!source_unchanged(source) || !delivered) failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE);
    require_not_open(source, OP_DELETE);
    if (call_unlink(source.dir, source.name.c_str()) != 0) files_raise(OP_DELETE, errno, source);
    // Test builds: the window between the unlink and the lease's release.
    gate_pass("VELTRA_UNLINKED_GATE");
    // A writer whose open was under way as the name went (it waits on the
    // lease until the run lets go) writes to a file that has no name any
    // more: that is reported, not passed over as a success.
    bool late_writer = writers_broke();
    writers_release();
    if (late_writer) failure_raise(ERR_PERMISSION_DENIED, OP_DELETE, EAGAIN);
}

