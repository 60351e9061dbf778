// lock-posix.cpp: the run's locks, which keep a second run off the same
// directories.
//
// The locks are files of the run's own, in a directory only the run's user
// may open, named after the identity of the directory each stands for:
// never the directories themselves, which any user who can open them
// could lock too and so stop every run.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/files.h"

namespace {

// The place of the run's locks: a directory of the run's user's own, which
// no one else may write, so that no other user can take a lock of the
// run's and stop it or make it skip. Made where it is missing; -1 when it
// cannot be made there (no such parent, a read-only one), for the next
// place to be tried. One that is there but is not the run's own (another
// user's, a link, one others may write) stops the run: someone else has
// taken the place, and a run without its lock could meet a second run.
int own_directory(const std::string& dir) {
    if (call_mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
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
    int fd = call_openat(place, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    if (call_flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        call_close(fd);
        if (code == EWOULDBLOCK) failure_raise(ERR_PERMISSION_DENIED, OP_LOCK, code);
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
