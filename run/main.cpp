// main.cpp: the program's entry. A run asks nothing.
//
// The command tail is read up to a "--" for the options: --help or -h
// (and /? or -? on Windows) prints the usage, --version the version, each
// to standard output with status 0; --record FILE (or --record=FILE) keeps
// the run's record in FILE; --dry-run (or -n) rehearses the run, changing
// nothing and telling what it would meet. Any other argument beginning with "-", an
// option given twice, or --record without a name (or with one beginning
// with "-" as the next argument: --record=-x names it) prints the usage to
// standard error with status 255. Each of these ends before the terminal,
// the configuration or any file is touched. Any other argument is ignored,
// and the run goes on as without it.

#include <cstdio>
#include <cstring>
#include <string>

#include "run/driver.h"
#include "services/ascii.h"
#include "services/brk.h"
#include "services/console.h"
#include "services/files.h"
#include "services/process.h"
#include "services/record.h"
#include "services/rehearsal.h"
#include "services/settings.h"
#include "services/terminal.h"

#ifndef VELTRA_VERSION
#define VELTRA_VERSION "0"
#endif
// Set by the build for Windows: "/?" asks for the usage too, and the
// reference is the README and the manual page's text beside the programs.
#ifndef VELTRA_WINDOWS
#define VELTRA_WINDOWS 0
#endif

namespace {

// "veltra1" from the module name field "VELTRA1 ".
std::string program_name() {
    std::string_view field = SETTING_MODULE_NAME;
    return ascii_lower(field.substr(0, field.find(' ')));
}

std::string usage() {
    const std::string me = program_name();
    const std::string unit =
        SETTING_PAUSE_UNIT == 1 ? "1 second" : std::to_string(SETTING_PAUSE_UNIT) + " seconds";
    return "Usage: " + me + "\n"
           "Moves every entry of a source directory into a destination directory,\n"
           "oldest first, and deletes what it moved from the source: by a rename when\n"
           "the two paths begin with the same two characters (letter case aside),\n"
           "else by a copy, with a pause of " + unit + " after each copied file. The\n"
           "two directories are the two items of veltra2.cfg in the current\n"
           "directory. It asks nothing and stops at the first failure with a\n"
           "one-line report (status 255).\n"
           "\n"
           "  " + me + " --record FILE  append a line for each entry moved to FILE\n"
           "                        (JSON Lines), on the disk before its source goes\n"
           "  " + me + " --dry-run, -n  change nothing: tell what a run would do\n"
           "  " + me + " --verify       read each copy back before its source goes\n"
           "  " + me + " --help         this text\n"
           "  " + me + " --version      the version\n"
           "\n" +
           (VELTRA_WINDOWS ? std::string("The reference: README.md, doc\\windows.md and the manual page,\n"
                                         "doc\\veltra1.txt, beside the programs.\n")
                           : "The reference: man " + me + ".\n");
}

bool asks_help(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
           (VELTRA_WINDOWS && (std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-?") == 0));
}

// Writes text to f; false when it does not all get there.
bool say(std::FILE* f, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
}

// What the command tail asks for.
struct Options {
    bool bad = false, help = false, version = false, record = false, dry_run = false, verify = false;
    std::string record_path;
};

// Sets *given, or marks the tail bad when it was given already.
void once(Options& o, bool* given) {
    if (*given) o.bad = true;
    *given = true;
}

Options read_options(int argc, char** argv) {
    Options o;
    const std::string RECORD = "--record";
    for (int i = 1; i < argc && !o.bad; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (asks_help(argv[i])) {
            once(o, &o.help);
        } else if (arg == "--version") {
            once(o, &o.version);
        } else if (arg == "--dry-run" || arg == "-n") {
            once(o, &o.dry_run);
        } else if (arg == "--verify") {
            once(o, &o.verify);
        } else if (arg == RECORD || arg.rfind(RECORD + "=", 0) == 0) {
            once(o, &o.record);
            if (arg == RECORD) {
                // The next argument is the name, unless it reads as an
                // option: "--record --dry-run" with its name forgotten
                // would otherwise run for real into a record so named.
                if (++i < argc && argv[i][0] != '-') o.record_path = argv[i];
            } else {
                o.record_path = arg.substr(RECORD.size() + 1);
            }
            if (o.record_path.empty()) o.bad = true;
        } else if (arg[0] == '-') {
            o.bad = true;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = read_options(argc, argv);
    if (o.bad) {
        say(stderr, usage());
        return 255;
    }
    if (o.help) return say(stdout, usage()) ? 0 : 255;
    if (o.version) return say(stdout, program_name() + " (veltra) " VELTRA_VERSION "\n") ? 0 : 255;
    if (o.record) record_ask(o.record_path, program_name(), VELTRA_VERSION);
    if (o.dry_run) rehearsal_ask();
    if (o.verify) files_verify_ask();
    // The stop signals are the run's before its first write to the
    // terminal: a stop during that write is a break like any other. A
    // rehearsal leaves the terminal as it is and writes plain lines.
    break_start();
    if (o.dry_run) terminal_start_plain();
    else terminal_start();
    console_start();
    RUN();
    process_end(0);
}
