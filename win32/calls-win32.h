// calls-win32.h: the kinds of call of the Win32 call layer. No system
// header: the Windows build's tests under Wine loop over this very list.

#pragma once

// The kinds of call, for the fault seam: each with the name a fault
// request gives it, and whether its failure ends the run (REPORTED) or is
// by design passed over (IGNORED: a copy's times where the file system
// refuses them or cannot give them, its attributes once it is published,
// a lock that cannot be made, a directory that cannot be held open now, a
// look at a name's attributes that only chooses which name a report
// carries, a volume's abilities, all taken to be there when they cannot be
// told). The access list and the streams are WHERE_KEPT: their failure
// ends the run on a volume that keeps them (NTFS) and is passed over on one
// that does not (FAT; Wine's drives have no streams). A look whose failure would loosen a check fails closed: a file
// that cannot be looked at is not taken to be absent, unopened or another
// one, and a source whose access list or streams cannot be read on a
// volume that keeps them stops the run.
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
    X(HOLD, "HoldDirectory", IGNORED)                  \
    X(INFO, "GetFileInformationByHandle", REPORTED)    \
    X(LOOK, "LookAtName", REPORTED)                    \
    X(FILE_TYPE, "GetFileType", REPORTED)              \
    X(FULL_PATH, "GetFullPathNameW", REPORTED)         \
    X(CLOSE, "CloseHandle", REPORTED)                  \
    X(GET_TIMES, "GetFileTime", IGNORED)               \
    X(VOLUME, "GetVolumeInformationByHandleW", IGNORED) \
    X(GET_SECURITY, "GetSecurityInfo", WHERE_KEPT)     \
    X(SET_SECURITY, "SetSecurityInfo", WHERE_KEPT)     \
    X(STREAMS, "FindFirstStreamW", WHERE_KEPT)         \
    X(APPEND, "AppendFile", REPORTED)                  \
    X(APPEND_FLUSH, "FlushRecord", REPORTED)           \
    X(FINAL_PATH, "GetFinalPathNameByHandleW", REPORTED) \
    X(TOKEN, "GetTokenInformation", IGNORED)           \
    X(TOKEN_USER, "GetTokenUser", REPORTED)            \
    X(TRUST, "ReadOwnerAndAccess", REPORTED)

// The calls made outside the call layer on purpose, each with the file
// that makes it, and why: none of them can fail in a way that a run must
// report, so no fault seam stands for them. tests/calls_check.py holds
// every object of the layer to the call layer's wrappers and this list.
//   terminal, tty, keyboard, brk: the console's modes, cursor, colours,
//     input and control events, whose failure only means that the console
//     is not the run's to change, and the test builds' hooks;
//   held: the end of the process, past reporting: its closes and the
//     unfinished copy's delete;
//   files, metadata: the close of a search, which wrote nothing, and the
//     memory an access list was given in;
//   copy: the upper-case form of a name (a mapping of text) and the
//     process's own number;
//   clock, record: the clocks and the sleep, which cannot fail, and the
//     process's own number;
//   files: the standard output's handle, looked at for the record, the
//     kind of a drive (a network one when it says so, else not), and the
//     clock at the run's start;
//   gate: the test builds' gates, files made and looked for;
//   trust: the making, comparing and copying of security identifiers and
//     the reading of an access list's entries, all in the run's own
//     memory, and the memory a descriptor was given in.
#define OUTSIDE_CALLS(X)                                                                        \
    X(terminal, CloseHandle) X(terminal, CreateFileW) X(terminal, FillConsoleOutputAttribute)   \
    X(terminal, FillConsoleOutputCharacterW) X(terminal, GetConsoleCursorInfo)                  \
    X(terminal, GetConsoleMode) X(terminal, GetConsoleScreenBufferInfo)                     \
    X(terminal, GetStdHandle) X(terminal, MultiByteToWideChar) X(terminal, PeekConsoleInputW)   \
    X(terminal, SetConsoleCursorInfo) X(terminal, SetConsoleCursorPosition)                     \
    X(terminal, SetConsoleMode) X(terminal, SetErrorMode) X(terminal, SetUnhandledExceptionFilter) \
    X(terminal, WriteConsoleOutputW) X(terminal, WriteConsoleW) X(terminal, getenv)             \
    X(tty, GetNumberOfConsoleInputEvents) X(tty, PeekConsoleInputW) X(tty, CreateEventW)        \
    X(tty, SetEvent) X(tty, fopen) X(tty, fwrite) X(tty, fclose) X(tty, getenv) \
    X(keyboard, FlushConsoleInputBuffer) X(keyboard, ReadConsoleInputW) X(keyboard, Sleep)      \
    X(keyboard, WaitForSingleObject) X(keyboard, SetEvent) X(keyboard, ResetEvent)              \
    X(brk, CloseHandle) X(brk, CreateThread) X(brk, SetConsoleCtrlHandler) X(brk, Sleep)        \
    X(brk, WaitForSingleObject) X(brk, getenv)                                                  \
    X(held, CloseHandle) X(held, DeleteFileW) X(files, FindClose) X(metadata, FindClose)        \
    X(metadata, LocalFree) X(copy, LCMapStringEx) X(copy, GetCurrentProcessId)                  \
    X(clock, GetTickCount64) X(clock, QueryPerformanceCounter) X(clock, QueryPerformanceFrequency) \
    X(clock, Sleep) X(record, GetSystemTimePreciseAsFileTime) X(record, GetCurrentProcessId)    \
    X(files, GetStdHandle) X(files, GetDriveTypeW) X(files, GetSystemTimePreciseAsFileTime)      \
    X(gate, CreateFileA) X(gate, CloseHandle) X(gate, GetFileAttributesA) X(gate, Sleep)          \
    X(trust, CopySid) X(trust, CreateWellKnownSid) X(trust, EqualSid)                             \
    X(trust, GetAce) X(trust, IsValidSid) X(trust, LocalFree)

