// files.h: text files, binary files, names and directories.
//
// Every operation succeeds or ends the run with its numbered error. A text
// file is read strictly forward through a 512-byte buffer and read in items
// (the configuration, the listing); a binary file is read and written in
// sequence from its first byte, with nothing buffered. Names are byte
// strings used exactly as given.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An open file of the platform, opaque here: pointer-sized, NONE when no
// file is open.
enum class FileHandle : std::uintptr_t { NONE = 0 };

struct TextFile {
    FileHandle handle = FileHandle::NONE;
    unsigned char buf[512];
    size_t pos = 0, len = 0;
    bool eof = false;       // nothing more to read: the end, or a 1Ah byte
    bool after_lf = false;  // the last byte taken was a dropped LF
    std::string_view memory;  // the bytes of a text held in memory
    bool in_memory = false;
};

struct BinaryFile {
    FileHandle handle = FileHandle::NONE;
};

struct DirEntry {
    int64_t seconds;
    int64_t nanoseconds;
    std::string name;
};

// Text files.
void files_open_text(TextFile& f, const std::string& name);
void files_open_text_memory(TextFile& f, std::string_view bytes);
bool files_at_end(TextFile& f);
std::string files_read_item(TextFile& f);
// As files_read_item, but false instead of a failure at the end.
bool files_try_read_item(TextFile& f, std::string& item);
void files_close(TextFile& f);

// Binary files. The source of a move must exist and be a regular file;
// the destination is created (private) or emptied.
void files_open_source(BinaryFile& f, const std::string& name);
bool files_same_file(const BinaryFile& f, const std::string& name);
void files_open_replacing(BinaryFile& f, const std::string& name);
int32_t files_length(const BinaryFile& f);
// Fails with "Permission denied" (another process is writing it) when the
// file's length is no longer `length`.
void files_check_unchanged(const BinaryFile& f, int32_t length);
void files_read_bytes(BinaryFile& f, unsigned char* buf, size_t n);
void files_write_bytes(BinaryFile& f, const unsigned char* buf, size_t n);
// Gives `to` the last-write time of `from`; a failure is ignored.
void files_copy_time(const BinaryFile& from, const BinaryFile& to);
// Gives `to` the permission bits of `from`, less the umask.
void files_copy_mode(const BinaryFile& from, const BinaryFile& to);
// Puts the file's data on the disk.
void files_sync(const BinaryFile& f);
// Puts the directory entry of `name` on the disk.
void files_sync_directory_of(const std::string& name);
void files_close(BinaryFile& f);

// The listing: a new file for writing, emptied if it exists; a symbolic
// link of that name is not followed.
void files_create_listing(BinaryFile& f, const std::string& name);

// Names.
void files_rename(const std::string& from, const std::string& to);
void files_delete(const std::string& name);
// directory + separator + name. Fails with "Bad file name" for a name that
// is not the name of one entry (empty, ".", "..", or holding a separator).
std::string files_join(const std::string& directory, const std::string& name);
// The directory part of a name: "." when it has none.
std::string files_directory_of(const std::string& name);
// The first two characters, a to z in upper case.
std::string files_drive_field(const std::string& path);

// The entries of a directory, but those whose names start with "."; false
// (and no entries) when there is no such directory. Any other failure to
// read it ends the run.
bool files_list_directory(const std::string& directory, std::vector<DirEntry>& entries);

// Takes the run's locks, held until the process ends: on the current
// directory (where the listing lives) and on the source directory, when it
// exists. A second run on either fails with "Permission denied" (a lock
// violation) before it changes anything.
void files_lock_run(const std::string& directory);
