/* forgefs.c: a FUSE file system of the tests' own that says what a hostile
 * user's would: files it calls root's, set-user-ID, with file capabilities,
 * and, once told (SIGUSR1, or --hang from the start), an answer to no
 * request at all.
 *
 *   forgefs POINT UID [--file] [--hang]
 *
 * Mounted by root on POINT as if user UID had mounted it (the mount's
 * user_id= is UID, allow_other, nosuid and nodev as a user's mount always
 * is), then served in the foreground until it is unmounted or killed.
 * The tree:
 *   /          a directory of UID's, 0755
 *   /tool      root's, 04755, 20000 bytes
 *   /capped    root's, 0755, security.capability cap_setuid,cap_setgid=ep
 *   /held      root's, 0644 (for a process to hold open)
 *   /sub/deep  UID's, 0644
 * With --file the mount's root is a regular file of UID's instead, 0644
 * (a mount over a file the user owns). Read only.
 */

#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

static uid_t owner;
static int file_root;
static volatile sig_atomic_t hang;

enum { TOOL_SIZE = 20000 };
static const char DEEP[] = "deep file\n";
static const char ROOT_FILE[] = "mounted over\n";

/* cap_setuid and cap_setgid, permitted and effective, revision 2. */
static const unsigned char CAPS[20] = {0x01, 0x00, 0x00, 0x02, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

static void on_usr1(int sig) {
    (void)sig;
    hang = 1;
}

/* Once hanging, a request is never answered. */
static void maybe_hang(void) {
    while (hang) pause();
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    maybe_hang();
    memset(st, 0, sizeof *st);
    st->st_nlink = 1;
    if (strcmp(path, "/") == 0) {
        st->st_uid = st->st_gid = owner;
        st->st_mode = file_root ? S_IFREG | 0644 : S_IFDIR | 0755;
        st->st_size = file_root ? (off_t)strlen(ROOT_FILE) : 0;
        st->st_nlink = file_root ? 1 : 3;
    } else if (file_root) {
        return -ENOENT;
    } else if (strcmp(path, "/tool") == 0) {
        st->st_mode = S_IFREG | 04755;
        st->st_size = TOOL_SIZE;
    } else if (strcmp(path, "/capped") == 0) {
        st->st_mode = S_IFREG | 0755;
        st->st_size = TOOL_SIZE;
    } else if (strcmp(path, "/held") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_size = 5;
    } else if (strcmp(path, "/sub") == 0) {
        st->st_uid = st->st_gid = owner;
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (strcmp(path, "/sub/deep") == 0) {
        st->st_uid = st->st_gid = owner;
        st->st_mode = S_IFREG | 0644;
        st->st_size = (off_t)strlen(DEEP);
    } else {
        return -ENOENT;
    }
    return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    maybe_hang();
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    if (strcmp(path, "/") == 0) {
        const char* names[] = {"tool", "capped", "held", "sub"};
        for (size_t i = 0; i < sizeof names / sizeof *names; ++i) fill(buf, names[i], NULL, 0, 0);
    } else if (strcmp(path, "/sub") == 0) {
        fill(buf, "deep", NULL, 0, 0);
    } else {
        return -ENOENT;
    }
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    (void)path;
    maybe_hang();
    return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EROFS;
}

static int fs_read(const char* path, char* buf, size_t n, off_t at, struct fuse_file_info* fi) {
    (void)fi;
    maybe_hang();
    const char* text = NULL;
    size_t size = 0;
    if (strcmp(path, "/tool") == 0 || strcmp(path, "/capped") == 0) {
        size = TOOL_SIZE;
    } else if (strcmp(path, "/sub/deep") == 0) {
        text = DEEP;
        size = strlen(DEEP);
    } else if (strcmp(path, "/") == 0) {
        text = ROOT_FILE;
        size = strlen(ROOT_FILE);
    } else if (strcmp(path, "/held") == 0) {
        text = "held\n";
        size = 5;
    }
    if ((size_t)at >= size) return 0;
    if (n > size - (size_t)at) n = size - (size_t)at;
    for (size_t i = 0; i < n; ++i) buf[i] = text ? text[at + (off_t)i] : (char)('a' + (at + (off_t)i) % 26);
    return (int)n;
}

static int fs_getxattr(const char* path, const char* name, char* value, size_t n) {
    maybe_hang();
    if (strcmp(path, "/capped") != 0 || strcmp(name, "security.capability") != 0) return -ENODATA;
    if (n == 0) return sizeof CAPS;
    if (n < sizeof CAPS) return -ERANGE;
    memcpy(value, CAPS, sizeof CAPS);
    return sizeof CAPS;
}

static int fs_listxattr(const char* path, char* list, size_t n) {
    static const char NAMES[] = "security.capability";
    maybe_hang();
    if (strcmp(path, "/capped") != 0) return 0;
    if (n == 0) return sizeof NAMES;
    if (n < sizeof NAMES) return -ERANGE;
    memcpy(list, NAMES, sizeof NAMES);
    return sizeof NAMES;
}

static const struct fuse_operations OPS = {
    .getattr = fs_getattr,
    .readdir = fs_readdir,
    .open = fs_open,
    .read = fs_read,
    .getxattr = fs_getxattr,
    .listxattr = fs_listxattr,
};

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: forgefs POINT UID [--file] [--hang]\n");
        return 2;
    }
    owner = (uid_t)strtoul(argv[2], NULL, 10);
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--file") == 0) file_root = 1;
        if (strcmp(argv[i], "--hang") == 0) hang = 1;
    }
    signal(SIGUSR1, on_usr1);
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror("/dev/fuse");
        return 1;
    }
    char options[256];
    snprintf(options, sizeof options, "fd=%d,rootmode=%o,user_id=%u,group_id=%u,allow_other", fd,
             file_root ? 0100000 : 040000, (unsigned)owner, (unsigned)owner);
    if (mount("forgefs", argv[1], "fuse.forgefs", MS_NOSUID | MS_NODEV, options) != 0) {
        perror("mount");
        return 1;
    }
    /* libfuse takes over a device that is already mounted by its name. */
    char device[32];
    snprintf(device, sizeof device, "/dev/fd/%d", fd);
    char* fuse_argv[] = {argv[0], "-o", "default_permissions,attr_timeout=0,entry_timeout=0", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse* f = fuse_new(&args, &OPS, sizeof OPS, NULL);
    if (!f || fuse_mount(f, device) != 0) {
        umount2(argv[1], MNT_DETACH);
        return 1;
    }
    /* Not fuse_loop's signal handling: a test ends it by unmounting. */
    int status = fuse_loop(f);
    fuse_unmount(f);
    fuse_destroy(f);
    return status == 0 ? 0 : 1;
}
