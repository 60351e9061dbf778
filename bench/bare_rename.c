/* bare_rename.c: the peer of a same-drive run: renameat2(RENAME_NOREPLACE)
 * of every entry of SRC into DST, names read once with readdir.
 * Usage: bare_rename SRC DST */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    DIR *d = opendir(argv[1]);
    if (!d) return 1;
    size_t cap = 1024, n = 0;
    char **names = malloc(cap * sizeof *names);
    for (struct dirent *e; (e = readdir(d));) {
        if (e->d_name[0] == '.') continue;
        if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
        names[n++] = strdup(e->d_name);
    }
    closedir(d);
    int from = open(argv[1], O_RDONLY | O_DIRECTORY), to = open(argv[2], O_RDONLY | O_DIRECTORY);
    for (size_t i = 0; i < n; ++i)
        if (renameat2(from, names[i], to, names[i], RENAME_NOREPLACE) != 0) return 1;
    return 0;
}
