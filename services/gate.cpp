// gate.cpp: the test builds' gates in the steps of a move (gate.h).

#include "services/gate.h"

#include <cstdlib>

#include "services/settings.h"

void gate_pass(const char* variable, bool signal_opens) {
    if (!SETTING_GATES) return;
    const char* path = std::getenv(variable);
    if (path) gate_sys_wait(path, signal_opens);
}
