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

#include "posix/copy-posix.h"
#include "posix/files-posix.h"
#include "posix/posix.h"
#include "services/failure.h"
#include "services/files.h"

namespace {

// The place of the run's locks: a directory of the run's user's own, which
// no one else may open, so that no other user can take a lock of the run's
// and stop it or make it skip. -1 when there is none to be had: the run
// then goes unlocked, as it would be without this net.
int own_directory(const std::string& dir) {
    call_mkdir(dir.c_str(), 0700);
    int fd = call_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st;
    if (fd >= 0 && (call_fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        call_close(fd);
        return -1;
    }
    return fd;
}

int lock_place() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    int fd = -1;
    if (files_privileged()) fd = own_directory("/run/veltra");
    else if (runtime && runtime[0] == '/') fd = own_directory(std::string(runtime) + "/veltra");
    return fd >= 0 ? fd : own_directory("/tmp/veltra-" + std::to_string(geteuid()));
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
