// process-posix.cpp: the process end's part of the POSIX layer.

#include "posix/held-posix.h"
#include "posix/posix.h"
#include "services/process.h"

void process_close_files() { held_close_all(); }
