// filecopy.h: the move of one file to a place a rename cannot reach.

#pragma once

#include <string>

// Copies SOURCE to DEST in blocks of 16384 bytes, then the rest, with the
// progress line and the throttle, carries the last-write time over, puts
// the copy on the disk and deletes SOURCE. Returns only when the move is
// done; every failure ends the run, leaving SOURCE whole.
void FILECOPY(const std::string& SOURCE, const std::string& DEST);
