// record.h: the record of a run (--record FILE): what it moved, one JSON
// object a line, written before the source of each move goes.
//
// Every line carries "event", "time" (UTC, to the nanosecond) and "run"
// (the process's number and the time it started), so that the lines of
// two runs appending to one record can be told apart. The lines are
// start, moved, in-place, skipped and end; each is one write, and a write
// cut short is the record's failure, never completed by another. Each
// function returns 0 or the system's code of the failure; without a record
// it does nothing.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// From files.h, whose files hand the record its file.
enum class FileHandle : std::uintptr_t;

// What a move's source was when the move looked at it, for the record:
// its kind ("file", "directory", "link", "fifo", "socket", "device",
// "other"), and for a regular file its length and last-write time.
struct EntryLook {
    const char* kind = "other";
    bool regular = false;
    int64_t bytes = 0;
    int64_t mtime_seconds = 0, mtime_nanoseconds = 0;
    bool other_links = false;  // a file with more than one name
};

// Asked for on the command line: the record's name, the program's name and
// version for its start line. The run's start time is taken now.
void record_ask(const std::string& path, const std::string& program, const std::string& version);
// True when a record was asked for; its name.
bool record_asked();
const std::string& record_path();
// The record, opened (held for the run): a record whose last byte is no
// line end (a line cut by a crash or a full disk) gets one before the
// run's first line.
void record_opened(FileHandle h, bool needs_line_end);
bool record_on();

int record_start(const std::string& source, const std::string& destination, bool renames);
// The entry under way, named in the end line's "at" should the run stop
// before it is done; done, it counts among the moved (when it has its
// moved line) and is cleared.
void record_entry(const std::string& name);
void record_entry_done();
// An entry of the listing, in its order, kept with its look while the
// record is on; the look of the entry under way, where the listing had it
// (nullptr otherwise).
void record_listed(const std::string& name, const EntryLook& look);
const EntryLook* record_listed_look();
int record_moved(const std::string& source, const std::string& destination, bool renamed,
                 const EntryLook& look);
// The copy under way read back: its digest, or that it shares its
// source's extents; on its moved line.
void record_verified(const std::string& sha256, bool shared);
int record_in_place(const std::string& source, const std::string& destination, bool renamed);
int record_skipped(const std::string& name, const char* reason);
// An earlier run's unfinished file, removed from the destination.
int record_removed(const std::string& path, const std::string& name);
// The record to the disk: always (sync_now), or when a second has passed
// since it last went.
int record_sync(bool sync_now);
// The end line, written once, whichever way the run ends after its start
// line, and the record synced: the status, the entries moved and their
// bytes; after a failure its report's line (report, without its line
// ends) and the entry it stopped at; after a stop "break": true.
int record_end(int status, std::string_view report, bool stopped);

// The JSON text of a name, valid UTF-8 whatever the bytes (each byte that
// is not UTF-8, or a UTF-16 surrogate's three bytes, shown as U+FFFD),
// control characters and U+007F to U+009F escaped; false in *exact when
// the bytes were not UTF-8 as they stand.
std::string record_json_text(std::string_view bytes, bool* exact);
// The same, appended to out.
void record_json_append(std::string& out, std::string_view bytes, bool* exact);
// A time as RFC 3339 in UTC to the nanosecond: "2027-01-03T01:02:03.123456789Z".
std::string record_time_text(int64_t seconds, int64_t nanoseconds);

// The platform's part. The time of day; the process's number.
void record_sys_now(int64_t* seconds, int64_t* nanoseconds);
long record_sys_pid();
// One write of the whole line: 0, or the system's code (a write cut short
// is a full disk's).
int record_sys_write(FileHandle h, std::string_view line);
// 1 when the record ends with a line end (or is empty), 0 when its last
// line is cut short, -1 when its last byte cannot be read (the system's
// code left as its last error).
int record_sys_ends_line(FileHandle h);
int record_sys_sync(FileHandle h);
