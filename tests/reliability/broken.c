/* broken.c: a deliberately broken build, for the suite's self-check.
 *
 * Preloaded into the program, it breaks one promise, chosen by the
 * environment variable VELTRA_BREAK: "rename" makes every rename a bare
 * rename that replaces, "fsync" makes fsync a no-op, "write" makes the
 * first write of a block or more to a regular file report success without
 * writing (an ignored write error), "inplace" makes a rename within one directory
 * (how a finished copy is put under its name) write the copy into the file
 * that the new name already names, emptied first, and remove the old name
 * (a copy that empties in place). Each checker of the suite must catch its
 * one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int broken(const char *what) {
    const char *mode = getenv("VELTRA_BREAK");
    return mode && strcmp(mode, what) == 0;
}

/* The directory that holds name (relative to dir), as st. */
static int parent_of(int dir, const char *name, struct stat *st) {
    char path[4096];
    const char *slash = strrchr(name, '/');
    if (!slash) return fstatat(dir, ".", st, 0);
    size_t n = slash == name ? 1 : (size_t)(slash - name);
    if (n >= sizeof path) return -1;
    memcpy(path, name, n);
    path[n] = 0;
    return fstatat(dir, path, st, 0);
}

static int same_directory(int olddir, const char *old, int newdir, const char *new_) {
    struct stat a, b;
    return parent_of(olddir, old, &a) == 0 && parent_of(newdir, new_, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static int copy_in_place(int olddir, const char *old, int newdir, const char *new_) {
    int in = openat(olddir, old, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = openat(newdir, new_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return -1;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n) break;
    close(in);
    close(out);
    return unlinkat(olddir, old, 0);
}

int renameat2(int olddir, const char *old, int newdir, const char *new_, unsigned flags) {
    if (broken("inplace") && same_directory(olddir, old, newdir, new_))
        return copy_in_place(olddir, old, newdir, new_);
    if (broken("rename")) return renameat(olddir, old, newdir, new_);
    int (*real)(int, const char *, int, const char *, unsigned) =
        (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(olddir, old, newdir, new_, flags);
}

int renameat(int olddir, const char *old, int newdir, const char *new_) {
    if (broken("inplace") && same_directory(olddir, old, newdir, new_))
        return copy_in_place(olddir, old, newdir, new_);
    int (*real)(int, const char *, int, const char *) =
        (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return real(olddir, old, newdir, new_);
}

int rename(const char *old, const char *new_) {
    if (broken("inplace") && same_directory(AT_FDCWD, old, AT_FDCWD, new_))
        return copy_in_place(AT_FDCWD, old, AT_FDCWD, new_);
    int (*real)(const char *, const char *) =
        (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return real(old, new_);
}

int fsync(int fd) {
    if (broken("fsync")) return 0;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

ssize_t write(int fd, const void *buf, size_t n) {
    static int blocks;
    struct stat st;
    if (broken("write") && fd > 2 && n >= 16384 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ++blocks == 1)
        return (ssize_t)n;
    ssize_t (*real)(int, const void *, size_t) =
        (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    return real(fd, buf, n);
}
