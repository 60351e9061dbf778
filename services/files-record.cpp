// files-record.cpp: the record's lines at the moves' steps, each written
// whole or the run stops with the record's numbered failure.

#include "services/files.h"
#include "services/record.h"
#include "services/syserr.h"

namespace {

void written(int code) {
    if (code != 0) syserr_raise(OP_WRITE_RECORD, code);
}

void synced(int code) {
    if (code != 0) syserr_raise(OP_SYNC_RECORD, code);
}

}  // namespace

void files_record_start(const std::string& source, const std::string& dest, bool renames) {
    written(record_start(source, dest, renames));
    synced(record_sync(true));
}

void files_record_entry(const std::string& name) { record_entry(name); }

void files_record_rename(const std::string& from, const std::string& to) {
    if (!record_on()) return;
    // The listing's look at the entry: the rename itself looks at nothing.
    const EntryLook* listed = record_listed_look();
    const EntryLook look = listed ? *listed : EntryLook{};
    if (files_in_place(from, to, look)) {
        written(record_in_place(from, to, true));
    } else {
        written(record_moved(from, to, true, look));
    }
}

void files_record_renamed() {
    // On the rename road the record goes to the disk once a second, and at
    // the end: a line a rename would cost a sync.
    synced(record_sync(false));
    record_entry_done();
}

void files_record_copied(const std::string& from, const std::string& to, const EntryLook& look) {
    // After the publish, before the delete: nothing is deleted whose line
    // is not on the disk.
    written(record_moved(from, to, false, look));
    synced(record_sync(true));
}

void files_record_done() { record_entry_done(); }

void files_record_in_place(const std::string& from, const std::string& to) {
    written(record_in_place(from, to, false));
    record_entry_done();
}

void files_record_skipped(const std::string& name, const char* reason) { written(record_skipped(name, reason)); }

void files_record_removed(const std::string& path, const std::string& name) {
    written(record_removed(path, name));
    synced(record_sync(true));
}
