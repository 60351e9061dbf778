// files-posix.h: an open file's handle on POSIX, for the platform's own
// files and its tests.

#pragma once

#include <cstdint>

#include "services/files.h"

// The handle is the descriptor plus one, so that 0 is none.
inline int fd_of(FileHandle h) { return int(std::uintptr_t(h)) - 1; }
inline FileHandle handle_of(int fd) { return FileHandle(std::uintptr_t(fd + 1)); }
