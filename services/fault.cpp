// fault.cpp: the test builds' fault seam, read from the environment.

#include "services/fault.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void read_request(FaultSeam& seam, const char* const* names, int count) {
    seam.read = true;
    const char* text = std::getenv("VELTRA_FAULT");
    if (!text) return;
    const char* colon = std::strchr(text, ':');
    if (!colon) return;
    size_t length = size_t(colon - text);
    // Comparing lengths first keeps a request for "read" from matching a longer name that merely
    // begins with it.
    for (int k = 0; k < count; ++k)
        if (std::strlen(names[k]) == length && std::strncmp(text, names[k], length) == 0)
            seam.kind = k;
    // Both numbers must parse, or the whole request is dropped: "read:2" sets nth, yet kind goes
    // back to -1.
    if (std::sscanf(colon + 1, "%ld:%lu", &seam.nth, &seam.code) != 2) seam.kind = -1;
}

}  // namespace

bool fault_due(FaultSeam& seam, const char* const* names, int count, int kind) {
    if (!seam.read) read_request(seam, names, count);
    if (seam.kind != kind) return false;
    // Keep the increment's own result: another thread may raise seen again before the test and the
    // log line use it.
    const long seen = ++seam.seen;
    if (seam.nth != 0 && seen != seam.nth) return false;
    // A log that cannot be opened is passed over, and the call still fails.
    if (const char* log = std::getenv("VELTRA_FAULT_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s %ld\n", names[kind], seen);
            std::fclose(f);
        }
    }
    return true;
}
