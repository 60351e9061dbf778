/* bare_rename.c: the peer of a same-drive run: renameat2(RENAME_NOREPLACE)
 * of every entry of SRC into DST, names read once with readdir. With
 * "oldest" the entries go in the order a run takes them, oldest
 * last-write time first (ties by name): each one looked at with fstatat
 * and the names sorted. The order matters to the file system: renaming in
 * the directory's own order touches its blocks one after another.
 * Usage: bare_rename SRC DST [oldest] */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

struct entry { char *name; struct timespec t; };

static int older(const void *a, const void *b) {
    const struct entry *x = a, *y = b;
    if (x->t.tv_sec != y->t.tv_sec) return x->t.tv_sec < y->t.tv_sec ? -1 : 1;
    if (x->t.tv_nsec != y->t.tv_nsec) return x->t.tv_nsec < y->t.tv_nsec ? -1 : 1;
    return strcmp(x->name, y->name);
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    DIR *d = opendir(argv[1]);
    if (!d) return 1;
    int oldest = argc > 3 && strcmp(argv[3], "oldest") == 0;
    size_t cap = 1024, n = 0;
    struct entry *names = malloc(cap * sizeof *names);
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
        names[n].name = strdup(e->d_name);
        struct stat st;
        if (oldest && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
        if (oldest) names[n].t = st.st_mtim;
        ++n;
    }
    if (oldest) qsort(names, n, sizeof *names, older);
    int from = open(argv[1], O_RDONLY | O_DIRECTORY), to = open(argv[2], O_RDONLY | O_DIRECTORY);
    for (size_t i = 0; i < n; ++i)
        if (renameat2(from, names[i].name, to, names[i].name, RENAME_NOREPLACE) != 0) return 1;
    closedir(d);
    return 0;
}
