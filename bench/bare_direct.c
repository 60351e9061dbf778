/* bare_direct.c: the floor of a durable move: the file written straight to
 * the device (direct I/O, 1 MiB writes, 32 of them in flight, one thread
 * each), one flush, then the source deleted. Where the destination does
 * not take direct I/O, buffered writes. Usage: bare_direct SOURCE DEST */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

enum { PIECE = 1 << 20, DEPTH = 32 };

static int in, out;
static off_t size, next;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int failed;

static void *writer(void *unused) {
    (void)unused;
    void *buf;
    if (posix_memalign(&buf, 4096, PIECE) != 0) return NULL;
    for (;;) {
        pthread_mutex_lock(&lock);
        off_t at = next;
        next += PIECE;
        pthread_mutex_unlock(&lock);
        if (at >= size) break;
        size_t n = size - at < PIECE ? (size_t)(size - at) : PIECE;
        /* A direct write takes whole sectors: the last piece is padded and
         * the file cut to its length afterwards. */
        size_t whole = (n + 4095) / 4096 * 4096;
        if (pread(in, buf, n, at) != (ssize_t)n || pwrite(out, buf, whole, at) != (ssize_t)whole) {
            failed = 1;
            break;
        }
    }
    free(buf);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    in = open(argv[1], O_RDONLY);
    out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0600);
    if (out < 0) out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    struct stat st;
    if (in < 0 || out < 0 || fstat(in, &st) != 0) return 1;
    size = st.st_size;
    pthread_t t[DEPTH];
    for (int i = 0; i < DEPTH; ++i) pthread_create(&t[i], NULL, writer, NULL);
    for (int i = 0; i < DEPTH; ++i) pthread_join(t[i], NULL);
    if (failed || ftruncate(out, size) != 0 || fsync(out) != 0) return 1;
    close(in);
    close(out);
    return unlink(argv[1]) != 0;
}
