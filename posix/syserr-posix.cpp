// syserr-posix.cpp: errno to the numbered errors.

#include "services/syserr.h"

#include <cerrno>
#include <string>

#include "services/process.h"

// Turns an errno value into the program's numbered error by a plain switch, with several codes
// sharing one number. The path is ignored, and the operation counts only for codes that have no
// case of their own.
FailErr syserr_number(FailOp op, int code, const char*) {
    switch (code) {
    case ENOENT:
        // Which of the two is files_raise's, through the directory held.
        return ERR_FILE_NOT_FOUND;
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
        // EINVAL, for example, has no case: from a rename it gives ERR_ILLEGAL_FUNCTION, from any
        // other operation ERR_DEVICE_IO.
        return op == OP_RENAME ? ERR_ILLEGAL_FUNCTION : ERR_DEVICE_IO;
    }
}

void syserr_raise(FailOp op, int code, const char* path) {
    // Tested before the mapping because the switch has no case for EINTR: a stop would otherwise
    // be reported as a device or rename error.
    if (code == EINTR) process_break(false);
    failure_raise(syserr_number(op, code, path), op, code);
}
