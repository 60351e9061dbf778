// fault.cpp: reads the test builds' fault seam from the environment.

#include "services/fault.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

FaultAsked fault_asked(const char* const* names, int count) {
    FaultAsked asked;
    const char* text = std::getenv("VELTRA_FAULT");
    if (!text) return asked;
    const char* colon = std::strchr(text, ':');
    if (!colon) return asked;
    size_t length = size_t(colon - text);
    for (int k = 0; k < count; ++k)
        if (std::strlen(names[k]) == length && std::strncmp(text, names[k], length) == 0)
            asked.kind = k;
    if (std::sscanf(colon + 1, "%ld:%lu", &asked.nth, &asked.code) != 2) asked.kind = -1;
    return asked;
}
