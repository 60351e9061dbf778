// copy-posix.h: what the files of a move across file systems share on
// POSIX.
//
// A move is made of parts with a file each: the move itself (copy-posix:
// open, blocks, in-kernel copy, holes, sync, close, publish, delete), its
// write-out and the flush beside it (writeout-posix), the watch for writers
// of the source (writers-posix), the places it goes between (places-posix:
// the probe, case folding, one directory two ways, the kind of file
// system), and what it carries over beside the bytes (metadata-posix). One
// move is under way at a time; its state is `move`.

#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "posix/files-posix.h"
#include "services/files.h"

struct Move {
    off_t written = 0, started_to = 0;  // the copy's bytes, and how far write-out began
    // On one file system the kernel copies the blocks itself (a shared
    // extent where the file system can): the read step only takes note of
    // a block, and the write step has the kernel copy as far as its piece
    // goes, or is already done.
    bool in_kernel = false;
    bool shares_extents = false;  // so the kernel copies the rest at once
    off_t taken = 0;     // the copy's bytes that the move's steps have written
    off_t length = -1;   // the source's length as the move took it
    bool flush_beside = false;  // the source is surely on another device
    bool copy_in_memory = false;  // nothing to write out: no device below
    std::string source_name;
    At source_at;             // its directory and name
    struct stat source = {};  // as opened
    int source_fd = -1;       // held, with its lease, until the delete
    std::string unfinished;   // the copy's own name until it is published
    int copy_dir = -1;        // the directory it is made in
    int copy_fd = -1;
    struct stat copy = {};
    // --verify: the source's bytes hashed as they pass to the copy (not on
    // the kernel's road, where none pass: the source is read then).
    bool hash_passing = false;
    // --verify where the copy is flushed beside the run: its own
    // descriptor for reading it back as it reaches the disk (-1 for none),
    // and whether its access time is touched by that read.
    int back_fd = -1;
    bool back_touches_times = false;
};

// The file service's doors (files-posix.cpp) hand the move's two files
// over to these. The copy's bytes: true when f is the copy (written, or
// held to be written with its piece).
bool copy_write_bytes(const BinaryFile& f, const unsigned char* buf, size_t n);
// Before the copy's sync: what is held for it written, the flush beside
// it settled (a failure of that ends the run). Nothing for another file.
void copy_settle(const BinaryFile& f);
// The close of one of the move's files: true when the source is kept open
// for its lease instead (f has no handle then); false when f is to be
// closed as any file is.
bool copy_close(BinaryFile& f);

// The digests of --verify, made on a thread beside the run
// (digest-posix.cpp): started, the bytes handed over in order (copied:
// the buffer is the caller's again at once), the digest when every byte
// is hashed. One digest at a time.
void digest_start();
void digest_add(const unsigned char* buf, size_t n);
void digest_finish(unsigned char digest[32]);
// The copy read back as it reaches the disk, through fd (opened for
// direct I/O, read from its start, the caller's to close), on a thread
// beside the run: begun with the copy; each byte before upto is on the
// disk (the flusher's word, after each flush); then, once the whole copy
// is synced, the rest read and the copy's digest made: 0, the read's
// failure, or EINTR for a stop asked for meanwhile. Abandoned by a copy
// that ends otherwise. One copy at a time.
void readback_begin(int fd);
// The copy's own descriptor for that, below the page cache, without
// touching its access time where the run may (*times_touched false);
// -1 where the file system takes no direct I/O.
int open_direct_read_back(bool* times_touched);
void readback_allow(off_t upto);
int readback_end(unsigned char digest[32]);
void readback_abandon();

// The move under way. Each field has one writer, copy-posix.cpp: the
// other files of a move change it through these.
extern Move move;
// n more bytes of the copy written (fewer, n negative, where a hole at its
// end is written as zeros after all).
void move_wrote(off_t n);
// The copy's write-out has begun up to what is written.
void move_started_to_written();
// The copy's descriptor closed (and forgotten) after a failure of it.
void move_close_copy();
// The source's descriptor let go of (it is closed by its holder).
void move_let_go_source();

// The write-out (writeout-posix.cpp).

