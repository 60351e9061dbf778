// files-posix.cpp: the file services on POSIX system calls.
//
// Every call goes through the call layer and every failure becomes its
// numbered error. The run's open files are remembered by the call layer,
// so that the end of the process can close them and so that a rename or
// delete of a file the run holds open fails with "File already open".

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/held-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/files-sys.h"
#include "services/files.h"
#include "services/rehearsal.h"
#include "services/syserr.h"

// Closes fd; false (errno set) when the close reports a failure.
bool close_fd(int fd) {
    held_forget(fd);
    return call_close(fd) == 0;
}

// Takes the handle out of f and closes it.
bool close_file(FileHandle& h) {
    int fd = fd_of(h);
    h = FileHandle::NONE;
    return close_fd(fd);
}

void close_and_raise(int fd, FailOp op, int code, const At& at) {
    close_fd(fd);
    files_raise(op, code, at);
}

void require_not_open(const At& at, FailOp op) {
    // Looked at by name first, so that an entry costs no call of its own
    // unless it bears the name of a file the run holds open.
    if (!held_may_be_open(at.name.c_str())) return;
    struct stat st;
    if (call_fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (held_is_open(st.st_dev, st.st_ino)) failure_raise(ERR_FILE_ALREADY_OPEN, op);
}

// An open that fails on an entry that is no regular file (a socket cannot
// be opened at all) fails as the open of any such entry does.
void open_failed(FailOp op, int code, const At& at) {
    struct stat st;
    if (call_fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        failure_raise(ERR_ACCESS, op, code);
    files_raise(op, code, at);
}

struct stat stat_of(FileHandle h, FailOp op) {
    struct stat st;
    if (call_fstat(fd_of(h), &st) != 0) syserr_raise(op, errno);
    return st;
}

namespace {

// Opens at: the descriptor of a regular file, or -1 (errno set) when the
// open fails; anything else is refused (closed again).
int open_checked(const At& at, int flags, mode_t mode, FailOp op) {
    int fd = call_openat(at.dir, at.name.c_str(), flags, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (call_fstat(fd, &st) != 0) close_and_raise(fd, op, errno, at);
    if (!S_ISREG(st.st_mode)) {
        // The run's own finding: no system call failed.
        close_fd(fd);
        failure_raise(ERR_ACCESS, op);
    }
    return fd;
}

}  // namespace

// Opens a file of the run: remembered until it is closed, and refused
// (closed again) when it is not a regular file.
FileHandle open_regular(const At& at, int flags, mode_t mode, FailOp op) {
    int fd = open_checked(at, flags, mode, op);
    if (fd < 0) open_failed(op, errno, at);
    held_remember(fd, at.name.c_str());
    return handle_of(fd);
}

namespace {

// The listing, made by this run and kept open from its writing to its
// reading, so that what is read is what was written: its name is never
// opened again.
int listing_fd = -1;
int writing_listing = -1;
std::string listing_name;

}  // namespace

FileHandle files_sys_open_read(const std::string& name) {
    if (listing_fd >= 0 && name == listing_name) {
        int fd = listing_fd;
        listing_fd = -1;
        if (call_lseek(fd, 0, SEEK_SET) != 0) close_and_raise(fd, OP_OPEN_TEXT, errno, files_at(name));
        held_remember(fd, name.c_str());
        return handle_of(fd);
    }
    // Not waiting on a FIFO, and reading nothing but a regular file: a
    // device or a pipe would hang the run or feed it without end.
    // Reached by the directories' own rules for links, and judged in the
    // directory where it really lies as well as in the working directory.
    std::string last;
    At at = {files_walk_file(name, last, OP_OPEN_TEXT), last};
    files_require_trusted_place(files_here());
    files_require_trusted_place(at.dir);
    int fd = open_checked(at, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, OP_OPEN_TEXT);
    if (fd < 0) files_raise(OP_OPEN_TEXT, errno, at);
    call_close(at.dir);
    call_fcntl(fd, F_SETFL, O_RDONLY);
    files_require_trusted(fd);
    held_remember(fd, name.c_str());
    return handle_of(fd);
}

// Every name means itself on POSIX.
void files_sys_check_directory(const std::string&) {}

size_t files_sys_read(FileHandle handle, unsigned char* buf, size_t n) {
    // A text of any length (a listing of a huge directory) is read in
    // pieces that a stop ends between.
    if (call_stopping()) syserr_raise(OP_READ_TEXT, EINTR);
    ssize_t r = call_read(fd_of(handle), buf, n);
    if (r < 0) syserr_raise(OP_READ_TEXT, errno);
    return size_t(r);
}

void files_sys_close(FileHandle handle) {
    if (!close_fd(fd_of(handle))) syserr_raise(OP_CLOSE, errno);
}

void files_create_listing(BinaryFile& f, const std::string& name) {
    // Made anew, the run's alone (0600), never through a link: an old
    // listing's name goes first (a file it is a second name of stays as
    // it is), and anything else of that name is refused.
    At at = files_at(name);
    struct stat st;
    int looked = call_fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno != ENOENT) files_raise(OP_CREATE_LISTING, errno, at);
    if (looked == 0) {
        if (!S_ISREG(st.st_mode)) failure_raise(ERR_ACCESS, OP_CREATE_LISTING);
        if (call_unlink(at.dir, at.name.c_str()) != 0 && errno != ENOENT)
            files_raise(OP_CREATE_LISTING, errno, at);
    }
    f.handle = open_regular(at, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, OP_CREATE_LISTING);
    listing_name = name;
    writing_listing = fd_of(f.handle);
}

bool files_keep_listing(int fd) {
    if (fd != writing_listing) return false;
    writing_listing = -1;
    held_forget(fd);
    // Kept for reading only, as a listing read by its name would be: a
    // file the run holds open for writing could not be leased, should the
    // listing be among the entries it moves. The new descriptor is one of
    // the same open file, through the process's own table of them; where
    // that is not mounted, the name is opened again and must lead to the
    // very file written.
    int reader = call_open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
    struct stat a, b;
    if (reader < 0) {
        At at = files_at(listing_name);
        reader = call_openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (reader >= 0 &&
            (call_fstat(reader, &a) != 0 || call_fstat(fd, &b) != 0 || !same_identity(a, b))) {
            call_close(reader);
            call_close(fd);
            failure_raise(ERR_ACCESS, OP_OPEN_TEXT);
        }
    }
    int code = errno;
    call_close(fd);
    if (reader < 0) syserr_raise(OP_OPEN_TEXT, code);
    if (listing_fd >= 0) call_close(listing_fd);
    listing_fd = reader;
    return true;
}

void files_write_bytes(BinaryFile& f, const unsigned char* buf, size_t n) {
    if (copy_write_bytes(f, buf, n)) return;
    if (call_write_all(fd_of(f.handle), buf, n) == 0) return;
    // The file is closed first, as after a disk that filled.
    int code = errno;
    close_file(f.handle);
    syserr_raise(OP_WRITE_BYTES, code);
}

void files_sync(const BinaryFile& f) {
    copy_settle(f);
    if (call_fsync(fd_of(f.handle)) != 0) syserr_raise(OP_SYNC, errno);
}

void files_close(BinaryFile& f) {
    if (f.handle == FileHandle::NONE) return;
    if (copy_close(f)) return;
    if (files_keep_listing(fd_of(f.handle))) {
        f.handle = FileHandle::NONE;
        return;
    }
    if (!close_file(f.handle)) syserr_raise(OP_CLOSE, errno);
}

void files_sync_directory(int dir) {
    int fd = call_openat(dir, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) syserr_raise(OP_SYNC, errno);
    // Some file systems cannot sync a directory; their entries are
    // written with the data.
    if (call_fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        int code = errno;
        close_fd(fd);
        syserr_raise(OP_SYNC, code);
    }
    call_close(fd);
}

namespace {

// A rename that cannot replace, for a file system that does not take the
// no-replace flag: a hard link never replaces, and the old name goes once
// the new one stands. 0, or -1 with errno set.
int rename_by_link(const At& from, const At& to) {
    if (call_link(from.dir, from.name.c_str(), to.dir, to.name.c_str()) != 0) return -1;
    if (call_unlink(from.dir, from.name.c_str()) == 0) return 0;
    int code = errno;
    call_unlink(to.dir, to.name.c_str());
    errno = code;
    return -1;
}

// A directory cannot be linked: it is renamed after making sure that
// nothing stands under the new name.
int rename_after_look(const At& from, const At& to) {
    struct stat st;
    if (call_fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return call_rename(from.dir, from.name.c_str(), to.dir, to.name.c_str());
}

// The no-replace rename, or on a file system without it (FAT and exFAT
// through FUSE, some network file systems) a hard link and an unlink, or,
// where there are no hard links either, a look at the new name and a plain
// rename: that leaves open only a file made under the new name by someone
// else between the look and the rename.
int rename_noreplace(const At& from, const At& to) {
    if (call_rename_noreplace(from.dir, from.name.c_str(), to.dir, to.name.c_str()) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st;
    if (call_fstatat(from.dir, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        if (rename_by_link(from, to) == 0) return 0;
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return -1;
    }
    return rename_after_look(from, to);
}

}  // namespace

void files_keep_time(const At& to, const struct stat& was) {
    struct stat now;
    if (call_fstatat(to.dir, to.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        same_times(now.st_mtim, was.st_mtim))
        return;
    struct timespec times[2] = {was.st_atim, was.st_mtim};
    call_utimensat(to.dir, to.name.c_str(), times);
}

bool files_resets_times(int dir) {
    static DirAnswer last;
    return asked_once(last, dir, [dir] { return (places_fs_traits(dir) & (FS_RESETS_TIMES | FS_UNKNOWN)) != 0; });
}

bool files_refused_name(const std::string& name, int code) {
    if (code != EINVAL && code != ENOENT && code != EPERM && code != EACCES && code != EILSEQ)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || std::strchr("\"*:<>?\\|", c)) return true;
    return false;
}

namespace {

// What a rename from one name to the other would answer, as far as looks
// can tell: 0, or its error.
int rehearsed_rename(const At& from, const At& to) {
    struct stat sf, sd, st;
    if (call_fstatat(from.dir, from.name.c_str(), &sf, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (call_fstatat(to.dir, "", &sd, AT_EMPTY_PATH) != 0) return errno;
    if (call_fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return sf.st_dev == sd.st_dev ? 0 : EXDEV;
}

}  // namespace

void files_look_of(const struct stat& st, EntryLook& look) {
    look.regular = S_ISREG(st.st_mode);
    look.kind = look.regular            ? "file"
                : S_ISDIR(st.st_mode)   ? "directory"
                : S_ISLNK(st.st_mode)   ? "link"
                : S_ISFIFO(st.st_mode)  ? "fifo"
                : S_ISSOCK(st.st_mode)  ? "socket"
                : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "device"
                                        : "other";
    look.bytes = look.regular ? int64_t(st.st_size) : 0;
    look.mtime_seconds = int64_t(st.st_mtim.tv_sec);
    look.mtime_nanoseconds = int64_t(st.st_mtim.tv_nsec);
    look.other_links = !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

bool files_in_place(const std::string& from_path, const std::string& to_path, const EntryLook& look) {
    const At from = files_at(from_path), to = files_at(to_path);
    // Where the rename finds the entry where it is to be: the two
    // directories one (asked once per destination directory: the source
    // is always the run's one), or the destination's name another link of
    // the same file, which only a file with more than one link can have.
    // Any other entry costs no look, least of all in the destination, whose
    // search grows with every entry moved there.
    static DirAnswer one_directory;
    if (asked_once(one_directory, to.dir, [&] {
            struct stat a, b;
            return call_fstatat(from.dir, "", &a, AT_EMPTY_PATH) == 0 &&
                   call_fstatat(to.dir, "", &b, AT_EMPTY_PATH) == 0 && same_identity(a, b);
        }))
        return true;
    if (!look.other_links) return false;
    struct stat sf, st;
    return call_fstatat(from.dir, from.name.c_str(), &sf, AT_SYMLINK_NOFOLLOW) == 0 &&
           call_fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_identity(sf, st);
}

void files_rename(const std::string& from_path, const std::string& to_path) {
    const At from = files_at(from_path), to = files_at(to_path);
    files_require_believed(from.dir, from.name.c_str(), OP_RENAME);
    require_not_open(from, OP_RENAME);
    // A rename is one system call, but where the file system may reset the
    // time: there it is looked at first, to be set again after.
    struct stat was;
    bool keep = files_resets_times(to.dir) &&
                call_fstatat(from.dir, from.name.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0;
    int code = 0;
    if (rehearsing()) {
        // Nothing renamed: the answer the rename would give, from a look.
        code = rehearsed_rename(from, to);
        if (code == 0) return;
    } else if (rename_noreplace(from, to) == 0) {
        if (keep) files_keep_time(to, was);
        return;
    } else {
        code = errno;
    }
    // One directory reached two ways: the entry is where it is to be.
    if ((code == EXDEV || code == EEXIST) && files_same_place(from_path, to_path)) return;
    if (files_refused_name(to.name, code)) failure_raise(ERR_BAD_FILE_NAME, OP_RENAME, code);
    // ENOENT: either the entry itself is gone or a directory is missing.
    if (code == ENOENT) {
        struct stat st;
        bool there = call_fstatat(from.dir, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        files_raise(OP_RENAME, code, there ? to : from);
    }
    files_raise(OP_RENAME, code, from);
}

void files_delete(const std::string& name) {
    // A rehearsal deletes nothing (its listing was never made).
    if (rehearsing()) return;
    const At at = files_at(name);
    require_not_open(at, OP_DELETE);
    if (call_unlink(at.dir, at.name.c_str()) != 0) files_raise(OP_DELETE, errno, at);
}

std::string files_join(const std::string& directory, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        failure_raise(ERR_BAD_FILE_NAME, OP_JOIN);
    return directory + "/" + name;
}

namespace {

[[noreturn]] void listing_failed(DIR* dir, int code) {
    call_closedir(dir);
    syserr_raise(OP_LISTING, code);
}

}  // namespace

bool files_list_directory(const std::string& directory, std::vector<DirEntry>& entries) {
    // The directory itself, read from its start through a descriptor of
    // its own.
    int fd = call_openat(files_directory(directory), ".", O_RDONLY | O_DIRECTORY);
    DIR* dir = fd >= 0 ? call_fdopendir(fd) : nullptr;
    if (!dir) {
        // A source that is missing (or is no directory) lists as empty; one
        // that exists but cannot be read is a failure, not an empty run.
        int code = errno;
        if (fd >= 0) call_close(fd);
        if (code == ENOENT || code == ENOTDIR) return false;
        syserr_raise(OP_LISTING, code);
    }
    int dfd = dirfd(dir);
    // A run with more rights than its user's first asks which mount each
    // entry lies on, without a word to its file system: an entry that is
    // the mount point of a FUSE mount another user made (on a file they
    // own) is listed by the time the kernel has at hand, and refused when
    // its turn comes; such a mount must not hold the listing. On a file
    // system of the machine's own that time is the one a look would give.
    unsigned long long dir_mount = 0;
    const bool looks_first = files_privileged() && call_mount_of(dfd, "", &dir_mount, nullptr) == 0;
    const bool local = looks_first && !places_lease_blind(dfd);
    while (struct dirent* e = call_readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        unsigned long long mount;
        struct stat st;
        if (!(looks_first && call_mount_of(dfd, e->d_name, &mount, &st) == 0 &&
              ((mount == dir_mount && local) || (mount != dir_mount && !files_mount_believed_id(mount)))) &&
            call_fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry gone since it was read is simply not listed.
            if (errno == ENOENT) continue;
            listing_failed(dir, errno);
        }
        // Its look, for the record's line should it move by a rename.
        DirEntry entry = {int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec), e->d_name, nullptr, {}};
        files_look_of(st, entry.look);
        entries.push_back(std::move(entry));
    }
    if (errno != 0) listing_failed(dir, errno);
    call_closedir(dir);
    return true;
}
