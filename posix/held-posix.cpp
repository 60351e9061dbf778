// held-posix.cpp: what the run holds, remembered by the call layer: its
// open files (so that a rename or delete of one fails with "File already
// open"), the unfinished copy of the moment and the source held for its
// lease, so that any end of the process lets go of them all.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "posix/held-posix.h"
#include "posix/posix.h"

namespace {

struct OpenFile {
    int fd;
    dev_t dev;
    ino_t ino;
    std::string base;  // the last part of the name it was opened by
};

std::string base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::vector<OpenFile> open_files;

char unfinished[4096];
int unfinished_dir = AT_FDCWD;
int lease_fd = -1;

// The run's locks: the place they lie in, the lock file held and its name.
struct HeldLock {
    int place = -1, fd = -1;
    char name[64] = {};
};
HeldLock locks[2];

}  // namespace

void held_remember(int fd, const char* name) {
    struct stat st;
    if (fstat(fd, &st) != 0) st = {};
    open_files.push_back({fd, st.st_dev, st.st_ino, base_name(name)});
}

void held_forget(int fd) {
    for (size_t i = 0; i < open_files.size(); ++i)
        if (open_files[i].fd == fd) {
            open_files.erase(open_files.begin() + long(i));
            return;
        }
}

bool held_may_be_open(const char* path) {
    std::string base = base_name(path);
    for (const OpenFile& o : open_files)
        if (o.base == base) return true;
    return false;
}

bool held_is_open(dev_t dev, ino_t ino) {
    for (const OpenFile& o : open_files)
        if (o.dev == dev && o.ino == ino) return true;
    return false;
}

void held_close_all() {
    while (!open_files.empty()) {
        int fd = open_files.back().fd;
        open_files.pop_back();
        close(fd);
    }
    held_remove_unfinished();
    held_forget_source();
    held_let_go_locks();
}

void held_remember_lock(int place, int fd, const char* name) {
    for (HeldLock& l : locks)
        if (l.fd < 0 && std::strlen(name) < sizeof l.name) {
            l.place = place;
            l.fd = fd;
            std::strcpy(l.name, name);
            return;
        }
}

bool held_is_lock(dev_t dev, ino_t ino) {
    struct stat st;
    for (const HeldLock& l : locks)
        if (l.fd >= 0 && fstat(l.fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
    return false;
}

void held_let_go_locks() {
    // Removed while still held: a run that opened the file meanwhile takes
    // the lock once it is let go, finds the name no longer naming it and
    // takes the lock again under a new file.
    for (HeldLock& l : locks) {
        if (l.fd < 0) continue;
        unlinkat(l.place, l.name, 0);
        close(l.fd);
        close(l.place);
        l.fd = l.place = -1;
    }
}

void held_remember_unfinished(int dir, const char* name) {
    size_t n = std::strlen(name);
    if (n >= sizeof unfinished) n = 0;  // too long to keep: nothing kept
    std::memcpy(unfinished, name, n);
    unfinished[n] = '\0';
    unfinished_dir = dir;
}

void held_forget_unfinished() { unfinished[0] = '\0'; }

void held_remove_unfinished() {
    if (unfinished[0]) unlinkat(unfinished_dir, unfinished, 0);
    unfinished[0] = '\0';
}

void held_remember_source(int fd) { lease_fd = fd; }

void held_forget_source() {
    if (lease_fd >= 0) close(lease_fd);
    lease_fd = -1;
}