// True when the source surely lies on another device than the copy: a
// source in memory, or two block devices of their own.
bool writeout_separate_devices(int source, int copy);
// Counts n bytes written to the copy: its write-out is started every few
// MiB.
void writeout_wrote(size_t n);
// Waits until no flush beside the run is under way; the first error it
// met, or 0.
int writeout_settled();

// Reads ahead and writes behind (pieces-posix.cpp).

// Where the piece that begins at the copy's offset at ends: at the next
// throttle point up to the last one, then 1 MiB on (whole: the rest of the
// file); never past the source's length.
off_t pieces_end(off_t at, bool whole);
// Nothing held: the source is to be read from its offset at on.
void pieces_start(off_t at);
// The next n bytes of the move's source, from what was read ahead.
void pieces_read(unsigned char* buf, size_t n);
// n more bytes of the copy: written out when their piece is whole.
void pieces_write(const unsigned char* buf, size_t n);
// Writes out what is held for the copy: before anything else is done to
// it (its times, its mode, its sync, its close).
void pieces_flush();

// The watch for writers of the source (writers-posix.cpp).

// Takes a read lease on the open source, or finds out another way whether
// it is being written; a writer stops the run.
void writers_watch(int fd);
// True once a writer has opened the source since writers_watch.
bool writers_broke();
// True when a process the run can see holds the file open in any mode,
// or when the process table cannot say.
bool writers_open_anywhere(dev_t dev, ino_t ino);
// A writer opened the source: the run stops ("Permission denied").
void writers_require_none();
// Lets go of the source and its lease.
void writers_release();

// The places (places-posix.cpp).

// What a move must know of the file system of fd, from one look at its
// kind: it holds its files in memory (its reads wait for no device); a
// lease proves nothing there (a writer can reach the file another way: the
// backing directory of a FUSE or overlay mount, a network file system's
// other clients); a rename may give a file the time of the rename; a copy
// within it can share the source's extents (a copy of any length costs
// next to nothing); its files are views of the kernel's state (a
// process's command line, a setting), owned by root whatever wrote what
// they hold; or the kind could not be told.
enum FsTrait : unsigned {
    FS_IN_MEMORY = 1,
    FS_LEASE_BLIND = 2,
    FS_RESETS_TIMES = 4,
    FS_UNKNOWN = 8,
    FS_SHARES_EXTENTS = 16,
    FS_KERNEL = 32
};
unsigned places_fs_traits(int fd);
// True when name in dir is one of the run's own files, the working
// directory's veltra2.cfg or FromPath.Dat, as the destination compares
// names (a directory that cannot be looked at is taken for the working
// directory).
bool places_run_file(int dir, const std::string& name);
// An answer about a directory of the run, asked once for as long as the
// moves go to that directory: ask() is called for a directory not asked
// about last time.
struct DirAnswer {
    int dir = -1;
    bool answer = false;
};
template <class Ask>
bool asked_once(DirAnswer& last, int dir, Ask ask) {
    if (dir != last.dir) {
        last.dir = dir;
        last.answer = ask();
    }
    return last.answer;
}
// A lease proves nothing on fd's file system, or that cannot be told.
bool places_lease_blind(int fd);
// fd's file system can share extents between files (xfs, btrfs).
bool places_shares_extents(int fd);
// fd's file system holds its files in memory (tmpfs, ramfs).
bool places_in_memory(int fd);
// Learns, once per pair, what the destination directory is: the source
// directory reached another way, and whether it folds case.
void places_probe(int source_dir, int dest_dir);
// A directory that keeps what is made in it (append-only, immutable)
// could never lose an unfinished copy: refused before anything is made.
void places_require_removable(int dir);
// name as the destination directory last probed compares names.
std::string places_folded(const std::string& name);
// True when a and b are the same name, as the destination folds names, in
// one directory that the probe found reached two ways.
bool places_same_name(const std::string& a, const std::string& b);
// True when the two names are one entry: the same file, or the same name
// in one directory reached two ways (a second mount, another spelling).
bool files_same_place(const std::string& a, const std::string& b);
// A new name for a file of the run's own: "<prefix><pid>-<n>".
std::string places_own_name(const char* prefix);
bool same_identity(const struct stat& x, const struct stat& y);
bool same_times(const struct timespec& a, const struct timespec& b);
