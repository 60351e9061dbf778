// calls-win32.h: the kinds of call of the Win32 call layer. No system
// header: the Windows build's tests under Wine loop over this very list.

#pragma once

// The kinds of call, for the fault seam: each with the name a fault
// request gives it, and whether its failure ends the run (REPORTED) or is
// by design passed over (IGNORED: a copy's times where the file system
// refuses them).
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
    X(CONSOLE, "WriteConsoleOutputW", REPORTED)

