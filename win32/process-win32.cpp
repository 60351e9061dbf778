// process-win32.cpp: the process end's part of the Win32 layer.

#include "services/process.h"
#include "win32/held-win32.h"
#include "win32/win32.h"

void process_close_files() { held_close_all(); }
