// gate-posix.cpp: a test build's gate is a FIFO the run opens and reads
// to its end: the test's open of it for writing returns once the run is
// there, and the run goes on when the test closes its end.

#include <cerrno>
#include <cstdio>

#include "services/gate.h"

void gate_sys_wait(const char* path, bool signal_opens) {
    FILE* f;
    do f = std::fopen(path, "r");
    while (!f && errno == EINTR && !signal_opens);
    if (!f) return;
    for (;;) {
        if (std::fgetc(f) != EOF) continue;
        if (!std::ferror(f) || errno != EINTR || signal_opens) break;
        std::clearerr(f);
    }
    std::fclose(f);
}
