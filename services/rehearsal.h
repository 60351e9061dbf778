// rehearsal.h: a run that changes nothing (--dry-run): everything a run
// looks at, nothing it changes, and what it would meet told as plain
// lines. The run's own steps decide; the ones that would change anything
// (the lock taken, the listing made, a copy, a rename, a delete, a pause
// waited) are withheld where each is made, and told instead.

#pragma once

#include <cstdint>
#include <string>

void rehearsal_ask();
bool rehearsing();

// The entry under way (its source), named in "would stop at S:" should a
// step of it fail; "" between entries.
void rehearsal_entry(const std::string& source);
const std::string& rehearsal_at();
// Why the run would stop before any entry, where the report alone does not
// say it ("a run is under way"), told after "would stop:".
void rehearsal_why(const char* why);
const char* rehearsal_reason();
// A pause the run would wait, counted.
void rehearsal_count_pause();
int64_t rehearsal_pauses();
// Whether the copy under way would replace a file of the destination's.
void rehearsal_replaces(bool replaces);
bool rehearsal_would_replace();
