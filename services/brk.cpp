// brk.cpp: the break flag and what a check point does once a stop has
// been asked for.

#include "services/brk.h"

#include "services/keyboard.h"
#include "services/process.h"

// Lock-free, so that a signal handler may set it.
std::atomic<bool> break_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

// True when every stop asked for came from the console itself.
std::atomic<bool> at_console_only{true};

}  // namespace

void break_raise(bool at_console) {
    if (!at_console) at_console_only.store(false);
    break_flag.store(true);
    keyboard_wake();
}

void break_stop() { process_break(at_console_only.load()); }
