// rehearsal.cpp: the rehearsal's state.

#include "services/rehearsal.h"

namespace {

// Holds one process-wide set of values that the run's steps write and the reports read back, with
// no locking; withholding a change is left to callers that test the flag.
struct Rehearsal {
    bool asked = false;
    std::string at;
    // Only the pointer is kept, so the text must outlive the final report; when not null,
    // process_stop tells it in place of the entry.
    const char* why = nullptr;
    int64_t pauses = 0;
    bool replaces = false;
};

Rehearsal rehearsal;

}  // namespace

void rehearsal_ask() { rehearsal.asked = true; }
bool rehearsing() { return rehearsal.asked; }
void rehearsal_entry(const std::string& source) { rehearsal.at = source; }
const std::string& rehearsal_at() { return rehearsal.at; }
void rehearsal_why(const char* why) { rehearsal.why = why; }
const char* rehearsal_reason() { return rehearsal.why; }
void rehearsal_count_pause() { ++rehearsal.pauses; }
int64_t rehearsal_pauses() { return rehearsal.pauses; }
void rehearsal_replaces(bool replaces) { rehearsal.replaces = replaces; }
bool rehearsal_would_replace() { return rehearsal.replaces; }
