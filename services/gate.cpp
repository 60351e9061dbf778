// gate.cpp: the test builds' gates in the steps of a move (gate.h).

#include "services/gate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "services/settings.h"

void gate_pass(const char* variable, bool signal_opens) {
    if (!SETTING_GATES) return;
    const char* path = std::getenv(variable);
    if (!path) return;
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
