// calls-win32.h: the kinds of call of the Win32 call layer. No system
// header: the Windows build's tests under Wine loop over this very list.

#pragma once

// The kinds of call, for the fault seam: each with the name a fault
// request gives it, and whether its failure ends the run (REPORTED) or is
// by design passed over (IGNORED: a copy's times where the file system
// refuses them, its attributes once it is published, a lock that cannot
// be made, a directory that cannot be held open now, a look at a name's
// attributes that only chooses between two reports).
#define CALL_KINDS(X)                                  \
    X(CREATE, "CreateFileW", REPORTED)                 \
    X(READ, "ReadFile", REPORTED)                      \
    X(WRITE, "WriteFile", REPORTED)                    \
    X(FLUSH, "FlushFileBuffers", REPORTED)             \
    X(SIZE, "GetFileSizeEx", REPORTED)                 \
    X(TRUNCATE, "SetEndOfFile", REPORTED)              \
    X(MOVE, "MoveFileExW", REPORTED)                   \
    X(DELETE, "DeleteFileW", REPORTED)                 \
    X(DISPOSE, "SetFileInformationByHandle", REPORTED) \
    X(FIND, "FindNextFileW", REPORTED)                 \
    X(TIMES, "SetFileTime", IGNORED)                   \
    X(CONSOLE, "WriteConsoleOutputW", REPORTED)        \
    X(ATTRIBUTES, "GetFileAttributesW", IGNORED)       \
    X(SET_ATTRIBUTES, "SetFileAttributesW", IGNORED)   \
    X(LOCK, "CreateMutexW", IGNORED)                   \
    X(HOLD, "HoldDirectory", IGNORED)

