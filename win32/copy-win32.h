// copy-win32.h: what the files of a move across drives share on Windows:
// the move under way (copy-win32.cpp), and what it carries over beside
// the bytes (metadata-win32.cpp).

#pragma once

#include <string>

#include "services/sha256.h"
#include "win32/files-win32.h"
#include "win32/win32.h"

struct Move {
    std::string source_name;
    std::wstring source_path;
    HANDLE source = INVALID_HANDLE_VALUE;  // held until the delete
    WinInfo source_info;                   // as opened
    std::wstring unfinished;               // the copy's own name until it is published
    HANDLE copy = INVALID_HANDLE_VALUE;
    WinId copy_id;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;  // the source's, for the published copy
    Sha256 hash;  // --verify: the source's bytes as they are read
};


// The move under way.
extern Move move;

// A path as the file system compares names: without regard to case.
std::wstring folded(const std::wstring& path);
