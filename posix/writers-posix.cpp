// writers-posix.cpp: the watch for writers of a move's source.
//
// A read lease on the source is broken (the system asks for it back) when
// another process opens it for writing; the opener waits until the run
// lets the lease go, which it does by stopping. Where a lease cannot be
// had or proves nothing, the open files of the processes the run can see
// are looked through instead.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "posix/copy-posix.h"
#include "posix/posix.h"
#include "services/failure.h"

namespace {

volatile sig_atomic_t lease_broken = 0;

void on_lease_break(int) { lease_broken = 1; }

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

}  // namespace

// Takes a read lease on the open source, or finds out another way whether
// it is being written. A writer stops the run ("Permission denied", a
// sharing violation); where neither way can tell, the run goes on, and the
// checks before the publish and the delete see any change made.
void writers_watch(int fd) {
    static bool handler = false;
    if (!handler) {
        struct sigaction sa = {};
        sa.sa_handler = on_lease_break;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGIO, &sa, nullptr);
        handler = true;
    }
    lease_broken = 0;
    bool leased = call_fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    int code = errno;
    if (!leased && code == EAGAIN) failure_raise(ERR_PERMISSION_DENIED, OP_OPEN_BINARY, EAGAIN);
    if (leased && !places_lease_blind(fd)) return;
    if (writer_visible(move.source.st_dev, move.source.st_ino))
        failure_raise(ERR_PERMISSION_DENIED, OP_OPEN_BINARY, EAGAIN);
}

bool writers_broke() { return lease_broken != 0; }

// A writer opened the source while it was copied: the copy is abandoned.
void writers_require_none() {
    if (!lease_broken) return;
    failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE, EAGAIN);
}

void writers_release() {
    if (move.source_fd < 0) return;
    call_fcntl(move.source_fd, F_SETLEASE, F_UNLCK);
    call_forget_source();
    move.source_fd = -1;
}
