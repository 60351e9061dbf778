// files-sys.h: the platform calls beneath the portable text reader.
//
// Each platform layer implements these; only files.cpp calls them.

#pragma once

#include <cstddef>
#include <string>

#include "services/files.h"

// Opens an existing file for reading ("File not found" and the like end
// the run). A directory is refused.
FileHandle files_sys_open_read(const std::string& name);

// Up to n bytes; 0 at the end of the file.
size_t files_sys_read(FileHandle handle, unsigned char* buf, size_t n);

void files_sys_close(FileHandle handle);

// Refuses a directory item the system would take for another name than
// the one written ("Bad file name" at the configuration's check).
void files_sys_check_directory(const std::string& item);
