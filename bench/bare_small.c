/* bare_small.c: the peer of a cross-drive run of small files: for every
 * entry of SRC, the 16384-byte read/write loop into DST, fsync of the copy,
 * futimens with the source's time, fsync of DST, unlink of the source.
 * Usage: bare_small SRC DST */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    static char buf[16384];
    DIR *d = opendir(argv[1]);
    if (!d) return 1;
    int from = dirfd(d), to = open(argv[2], O_RDONLY | O_DIRECTORY);
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        int in = openat(from, e->d_name, O_RDONLY);
        int out = openat(to, e->d_name, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) return 1;
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, (size_t)n) != n) return 1;
        struct stat st;
        fstat(in, &st);
        struct timespec t[2] = {st.st_atim, st.st_mtim};
        futimens(out, t);
        if (fsync(out) != 0) return 1;
        close(in);
        close(out);
        fsync(to);
        if (unlinkat(from, e->d_name, 0) != 0) return 1;
    }
    return 0;
}
