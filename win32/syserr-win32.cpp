// syserr-win32.cpp: the Win32 error codes as the numbered errors.

#include "services/syserr.h"

#include <string>

#include "services/process.h"
#include "win32/win32.h"

namespace {

// True when the directory part of path names an existing directory.
bool directory_exists(const char* path) {
    std::string name = path;
    size_t sep = name.find_last_of("\\/");
    // The separator stays on, so that "C:\a.txt" is looked up as the root "C:\" and not as "C:",
    // the drive's current directory. A name without a separator is looked for in the current
    // directory.
    std::string dir = sep == std::string::npos ? "." : name.substr(0, sep + 1);
    std::wstring w;
    if (!win_wide(dir, w)) return false;
    // A look that only chooses between two reports: one that cannot be
    // made says "Path not found".
    DWORD a = call_attributes(w);
    // The failure value has every bit set, the directory bit too, so it must be ruled out before
    // that bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Chooses the number from the code alone but for two cases: path matters only for
// ERROR_FILE_NOT_FOUND, and op only for codes not listed here.
FailErr syserr_number(FailOp op, int code, const char* path) {
    switch (DWORD(code)) {
    case ERROR_FILE_NOT_FOUND:
        // Without a path the directory cannot be checked and the answer is "file not found". With
        // "sub\a.txt" it is "path not found" when sub is missing or is a file.
        return path && !directory_exists(path) ? ERR_PATH_NOT_FOUND : ERR_FILE_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ERR_PATH_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_SHARING_BUFFER_EXCEEDED:
        return ERR_TOO_MANY_FILES;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_ACCESS:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_DELETE_PENDING:
        return ERR_ACCESS;
    case ERROR_NOT_SAME_DEVICE:
        return ERR_RENAME_ACROSS_DISKS;
    // A file or range in use by another lands here, apart from the refused access above;
    // lock_directory raises this same number for a lock another run holds.
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PATH_BUSY:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
        return ERR_PERMISSION_DENIED;
    case ERROR_NOT_READY:
    case ERROR_WRONG_DISK:
        return ERR_DISK_NOT_READY;
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_NOT_DOS_DISK:
    case ERROR_UNRECOGNIZED_VOLUME:
    case ERROR_UNRECOGNIZED_MEDIA:
        return ERR_MEDIA;
    case ERROR_OUT_OF_PAPER:
        return ERR_OUT_OF_PAPER;
    // A pipe whose reader has gone counts as a device fault, while a failed read is grouped with
    // the device I/O errors below.
    case ERROR_WRITE_FAULT:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return ERR_DEVICE_FAULT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
        return ERR_FILE_EXISTS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
        return ERR_DISK_FULL;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_UNICODE_TRANSLATION:
        return ERR_BAD_FILE_NAME;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
        return ERR_OUT_OF_MEMORY;
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
        return ERR_DEVICE_UNAVAILABLE;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
        return ERR_DEVICE_TIMEOUT;
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
        return ERR_DEVICE_IO;
    default:
        // An unlisted code from a rename is reported as an illegal function, from any other
        // operation as a device I/O error.
        return op == OP_RENAME ? ERR_ILLEGAL_FUNCTION : ERR_DEVICE_IO;
    }
}

void syserr_raise(FailOp op, int code, const char* path) {
    // A call cut short because a stop was asked for ends the run as a break.
    if (DWORD(code) == ERROR_OPERATION_ABORTED) process_break(false);
    // The system's code goes along with the number, since many codes share one number.
    failure_raise(syserr_number(op, code, path), op, code);
}
