// harness.h: temporary trees and runs of the real programs, redirected or
// at a console (a pseudo-terminal read by a terminal emulator).

#pragma once

#include <unistd.h>
#ifndef _WIN32
#include <vterm.h>
#endif

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A death test of a service that ends the run with its failure report:
// the child's standard output (where the report goes) is its standard
// error, which the death test matches against the whole report line.
#define EXPECT_REPORT(statement, message, address)                                  \
    EXPECT_EXIT(                                                                    \
        {                                                                           \
            dup2(2, 1);                                                             \
            statement;                                                              \
        },                                                                          \
        testing::ExitedWithCode(255),                                               \
        report_pattern(message, address))

// The report line as a death test's pattern, its special characters quoted.
std::string report_pattern(const std::string& message, const std::string& address);

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir);

// A directory that removes itself and everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A UTF-8 name as the C++ library's path, and back (on POSIX the bytes
// as they stand).
std::filesystem::path native(const std::string& path);
std::string utf8(const std::filesystem::path& p);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dir(const std::string& path);
// Sets the last-write time; reads it back as nanoseconds since the epoch.
void set_mtime(const std::string& path, long long seconds, long nanoseconds = 0);
long long mtime_ns(const std::string& path);
// Deterministic bytes of the given length, different for each seed.
std::string pattern(size_t length, unsigned seed);
// Files made in dir (made too), oldest first, one second apart from
// 1600000000.25 s, the n-th holding pattern(length, n).
void make_dated_files(const std::string& dir, const std::vector<std::pair<std::string, size_t>>& list);

// The rest runs the programs, on POSIX only: the Windows build's tests
// are run by a POSIX test that starts the programs under Wine.
#ifndef _WIN32

struct RunResult {
    int status = -1;    // exit status, or 128 + signal
    std::string out;    // standard output, or everything the console got
};

// Called with everything the program has written so far and its process
// id, each time more arrives (and now and then); may signal the process,
// and returns bytes to type (ignored where there is no terminal).
using Watcher = std::function<std::string(const std::string& seen, int pid)>;

// Runs binary in dir with no controlling terminal and standard output
// into a pipe. extra_env entries look like "NAME=value" ("NAME=" unsets
// it); TERM is xterm-256color and LANG C.UTF-8 unless they say otherwise.
RunResult run_redirected(const std::string& binary, const std::string& dir,
                         const std::vector<std::string>& extra_env = {}, Watcher watch = {});

// As run_redirected, but once `stall_at` bytes have come it stops reading,
// waits until the program is blocked writing to the full pipe (in the
// middle of its work), sends it `sig`, and then reads on to the end.
RunResult run_redirected_stalled(const std::string& binary, const std::string& dir, size_t stall_at,
                                 int sig);

// The screen of a terminal emulator.
struct Terminal {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    bool cursor_visible = true;
    Terminal(int rows, int cols);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    void feed(const std::string& bytes);
    std::string row_text(int row) const;  // 1-based, trailing blanks kept, a wide character once
    VTermScreenCell cell(int row, int col) const;
    int fg(int row, int col) const;  // palette index, -1 for the default
    int bg(int row, int col) const;
    VTermPos cursor() const;         // 0-based
    void resize(int rows, int cols);
};

// The test builds' gates: at each one the run opens this FIFO and reads it
// to its end. at_gate(k) runs while the run is held at its k-th arrival;
// the run goes on when it returns.
struct Gate {
    std::string path;
    std::atomic<bool> done{false};
    std::thread thread;
    Gate(const std::string& fifo, std::function<void(int)> at_gate);
    ~Gate();
};

struct ConsoleRun {
    RunResult result;
    std::unique_ptr<Terminal> term;
    bool modes_restored = false;  // the pty's modes after equal those before
    std::string left_for_shell;   // typed, not taken: what the shell reads next
};

// Runs binary in dir on a fresh pseudo-terminal of the given size as its
// controlling terminal and standard input and output. on_output is called
// with everything received so far and may return bytes to type.
// window_rows and window_cols, when given, are the size the terminal
// reports to the program (the emulator stays rows x cols).
ConsoleRun run_console(const std::string& binary, const std::string& dir, int rows = 25,
                       int cols = 80, Watcher on_output = {},
                       const std::vector<std::string>& extra_env = {}, int window_rows = 0,
                       int window_cols = 0);

// From within a watcher of run_console: the terminal the program runs on.
// Its slave side (for its modes), a resize of the window (emulator and
// pseudo-terminal, which signals the program), and a hang-up (the window
// closed: the master side goes).
int console_slave();
// The emulator's screen as it stands.
const Terminal& console_screen();
void console_resize(int rows, int cols);
void console_hang_up();

// As run_console on a 25 x 80 terminal, but what runs there is a shell's
// command line (/bin/sh -c command, the session's leader) around the
// program, as a script, make or a pipeline runs it. The emulator reads
// preset first: the state an earlier program left it in.
ConsoleRun run_console_command(const std::string& command, const std::string& dir,
                               Watcher on_output, const std::vector<std::string>& extra_env = {},
                               const std::string& preset = "");

// As run_console, but the program runs in a background process group of
// the terminal's session, as after "veltra1 &" (with TOSTOP set, so that
// any write job control would stop is noticed).
ConsoleRun run_console_background(const std::string& binary, const std::string& dir);

#endif  // _WIN32
