// syserr.h: the system's error codes as the program's numbered errors.

#pragma once

// The numbered error for system error code `code` met by operation op on
// path (nullptr when no path is involved). A missing entry is "File not
// found" when its directory exists and "Path not found" when it does not.
int syserr_number(int code, unsigned op, const char* path);

// Ends the run with the numbered error for `code`.
[[noreturn]] void syserr_raise(unsigned op, int code, const char* path = nullptr);
