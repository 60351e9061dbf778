// pause.cpp: the pause: the console flushed, then a key wait with a
// deadline on a tick boundary.

#include "services/pause.h"

#include <cstdio>
#include <cstdlib>

#include "services/brk.h"
#include "services/clock.h"
#include "services/console.h"
#include "services/files.h"
#include "services/gate.h"
#include "services/keyboard.h"
#include "services/settings.h"
#include "services/rehearsal.h"

namespace {

// Test builds: one line per pause, so that tests can count them.
void log_pause(int64_t seconds, int64_t ticks) {
    const char* path = std::getenv("VELTRA_PAUSE_LOG");
    if (!SETTING_PAUSE_LOG || !path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "pause %lld %lld\n", (long long)seconds, (long long)ticks);
        std::fclose(f);
    }
}

}  // namespace

void pause_wait(int64_t seconds) {
    // A rehearsal counts the pause it would wait.
    if (rehearsing()) {
        rehearsal_count_pause();
        return;
    }
    int64_t ticks = clock_ticks_for(seconds);
    log_pause(seconds, ticks);
    files_start_writeout();
    console_flush();
    // Test builds: a handshake at every pause, so a test knows the run is
    // in this pause and holds it there (gate.h). A signal opens it: there
    // the pause is this gate alone, and a writer waiting on the source's
    // lease (whose break is a signal) must not wait on it for ever.
    gate_pass("VELTRA_PAUSE_GATE", true);
    if (SETTING_NO_PAUSE) return;
    int64_t deadline = ticks < 0 ? -1 : clock_deadline(clock_now_ns(), ticks);
    // A resize or a return from the background repaints, and the pause
    // goes on.
    while (keyboard_wait(deadline, &break_flag)) console_flush();
}
