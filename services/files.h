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

#include "services/record.h"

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
    // Why the listing cannot carry it, where the platform knows already
    // (a name that is not valid UTF-16 on Windows); nullptr otherwise.
    const char* unlisted = nullptr;
    // What the listing's look saw: the record's line of a rename.
    EntryLook look;
};

// Text files.
void files_open_text(TextFile& f, const std::string& name);
void files_open_text_memory(TextFile& f, std::string_view bytes);
// A text held in memory under a file's name (a rehearsal's listing, which
// no file holds): opened by that name, it is read from there.
void files_hold_text(const std::string& name, std::string text);
// A file of the working directory that the run is to replace (its
// listing): where the run has more rights than its user, one that another
// user made or may change is refused as an untrusted configuration is.
void files_require_own(const std::string& name);
bool files_at_end(TextFile& f);
std::string files_read_item(TextFile& f);
// As files_read_item, but false instead of a failure at the end.
bool files_try_read_item(TextFile& f, std::string& item);
void files_close(TextFile& f);

// Binary files: the source of a move, and its copy, read and written in
// steps of COPY_BLOCK bytes and then the tail; the throttle pauses after
// every THROTTLE_EVERY-th block up to THROTTLE_LAST. (How many bytes one
// system call moves is the platform's choice, within those points.)
const int64_t COPY_BLOCK = 16384;
const int64_t THROTTLE_EVERY = 20;
const int64_t THROTTLE_LAST = 360;
//
// The copy is never written in place: files_open_replacing makes a new,
// unfinished file of its own in the destination's directory, and
// files_publish puts it under the destination's name in one rename, once
// it is whole, carries the source's metadata and is on the disk. Until
// then a file of that name is untouched; a failure or a break removes the
// unfinished copy when the process ends.

// Opens the source of a move: it must exist and be a regular file. Its
// identity, size and change time are kept, to be checked again before the
// publish and before the delete.
void files_open_source(BinaryFile& f, const std::string& name);
// True when name is the open file itself, reached another way (the same
// file, or the same directory seen through another mount or spelling).
bool files_same_file(const BinaryFile& f, const std::string& name);
// Starts the unfinished copy for name. An existing name that is not a
// regular file, or that the user could not write, is refused ("Path/File
// access error"); so is a name this run has already published, as the
// destination folds names ("File already exists").
void files_open_replacing(BinaryFile& f, const std::string& name);
int64_t files_length(const BinaryFile& f);
void files_read_bytes(BinaryFile& f, unsigned char* buf, size_t n);
void files_write_bytes(BinaryFile& f, const unsigned char* buf, size_t n);
// Gives `to` the last-write and access times of `from`; a failure is
// ignored.
void files_copy_time(const BinaryFile& from, const BinaryFile& to);
// Gives `to` what else a move keeps, as far as the file systems and the
// user's rights allow: owner and group, extended attributes and the access
// control list, the permission bits less the umask. Never wider than the
// source.
void files_copy_mode(const BinaryFile& from, const BinaryFile& to);
// Puts the file's data on the disk.
void files_sync(const BinaryFile& f);
// --verify: asked for on the command line; the copy, synced, read back
// (below the page cache where the file system allows it) and its digest
// compared with that of the bytes read from the source: "Disk-media error"
// where they differ, the copy removed and nothing published. Nothing
// without --verify, or for a file that is not the copy.
void files_verify_ask();
bool files_verifying();
void files_verify(const BinaryFile& source, const BinaryFile& dest);
// Starts writing to the disk what the copy under way has written so far,
// without waiting for it (a pause is time the disk can use); nothing when
// no copy is under way.
void files_start_writeout();
void files_close(BinaryFile& f);
// Puts the finished copy under the destination's name and that name on the
// disk, after checking that the source name still names the very file that
// was copied, unchanged ("Permission denied" otherwise: the unfinished copy
// goes, the destination stays as it was).
void files_publish(const std::string& source, const std::string& dest);
// Deletes the source of a move after checking again that it is the file
// copied, unchanged, and that dest names the published copy.
void files_delete_source(const std::string& source, const std::string& dest);

