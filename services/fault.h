// fault.h: the test builds' fault seam. VELTRA_FAULT names a call and a
// failure: "<call>:<n>:<code>" fails the n-th call of that kind (every one
// for n = 0) with the system's error code.

#pragma once

#include <atomic>

struct FaultSeam {
    bool read = false;  // VELTRA_FAULT looked at
    int kind = -1;      // the call's index among the names, -1 for none
    long nth = 0;
    unsigned long code = 0;
    std::atomic<long> seen{0};  // calls of that kind so far (the read-back's thread makes some)
};

// True when this call, of kind, is the one to fail; names[k] is the name
// of call kind k. The request is read at the first call. Each fault made
// is logged as "<kind> <n>" to the file VELTRA_FAULT_LOG names.
bool fault_due(FaultSeam& seam, const char* const* names, int count, int kind);

// A layer's two tables of its call kinds, from its list KINDS(X), where
// X(kind, name, failure) names each kind and says whether its failure ends
// the run (REPORTED) or is passed over by design (IGNORED), or ends it
// where the volume keeps what the call reads and is passed over where it
// does not (WHERE_KEPT: a file's access list and streams on Windows):
// CALL_NAMES, the names a fault request gives them, and CALL_IGNORED.
#define FAULT_NAME_(kind, name, failure) name,
#define FAULT_IGNORED_(kind, name, failure) FAULT_##failure,
#define FAULT_REPORTED false
#define FAULT_IGNORED true
#define FAULT_WHERE_KEPT false
#define FAULT_TABLES(KINDS)                                                   \
    const char* const CALL_NAMES[CALL_KIND_COUNT] = {KINDS(FAULT_NAME_)};     \
    const bool CALL_IGNORED[CALL_KIND_COUNT] = {KINDS(FAULT_IGNORED_)};
