/* bare_copy.c: the peer of a cross-drive move: a bare 16384-byte
 * read/write loop, then fsync of the copy and of its directory, then the
 * source deleted. Usage: bare_copy SOURCE DEST DESTDIR [nosync] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    int sync = !(argc > 4 && strcmp(argv[4], "nosync") == 0);
    static char buf[16384];
    int in = open(argv[1], O_RDONLY), out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) return 1;
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n) return 1;
    if (sync && fsync(out) != 0) return 1;
    close(in);
    close(out);
    int dir = open(argv[3], O_RDONLY | O_DIRECTORY);
    if (sync) fsync(dir);
    close(dir);
    return unlink(argv[1]) != 0;
}
