/* bare_list.c: the peer of the listing step: readdir, fstatat of every
 * entry, a sort by last-write time and name, the names written one per
 * line with CR LF. Usage: bare_list DIR OUT */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

struct entry { struct timespec t; char *name; };

static int by_time(const void *a, const void *b) {
    const struct entry *x = a, *y = b;
    if (x->t.tv_sec != y->t.tv_sec) return x->t.tv_sec < y->t.tv_sec ? -1 : 1;
    if (x->t.tv_nsec != y->t.tv_nsec) return x->t.tv_nsec < y->t.tv_nsec ? -1 : 1;
    return strcmp(x->name, y->name);
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    DIR *d = opendir(argv[1]);
    if (!d) return 1;
    size_t cap = 1024, n = 0;
    struct entry *v = malloc(cap * sizeof *v);
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (n == cap) v = realloc(v, (cap *= 2) * sizeof *v);
        v[n].t = st.st_mtim;
        v[n++].name = strdup(e->d_name);
    }
    qsort(v, n, sizeof *v, by_time);
    FILE *out = fopen(argv[2], "wb");
    for (size_t i = 0; i < n; ++i) fprintf(out, "%s\r\n", v[i].name);
    return fclose(out) != 0;
}
