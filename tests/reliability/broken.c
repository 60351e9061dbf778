/* broken.c: a deliberately broken build, for the suite's self-check.
 *
 * Preloaded into the program, it breaks one promise, chosen by the
 * environment variable VELTRA_BREAK: "rename" makes every rename a bare
 * rename that replaces, "fsync" makes fsync a no-op, "write" makes the
 * second full-block write to a regular file report success without writing
 * (an ignored write error). Each checker of the suite must catch its one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int broken(const char *what) {
    const char *mode = getenv("VELTRA_BREAK");
    return mode && strcmp(mode, what) == 0;
}

int renameat2(int olddir, const char *old, int newdir, const char *new_, unsigned flags) {
    if (broken("rename")) return renameat(olddir, old, newdir, new_);
    int (*real)(int, const char *, int, const char *, unsigned) =
        (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(olddir, old, newdir, new_, flags);
}

int fsync(int fd) {
    if (broken("fsync")) return 0;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

ssize_t write(int fd, const void *buf, size_t n) {
    static int blocks;
    struct stat st;
    if (broken("write") && fd > 2 && n == 16384 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ++blocks == 2)
        return (ssize_t)n;
    ssize_t (*real)(int, const void *, size_t) =
        (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    return real(fd, buf, n);
}
