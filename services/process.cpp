// process.cpp: the ending flag, the console prompt and the exit.

#include "services/process.h"

#include <cstdlib>
#include <string>

#include "services/clock.h"
#include "services/console.h"
#include "services/keyboard.h"
#include "services/record.h"
#include "services/rehearsal.h"
#include "services/syserr.h"

namespace {

bool ending = false;

// The short delay before the prompt's key is awaited: keys typed while the
// report appears are thrown away, not taken as the answer.
const int PROMPT_DELAY_MS = 100;

// Given only when standard input and output are both the console.
void prompt() {
    if (!console_stdin_is_console() || !console_stdout_is_console() || !keyboard_present()) return;
    console_write_stdout("\r\nHit any key to return to system");
    console_flush();
    clock_delay_ms(PROMPT_DELAY_MS);
    keyboard_discard();
    // Like a pause: a resize or a return from the background repaints,
    // and the prompt goes on.
    while (!keyboard_get_key()) console_flush();
    keyboard_discard();
    console_write_stdout("\r\n");
}

// The report's one line, without the line ends it is printed with.
std::string_view report_line(std::string_view words) {
    while (!words.empty() && (words.front() == '\r' || words.front() == '\n')) words.remove_prefix(1);
    while (!words.empty() && (words.back() == '\r' || words.back() == '\n')) words.remove_suffix(1);
    return words;
}

void rehearsal_stop(std::string_view report) {
    std::string where = "would stop:";
    if (rehearsal_reason()) where += std::string(" ") + rehearsal_reason();
    else if (!rehearsal_at().empty()) where = "would stop at " + rehearsal_at() + ":";
    console_plain_line(where);
    console_plain_line(report);
}

}  // namespace

bool process_ending() { return ending; }

void process_stop(int status, std::string_view last_words, bool discard_keys, bool ask) {
    // What the run wrote before goes out on its own, so that the last words
    // are a write of their own (and reach standard error when standard
    // output does not take them).
    console_flush();
    ending = true;
    if (discard_keys) keyboard_discard();
    // A rehearsal tells where the run would stop, and the report it would
    // give, as plain lines.
    const std::string_view report = report_line(last_words);
    if (rehearsing() && status != 0) rehearsal_stop(report);
    else console_write_stdout(last_words);
    // The record's end line, once the report is out: its own failure
    // changes nothing, the first report stands.
    record_end(status, report, status == 0);
    process_close_files();
    if (ask) prompt();
    process_end(status);
}

void process_break(bool ask) { process_stop(0, "*Break*", true, ask); }

void process_end(int status) {
    if (!ending) {
        console_flush();
        // A complete run's end line: one the record cannot take fails the
        // run with the record's report (its moves stand).
        if (int code = record_end(status, {}, false)) syserr_raise(OP_WRITE_RECORD, code);
    }
    ending = true;
    process_close_files();
    console_end();
    std::exit(status);
}
