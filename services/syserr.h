// syserr.h: the system's error codes as the program's numbered errors.
//
// The one place where a system error code becomes a numbered error. Its
// implementation is the platform's.

#pragma once

#include "services/failure.h"

// The numbered error for system error code `code` met by operation op on
// path (nullptr when no path is involved). A missing entry is "File not
// found" when its directory exists and "Path not found" when it does not.
FailErr syserr_number(FailOp op, int code, const char* path);

// Ends the run with the numbered error for `code`; a call that a stop
// request interrupted ends it as the break does.
[[noreturn]] void syserr_raise(FailOp op, int code, const char* path = nullptr);
