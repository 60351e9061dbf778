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
#include "posix/files-posix.h"
#include "posix/held-posix.h"
#include "posix/posix.h"
#include "services/failure.h"

namespace {

volatile sig_atomic_t lease_broken = 0;

void on_lease_break(int) { lease_broken = 1; }

// The value of the field ("flags:", "mnt_id:", "ino:") in an fdinfo
// text, or -1 when it has none.
long long field(const std::string& text, const char* name, int base) {
    size_t at = text.compare(0, std::strlen(name), name) == 0 ? 0 : text.find(std::string("\n") + name);
    if (at == std::string::npos) return -1;
    if (at > 0 || text[0] == '\n') ++at;
    return std::strtoll(text.c_str() + at + std::strlen(name), nullptr, base);
}

// The text of a small file of the process table, or "" when it cannot be
// read.
std::string proc_text(const std::string& path) {
    char buf[1024];
    ssize_t n = call_proc_read(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// True when a process the run can see holds the file (device, inode) open
// for writing, in any mode but read only (or in any mode at all, readers
// too). Processes of other users are not
// visible without the rights to look. Each descriptor is known by what the
// process table says of it (its mount and inode), never by a look at the
// file itself: that would enter its file system, which may be a mount
// that never answers. Where the kernel does not say a descriptor's inode,
// nothing can be told this way (*told false).
bool writer_visible(dev_t dev, ino_t ino, bool* told, bool readers_too = false) {
    *told = true;
    DIR* procs = call_proc_opendir("/proc");
    if (!procs) return false;
    bool found = false;
    std::string self = std::to_string(getpid());
    while (!found) {
        struct dirent* p = call_proc_readdir(procs);
        if (!p) break;
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
        std::string base = std::string("/proc/") + p->d_name;
        DIR* fds = call_proc_opendir((base + "/fd").c_str());
        if (!fds) continue;
        while (struct dirent* e = call_proc_readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            std::string info = proc_text(base + "/fdinfo/" + e->d_name);
            if (info.empty()) continue;
            long long inode = field(info, "ino:", 10);
            if (inode < 0) {
                *told = false;
                break;
            }
            if (ino_t(inode) != ino) continue;
            long long flags = field(info, "flags:", 8);
            if (flags < 0 || (!readers_too && (flags & O_ACCMODE) == O_RDONLY)) continue;
            long long mount = field(info, "mnt_id:", 10);
            // The process's own mount ids, in its own mount namespace.
            if (mount >= 0 && files_mount_device(base + "/mountinfo", (unsigned long long)mount) == dev) {
                found = true;
                break;
            }
        }
        call_closedir(fds);
        if (!*told) break;
    }
    call_closedir(procs);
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
    bool told;
    if (writer_visible(move.source.st_dev, move.source.st_ino, &told))
        failure_raise(ERR_PERMISSION_DENIED, OP_OPEN_BINARY, EAGAIN);
}

bool writers_broke() { return lease_broken != 0; }

bool writers_open_anywhere(dev_t dev, ino_t ino) {
    bool told;
    return writer_visible(dev, ino, &told, true) || !told;
}

// A writer opened the source while it was copied: the copy is abandoned.
void writers_require_none() {
    if (!lease_broken) return;
    failure_raise(ERR_PERMISSION_DENIED, OP_CHECK_SOURCE, EAGAIN);
}

void writers_release() {
    if (move.source_fd < 0) return;
    call_fcntl(move.source_fd, F_SETLEASE, F_UNLCK);
    held_forget_source();
    move_let_go_source();
}
