/* flipfs.c: a FUSE file system of the tests' own that gives back other
 * bytes than it took: every file is kept as written in a backing
 * directory, but a read of a file that holds more than 64 bytes returns
 * its byte 64 with one bit changed (a disk that lies). Everything else
 * passes through.
 *
 *   flipfs [--cached] BACKING POINT
 *
 * Served in the foreground, single-threaded, until unmounted or killed;
 * mounted with direct_io, so that no page cache stands between a read and
 * the file system. With --cached, the kernel keeps what was written in
 * its page cache, across opens too, and an open for direct I/O is
 * refused: a read gives back the true bytes it still holds in memory, and
 * the lie only once those pages are dropped.
 */

#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static const char* backing;
static int cached;

/* An open's way past the page cache, or into it. */
static int opened(struct fuse_file_info* fi, int fd) {
    fi->fh = (uint64_t)fd;
    fi->direct_io = cached ? 0 : 1;
    fi->keep_cache = cached ? 1 : 0;
    return 0;
}

static void real(char out[PATH_MAX], const char* path) { snprintf(out, PATH_MAX, "%s%s", backing, path); }

static int fail(int r) { return r < 0 ? -errno : r; }

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    char p[PATH_MAX];
    real(p, path);
    return fail(lstat(p, st));
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    char p[PATH_MAX];
    real(p, path);
    DIR* d = opendir(p);
    if (!d) return -errno;
    struct dirent* e;
    while ((e = readdir(d))) fill(buf, e->d_name, NULL, 0, 0);
    closedir(d);
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    char p[PATH_MAX];
    real(p, path);
    if (cached && (fi->flags & O_DIRECT)) return -EINVAL;
    int fd = open(p, fi->flags & ~(O_DIRECT | O_NOATIME));
    if (fd < 0) return -errno;
    return opened(fi, fd);
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    char p[PATH_MAX];
    real(p, path);
    if (cached && (fi->flags & O_DIRECT)) return -EINVAL;
    int fd = open(p, (fi->flags & ~(O_DIRECT | O_NOATIME)) | O_CREAT, mode);
    if (fd < 0) return -errno;
    return opened(fi, fd);
}

static int fs_read(const char* path, char* buf, size_t n, off_t at, struct fuse_file_info* fi) {
    (void)path;
    ssize_t r = pread((int)fi->fh, buf, n, at);
    if (r < 0) return -errno;
    struct stat st;
    if (fstat((int)fi->fh, &st) == 0 && st.st_size > 64 && at <= 64 && at + r > 64) buf[64 - at] ^= 0x10;
    return (int)r;
}

static int fs_write(const char* path, const char* buf, size_t n, off_t at, struct fuse_file_info* fi) {
    (void)path;
    return fail((int)pwrite((int)fi->fh, buf, n, at));
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    return fail(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int fs_unlink(const char* path) {
    char p[PATH_MAX];
    real(p, path);
    return fail(unlink(p));
}

static int fs_mkdir(const char* path, mode_t mode) {
    char p[PATH_MAX];
    real(p, path);
    return fail(mkdir(p, mode));
}

static int fs_rmdir(const char* path) {
    char p[PATH_MAX];
    real(p, path);
    return fail(rmdir(p));
}

static int fs_rename(const char* from, const char* to, unsigned int flags) {
    char a[PATH_MAX], b[PATH_MAX];
    real(a, from);
    real(b, to);
    if (flags & RENAME_NOREPLACE) {
        if (access(b, F_OK) == 0) return -EEXIST;
    } else if (flags) {
        return -EINVAL;
    }
    return fail(rename(a, b));
}

static int fs_link(const char* from, const char* to) {
    char a[PATH_MAX], b[PATH_MAX];
    real(a, from);
    real(b, to);
    return fail(link(a, b));
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    (void)fi;
    char p[PATH_MAX];
    real(p, path);
    return fail(chmod(p, mode));
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    (void)fi;
    char p[PATH_MAX];
    real(p, path);
    return fail(lchown(p, uid, gid));
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (fi) return fail(ftruncate((int)fi->fh, size));
    char p[PATH_MAX];
    real(p, path);
    return fail(truncate(p, size));
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    (void)fi;
    char p[PATH_MAX];
    real(p, path);
    return fail(utimensat(AT_FDCWD, p, tv, AT_SYMLINK_NOFOLLOW));
}

static int fs_access(const char* path, int mode) {
    char p[PATH_MAX];
    real(p, path);
    return fail(access(p, mode));
}

/* With --cached, the kernel keeps its pages even where a file's time or
 * length changes under them (a copy's times set after its bytes). */
static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    if (cached) {
        conn->want &= ~(unsigned)FUSE_CAP_AUTO_INVAL_DATA;
        cfg->kernel_cache = 1;
    }
    return NULL;
}

static const struct fuse_operations ops = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .release = fs_release,
    .fsync = fs_fsync,
    .unlink = fs_unlink,
    .mkdir = fs_mkdir,
    .rmdir = fs_rmdir,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .utimens = fs_utimens,
    .access = fs_access,
};

int main(int argc, char** argv) {
    cached = argc == 4 && strcmp(argv[1], "--cached") == 0;
    if (argc != 3 + cached) {
        fprintf(stderr, "usage: flipfs [--cached] BACKING POINT\n");
        return 2;
    }
    char* program = argv[0];
    argv += cached;
    static char back[PATH_MAX];
    if (!realpath(argv[1], back)) {
        perror(argv[1]);
        return 2;
    }
    backing = back;
    char* args[] = {program, "-f", "-s", "-o", "allow_other,default_permissions", argv[2], NULL};
    return fuse_main(6, args, &ops, NULL);
}
