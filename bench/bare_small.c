/* bare_small.c: the peer of a cross-drive run of small files, doing the
 * same durable steps with nothing else: for every entry of SRC, the
 * 16384-byte read/write loop into a new file of its own in DST, futimens
 * with the source's times, fchmod, fsync of the copy, a rename to its name,
 * fsync of DST, unlink of the source.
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
    unsigned n_made = 0;
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        char part[64];
        snprintf(part, sizeof part, ".part-%u", ++n_made);
        int in = openat(from, e->d_name, O_RDONLY);
        int out = openat(to, part, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (in < 0 || out < 0) return 1;
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, (size_t)n) != n) return 1;
        struct stat st;
        fstat(in, &st);
        struct timespec t[2] = {st.st_atim, st.st_mtim};
        futimens(out, t);
        fchmod(out, st.st_mode & 0777);
        if (fsync(out) != 0) return 1;
        close(in);
        close(out);
        if (renameat(to, part, to, e->d_name) != 0) return 1;
        fsync(to);
        if (unlinkat(from, e->d_name, 0) != 0) return 1;
    }
    return 0;
}
