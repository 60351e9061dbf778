// wine_test.cpp: whole runs of the Windows programs under Wine, at a
// console (a pseudo-terminal that Wine's console draws on, read back by a
// terminal emulator) and with standard output redirected.
//
//     veltra_wine_tests VELTRA1_TEST_EXE VELTRA2_TEST_EXE VELTRA1_EXE KEYS_TEST_EXE WINE
//
// KEYS_TEST_EXE is a test build whose pauses last until a key goes down.
//
// Two drive letters are mapped in the Wine prefix ($WINEPREFIX) to scratch
// directories: T: for the runs' own trees and D: as a second drive, so
// that C:-style paths of one drive rename and paths of two drives copy.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <filesystem>

#include "harness.h"
#include "win32/calls-win32.h"

namespace fs = std::filesystem;

namespace {

std::string wine, exe1_test, exe2_test, exe1, exe_keys;
std::string scratch;  // mapped as T: (t/) and D: (d/)

// A script that starts the program under Wine: the harness runs a file.
std::string launcher(const std::string& exe) {
    std::string path = scratch + "/run-" + fs::path(exe).filename().string() + ".sh";
    write_file(path, "#!/bin/sh\nexec \"" + wine + "\" \"" + exe + "\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

// The same with arguments after the program's name, as the shell reads
// them (a Windows path quoted).
std::string launcher(const std::string& exe, const std::string& args) {
    std::string path = scratch + "/run-" + fs::path(exe).filename().string() + "-args.sh";
    write_file(path, "#!/bin/sh\nexec \"" + wine + "\" \"" + exe + "\" " + args + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void map_drives() {
    const char* prefix = std::getenv("WINEPREFIX");
    std::string devices = std::string(prefix ? prefix : std::string(std::getenv("HOME")) + "/.wine") +
                          "/dosdevices";
    for (const char* letter : {"t", "d"}) {
        make_dir(scratch + "/" + letter);
        std::string link = devices + "/" + letter + ":";
        unlink(link.c_str());
        if (symlink((scratch + "/" + letter).c_str(), link.c_str()) != 0)
            throw std::runtime_error("cannot map drive " + link);
    }
}

// A case's tree on drive T: (and its part on D:): the POSIX paths, and
// the names the program is given.
struct Case {
    std::string name, t, d;  // POSIX directories
    std::string T, D;        // the same as Windows paths
    explicit Case(const std::string& n) : name(n) {
        t = scratch + "/t/" + n;
        d = scratch + "/d/" + n;
        T = "T:\\" + n;
        D = "D:\\" + n;
        fs::remove_all(t);
        fs::remove_all(d);
        make_dir(t);
        make_dir(d);
    }
    void config(const std::string& from, const std::string& to) const {
        write_file(t + "/veltra2.cfg", from + "\r\n" + to + "\r\n");
    }
    std::string pause_log_env() const { return "VELTRA_PAUSE_LOG=" + windows(t + "/pauses"); }
    // A POSIX path as the program names it: Z: is the root.
    static std::string windows(const std::string& path) {
        std::string p = "Z:" + path;
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
    // The keys the run left unread, as the test build writes them.
    std::string keys_left_env() const { return "VELTRA_KEYS_LEFT=" + windows(t + "/keys-left"); }
    std::string keys_left() const { return read_file(t + "/keys-left"); }
    int pauses() const {
        std::string log = read_file(t + "/pauses");
        if (log == "<missing>") return 0;
        return int(std::count(log.begin(), log.end(), '\n'));
    }
};

// Types a key now and then once the prompt is on the screen: keys typed
// before its wait begins are thrown away.
Watcher answer_prompt() {
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    return [last](const std::string& seen, int) {
        auto now = std::chrono::steady_clock::now();
        if (seen.find("Hit any key") == std::string::npos || now - *last < std::chrono::milliseconds(300))
            return std::string();
        *last = now;
        return std::string("x");
    };
}

std::string screen_text(const Terminal& term) {
    std::string all;
    for (int r = 1; r <= 25; ++r) all += term.row_text(r) + "\n";
    return all;
}

TEST(WineRun, RenamesOnOneDriveLetterWhateverTheCase) {
    Case c("rename");
    make_dir(c.t + "/in");
    make_dir(c.t + "/OUT");
    write_file(c.t + "/in/one", "1");
    set_mtime(c.t + "/in/one", 1600000000);
    write_file(c.t + "/in/two", "2");
    set_mtime(c.t + "/in/two", 1700000000);
    c.config(c.T + "\\in", "t:\\rename\\OUT");
    ConsoleRun run = run_console(launcher(exe1), c.t);
    EXPECT_EQ(run.result.status, 0);
    std::string one = "Moving T:\\rename\\in\\one to t:\\rename\\OUT\\one";
    std::string two = "Moving T:\\rename\\in\\two to t:\\rename\\OUT\\two";
    EXPECT_EQ(run.term->row_text(1).substr(0, one.size() + 1), one + " ");
    EXPECT_EQ(run.term->row_text(2).substr(0, two.size() + 1), two + " ");
    EXPECT_EQ(read_file(c.t + "/OUT/one"), "1");
    EXPECT_EQ(mtime_ns(c.t + "/OUT/two"), 1700000000LL * 1000000000LL);
    EXPECT_TRUE(names_in(c.t + "/in").empty());
    EXPECT_FALSE(exists(c.t + "/FromPath.Dat"));
}

TEST(WineRun, CopiesBetweenDrivesWithTheProgressLineInItsColours) {
    struct Row {
        const std::string* exe;
        int unit;
    };
    for (const Row& r : {Row{&exe1_test, 1}, Row{&exe2_test, 2}}) {
        Case c("copy" + std::to_string(r.unit));
        SCOPED_TRACE(c.name);
        make_dir(c.t + "/in");
        make_dir(c.d + "/out");
        std::string big = pattern(20 * 16384 + 1, 7), small = pattern(100, 8);
        write_file(c.t + "/in/big", big);
        set_mtime(c.t + "/in/big", 1600000000, 500000000);
        write_file(c.t + "/in/small", small);
        set_mtime(c.t + "/in/small", 1700000000);
        write_file(c.d + "/out/big", "an older file of that name, longer than nothing");
        c.config(c.T + "\\in", c.D + "\\out");
        ConsoleRun run = run_console(launcher(*r.exe), c.t, 25, 80, {}, {c.pause_log_env()});
        EXPECT_EQ(run.result.status, 0) << screen_text(*run.term);
        std::string message = "Moving " + c.T + "\\in\\big to " + c.D + "\\out\\big";
        EXPECT_EQ(run.term->row_text(12).substr(0, message.size()), message);
        EXPECT_EQ(run.term->row_text(12).substr(73, 4), " 20 ");
        // Yellow on brown: the console's colour 14 on 6, as the terminal
        // shows them (bright yellow, and yellow, which the PC calls brown).
        EXPECT_EQ(run.term->fg(12, 1), 11);
        EXPECT_EQ(run.term->bg(12, 1), 3);
        EXPECT_EQ(read_file(c.d + "/out/big"), big);
        EXPECT_EQ(read_file(c.d + "/out/small"), small);
        EXPECT_EQ(mtime_ns(c.d + "/out/big"), 1600000000500000000LL);
        EXPECT_TRUE(names_in(c.t + "/in").empty());
        EXPECT_EQ(names_in(c.d + "/out"), (std::vector<std::string>{"big", "small"}));
        // One throttle pause at block 20, one after each file.
        EXPECT_EQ(c.pauses(), 3);
        EXPECT_NE(read_file(c.t + "/pauses").find("pause " + std::to_string(r.unit) + " "),
                  std::string::npos);
    }
}

// A wide character takes a leading and a trailing cell of the console.
// Wine's console writes each cell's UTF-16 unit to its terminal by itself:
// a character of the plane shows as itself, one beyond it (its surrogate
// pair) as two U+FFFD; either way the columns after it stay true.
TEST(WineRun, WideCharactersOfANameTakeTwoColumns) {
    Case c("wide");
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80x";
    make_dir(c.t + "/in");
    make_dir(c.d + "/out");
    write_file(c.t + "/in/" + name, pattern(16384, 1));  // one block: one progress line
    c.config(c.T + "\\in", c.D + "\\out");
    ConsoleRun run = run_console(launcher(exe1_test), c.t);
    EXPECT_EQ(run.result.status, 0) << screen_text(*run.term);
    EXPECT_EQ(read_file(c.d + "/out/" + name), pattern(16384, 1));
    const std::string shown = "\u65e5\u672c\ufffd\ufffdx";
    std::string message = "Moving " + c.T + "\\in\\" + shown + " to " + c.D + "\\out\\" + shown;
    EXPECT_EQ(run.term->row_text(12).substr(0, message.size()), message) << screen_text(*run.term);
    // Column by column: the first name from column 19, the second from
    // column 42 (its x in column 48), the block count in column 75.
    const Terminal& t = *run.term;
    EXPECT_EQ(t.cell(12, 19).chars[0], 0x65E5u);
    EXPECT_EQ(t.cell(12, 19).width, 2);
    EXPECT_EQ(t.cell(12, 42).chars[0], 0x65E5u);
    EXPECT_EQ(t.cell(12, 48).chars[0], uint32_t('x'));
    EXPECT_EQ(t.cell(12, 75).chars[0], uint32_t('1'));
}

TEST(WineRun, NamesMoveIntactOnBothRoads) {
    const std::vector<std::string> names = {"h\xc3\xa9llo w\xc3\xb6rld", "a, b", " edge ", "dot.",
                                            "100%OS%x"};
    for (bool across : {false, true}) {
        Case c(across ? "names-copy" : "names-rename");
        SCOPED_TRACE(c.name);
        make_dir(c.t + "/in");
        make_dir((across ? c.d : c.t) + "/out");
        for (const std::string& n : names) write_file(c.t + "/in/" + n, n);
        c.config(c.T + "\\in", (across ? c.D : c.T) + "\\out");
        ConsoleRun run = run_console(launcher(exe1_test), c.t);
        EXPECT_EQ(run.result.status, 0) << screen_text(*run.term);
        for (const std::string& n : names)
            EXPECT_EQ(read_file((across ? c.d : c.t) + "/out/" + n), n) << n;
        EXPECT_TRUE(names_in(c.t + "/in").empty());
        if (!across) {
            EXPECT_NE(screen_text(*run.term).find("Moving T:\\names-rename\\in\\h\xc3\xa9llo w\xc3\xb6rld"),
                      std::string::npos);
        }
    }
}

// The record on both roads: a line for each move with its bytes, the end
// line's count; a record in the source directory is refused before
// anything moves.
TEST(WineRun, TheRecordHasALineForEveryMoveOnBothRoads) {
    const std::vector<std::pair<std::string, size_t>> files = {{"f0", 0}, {"f1", 1}, {"f16385", 16385}};
    for (bool across : {false, true}) {
        Case c(across ? "record-copy" : "record-rename");
        SCOPED_TRACE(c.name);
        make_dir(c.t + "/in");
        make_dir((across ? c.d : c.t) + "/out");
        unsigned seed = 1;
        for (auto& [name, length] : files) write_file(c.t + "/in/" + name, pattern(length, seed++));
        c.config(c.T + "\\in", (across ? c.D : c.T) + "\\out");
        // Across drives each copy is read back too (--verify): its digest on
        // its line.
        RunResult r = run_redirected(launcher(exe1_test, across ? "--verify --record rec.jsonl" : "--record rec.jsonl"),
                                     c.t);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string record = read_file(c.t + "/rec.jsonl");
        EXPECT_EQ(count_of(record, "\"sha256\":\""), across ? 3u : 0u) << record;
        if (across) {
            // The empty file's digest, as the standard gives it.
            EXPECT_NE(record.find("\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\""),
                      std::string::npos)
                << record;
        }
        EXPECT_EQ(count_of(record, "\n"), 5u) << record;
        EXPECT_EQ(count_of(record, "\"event\":\"moved\""), 3u) << record;
        EXPECT_NE(record.find(std::string("\"road\":\"") + (across ? "copy" : "rename") + "\",\"kind\":\"file\","
                              "\"bytes\":16385,\"mtime\":\"20"),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find("\"status\":0,\"moved\":3,\"bytes\":16386}\n"), std::string::npos) << record;
        EXPECT_NE(record.find("\"destination\":\"" + std::string(across ? "D:" : "T:") + "\\\\record-"),
                  std::string::npos)
            << record;

        write_file(c.t + "/in/kept", "k");
        RunResult refused = run_redirected(launcher(exe1_test, "--record '" + c.T + "\\in\\rec'"), c.t);
        EXPECT_EQ(refused.status, 255) << refused.out;
        EXPECT_NE(refused.out.find("Path/File access error in line 1 of module VELTRA1  at address 0601:"),
                  std::string::npos)
            << refused.out;
        EXPECT_EQ(read_file(c.t + "/in/kept"), "k");
        EXPECT_EQ(read_file(c.t + "/in/rec"), "<missing>");
    }
}

// A rehearsal on both roads: its lines in CR LF, a stop at a name the
// destination holds with the report the run gives, nothing moved.
TEST(WineRun, ARehearsalTellsTheRunAndChangesNothing) {
    for (bool across : {false, true}) {
        Case c(across ? "rehearsal-copy" : "rehearsal-rename");
        SCOPED_TRACE(c.name);
        const std::string out = (across ? c.d : c.t) + "/out";
        make_dir(c.t + "/in");
        make_dir(out);
        write_file(c.t + "/in/f1", "1");
        c.config(c.T + "\\in", (across ? c.D : c.T) + "\\out");
        const std::string S = c.T + "\\in\\f1", D = (across ? c.D : c.T) + "\\out\\f1";
        RunResult r = run_redirected(launcher(exe1_test, "--dry-run"), c.t);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(across ? "would copy " + S + " to " + D + " (1 bytes)\r\n"
                                    : "would rename " + S + " to " + D + "\r\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(across ? "would pause 1 times (at least 1 s)\r\n" : "would pause 0 times"),
                  std::string::npos)
            << r.out;
        write_file(out + "/f1", "theirs");
        RunResult stop = run_redirected(launcher(exe1_test, "-n"), c.t);
        RunResult real = run_redirected(launcher(exe1_test), c.t);
        if (across) {
            EXPECT_EQ(stop.status, 0) << stop.out;
            EXPECT_NE(stop.out.find("would replace " + D + "\r\n"), std::string::npos) << stop.out;
        } else {
            EXPECT_EQ(stop.status, 255) << stop.out;
            const std::string report = real.out.substr(real.out.rfind("\r\n", real.out.size() - 3) + 2);
            EXPECT_NE(stop.out.find("would stop at " + S + ":\r\n" + report), std::string::npos)
                << stop.out << " / " << real.out;
        }
        EXPECT_EQ(real.status, across ? 0 : 255) << real.out;
    }
}

TEST(WineRun, FailureReportAtTheConsoleAndRedirected) {
    Case c("failure");
    ConsoleRun run = run_console(launcher(exe1), c.t, 25, 80, answer_prompt());
    EXPECT_EQ(run.result.status, 255);
    std::string screen = screen_text(*run.term);
    EXPECT_NE(screen.find("File not found in line 1 of module VELTRA1  at address 0101:0002"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Hit any key to return to system"), std::string::npos) << screen;

    RunResult redirected = run_redirected(launcher(exe1), c.t);
    EXPECT_EQ(redirected.status, 255);
    EXPECT_EQ(redirected.out, "\r\nFile not found in line 1 of module VELTRA1  at address 0101:0002\r\n");
}

TEST(WineRun, RedirectedLinesEndInCrLf) {
    Case c("redirected");
    make_dir(c.t + "/in");
    make_dir(c.t + "/out");
    write_file(c.t + "/in/f", "x");
    c.config(c.T + "\\in", c.T + "\\out");
    RunResult r = run_redirected(launcher(exe1_test), c.t);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Moving T:\\redirected\\in\\f to T:\\redirected\\out\\f\r\n");
}

// A writer outside Windows (Linux, under Wine; the server's side of a
// share) changes bytes of the source in place during its copy and puts
// its last-write time back: the change time tells, and the source stays,
// changed, with nothing published.
TEST(WineRun, AChangeInPlaceDuringTheCopyKeepsTheSource) {
    Case c("in-place-change");
    make_dir(c.t + "/in");
    make_dir(c.d + "/out");
    const std::string big = pattern(30 * 16384, 4);
    write_file(c.t + "/in/big", big);
    set_mtime(c.t + "/in/big", 1700000000);
    c.config(c.T + "\\in", c.D + "\\out");
    bool changed = false;
    Watcher prompt = answer_prompt();
    // The real program: its throttle pause at block 20 lasts a second.
    ConsoleRun run = run_console(launcher(exe1), c.t, 25, 80, [&](const std::string& seen, int pid) {
        if (!changed && console_screen().row_text(12).find(" 20 ") != std::string::npos) {
            changed = true;
            int fd = open((c.t + "/in/big").c_str(), O_WRONLY);
            if (fd >= 0) {
                if (pwrite(fd, "CHANGED", 7, 5 * 16384) != 7) std::abort();
                close(fd);
            }
            set_mtime(c.t + "/in/big", 1700000000);
        }
        return prompt(seen, pid);
    });
    std::string screen = screen_text(*run.term);
    ASSERT_TRUE(changed) << screen;
    EXPECT_EQ(run.result.status, 255) << screen;
    EXPECT_NE(screen.find("Permission denied in line 1 of module VELTRA1  at address 0208:0000"), std::string::npos)
        << screen;
    std::string now = big;
    now.replace(5 * 16384, 7, "CHANGED");
    EXPECT_EQ(read_file(c.t + "/in/big"), now);
    EXPECT_TRUE(names_in(c.d + "/out").empty());
}

// A Linux symbolic link in the source, which Wine follows whatever the
// program asks: refused on both roads, to a file or a directory outside
// the source, the link and its target left as they are.
TEST(WineRun, ALinkInTheSourceTakesNothingFromOutsideIt) {
    int n = 0;
    for (bool across : {false, true})
        for (bool to_directory : {false, true}) {
            Case c("outside-" + std::to_string(n++));
            SCOPED_TRACE(std::string(across ? "copy" : "rename") + (to_directory ? ", to a directory" : ", to a file"));
            const std::string out = (across ? c.d : c.t) + "/out";
            make_dir(c.t + "/in");
            make_dir(out);
            make_dir(c.t + "/outside");
            write_file(c.t + "/outside/secret", "secret");
            ASSERT_EQ(symlink((c.t + (to_directory ? "/outside" : "/outside/secret")).c_str(), (c.t + "/in/link").c_str()), 0);
            c.config(c.T + "\\in", (across ? c.D : c.T) + "\\out");
            RunResult r = run_redirected(launcher(exe1_test), c.t);
            EXPECT_EQ(r.status, 255) << r.out;
            EXPECT_NE(r.out.find("Path/File access error in line 1 of module VELTRA1"), std::string::npos) << r.out;
            EXPECT_EQ(read_file(c.t + "/outside/secret"), "secret");
            struct stat st;
            EXPECT_EQ(lstat((c.t + "/in/link").c_str(), &st), 0);
            EXPECT_TRUE(names_in(out).empty());
        }
}

// A copy never replaces the run's own files: with the working directory
// as the destination, a veltra2.cfg or a FromPath.Dat (in any case) in the
// source stops the run at that entry, the configuration the run's own.
TEST(WineRun, ACopyNeverReplacesTheRunsOwnFiles) {
    int n = 0;
    for (const char* own : {"veltra2.cfg", "FROMPATH.DAT"}) {
        Case c("own-files-" + std::to_string(n++));
        SCOPED_TRACE(own);
        make_dir(c.d + "/in");
        write_file(c.d + "/in/" + own, "D:\\x\r\nD:\\y\r\n");
        c.config(c.D + "\\in", c.T);
        const std::string config = read_file(c.t + "/veltra2.cfg");
        RunResult r = run_redirected(launcher(exe1_test), c.t);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Path/File access error in line 1 of module VELTRA1  at address 0202:0050"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(c.t + "/veltra2.cfg"), config);
        EXPECT_EQ(read_file(c.d + "/in/" + own), "D:\\x\r\nD:\\y\r\n");
    }
}

// Wine's token is elevated (an administrator's) and Wine gives every file
// an access list made from its mode: everyone may write what anyone may
// write. So an elevated run's trust rules are seen here through the
// modes: a configuration, an old listing, a working directory or a
// record's directory that others may change stops the run before it
// lists anything, the source and the changed file as they were.
TEST(WineRun, AnElevatedRunTakesOnlyWhatIsItsOwn) {
    struct Row {
        const char* name;
        const char* opened;  // what is made writable by everyone ("" none)
        const char* code;    // the report's address, "" for a run that moves
    };
    const Row rows[] = {
        {"own", "", ""},
        {"working-directory", ".", "0101:0100"},
        {"configuration", "veltra2.cfg", "0101:0100"},
        {"old-listing", "FromPath.Dat", "0101:0100"},
        {"record-directory", "records", "0601:0100"},
    };
    for (const Row& row : rows) {
        Case c(std::string("trust-") + row.name);
        SCOPED_TRACE(row.name);
        make_dir(c.t + "/in");
        make_dir(c.d + "/out");
        make_dir(c.t + "/records");
        chmod((c.t + "/records").c_str(), 0700);
        write_file(c.t + "/in/f", "bytes");
        write_file(c.t + "/FromPath.Dat", "old\r\n");
        c.config(c.T + "\\in", c.D + "\\out");
        chmod(c.t.c_str(), 0700);
        const std::string opened = row.opened;
        const bool directory = opened == "." || opened == "records";
        if (!opened.empty()) chmod((c.t + "/" + opened).c_str(), directory ? 0777 : 0666);
        RunResult r = run_redirected(launcher(exe1_test, "--record 'records\\moved.jsonl'"), c.t);
        chmod(c.t.c_str(), 0700);
        if (!*row.code) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(c.d + "/out/f"), "bytes");
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(std::string("Path/File access error in line 1 of module VELTRA1  at address ") + row.code),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(c.t + "/in/f"), "bytes");
        EXPECT_EQ(read_file(c.t + "/FromPath.Dat"), "old\r\n");
        EXPECT_TRUE(names_in(c.d + "/out").empty());
    }
}

TEST(WineRun, BreakAndCloseStopAtTheNextCheckPointLeavingTheFileWhole) {
    struct Row {
        const char* name;
        const char* event;
        bool prompt;
    };
    for (const Row& r : {Row{"ctrl-break", "1:1", true}, Row{"close", "2:1", false}}) {
        Case c(std::string("break-") + r.name);
        SCOPED_TRACE(c.name);
        make_dir(c.t + "/in");
        make_dir(c.d + "/out");
        std::string big = pattern(30 * 16384, 3);
        write_file(c.t + "/in/big", big);
        write_file(c.t + "/in/later", "later");
        set_mtime(c.t + "/in/later", 2000000000);
        c.config(c.T + "\\in", c.D + "\\out");
        // The event comes at the first wait: the throttle pause at block 20.
        ConsoleRun run = run_console(launcher(exe1_test), c.t, 25, 80, answer_prompt(),
                                     {std::string("VELTRA_CTRL_EVENT=") + r.event});
        std::string screen = screen_text(*run.term);
        EXPECT_EQ(run.result.status, 0) << screen;
        EXPECT_NE(screen.find("*Break*"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Hit any key") != std::string::npos, r.prompt) << screen;
        EXPECT_EQ(read_file(c.t + "/in/big"), big);
        EXPECT_EQ(read_file(c.t + "/in/later"), "later");
        EXPECT_TRUE(names_in(c.d + "/out").empty());
        EXPECT_TRUE(exists(c.t + "/FromPath.Dat"));
    }
}


// Every kind of call the Win32 layer makes, failed at its first call on
// each road (code 5, access denied): the run ends with that call's own
// report, or, for the kinds whose failure is by design no end of the run
// (or none on a volume that does not keep what they read), completes the
// move; either way every file is whole in the source or in
// the destination, and the destination's own file is untouched. A kind a
// road never calls leaves no fault log. (A small fixture: a run under Wine
// takes about a second.)
TEST(WineRun, TheFirstFailureOfEveryKindOfCallIsReportedOrIgnoredByDesign) {
    struct Kind {
        const char* call;
        int failure;
    };
    // WHERE_KEPT: reported where the volume keeps what the call reads.
    const int REPORTED = 0, IGNORED = 1, WHERE_KEPT = 2;
    const Kind kinds[] = {
#define KIND_ROW(kind, name, failure) {name, failure},
        CALL_KINDS(KIND_ROW)
#undef KIND_ROW
    };
    const std::vector<std::pair<std::string, size_t>> fixture = {{"f0", 0}, {"f16385", 16385}};
    int made = 0;
    // VELTRA_WINE_SWEEP set (tools/test-windows.sh --sweep): every call of
    // each kind in turn, the n-th failed until the run makes no n-th; a
    // failure past the first ends the run with its report or, where it is
    // passed over by design, completes the move.
    const bool sweep = std::getenv("VELTRA_WINE_SWEEP") != nullptr;
    for (bool across : {false, true})
        for (const Kind& k : kinds)
        for (int n = 1; n == 1 || sweep; ++n) {
            Case c(std::string(across ? "every-copy-" : "every-rename-") + k.call + "-" + std::to_string(n));
            SCOPED_TRACE(c.name);
            const std::string dest = (across ? c.d : c.t) + "/out";
            make_dir(c.t + "/in");
            make_dir(dest);
            unsigned seed = 1;
            for (auto& [name, length] : fixture) write_file(c.t + "/in/" + name, pattern(length, seed++));
            write_file(dest + "/resident", "own");
            c.config(c.T + "\\in", (across ? c.D : c.T) + "\\out");
            const std::string log = c.t + "/faults";
            RunResult r = run_redirected(launcher(exe1_test), c.t,
                                         {"VELTRA_FAULT=" + std::string(k.call) + ":" + std::to_string(n) + ":5",
                                          "VELTRA_FAULT_LOG=" + Case::windows(log)});
            if (read_file(log) == "<missing>") {
                EXPECT_EQ(r.status, 0) << r.out;
                break;
            }
            ++made;
            if (k.failure == IGNORED || ((n > 1 || k.failure == WHERE_KEPT) && r.status == 0)) {
                EXPECT_EQ(r.status, 0) << r.out;
            } else {
                EXPECT_EQ(r.status, 255) << r.out;
                EXPECT_TRUE(r.out.size() > 7 && r.out.substr(r.out.size() - 7) == ":0005\r\n") << r.out;
            }
            seed = 1;
            for (auto& [name, length] : fixture) {
                const std::string want = pattern(length, seed++);
                EXPECT_TRUE(read_file(dest + "/" + name) == want || read_file(c.t + "/in/" + name) == want)
                    << name << " is whole nowhere";
                if (r.status == 0) {
                    EXPECT_EQ(read_file(dest + "/" + name), want) << name;
                }
            }
            EXPECT_EQ(read_file(dest + "/resident"), "own");
            std::vector<std::string> left = names_in(dest);
            for (const std::string& entry : left) EXPECT_EQ(entry.find(".veltra"), std::string::npos) << entry;
        }
    EXPECT_GT(made, 12) << "the fault seam does not reach the calls";
}

// Keys typed during a pause end it and stay in the input buffer; keys
// already waiting when a pause begins do not end it. The pauses of this
// build last until a key goes down. A key now and then during the first
// (those typed before its wait began do not end it, the next does); then
// the second is given a second with nothing typed, the first's keys
// waiting in the buffer, before keys come for it too.
TEST(WineRun, AKeyEndsAPauseAndStaysUnreadKeysAlreadyWaitingDoNot) {
    Case c("keys");
    make_dir(c.t + "/in");
    make_dir(c.d + "/out");
    write_file(c.t + "/in/a", pattern(16384, 1));
    set_mtime(c.t + "/in/a", 1600000000);
    write_file(c.t + "/in/b", pattern(16384, 2));
    set_mtime(c.t + "/in/b", 1700000000);
    c.config(c.T + "\\in", c.D + "\\out");
    using Clock = std::chrono::steady_clock;
    std::string typed;
    Clock::time_point last_key{}, second_began{};
    Watcher watch = [&](const std::string&, int) {
        Clock::time_point now = Clock::now();
        int pauses = c.pauses();
        if (pauses == 2 && second_began == Clock::time_point{}) second_began = now;
        if (pauses == 0) return std::string();
        if (pauses == 2 && now - second_began < std::chrono::seconds(1)) return std::string();
        if (now - last_key < std::chrono::milliseconds(300)) return std::string();
        last_key = now;
        typed += pauses < 2 ? 'a' : 'b';
        return std::string(1, typed.back());
    };
    ConsoleRun run = run_console(launcher(exe_keys), c.t, 25, 80, watch,
                                 {c.pause_log_env(), c.keys_left_env()});
    std::string screen = screen_text(*run.term);
    EXPECT_EQ(run.result.status, 0) << screen;
    EXPECT_EQ(c.pauses(), 2);
    EXPECT_EQ(read_file(c.d + "/out/b"), pattern(16384, 2));
    size_t a_keys = size_t(std::count(typed.begin(), typed.end(), 'a'));
    EXPECT_LT(a_keys, typed.size()) << "the keys waiting ended the second pause";
    // Every key typed until the run ended is still there, the last one
    // (which ended the second pause) included; none was echoed.
    std::string left = c.keys_left();
    EXPECT_EQ(left, typed.substr(0, left.size())) << typed;
    EXPECT_GT(left.size(), a_keys) << typed;
    for (int r = 1; r <= 25; ++r) {
        if (r == 12) continue;
        EXPECT_EQ(run.term->row_text(r), std::string(80, ' ')) << r << "\n" << screen;
    }
}

// Ctrl+C is an ordinary key: it ends a pause under way (this build's
// pauses last until a key) and stops nothing.
TEST(WineRun, CtrlCEndsAPauseAndIsNoBreak) {
    Case c("ctrl-c");
    make_dir(c.t + "/in");
    make_dir(c.d + "/out");
    write_file(c.t + "/in/a", pattern(16384, 1));
    c.config(c.T + "\\in", c.D + "\\out");
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    Watcher watch = [&c, last](const std::string&, int) {
        auto now = std::chrono::steady_clock::now();
        if (c.pauses() == 0 || now - *last < std::chrono::milliseconds(300)) return std::string();
        *last = now;
        return std::string("\x03");
    };
    ConsoleRun run = run_console(launcher(exe_keys), c.t, 25, 80, watch, {c.pause_log_env()});
    std::string screen = screen_text(*run.term);
    EXPECT_EQ(run.result.status, 0) << screen;
    EXPECT_EQ(screen.find("*Break*"), std::string::npos) << screen;
    EXPECT_EQ(read_file(c.d + "/out/a"), pattern(16384, 1));
    EXPECT_TRUE(names_in(c.t + "/in").empty());
}

// A gate of the Windows test builds (files, as Wine serves no FIFO that
// blocks): at its k-th arrival the run makes <path>.here-k and waits for
// <path>.go-k; act(k) runs meanwhile, from a thread of the test's.
struct FileGate {
    std::string path;  // POSIX
    std::atomic<bool> done{false};
    std::thread thread;
    FileGate(const std::string& p, std::function<void(int)> act) : path(p) {
        thread = std::thread([this, act] {
            for (int k = 1; !done; ) {
                const std::string here = path + ".here-" + std::to_string(k);
                if (!exists(here)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                act(k);
                write_file(path + ".go-" + std::to_string(k), "");
                ++k;
            }
        });
    }
    ~FileGate() {
        done = true;
        thread.join();
    }
};

// The source of a copy is deleted only while the destination's name
// still names the copy: one removed or replaced between the publish and
// the delete keeps the source, and the run stops.
TEST(WineRun, TheSourceIsDeletedOnlyWhileTheDestinationNamesTheCopy) {
    struct Row {
        const char* what;
        std::function<void(const std::string& out)> act;
        bool deleted;
    };
    const Row rows[] = {
        {"nothing happens", [](const std::string&) {}, true},
        {"the copy is removed", [](const std::string& out) { unlink((out + "/f").c_str()); }, false},
        {"the copy is replaced by another file",
         [](const std::string& out) {
             write_file(out + "/.other", pattern(100, 1));
             rename((out + "/.other").c_str(), (out + "/f").c_str());
         },
         false},
    };
    int n = 0;
    for (const Row& row : rows) {
        Case c("published-" + std::to_string(n++));
        SCOPED_TRACE(row.what);
        make_dir(c.t + "/in");
        make_dir(c.d + "/out");
        write_file(c.t + "/in/f", pattern(100, 1));
        c.config(c.T + "\\in", c.D + "\\out");
        FileGate gate(c.t + "/gate", [&](int k) {
            if (k == 1) row.act(c.d + "/out");
        });
        RunResult r = run_redirected(launcher(exe1_test), c.t, {"VELTRA_PUBLISHED_GATE=" + Case::windows(gate.path)});
        if (row.deleted) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_FALSE(exists(c.t + "/in/f"));
            EXPECT_EQ(read_file(c.d + "/out/f"), pattern(100, 1));
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("Permission denied in line 1 of module VELTRA1  at address 0208:0000"), std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(c.t + "/in/f"), pattern(100, 1)) << "the source was deleted";
    }
}

// The copy is always a new file: one planted under the name the run's
// next unfinished copy would take (learnt from the first one's name at
// the throttle pause of its copy) is left alone, and the copy is whole.
TEST(WineRun, TheCopyIsAlwaysANewFileAPlantedOneIsLeftAlone) {
    Case c("planted-part");
    make_dir(c.t + "/in");
    make_dir(c.d + "/out");
    write_file(c.t + "/in/a", pattern(30 * 16384, 1));
    set_mtime(c.t + "/in/a", 1600000000);
    write_file(c.t + "/in/b", pattern(20000, 2));
    set_mtime(c.t + "/in/b", 1700000000);
    c.config(c.T + "\\in", c.D + "\\out");
    std::string planted;
    int answered = 0;
    Watcher watch = [&](const std::string&, int) {
        if (c.pauses() <= answered) return std::string();
        if (answered == 0)
            for (const std::string& n : names_in(c.d + "/out"))
                if (n.rfind(".veltra-part-", 0) == 0 && n.size() > 2 && n.substr(n.size() - 2) == "-1") {
                    planted = c.d + "/out/" + n.substr(0, n.size() - 1) + "2";
                    write_file(planted, "planted");
                }
        ++answered;
        return std::string("k");
    };
    ConsoleRun run = run_console(launcher(exe_keys), c.t, 25, 80, watch, {c.pause_log_env()});
    EXPECT_EQ(run.result.status, 0) << screen_text(*run.term);
    ASSERT_FALSE(planted.empty()) << "no unfinished copy seen at the first pause";
    EXPECT_EQ(read_file(planted), "planted");
    EXPECT_TRUE(read_file(c.d + "/out/a") == pattern(30 * 16384, 1));
    EXPECT_TRUE(read_file(c.d + "/out/b") == pattern(20000, 2));
}

// A drive-relative directory (D: alone, D:sub) is the drive's current
// directory as the listing takes it, in the listing and in every join:
// with the run started in D:\<case>\base (Wine's current directory there,
// so D:'s own), D:sub is D:\<case>\base\sub and D: is D:\<case>\base;
// what lies at the drive's root under the names a join to the root would
// take is left alone. (D: alone as the source would be the working
// directory itself: it is tried as the destination.)
TEST(WineRun, ADriveRelativeDirectoryIsTheOneTheListingTook) {
    struct Row {
        const char* name;
        bool source;       // the item is the source, else the destination
        const char* item;
        const char* path;  // the directory it names, under d/<case>/
    };
    const Row rows[] = {{"sub-source", true, "D:sub", "base/sub"},
                        {"sub-destination", false, "D:sub", "base/sub"},
                        {"bare-destination", false, "D:", "base"}};
    for (const Row& row : rows) {
        Case c(std::string("drive-relative-") + row.name);
        SCOPED_TRACE(row.name);
        const std::string base = c.d + "/base", there = c.d + "/" + row.path;
        make_dir(base + "/sub");
        make_dir(c.t + "/in");
        make_dir(c.t + "/out");
        write_file((row.source ? there : c.t + "/in") + "/listed", "listed");
        // Decoys at the drive's root.
        write_file(scratch + "/d/listed", "decoy");
        make_dir(scratch + "/d/sub");
        write_file(scratch + "/d/sub/listed", "decoy");
        const std::string from = row.source ? row.item : c.T + "\\in", to = row.source ? c.T + "\\out" : row.item;
        write_file(base + "/veltra2.cfg", from + "\r\n" + to + "\r\n");
        RunResult r = run_redirected(launcher(exe1_test), base);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file((row.source ? c.t + "/out" : there) + "/listed"), "listed");
        EXPECT_FALSE(exists((row.source ? there : c.t + "/in") + "/listed"));
        EXPECT_EQ(read_file(scratch + "/d/listed"), "decoy");
        EXPECT_EQ(read_file(scratch + "/d/sub/listed"), "decoy");
        fs::remove_all(scratch + "/d/sub");
        fs::remove(scratch + "/d/listed");
    }
}

// A directory item the system would take for another name (a device
// name in any case or with an extension; trailing dots, which it drops,
// and blanks before them: trailing blanks alone the item reader drops
// itself) is one clear report, whichever item it is, before anything is
// listed.
TEST(WineRun, ADirectoryTheSystemWouldTakeForAnotherNameIsABadFileName) {
    const char* items[] = {"aux", "CON", "nul", "com1", "Lpt9.txt", "data.", "data. .", "in\\con\\x"};
    int n = 0;
    for (const char* item : items) {
        for (bool as_source : {true, false}) {
            Case c("device-" + std::to_string(n++));
            SCOPED_TRACE(std::string(item) + (as_source ? " as the source" : " as the destination"));
            make_dir(c.t + "/in");
            make_dir(c.t + "/data");
            write_file(c.t + "/in/f", "f");
            c.config(as_source ? item : "in", as_source ? "data" : item);
            RunResult r = run_redirected(launcher(exe1_test), c.t);
            EXPECT_EQ(r.status, 255) << r.out;
            EXPECT_NE(r.out.find("Bad file name in line 1 of module VELTRA1  at address 0105:007B"), std::string::npos)
                << r.out;
            EXPECT_EQ(read_file(c.t + "/in/f"), "f");
            EXPECT_FALSE(exists(c.t + "/FromPath.Dat"));
        }
    }
}

// What an earlier run left in the destination: removed when it is surely
// its own and no process has it open (here a run under way on the same
// destination from another working directory, whose unfinished copy is
// open at its pause), kept and named otherwise.
TEST(WineRun, LeftoversOfAnEarlierRunAreRemovedOnlyWhenNoOneHasThemOpen) {
    Case c("leftovers");
    Case other("leftovers-other");
    make_dir(c.t + "/in");
    make_dir(c.d + "/out");
    make_dir(other.t + "/in");
    write_file(c.t + "/in/big", pattern(30 * 16384, 1));
    write_file(other.t + "/in/small", "small");
    for (const char* name : {".veltra-part-77-1", ".veltra-part-77", ".veltra-part-77-2"}) {
        write_file(c.d + "/out/" + name, "unfinished");
        chmod((c.d + "/out/" + name).c_str(), 0600);
    }
    ASSERT_EQ(link((c.d + "/out/.veltra-part-77-2").c_str(), (c.d + "/second-name").c_str()), 0);
    c.config(c.T + "\\in", c.D + "\\out");
    other.config(other.T + "\\in", c.D + "\\out");
    RunResult second;
    bool ran = false;
    Watcher watch = [&](const std::string&, int) {
        if (c.pauses() == 0) return std::string();
        if (!ran) {
            ran = true;
            second = run_redirected(launcher(exe1_test), other.t);
        }
        return std::string("k");
    };
    ConsoleRun first = run_console(launcher(exe_keys), c.t, 25, 80, watch, {c.pause_log_env()});
    const std::string out = c.D + "\\out\\";
    EXPECT_EQ(first.result.status, 0) << screen_text(*first.term);
    EXPECT_TRUE(read_file(c.d + "/out/big") == pattern(30 * 16384, 1));
    ASSERT_TRUE(ran);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(read_file(c.d + "/out/small"), "small");
    EXPECT_NE(second.out.find("Kept " + out + ".veltra-part-77 (not a name a run gives)\r\n"), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("Kept " + out + ".veltra-part-77-2 (it has another name)\r\n"), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find(" (a process has it open)\r\n"), std::string::npos) << second.out;
    // The first run removed the earlier one's before it began.
    EXPECT_FALSE(exists(c.d + "/out/.veltra-part-77-1"));
    EXPECT_EQ(second.out.find(".veltra-part-77-1"), std::string::npos) << second.out;
    EXPECT_TRUE(exists(c.d + "/out/.veltra-part-77"));
    EXPECT_TRUE(exists(c.d + "/out/.veltra-part-77-2"));
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s VELTRA1_TEST_EXE VELTRA2_TEST_EXE VELTRA1_EXE KEYS_TEST_EXE WINE\n",
                     argv[0]);
        return 2;
    }
    exe1_test = fs::absolute(argv[1]).string();
    exe2_test = fs::absolute(argv[2]).string();
    exe1 = fs::absolute(argv[3]).string();
    exe_keys = fs::absolute(argv[4]).string();
    wine = argv[5];
    setenv("WINEDEBUG", "-all", 1);
    TempDir root;
    scratch = root.path;
    map_drives();
    return RUN_ALL_TESTS();
}