// The listing: a new file for writing, emptied if it exists; a symbolic
// link of that name is not followed, and anything but a regular file is
// refused.
void files_create_listing(BinaryFile& f, const std::string& name);

// The source of a copy, as its open looked at it.
void files_source_look(const BinaryFile& f, EntryLook& look);
// True when a rename would find the entry already where it is to go (the
// two directories one, or the destination's name another link of the
// file), judged with the listing's look at it.
bool files_in_place(const std::string& from, const std::string& to, const EntryLook& look);

// The record (--record FILE). Opened in the lock step: its directory
// reached under the link rule, the record opened there by its own name
// for appending, never through a link, and held for the run. Refused
// ("Path/File access error"): a record in the source or the destination
// directory, the configuration, the listing, the file standard output is,
// and for a run with more rights than its user's, one whose directory
// another user owns or may write.
void files_open_record(const std::string& path, const std::string& source, const std::string& dest);
// Its lines, each written whole or the run stops (the record's numbered
// failure): the start; the entry under way; a move, written before its
// rename, or after the copy's publish and synced before the delete; an
// entry in place; a name the listing cannot carry.
void files_record_start(const std::string& source, const std::string& dest, bool renames);
void files_record_entry(const std::string& name);
void files_record_rename(const std::string& from, const std::string& to);
void files_record_renamed();
void files_record_copied(const std::string& from, const std::string& to, const EntryLook& look);
// The entry's move complete (its source gone).
void files_record_done();
void files_record_in_place(const std::string& from, const std::string& to);
void files_record_skipped(const std::string& name, const char* reason);
// An earlier run's unfinished file removed (path as the run names it).
void files_record_removed(const std::string& path, const std::string& name);

// What an earlier run of the run's own left in the destination directory
// when it was killed: its unfinished copies (.veltra-part-*) and probe
// files (.veltra-probe-*). Each is removed through the held directory by
// its bare name when it is surely the run's own and no one's at work on
// it; one that is not is kept, with why. A rehearsal removes nothing and
// says what it would remove as removed. Nothing on a file system where
// another host's run is invisible (network, FUSE).
struct Leftover {
    std::string name;
    const char* kept = nullptr;  // why it is kept; nullptr: removed
};
std::vector<Leftover> files_leftovers(const std::string& dest);
// True for a name of their kind (.veltra-part-*, .veltra-probe-*), whether
// a run gave it or not.
bool files_leftover_like(const std::string& name);
// True for a name a run gives its unfinished copies
// (.veltra-part-<pid>-<n>) and its probes (.veltra-probe-<16 hexadecimal
// digits>).
bool files_run_given_name(const std::string& name);

// Names.
void files_rename(const std::string& from, const std::string& to);
void files_delete(const std::string& name);
// directory + separator + name. Fails with "Bad file name" for a name that
// is not the name of one entry (empty, ".", "..", or holding a separator).
std::string files_join(const std::string& directory, const std::string& name);
// What a rehearsal cannot tell without writing, on the road the two
// directories take: its line.
std::string files_untold(const std::string& source, const std::string& dest);
// The first two characters, a to z in upper case.
std::string files_drive_field(const std::string& path);
// Fails with "Bad file name" for an empty directory item.
void files_check_directory_item(const std::string& item);

// The entries of a directory, but those whose names start with "."; false
// (and no entries) when there is no such directory. Any other failure to
// read it ends the run.
bool files_list_directory(const std::string& directory, std::vector<DirEntry>& entries);

// Opens the run's two directories, held until the process ends: every
// later call on an entry goes through them, so that a directory renamed or
// replaced meanwhile changes nothing. A symbolic link on the way is
// followed only where its owner may be trusted ("Path/File access error"
// otherwise); a directory that cannot be opened fails at its first use.
// Then takes the run's locks: a second run on the working directory (where
// the listing lives) or on the source fails with "Permission denied" (a
// lock violation) before it changes anything.
void files_lock_run(const std::string& source, const std::string& dest);
