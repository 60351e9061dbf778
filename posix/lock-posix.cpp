// lock-posix.cpp: the run's locks, which keep a second run off the same
// directories.
//
// The locks are files of the run's own, in a directory only the run's user
// may open, named after the identity of the directory each stands for:
// never the directories themselves, which any user who can open them
// could lock too and so stop every run.

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/held-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/files.h"
#include "services/rehearsal.h"

namespace {

// The place of the run's locks: a directory of the run's user's own, which
// no one else may write, so that no other user can take a lock of the
// run's and stop it or make it skip. Made where it is missing; -1 when it
// cannot be made there (no such parent, a read-only one), for the next
// place to be tried. One that is there but is not the run's own (another
// user's, a link, one others may write) stops the run: someone else has
// taken the place, and a run without its lock could meet a second run.
int own_directory(const std::string& dir) {
    // A rehearsal makes nothing: a place that is not there holds no lock.
    if (!rehearsing() && call_mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int fd = call_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0 && (errno == ENOENT || errno == EROFS)) return -1;
    if (fd < 0) failure_raise(ERR_ACCESS, OP_LOCK, errno);
    struct stat st;
    if (call_fstat(fd, &st) != 0) {
        int code = errno;
        call_close(fd);
        failure_raise(ERR_ACCESS, OP_LOCK, code);
    }
    if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        call_close(fd);
        failure_raise(ERR_ACCESS, OP_LOCK, CODE_UNTRUSTED);
    }
    return fd;
}

// The places in their order: root's under /run; a service's own runtime
// directory (systemd's RuntimeDirectory=), the user's runtime directory,
// then one under /tmp. An absolute directory of the environment only.
int lock_place() {
    std::vector<std::string> places;
    if (geteuid() == 0) {
        places.push_back("/run/veltra");
    } else {
        const struct {
            const char* variable;
            const char* under;  // the place within that directory
        } runtime[] = {{"RUNTIME_DIRECTORY", ""}, {"XDG_RUNTIME_DIR", "/veltra"}};
        for (const auto& r : runtime) {
            const char* value = std::getenv(r.variable);
            // systemd may give several, separated by colons: the first.
            std::string dir = value ? std::string(value).substr(0, std::string(value).find(':')) : "";
            if (!dir.empty() && dir[0] == '/') places.push_back(dir + r.under);
        }
    }
    places.push_back("/tmp/veltra-" + std::to_string(geteuid()));
    for (const std::string& place : places) {
        int fd = own_directory(place);
        if (fd >= 0) return fd;
    }
    return -1;
}

// True when /proc/locks shows a lock held on the file st is: a run holds
// it. Read, never taken, so that a run starting now is never stopped by a
// rehearsal.
bool lock_held(const struct stat& st) {
    int fd = call_open("/proc/locks", O_RDONLY);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = call_read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    call_close(fd);
    char want[64];
    std::snprintf(want, sizeof want, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("FLOCK") != std::string::npos && line.find(want) != std::string::npos &&
            line.find("->") == std::string::npos)
            return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// A rehearsal's look at a lock: a run holding it is the lock violation the
// run would meet.
void look_at_lock(int place, const char* name) {
    int fd = call_openat(place, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    bool held = call_fstat(fd, &st) == 0 && lock_held(st);
    call_close(fd);
    if (!held) return;
    rehearsal_why("a run is under way");
    failure_raise(ERR_PERMISSION_DENIED, OP_LOCK, EWOULDBLOCK);
}

// Locks a directory for the rest of the process, by a lock file named
// after the directory's identity: two runs on one directory find each
// other whatever way they name it. Another run holding it is a lock
// violation; a lock file that cannot be made or a file system without
// locks leaves the run unlocked.
void lock_directory(int place, int dir) {
    struct stat st;
    if (place < 0 || call_fstat(dir, &st) != 0) return;
    char name[64];
    std::snprintf(name, sizeof name, "%llx-%llx.lock", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    if (rehearsing()) {
        look_at_lock(place, name);
        return;
    }
    // The lock counts only while its name still names the file locked: a
    // run that ended meanwhile removed it, and a new one is taken.
    for (int tries = 0; tries < 100; ++tries) {
        int fd = call_openat(place, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (call_flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int code = errno;
            call_close(fd);
            if (code == EWOULDBLOCK) failure_raise(ERR_PERMISSION_DENIED, OP_LOCK, code);
            return;
        }
        struct stat held, named;
        if (call_fstat(fd, &held) == 0 && call_fstatat(place, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_identity(held, named)) {
            // The place's own descriptor goes with the lock, for its removal.
            int at = call_fcntl(place, F_DUPFD_CLOEXEC, 0);
            if (at >= 0) held_remember_lock(at, fd, name);
            return;
        }
        call_close(fd);
    }
}

}  // namespace

void files_lock_run(const std::string& source, const std::string& dest) {
    files_open_directories(source, dest);
    int here = files_here(), from = files_directory(source);
    int place = lock_place();
    lock_directory(place, here);
    struct stat a, b;
    if (call_fstat(here, &a) == 0 && call_fstat(from, &b) == 0 && S_ISDIR(b.st_mode) &&
        !same_identity(a, b))
        lock_directory(place, from);
    if (place >= 0) call_close(place);
}
