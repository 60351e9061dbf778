// dirs-posix.cpp: the run's directories, each opened once.
//
// A run may be root in directories that other users write. The working
// directory, and from the lock step on the source and the destination, are
// opened once and held for the whole run; every call on an entry goes
// through the descriptor of its directory and the entry's bare name, so
// that a directory renamed away or replaced by a link meanwhile changes
// nothing: the run goes on in the directory it opened. The two directory
// texts are resolved one component at a time, and a symbolic link met on
// the way, at any depth, is followed only where its owner is root, the
// run's own user or the owner of the directory it leads to: a link that
// another user planted could lead where that user cannot reach. A ".."
// after a link is taken from where the link leads, as the kernel takes it.
// The configuration is reached by the same rules, its last part included.
//
// A directory that cannot be opened is held as unreachable, with the error
// its opening met: every call through it fails with that error, where and
// as a call through its path would have.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/held-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/record.h"
#include "services/syserr.h"

namespace {

// More links than this on the way to one directory, in all, is a loop,
// as the system counts: the walk's work stays bounded whatever links a
// user makes.
const int MOST_LINKS = 40;

struct Dir {
    std::string text;  // as the run names it: "" for the working directory
    int fd;            // or call_unreachable(the error)
};

std::vector<Dir> dirs;

// A descriptor of the same directory that can be read and synced, where
// the user may read it; else the path descriptor itself.
int readable(int path_fd) {
    int fd = call_openat(path_fd, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return path_fd;
    call_close(path_fd);
    return fd;
}

int opened_dir(const std::string& text, int from) {
    int fd = call_openat(from, text.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 && errno == EACCES) fd = call_openat(from, text.c_str(), O_PATH | O_DIRECTORY);
    return fd >= 0 ? fd : call_unreachable(errno);
}

int held(const std::string& text) {
    for (const Dir& d : dirs)
        if (d.text == text) return d.fd;
    return -1;
}

// The link rule: a link (its own status in link) is followed only where
// its owner is root, the run's own user or the owner of what it leads to
// (target, null where that is missing); and, in a run with more rights
// than its user's, never where it lies on a mount that did not make
// set-ID bits count (a stick, a user's FUSE), whose owners are only what
// the stick says. link_fd is the link's own descriptor, on a mount
// already believed (open_part).
bool link_followed(int link_fd, const struct stat& link, const struct stat* target) {
    if (files_privileged() && !files_honours_setid(link_fd)) return false;
    if (link.st_uid == 0 || link.st_uid == geteuid()) return true;
    return target && link.st_uid == target->st_uid;
}

// One part of a path in dir, not followed if it is a link, as a path
// descriptor, and its status; -1 with errno set. A part on a mount the
// run does not believe ends the run (op) before anything of it is asked.
int open_part(int dir, const char* name, struct stat* st, FailOp op) {
    int fd = call_openat(dir, name, O_PATH | O_NOFOLLOW);
    if (fd < 0) return -1;
    files_require_believed(fd, "", op);
    if (call_fstat(fd, st) == 0) return fd;
    call_close_keeping_errno(fd);
    return -1;
}

// Counts one more link on the way; false (errno ELOOP) past the most, or
// for a link with a second name: that is anyone's, as whoever may write a
// directory can give another's link a name there (where the system lets
// anyone link what they do not own).
bool link_allowed(const struct stat& st, int& links) {
    if (++links > MOST_LINKS || st.st_nlink != 1) {
        errno = ELOOP;
        return false;
    }
    return true;
}

// The directory named by text, from the directory start (borrowed), as a
// path descriptor; -1 with errno set when a part is missing or no
// directory, ELOOP for a link that is not followed, EINTR when a stop is
// asked for. links counts the links followed so far; op is the failure's
// where a part is refused.
int walk(int start, const std::string& text, int& links, FailOp op) {
    int cur = call_openat(start, text[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY);
    if (cur < 0) return -1;
    files_require_believed(cur, "", op);
    size_t at = 0;
    while (at < text.size()) {
        size_t slash = text.find('/', at);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (call_stopping()) {
            call_close(cur);
            errno = EINTR;
            return -1;
        }
        struct stat st;
        int next = open_part(cur, part.c_str(), &st, op);
        if (next < 0) {
            call_close_keeping_errno(cur);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            // The owner and the target come from the link's own
            // descriptor: what was looked at is what is followed.
            char target[PATH_MAX];
            int to = -1;
            if (link_allowed(st, links) && call_readlink(next, target, sizeof target) >= 0)
                to = walk(cur, target, links, op);
            struct stat ts;
            if (to >= 0 && call_fstat(to, &ts) != 0) {
                call_close_keeping_errno(to);
                to = -1;
            }
            if (to >= 0 && !link_followed(next, st, &ts)) {
                call_close(to);
                to = -1;
                errno = ELOOP;
            }
            call_close_keeping_errno(next);
            if (to < 0) {
                call_close_keeping_errno(cur);
                return -1;
            }
            next = to;
        } else if (!S_ISDIR(st.st_mode)) {
            call_close(next);
            call_close(cur);
            errno = ENOTDIR;
            return -1;
        }
        call_close(cur);
        cur = next;
    }
    return cur;
}

// The file named by text, from the directory start: the directory it
// really lies in (a path descriptor) and its own name there (name), every
// link on the way, the last part's included, followed by the link rule.
// A missing file is no failure here: its open fails as it would. -1 with
// errno set as walk sets it.
int walk_file(int start, const std::string& text, int& links, std::string& name, FailOp op) {
    size_t slash = text.find_last_of('/');
    name = slash == std::string::npos ? text : text.substr(slash + 1);
    int dir = walk(start, slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash),
                   links, op);
    if (dir < 0) return -1;
    if (name.empty() || name == "." || name == "..") {
        call_close(dir);
        errno = EISDIR;
        return -1;
    }
    struct stat st;
    int at = open_part(dir, name.c_str(), &st, op);
    if (at < 0 && errno == ENOENT) return dir;
    if (at < 0) {
        call_close_keeping_errno(dir);
        return -1;
    }
    if (!S_ISLNK(st.st_mode)) {
        call_close(at);
        return dir;
    }
    char target[PATH_MAX];
    int to = -1;
    std::string to_name;
    if (link_allowed(st, links) && call_readlink(at, target, sizeof target) >= 0)
        to = walk_file(dir, target, links, to_name, op);
    if (to >= 0) {
        struct stat ts;
        bool there = call_fstatat(to, to_name.c_str(), &ts, AT_SYMLINK_NOFOLLOW) == 0;
        if (!link_followed(at, st, there ? &ts : nullptr)) {
            call_close(to);
            to = -1;
            errno = ELOOP;
        }
    }
    call_close_keeping_errno(at);
    call_close_keeping_errno(dir);
    name = to_name;
    return to;
}

// Opens the directory named by text for the rest of the run. A link not
// to be followed ends the run ("Path/File access error") before anything
// is listed or moved; any other failure leaves the directory unreachable,
// to be reported by the first call that needs it.
void open_run_dir(const std::string& text, FailOp op) {
    if (held(text) != -1) return;
    int links = 0;
    int fd = walk(files_here(), text, links, op);
    if (fd < 0 && errno == ELOOP) failure_raise(ERR_ACCESS, op, ELOOP);
    if (fd < 0 && errno == EINTR) syserr_raise(op, EINTR);
    dirs.push_back({text, fd >= 0 ? readable(fd) : call_unreachable(errno)});
}

}  // namespace

int files_here() {
    int fd = held("");
    if (fd != -1) return fd;
    fd = opened_dir(".", AT_FDCWD);
    dirs.push_back({"", fd});
    return fd;
}

namespace {

// The directory a record's name lies in, as the run holds it.
std::string record_directory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void files_open_directories(const std::string& source, const std::string& dest) {
    files_require_believed(files_here(), "", OP_LOCK);
    open_run_dir(source, OP_LOCK);
    open_run_dir(dest, OP_LOCK);
    // The record's directory with them, before the lock: after it no path
    // is walked.
    if (record_asked()) open_run_dir(record_directory(record_path()), OP_OPEN_RECORD);
}

int files_directory(const std::string& text) {
    int fd = held(text);
    if (fd != -1) return fd;
    // A directory the run has not opened: taken as it is now, once.
    fd = opened_dir(text, files_here());
    dirs.push_back({text, fd});
    return fd;
}

int files_walk_file(const std::string& path, std::string& name, FailOp op) {
    int links = 0;
    int fd = walk_file(files_here(), path, links, name, op);
    if (fd < 0 && errno == ELOOP) failure_raise(ERR_ACCESS, op, ELOOP);
    if (fd < 0) files_raise(op, errno, {files_here(), path});
    return readable(fd);
}

At files_at(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {files_here(), path};
    // The directory part as the run joined it: everything before the one
    // separator it put there ("/" for an entry of the root).
    return {files_directory(path.substr(0, slash == 0 ? 1 : slash)), path.substr(slash + 1)};
}

bool files_directory_exists(int dir) {
    struct stat st;
    if (call_fstatat(dir, "", &st, AT_EMPTY_PATH) != 0) return false;
    // A directory removed while the run held it has no name left.
    return S_ISDIR(st.st_mode) && st.st_nlink > 0;
}

void files_raise(FailOp op, int code, const At& at) {
    if (code == ENOENT)
        failure_raise(files_directory_exists(at.dir) ? ERR_FILE_NOT_FOUND : ERR_PATH_NOT_FOUND, op, code);
    syserr_raise(op, code);
}

namespace {

// The record's refusals: a file the run reads, replaces or removes (its
// lock files), or the one its standard output or standard error goes to,
// would take lines meant for nobody or lose them.
bool is_run_file(const struct stat& st, int dir, const std::string& name) {
    if (places_run_file(dir, name) || held_is_lock(st.st_dev, st.st_ino)) return true;
    struct stat other;
    for (const char* run_file : {"veltra2.cfg", "FromPath.Dat"})
        if (call_fstatat(files_here(), run_file, &other, AT_SYMLINK_NOFOLLOW) == 0 && same_identity(st, other))
            return true;
    for (int out : {1, 2})
        if (call_fstat(out, &other) == 0 && S_ISREG(other.st_mode) && same_identity(st, other)) return true;
    return false;
}

}  // namespace

void files_open_record(const std::string& path, const std::string& source, const std::string& dest) {
    // Its directory, walked under the link rule with the run's two and held
    // as they are; the record itself by its own name there, never through
    // a link.
    size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") failure_raise(ERR_BAD_FILE_NAME, OP_OPEN_RECORD);
    const int dir = files_directory(record_directory(path));
    files_require_trusted_place(dir, OP_OPEN_RECORD);
    struct stat st, d;
    const bool looked = call_fstatat(dir, "", &d, AT_EMPTY_PATH) == 0;
    for (const std::string* run_dir : {&source, &dest})
        if (looked && call_fstatat(files_directory(*run_dir), "", &st, AT_EMPTY_PATH) == 0 && same_identity(st, d))
            failure_raise(ERR_ACCESS, OP_OPEN_RECORD);
    // A new record is the run's own, 0640 with its directory's group; an
    // existing one keeps its owner and mode. Never through a link, never a
    // FIFO's wait, never a device opened (nor a terminal made the run's).
    struct stat there;
    if (call_fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode))
        failure_raise(ERR_ACCESS, OP_OPEN_RECORD);
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool made = true;
    int fd = call_openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0640);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = call_openat(dir, name.c_str(), flags);
    }
    if (fd < 0) files_raise(OP_OPEN_RECORD, errno, {dir, name});
    if (call_fstat(fd, &st) != 0) syserr_raise(OP_OPEN_RECORD, errno);
    if (!S_ISREG(st.st_mode) || is_run_file(st, dir, name)) {
        if (made) call_unlink(dir, name.c_str());
        failure_raise(ERR_ACCESS, OP_OPEN_RECORD);
    }
    if (made) {
        if (call_fchmod(fd, 0640) != 0) syserr_raise(OP_OPEN_RECORD, errno);
        if (looked && d.st_gid != st.st_gid) call_fchown(fd, uid_t(-1), d.st_gid);
    }
    // A last line cut short (a crash, a full disk) is ended before the
    // run's first; a last byte that cannot be read stops the run, as the
    // first line would be glued to a cut one.
    const int ends = record_sys_ends_line(handle_of(fd));
    if (ends < 0) syserr_raise(OP_OPEN_RECORD, errno);
    held_remember(fd, name.c_str());
    record_opened(handle_of(fd), ends == 0);
}
