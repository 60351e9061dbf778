// fake_platform.cpp: a clock that moves only when a test moves it, and a
// terminal and keyboard that record what they are given. Linked in place
// of the POSIX clock, terminal and keyboard: the archive's own files for
// them are then never pulled in.

#include "tests/fake_platform.h"

#include <unistd.h>

#include "services/clock.h"
#include "services/keyboard.h"
#include "services/terminal.h"

FakePlatform fake;

int64_t clock_now_ns() { return fake.now_ns; }
int64_t clock_coarse_ns() { return fake.now_ns; }
void clock_delay_ms(int ms) { fake.now_ns += int64_t(ms) * 1000000; }

void terminal_start() {}
void terminal_start_plain() {}
const char* terminal_line_end() { return "\n"; }
bool terminal_present() { return true; }
int terminal_rows() { return 25; }
int terminal_cols() { return 80; }
bool terminal_stdout_is_console() { return true; }
bool terminal_stdin_is_console() { return true; }
bool terminal_stdout_is_tty() { return true; }
bool terminal_plain() { return false; }
bool terminal_ascii() { return false; }
bool terminal_colour() { return true; }
bool terminal_refresh() { return false; }
bool terminal_drawable() { return true; }

void terminal_write(std::string_view bytes) {
    ++fake.writes;
    fake.shown.append(bytes);
    // Also to standard error, where a death test looks.
    ssize_t r = write(2, bytes.data(), bytes.size());
    (void)r;
}

void terminal_stdout_write(std::string_view bytes) { terminal_write(bytes); }
void terminal_end() {}

bool keyboard_present() { return false; }
bool keyboard_wait(int64_t, const std::atomic<bool>*) {
    fake.shown_at_wait.push_back(fake.shown);
    return false;
}
void terminal_undrawn_write(std::string_view) {}
void keyboard_wake() {}
void keyboard_discard() {}
bool keyboard_get_key() { return true; }

bool terminal_draw(Screen&) { return false; }
bool terminal_draw_end(const Screen&) { return false; }
