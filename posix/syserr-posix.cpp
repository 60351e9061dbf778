// syserr-posix.cpp: errno to the numbered errors.

#include "services/syserr.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "services/process.h"

namespace {

// True when the directory part of path names an existing directory.
bool directory_exists(const char* path) {
    std::string name = path;
    size_t slash = name.find_last_of('/');
    // The last slash decides: "a.txt" gives ".", "/a.txt" gives "/", and "d/e/a.txt" gives "d/e".
    // Without the case for 0, the root would become an empty name, which stat refuses.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat st;
    // stat follows links, so a link to a directory counts; a directory that cannot be looked up
    // for any reason counts as missing.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FailErr syserr_number(FailOp op, int code, const char* path) {
    switch (code) {
    case ENOENT:
        // ENOENT alone does not tell a missing file from a missing directory, so the directory is
        // looked up now; with a null path the answer is file not found. That stat may overwrite
        // errno, but code is a copy.
        return path && !directory_exists(path) ? ERR_PATH_NOT_FOUND : ERR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERR_PATH_NOT_FOUND;
    case EEXIST:
    case ENOTEMPTY:
        return ERR_FILE_EXISTS;
    case EXDEV:
        return ERR_RENAME_ACROSS_DISKS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case EBADF:
        return ERR_ACCESS;
    case EROFS:
    case EBUSY:
    case ETXTBSY:
        return ERR_PERMISSION_DENIED;
    case EMFILE:
    case ENFILE:
        return ERR_TOO_MANY_FILES;
    case ENAMETOOLONG:
    case EILSEQ:
        return ERR_BAD_FILE_NAME;
    case ENOMEM:
        return ERR_OUT_OF_MEMORY;
    case ENXIO:
    case ENODEV:
        return ERR_DEVICE_UNAVAILABLE;
    case EAGAIN:
        return ERR_DEVICE_TIMEOUT;
    case EPIPE:
        return ERR_DEVICE_FAULT;
    case ENOMEDIUM:
        return ERR_DISK_NOT_READY;
    case EMEDIUMTYPE:
        return ERR_MEDIA;
    case EIO:
        return ERR_DEVICE_IO;
    default:
        // Codes without a case depend on op here: EINVAL gives ERR_ILLEGAL_FUNCTION for a rename
        // and ERR_DEVICE_IO otherwise.
        return op == OP_RENAME ? ERR_ILLEGAL_FUNCTION : ERR_DEVICE_IO;
    }
}

void syserr_raise(FailOp op, int code, const char* path) {
    // Taken before the mapping, where EINTR has no case and would count as a device error.
    if (code == EINTR) process_break(false);
    failure_raise(syserr_number(op, code, path), op, code);
}
