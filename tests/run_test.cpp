// run_test.cpp: whole runs of the built programs in temporary directories,
// redirected (standard output compared byte for byte) and at a console (a
// pseudo-terminal read by a terminal emulator).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"
#include "posix/posix.h"

namespace {

// The programs under test; VELTRA1_TEST, VELTRA2_TEST and VELTRA1_REAL in
// the environment name other builds (an older one, to see a test fail).
std::string program(const char* variable, const char* built) {
    const char* other = std::getenv(variable);
    return other && *other ? other : built;
}

const std::string VELTRA1 = program("VELTRA1_TEST", VELTRA1_TEST_PATH);  // short ticks, pauses logged
const std::string VELTRA2 = program("VELTRA2_TEST", VELTRA2_TEST_PATH);
const std::string VELTRA1_REAL = program("VELTRA1_REAL", VELTRA1_PATH);

const std::string BLANK70(70, ' ');

std::string report(const std::string& message, const std::string& address,
                   const std::string& module = "VELTRA1 ") {
    return "\r\n" + message + " in line 1 of module " + module + " at address " + address + "\r\n";
}

// What the copy of one file of the given length prints when redirected.
std::string progress(const std::string& from, const std::string& to, size_t length) {
    std::string out;
    for (size_t block = 1; block <= length / 16384; ++block)
        out += BLANK70 + "\r\n" + "Moving " + from + " to " + to + "       \r\n" + "     \r\n" + " " +
               std::to_string(block) + " \r\n";
    return out;
}

// The pause log of n pauses of the program's unit.
std::string pauses(const std::string& binary, size_t n) {
    std::string unit = binary == VELTRA2 ? "pause 2 36\n" : "pause 1 18\n";
    std::string log;
    for (size_t i = 0; i < n; ++i) log += unit;
    return log;
}

// A watcher that sends sig once, the first time marker has been seen.
Watcher signal_once_at(const std::string& marker, int sig) {
    auto sent = std::make_shared<bool>(false);
    return [=](const std::string& seen, int pid) {
        if (!*sent && seen.find(marker) != std::string::npos) {
            *sent = true;
            kill(pid, sig);
        }
        return std::string();
    };
}

size_t lines_of(const std::string& path) {
    std::string text = read_file(path);
    return text == "<missing>" ? 0 : size_t(std::count(text.begin(), text.end(), '\n'));
}

struct RunTest : testing::Test {
    TempDir d;
    std::string log() const { return d / "pauses.log"; }
    std::vector<std::string> env() const { return {"VELTRA_PAUSE_LOG=" + log()}; }
    void config(const std::string& text) { write_file(d / "veltra2.cfg", text); }
    // Files made oldest first, one second apart.
    void files(const std::string& dir, const std::vector<std::pair<std::string, size_t>>& list) {
        make_dated_files(d / dir, list);
    }
    RunResult run(const std::string& binary = VELTRA1, const std::vector<std::string>& more = {}) {
        std::vector<std::string> e = env();
        e.insert(e.end(), more.begin(), more.end());
        return run_redirected(binary, d.path, e);
    }
    // Runs the program as a user without an account (the tests run as
    // root): the rights of an ordinary user, none to look at root's.
    RunResult run_as_user(uid_t uid = 4242, const std::vector<std::string>& more = {}, Watcher watch = {}) {
        const std::string wrapper = d / "as-user";
        const std::string id = std::to_string(uid);
        write_file(wrapper, "#!/bin/sh\numask 022\nexec setpriv --reuid=" + id + " --regid=" + id +
                                " --clear-groups '" + VELTRA1 + "'\n");
        chmod(wrapper.c_str(), 0755);
        std::vector<std::string> e = env();
        e.insert(e.end(), more.begin(), more.end());
        return run_redirected(wrapper, d.path, e, watch);
    }
    // The run's program with arguments, as a script of its own.
    std::string with_args(const std::string& args, const std::string& binary = VELTRA1) {
        const std::string wrapper = d / "with-args";
        write_file(wrapper, "#!/bin/sh\nexec '" + binary + "' " + args + "\n");
        chmod(wrapper.c_str(), 0755);
        return wrapper;
    }
    // A fresh working directory for the next case of a table.
    std::unique_ptr<TempDir> spare;
    void fresh() {
        spare = std::make_unique<TempDir>();
        std::swap(d.path, spare->path);
    }
};

TEST_F(RunTest, SameDriveFieldRenamesOldestFirstWithoutPauses) {
    files("sa/in", {{"b", 10}, {"a", 20}});
    make_dir(d / "sa/in/sub");
    set_mtime(d / "sa/in/sub", 1700000000);
    write_file(d / "sa/in/.hidden", "h");
    make_dir(d / "sa/out");
    config("sa/in\r\nSa/out\r\n");
    ASSERT_EQ(symlink("sa", (d / "Sa").c_str()), 0);
    RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Moving sa/in/b to Sa/out/b\r\nMoving sa/in/a to Sa/out/a\r\nMoving sa/in/sub to Sa/out/sub\r\n");
    EXPECT_EQ(read_file(d / "sa/out/a"), pattern(20, 2));
    EXPECT_TRUE(exists(d / "sa/out/sub"));
    EXPECT_TRUE(exists(d / "sa/in/.hidden"));
    EXPECT_FALSE(exists(d / "FromPath.Dat"));
    EXPECT_EQ(lines_of(log()), 0u);
}

TEST_F(RunTest, OtherDriveFieldCopiesEveryLengthAndKeepsTimes) {
    const std::vector<std::pair<std::string, size_t>> list = {
        {"empty", 0}, {"one", 1}, {"short", 16383}, {"block", 16384}, {"block+1", 16385},
        {"twenty+1", 20 * 16384 + 1}};
    for (const std::string& binary : {VELTRA1, VELTRA2}) {
        SCOPED_TRACE(binary);
        std::remove(log().c_str());
        files("in", list);
        make_dir(d / "out");
        config(" in , out ");
        RunResult r = run(binary);
        EXPECT_EQ(r.status, 0);
        std::string expected;
        unsigned seed = 1;
        long long t = 1600000000;
        for (auto& [name, length] : list) {
            expected += progress("in/" + name, "out/" + name, length);
            EXPECT_EQ(read_file(d / "out/" + name), pattern(length, seed++)) << name;
            EXPECT_EQ(mtime_ns(d / "out/" + name), t++ * 1000000000LL + 250000000) << name;
            EXPECT_FALSE(exists(d / "in/" + name)) << name;
        }
        EXPECT_EQ(r.out, expected);
        EXPECT_FALSE(exists(d / "FromPath.Dat"));
        // One pause after every copy, one at block 20.
        EXPECT_EQ(read_file(log()), pauses(binary, 7));
    }
}

TEST_F(RunTest, NamesThatWouldSplitAreMovedIntact) {
    files("in", {{"a", 100}, {"a,b", 200}, {" lead", 300}, {"trail ", 400}, {"-x", 500}});
    write_file(d / "in/bad\nname", "stays");
    make_dir(d / "out");
    config("in\r\nout\r\n");
    RunResult r = run();
    EXPECT_EQ(r.status, 0);
    unsigned seed = 1;
    for (const char* name : {"a", "a,b", " lead", "trail ", "-x"}) {
        EXPECT_EQ(read_file(d / "out/" + name), pattern(100 * seed, seed)) << name;
        ++seed;
    }
    EXPECT_EQ(read_file(d / "in/bad\nname"), "stays");
}

// Runs that end well in a case of their own: one file f of the given
// length (none at 0) in the source, the configuration, what is printed,
// and where f's bytes are afterwards.
TEST_F(RunTest, RunsThatEndWell) {
    const std::string dir97(97, 'd');
    struct Row {
        const char* what;
        std::string source;
        size_t length;
        bool old_copy;  // out/f there before the run, longer than f
        std::string config;
        std::string out;
        std::string where;
    };
    const Row rows[] = {
        {"one directory written two ways", "in", 40000, false, "in\r\n./in\r\n", "", "in/f"},
        {"a separator at the destination's end gives two", "in", 16384, false, "in,out/",
         progress("in/f", "out//f", 16384), "out/f"},
        {"an empty source prints nothing", "in", 0, false, "in,out", "", ""},
        {"a source that makes a listing command of 124 characters", dir97, 3, false,
         dir97 + ",out", "", "out/f"},
        {"an entry of the same name in a destination on another drive is replaced", "in", 20000,
         true, "in\r\nout\r\n", progress("in/f", "out/f", 20000), "out/f"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files(row.source, {});
        if (row.length) files(row.source, {{"f", row.length}});
        make_dir(d / "out");
        if (row.old_copy) write_file(d / "out/f", pattern(90000, 5));
        config(row.config);
        RunResult r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, row.out);
        if (!row.where.empty()) {
            EXPECT_EQ(read_file(d / row.where), pattern(row.length, 1));
        }
        EXPECT_FALSE(exists(d / "FromPath.Dat"));
    }
}

// Links on the way to a directory that are not followed, whoever owns
// them: a link with a second name (anyone who may write a directory can
// give another's link a name there, where the system lets anyone link what
// they do not own), and more links in all than the system follows, however
// they nest (each of these names the one before ten times: followed one by
// one they would take the run for ever). Both stop the run before anything
// is listed.
TEST_F(RunTest, LinksThatAreNotFollowed) {
    struct Row {
        const char* what;
        std::function<std::string()> make;  // the destination's text
    };
    const Row rows[] = {
        {"a link with a second name",
         [&] {
             EXPECT_EQ(symlink("out", (d / "first").c_str()), 0);
             EXPECT_EQ(linkat(AT_FDCWD, (d / "first").c_str(), AT_FDCWD, (d / "second").c_str(), 0), 0);
             return std::string("second");
         }},
        {"more links in all than the system follows",
         [&] {
             EXPECT_EQ(symlink(".", (d / "l0").c_str()), 0);
             for (int i = 1; i <= 6; ++i) {
                 std::string target = "l" + std::to_string(i - 1);
                 for (int k = 1; k < 10; ++k) target += "/l" + std::to_string(i - 1);
                 EXPECT_EQ(symlink(target.c_str(), (d / ("l" + std::to_string(i))).c_str()), 0);
             }
             return std::string("l6/out");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files("in", {{"a", 3}});
        make_dir(d / "out");
        config("in," + row.make());
        RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, report("Path/File access error", "0403:0028"));
        EXPECT_TRUE(exists(d / "in/a"));
        EXPECT_FALSE(exists(d / "FromPath.Dat"));
    }
}

// Whoever may write the source can give files there the names of the
// probe the run makes in the destination (its process number and a count):
// only the very file the probe made shows the source and the destination
// to be one directory. Elsewhere the files move as ever.
TEST_F(RunTest, AProbesNameInTheSourceIsNotTheProbe) {
    std::FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r");
    long most = 0;
    if (f) {
        if (std::fscanf(f, "%ld", &most) != 1) most = 0;
        std::fclose(f);
    }
    if (most <= 0 || most > 65536) GTEST_SKIP() << "too many process numbers to plant a name for each";
    files("in", {{"a", 20000}, {"b", 3}});
    make_dir(d / "out");
    for (long pid = 1; pid <= most; ++pid)
        write_file(d / "in/.veltra-probe-" + std::to_string(pid) + "-1", "");
    config("in,out");
    RunResult r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(d / "out/a") == pattern(20000, 1)) << "a was not moved";
    EXPECT_TRUE(read_file(d / "out/b") == pattern(3, 2)) << "b was not moved";
    EXPECT_FALSE(exists(d / "in/a"));
}

// Nor can anyone who may write the destination make the probe fail: a
// file planted where the probe would look under another case if it were
// named by the process number (the size of the probe's text, held under a
// lease that an open would wait on) is left alone, and the run moves as
// ever.
TEST_F(RunTest, TheProbeCannotBePlantedFor) {
    files("in", {{"a", 20000}, {"b", 3}});
    make_dir(d / "out");
    config("in,out");
    const std::string gate = d / "go";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    const std::string wrapper = d / "after-the-plant";
    write_file(wrapper, "#!/bin/sh\nread go < '" + gate + "'\nexec '" + VELTRA1 + "'\n");
    chmod(wrapper.c_str(), 0755);
    struct sigaction ignore = {}, was;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &was);  // a lease broken would signal the test
    std::vector<int> held;
    bool planted = false;
    RunResult r = run_redirected(wrapper, d.path, env(), [&](const std::string&, int pid) {
        if (planted) return std::string();
        planted = true;
        // The names the run would take, its process number being the
        // script's own once it execs.
        for (const char* prefix : {"/.VELTRA-PROBE-"}) {
            const std::string name = d / "out" + prefix + std::to_string(pid) + "-1";
            write_file(name, std::string(32, 'x'));
            int fd = open(name.c_str(), O_RDWR);
            if (fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0) held.push_back(fd);
        }
        int go = open(gate.c_str(), O_WRONLY);
        if (go >= 0 && write(go, "\n", 1) == 1) close(go);
        return std::string();
    });
    for (int fd : held) close(fd);
    sigaction(SIGIO, &was, nullptr);
    EXPECT_TRUE(planted);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(d / "out/a") == pattern(20000, 1));
    EXPECT_EQ(read_file(d / "out/b"), pattern(3, 2));
    EXPECT_EQ(names_in(d / "out").size(), 3u) << "a planted name was taken or removed";
}

// A directory in memory (/dev/shm, another device than the tests' own)
// behind the link given, removed with this: a source read by the copy's
// read and write road.
struct InMemory {
    std::string dir;
    explicit InMemory(const std::string& link) {
        char name[] = "/dev/shm/veltra-test-XXXXXX";
        if (mkdtemp(name) && symlink(name, link.c_str()) == 0) dir = name;
    }
    ~InMemory() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// A copy is as long as its source whatever its last blocks hold: a file
// whose end is all zeros (a hole the copy keeps) is not cut short, on
// either road, by the read and write of the blocks or the kernel's copy.
TEST_F(RunTest, TheCopysLengthIsTheSourcesWhateverItsLastBlocksHold) {
    const struct {
        const char* what;
        std::string src, dst;
        std::string memory;  // a source in memory: the read and write road
    } rows[] = {
        {"rename road", "sa/in", "sa/out", ""},
        {"copy road, the kernel's copy", "in", "out", ""},
        {"copy road, read and write", "in", "out", "/dev/shm"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        std::unique_ptr<InMemory> memory;
        if (!row.memory.empty()) {
            memory = std::make_unique<InMemory>(d / row.src);
            ASSERT_FALSE(memory->dir.empty());
        } else {
            make_dir(d / row.src);
        }
        make_dir(d / row.dst);
        for (off_t length : {off_t(16384), off_t(49152), off_t(49153)}) {
            const std::string name = "f" + std::to_string(length);
            write_file(d / row.src + "/" + name, "a");
            ASSERT_EQ(truncate((d / row.src + "/" + name).c_str(), length), 0);
        }
        config(row.src + "," + row.dst);
        RunResult r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        for (off_t length : {off_t(16384), off_t(49152), off_t(49153)}) {
            const std::string name = "f" + std::to_string(length);
            std::string want = "a" + std::string(size_t(length) - 1, '\0');
            EXPECT_TRUE(read_file(d / row.dst + "/" + name) == want) << name;
        }
    }
}

// The copy is always a file of its own making: one planted under the
// name the run's next unfinished copy would take (at the first pause,
// once the run has looked for an earlier run's leftovers) is left alone,
// and the copy is whole.
TEST_F(RunTest, TheCopyIsAlwaysANewFileAPlantedOneIsLeftAlone) {
    files("in", {{"f", 20000}, {"g", 30000}});
    make_dir(d / "out");
    config("in,out");
    Gate gate(d / "gate", [&](int k) {
        if (k == 1) write_file(d / ("out/.veltra-part-" + read_file(d / "pid") + "-2"), "planted");
    });
    // The process number is the script's own once it execs.
    const std::string wrapper = d / "plant";
    write_file(wrapper, "#!/bin/sh\nprintf $$ > pid\nexec '" + VELTRA1 + "'\n");
    chmod(wrapper.c_str(), 0755);
    RunResult r = run(wrapper, {"VELTRA_PAUSE_GATE=" + gate.path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(d / "out/f") == pattern(20000, 1));
    EXPECT_TRUE(read_file(d / "out/g") == pattern(30000, 2));
    std::vector<std::string> left = names_in(d / "out");
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(read_file(d / ("out/.veltra-part-" + read_file(d / "pid") + "-2")), "planted");
}

// --help into a file that takes nothing (a full disk) is a failure.
TEST_F(RunTest, HelpThatCannotBeWrittenFails) {
    int st = std::system(("'" + VELTRA1 + "' --help > /dev/full 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
}

// The copy is written in pieces, but never past a throttle point: held at
// the first pause (after block 20), the copy holds those 20 blocks, on
// both of the copy's ways.
TEST_F(RunTest, AtTheFirstPauseTheCopyHoldsItsFirstTwentyBlocks) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "read and write" : "the kernel's copy");
        fresh();
        std::unique_ptr<InMemory> in_memory;
        if (memory) {
            in_memory = std::make_unique<InMemory>(d / "in");
            ASSERT_FALSE(in_memory->dir.empty());
        }
        files("in", {{"f", 45 * 16384}});
        make_dir(d / "out");
        config("in,out");
        off_t held = -1;
        Gate gate(d / "gate", [&](int k) {
            if (k != 1) return;
            for (const std::string& n : names_in(d / "out")) {
                struct stat st;
                if (n.rfind(".veltra-part-", 0) == 0 && stat((d / "out/" + n).c_str(), &st) == 0)
                    held = st.st_size;
            }
        });
        RunResult r = run(VELTRA1, {"VELTRA_PAUSE_GATE=" + gate.path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(held, off_t(20 * 16384));
        EXPECT_TRUE(read_file(d / "out/f") == pattern(45 * 16384, 1));
    }
}

// Two absolute directories share the drive field "/x" of their first
// two characters: written as //srv/... or /./srv/... the source takes the
// copy road (its drive field "//" or "/."), which replaces a name the
// destination holds where the rename road would stop.
TEST_F(RunTest, AnAbsoluteSourceWrittenAnotherWayForcesTheCopyRoad) {
    for (const char* way : {"/.", "/"}) {
        SCOPED_TRACE(way);
        fresh();
        files("in", {{"a", 5}});
        make_dir(d / "out");
        write_file(d / "out/a", "old");
        config(way + d.path + "/in\r\n" + d.path + "/out\r\n");
        RunResult r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(d / "out/a"), pattern(5, 1));
        EXPECT_EQ(names_in(d / "in"), std::vector<std::string>{});
    }
}

// The listing command's limit counts characters, not bytes: a source
// named with 60 two-byte characters (120 bytes) is listed and moved.
TEST_F(RunTest, TheCommandsLengthCountsCharacters) {
    std::string name;
    for (int i = 0; i < 60; ++i) name += "\xc3\xa9";  // é
    files(name, {{"a", 5}});
    make_dir(d / "out");
    config(name + ",out");
    RunResult r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(d / "out/a"), pattern(5, 1));
}

struct FailureCase {
    const char* name;
    std::function<void(RunTest&)> setup;
    std::string out;
    bool listing_left;
};

const FailureCase FAILURE_CASES[] = {
    {"no configuration", [](RunTest&) {}, report("File not found", "0101:0002"), false},
    {"one item", [](RunTest& t) { t.config("in\r\n"); }, report("Input past end of file", "0103:0000"), false},
    {"lf line ends", [](RunTest& t) { t.config("in\nout\n"); }, report("Input past end of file", "0103:0000"), false},
    {"command text of 125 characters",
     [](RunTest& t) { t.config(std::string(98, 'd') + ",out"); },
     report("Illegal function call", "0401:0000"), false},
    {"entry already in the destination, same drive",
     [](RunTest& t) {
         t.files("sa/in", {{"f", 5}});
         t.files("sa/out", {{"f", 7}});
         t.config("sa/in\r\nsa/out\r\n");
     },
     "Moving sa/in/f to sa/out/f\r\n" + report("File already exists", "0301:0011"), true},
    {"destination directory missing, same drive",
     [](RunTest& t) {
         t.files("sa/in", {{"f", 5}});
         t.config("sa/in\r\nsa/out\r\n");
     },
     "Moving sa/in/f to sa/out/f\r\n" + report("Path not found", "0301:0002"), true},
    {"destination directory missing, other drive",
     [](RunTest& t) {
         t.files("in", {{"f", 5}});
         t.config("in\r\nout\r\n");
     },
     report("Path not found", "0202:0002"), true},
    {"empty destination item", [](RunTest& t) { t.files("in", {{"f", 5}}); t.config("in,\"\""); },
     report("Bad file name", "0105:0000"), false},
    {"blank second line", [](RunTest& t) { t.files("in", {{"f", 5}}); t.config("in\r\n\r\n"); },
     report("Bad file name", "0105:0000"), false},
    {"missing source directory", [](RunTest& t) { t.config("nowhere,out"); },
     report("Path not found", "0402:0000"), true},
    {"configuration that is a FIFO",
     [](RunTest& t) { mkfifo((t.d / "veltra2.cfg").c_str(), 0644); },
     report("Path/File access error", "0101:0000"), false},
    {"configuration that is a directory", [](RunTest& t) { make_dir(t.d / "veltra2.cfg"); },
     report("Path/File access error", "0101:0000"), false},
    {"subdirectory on the other drive",
     [](RunTest& t) {
         make_dir(t.d / "in/sub");
         make_dir(t.d / "out");
         t.config("in\r\nout\r\n");
     },
     report("Path/File access error", "0201:0000"), true},
};

TEST_F(RunTest, FailuresReportExactlyAndEndWithStatus255) {
    for (const FailureCase& c : FAILURE_CASES) {
        SCOPED_TRACE(c.name);
        fresh();
        c.setup(*this);
        RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(exists(d / "FromPath.Dat"), c.listing_left);
    }
}

TEST_F(RunTest, ModuleNameOfTheSecondProgram) {
    RunResult r = run(VELTRA2);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, report("File not found", "0101:0002", "VELTRA2 "));
}

// A copy never replaces the run's own files: with the working directory
// as the destination, a veltra2.cfg or a FromPath.Dat in the source stops
// the run at that entry, the configuration and the listing the run's own.
TEST_F(RunTest, ACopyNeverReplacesTheRunsOwnFiles) {
    for (const char* own : {"veltra2.cfg", "FromPath.Dat", "VELTRA2.CFG"}) {
        SCOPED_TRACE(own);
        fresh();
        files("in", {{"a", 3}});
        write_file(d / ("in/" + std::string(own)), "in2,elsewhere\r\n");
        set_mtime(d / ("in/" + std::string(own)), 2000000000);
        config("in,.");
        RunResult r = run();
        const bool folds = std::string(own) == "VELTRA2.CFG";
        if (folds) {
            // Another name where names keep their case: an ordinary copy.
            EXPECT_EQ(r.status, 0) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(report("Path/File access error", "0202:0011")), std::string::npos) << r.out;
        EXPECT_EQ(read_file(d / "veltra2.cfg"), "in,.");
        EXPECT_EQ(read_file(d / ("in/" + std::string(own))), "in2,elsewhere\r\n");
        EXPECT_EQ(read_file(d / "a"), pattern(3, 1));
    }
}

// Asking for help, for the version or with any option starts no run: the
// answer comes before the terminal or a file is touched, and the files
// stay. A tail that is no option is ignored, and the run is an ordinary one.
TEST_F(RunTest, HelpVersionAndOptionsStartNoRun) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out_starts, err_starts;  // "" where nothing may come
    } cases[] = {
        {{"--help"}, 0, "Usage: veltra2\n", ""},
        {{"-h", "more"}, 0, "Usage: veltra2\n", ""},
        {{"--version"}, 0, "veltra2 (veltra) ", ""},
        {{"-v"}, 255, "", "Usage: veltra2\n"},
        {{"-"}, 255, "", "Usage: veltra2\n"},
        {{"go", "-v"}, 255, "", "Usage: veltra2\n"},
        {{"go", "--help"}, 0, "Usage: veltra2\n", ""},
        {{"/?"}, 0, "Moving sa/in/f to sa/out/f\r\n", ""},
        {{"--"}, 0, "Moving sa/in/f to sa/out/f\r\n", ""},
        {{"go", "--", "-v", "--help"}, 0, "Moving sa/in/f to sa/out/f\r\n", ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        fresh();
        files("sa/in", {{"f", 10}});
        make_dir(d / "sa/out");
        config("sa/in,sa/out");
        std::string command = "cd '" + d.path + "' && '" + VELTRA2 + "'" + line +
                              " > out.txt 2> err.txt < /dev/null";
        int st = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        std::string out = read_file(d / "out.txt"), err = read_file(d / "err.txt");
        EXPECT_EQ(out.rfind(c.out_starts, 0), 0u) << out;
        EXPECT_EQ(out.empty(), c.out_starts.empty()) << out;
        EXPECT_EQ(err.rfind(c.err_starts, 0), 0u) << err;
        EXPECT_EQ(err.empty(), c.err_starts.empty()) << err;
        bool ran = c.out_starts.rfind("Moving", 0) == 0;
        EXPECT_EQ(exists(d / "sa/in/f"), !ran);
        EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"err.txt", "out.txt", "sa", "veltra2.cfg"}));
    }
}

// A second run on the same directories meets the first one's lock and
// changes nothing, whether it shares the working directory or only the
// source (from a working directory of its own); a lock that anyone may
// take on the directories themselves stops no run.
TEST_F(RunTest, SecondRunAtOnceMeetsTheLock) {
    const struct {
        const char* name;
        const char* second_config;  // in the second run's working directory
        bool own_directory;
    } cases[] = {{"the same working directory", nullptr, false},
                 {"the same source from elsewhere", "../in,../other", true}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        files("in", {{"f", 40000}, {"g", 10}});
        make_dir(d / "out");
        make_dir(d / "other");
        config("in,out");
        std::string second_dir = d.path;
        if (c.own_directory) {
            second_dir = d / "second";
            make_dir(second_dir);
            write_file(second_dir + "/veltra2.cfg", c.second_config);
        }
        RunResult second;
        Gate gate(d / "gate", [&](int k) {
            if (k == 1) second = run_redirected(VELTRA1, second_dir, env());
        });
        RunResult first = run(VELTRA1, {"VELTRA_PAUSE_GATE=" + gate.path});
        EXPECT_EQ(second.status, 255);
        EXPECT_EQ(second.out, report("Permission denied", "0403:000B"));
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(read_file(d / "out/f"), pattern(40000, 1));
        EXPECT_EQ(read_file(d / "out/g"), pattern(10, 2));
        EXPECT_EQ(names_in(d / "other"), std::vector<std::string>{});
    }
    // Locks of anyone's on the working directory and on the source.
    fresh();
    files("in", {{"f", 40000}});
    make_dir(d / "out");
    config("in,out");
    int held[2];
    for (int i = 0; i < 2; ++i) {
        held[i] = open((i ? d / "in" : d.path).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(flock(held[i], LOCK_EX), 0);
    }
    EXPECT_EQ(run().status, 0);
    for (int fd : held) close(fd);
    EXPECT_EQ(read_file(d / "out/f"), pattern(40000, 1));
}

// Console runs.

struct ConsoleTest : RunTest {
    ConsoleRun console(const std::string& binary = VELTRA1, Watcher keys = {}) {
        return run_console(binary, d.path, 25, 80, keys, env());
    }
};

TEST_F(ConsoleTest, CopyShowsTheProgressLineAndHandsTheTerminalBack) {
    files("in", {{"small", 100}, {"big", 2 * 16384 + 5}});
    make_dir(d / "out");
    config("in\r\nout\r\n");
    ConsoleRun c = console();
    Terminal& t = *c.term;
    EXPECT_EQ(c.result.status, 0);
    EXPECT_TRUE(c.modes_restored);
    std::string row12 = t.row_text(12);
    EXPECT_EQ(row12.substr(0, 73), ("Moving in/big to out/big" + std::string(49, ' ')));
    EXPECT_EQ(row12.substr(73, 3), " 2 ");
    for (int col : {1, 30, 70, 74, 76}) {
        EXPECT_EQ(t.fg(12, col), 11) << col;  // yellow
        EXPECT_EQ(t.bg(12, col), 3) << col;   // brown
    }
    EXPECT_EQ(t.bg(11, 1), 0);
    EXPECT_EQ(t.fg(11, 1), 7);
    EXPECT_EQ(t.row_text(11), std::string(80, ' '));
    EXPECT_TRUE(t.cursor_visible);
    EXPECT_EQ(t.cursor().row, 12);
    EXPECT_EQ(t.cursor().col, 0);
    // The cursor shown, then the keyboard protocol given back.
    EXPECT_EQ(c.result.out.substr(c.result.out.size() - 10), "\x1b[?25h\x1b[<u");
}

TEST_F(ConsoleTest, RenamesFillTheScreenFromRow1) {
    files("sa/in", {{"a", 1}, {"b", 2}, {"c", 3}});
    make_dir(d / "sa/out");
    config("sa/in\r\nsa/out\r\n");
    ConsoleRun c = console();
    Terminal& t = *c.term;
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(t.row_text(1).substr(0, 27), "Moving sa/in/a to sa/out/a ");
    EXPECT_EQ(t.row_text(3).substr(0, 26), "Moving sa/in/c to sa/out/c");
    EXPECT_EQ(t.fg(3, 1), 7);
    EXPECT_EQ(t.bg(3, 1), 0);
    EXPECT_EQ(t.cursor().row, 3);
    EXPECT_TRUE(c.modes_restored);
}

TEST_F(ConsoleTest, FailureAtTheConsolePromptsForAKey) {
    ConsoleRun c = console(VELTRA1, [](const std::string& seen, int) {
        return seen.find("Hit any key to return to system") != std::string::npos ? "k" : "";
    });
    Terminal& t = *c.term;
    EXPECT_EQ(c.result.status, 255);
    EXPECT_EQ(t.row_text(2).substr(0, 64), "File not found in line 1 of module VELTRA1  at address 0101:0002");
    EXPECT_EQ(t.row_text(3), std::string(80, ' '));
    EXPECT_EQ(t.row_text(4).substr(0, 31), "Hit any key to return to system");
    EXPECT_EQ(t.cursor().row, 4);
    EXPECT_TRUE(c.modes_restored);
    EXPECT_TRUE(t.cursor_visible);
}

TEST_F(ConsoleTest, ControlBytesOfANameNeverReachTheTerminal) {
    std::string name = "evil\x1b]0;owned\x07\x1b[2J";
    files("in", {{name, 16384}});
    make_dir(d / "out");
    config("in\r\nout\r\n");
    ConsoleRun c = console();
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(read_file(d / "out/" + name), pattern(16384, 1));
    EXPECT_EQ(c.result.out.find("\x1b]0;"), std::string::npos);
    EXPECT_EQ(c.result.out.find('\x07'), std::string::npos);
    const std::string shown = "Moving in/evil\u2190]0;owned\u2022\u2190[2J to out/evil";
    EXPECT_EQ(c.term->row_text(12).substr(0, shown.size()), shown);
}

// A wide character of a name shows as itself in two columns, on a
// terminal and on the plain line of a dumb one; a combining mark shows as
// U+FFFD in one, and the columns after them stay true.
TEST_F(ConsoleTest, WideCharactersOfANameShowAsThemselves) {
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80" "e\xcc\x81";
    const std::string shown = "Moving in/\u65e5\u672c\U0001F600e\ufffd to out/\u65e5\u672c\U0001F600e\ufffd";
    for (const char* term : {"TERM=xterm-256color", "TERM=dumb"}) {
        SCOPED_TRACE(term);
        fresh();
        files("in", {{name, 16384}});
        make_dir(d / "out");
        config("in\r\nout\r\n");
        std::vector<std::string> e = env();
        e.push_back(term);
        ConsoleRun c = run_console(VELTRA1, d.path, 25, 80, {}, e);
        EXPECT_EQ(c.result.status, 0);
        EXPECT_EQ(read_file(d / "out/" + name), pattern(16384, 1));
        if (std::string(term) == "TERM=dumb") {
            EXPECT_NE(c.result.out.find(shown), std::string::npos) << c.result.out;
            continue;
        }
        const Terminal& t = *c.term;
        EXPECT_EQ(t.row_text(12).substr(0, shown.size()), shown);
        // Column by column: the second name from column 27, its U+FFFD in
        // column 34, the block count in column 75.
        EXPECT_EQ(t.cell(12, 11).width, 2);
        EXPECT_EQ(t.cell(12, 27).chars[0], 0x65E5u);
        EXPECT_EQ(t.cell(12, 31).chars[0], 0x1F600u);
        EXPECT_EQ(t.cell(12, 34).chars[0], 0xFFFDu);
        EXPECT_EQ(t.cell(12, 35).chars[0], uint32_t(' '));
        EXPECT_EQ(t.cell(12, 75).chars[0], uint32_t('1'));
        EXPECT_EQ(t.fg(12, 27), 11);
    }
}

// A key typed during the pause after a copy ends the pause, Ctrl+C
// included, and stays in the terminal's queue for the shell.
TEST_F(ConsoleTest, KeysEndAPauseAndStayForTheShell) {
    files("in", {{"f", 16384}});
    make_dir(d / "out");
    config("in\r\nout\r\n");
    bool typed = false;
    auto started = std::chrono::steady_clock::now();
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, [&](const std::string& seen, int) {
        if (typed || seen.find("Moving") == std::string::npos) return std::string();
        typed = true;
        return std::string("\x03q");
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(read_file(d / "out/f"), pattern(16384, 1));
    EXPECT_EQ(c.left_for_shell, "\x03q");
    EXPECT_LT(seconds, 0.9) << "the pause of 18 ticks ran out instead of ending on the key";
}

// The throttle: one pause at every 20th block up to the 360th, then the
// pause after the copy; counted for both programs.
TEST_F(RunTest, ThrottlePausesAtEvery20thBlockUpTo360) {
    const struct {
        size_t blocks, pauses;
    } cases[] = {{19, 1}, {20, 2}, {21, 2}, {360, 19}, {361, 19}};
    for (const std::string& binary : {VELTRA1, VELTRA2}) {
        for (auto c : cases) {
            SCOPED_TRACE(binary + " " + std::to_string(c.blocks) + " blocks");
            std::remove(log().c_str());
            files("in", {{"f", c.blocks * 16384}});
            make_dir(d / "out");
            config("in,out");
            RunResult r = run(binary);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, progress("in/f", "out/f", c.blocks * 16384));
            EXPECT_EQ(read_file(log()), pauses(binary, c.pauses));
        }
    }
}

// A break is acted on at the next check point: the step under way ends,
// "*Break*" follows, the status is 0 and the listing stays.

TEST_F(RunTest, BreakDuringAThrottlePauseStopsBeforeTheNextBlock) {
    files("in", {{"f", 21 * 16384}, {"g", 5}});
    make_dir(d / "out");
    config("in,out");
    RunResult r = run_redirected(VELTRA1_REAL, d.path, {}, signal_once_at(" 20 \r\n", SIGTERM));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, progress("in/f", "out/f", 20 * 16384) + "*Break*");
    EXPECT_EQ(read_file(d / "in/f"), pattern(21 * 16384, 1));
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{}) << "the unfinished copy stayed";
    EXPECT_EQ(read_file(d / "in/g"), pattern(5, 2));
    EXPECT_TRUE(exists(d / "FromPath.Dat"));
}

TEST_F(RunTest, BreakDuringThePauseAfterACopyKeepsTheMove) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        fresh();
        files("in", {{"a", 16384}, {"b", 5}});
        make_dir(d / "out");
        config("in,out");
        auto started = std::chrono::steady_clock::now();
        RunResult r = run_redirected(VELTRA1_REAL, d.path, {}, signal_once_at(" 1 \r\n", sig));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, progress("in/a", "out/a", 16384) + "*Break*");
        EXPECT_EQ(read_file(d / "out/a"), pattern(16384, 1));
        EXPECT_FALSE(exists(d / "in/a"));
        EXPECT_EQ(read_file(d / "in/b"), pattern(5, 2));
        EXPECT_TRUE(exists(d / "FromPath.Dat"));
        EXPECT_LT(seconds, 0.9) << "the pause did not end on the signal";
    }
}

// The run is held in the middle of a copy (its output blocked on a full
// pipe, between a block's read and its write) while the break comes: the
// source is whole, and the unfinished copy is gone with the run.
TEST_F(RunTest, BreakDuringACopyLeavesTheSourceWhole) {
    const size_t blocks = 3000, length = blocks * 16384 + 7;
    files("in", {{"big", length}, {"next", 5}});
    make_dir(d / "out");
    config("in,out");
    RunResult r = run_redirected_stalled(VELTRA1, d.path, 100, SIGTERM);
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.out.size(), 7u);
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "*Break*");
    EXPECT_TRUE(read_file(d / "in/big") == pattern(length, 1)) << "the source changed";
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{}) << "the unfinished copy stayed";
    EXPECT_EQ(read_file(d / "in/next"), pattern(5, 2));
    EXPECT_TRUE(exists(d / "FromPath.Dat"));
}

// A long message wraps onto row 13; the next file's shorter line clears
// only columns 1 to 70 of row 12, so the rest stays as the long one left it.
TEST_F(ConsoleTest, ShorterProgressLineLeavesWhatALongerOneWrote) {
    const std::string long_name(60, 'L');
    files("in", {{long_name, 16384}, {"b", 7 * 16384}});
    make_dir(d / "out");
    config("in,out");
    ConsoleRun c = console();
    Terminal& t = *c.term;
    EXPECT_EQ(c.result.status, 0);
    const std::string first = "Moving in/" + long_name + " to out/" + long_name + "       ";
    const std::string tail = first.substr(80);
    const std::string second = "Moving in/b to out/b       ";
    std::string row = t.row_text(12);
    EXPECT_EQ(row.substr(0, second.size()), second);
    EXPECT_EQ(row.substr(second.size(), 70 - second.size()), std::string(70 - second.size(), ' '));
    EXPECT_EQ(row.substr(70, 3), first.substr(70, 3));
    EXPECT_EQ(row.substr(73, 5), " 7   ");
    EXPECT_EQ(row.substr(78, 2), first.substr(78, 2));
    // The first file's wrapped tail stays on row 13.
    EXPECT_EQ(t.row_text(13), tail + std::string(80 - tail.size(), ' '));
    EXPECT_EQ(t.bg(13, 1), 3);
    EXPECT_EQ(t.cursor().row, 12);
}

// "veltra1 &": the run goes on without being stopped, leaves the modes of
// the terminal the shell is using alone, and writes nothing to it.
TEST_F(ConsoleTest, BackgroundRunIsNotStoppedAndLeavesTheModesAlone) {
    files("in", {{"a", 16384}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    ConsoleRun c = run_console_background(VELTRA1, d.path);
    EXPECT_EQ(c.result.status, 0) << "99: stopped by job control";
    EXPECT_TRUE(c.modes_restored);
    EXPECT_EQ(read_file(d / "out/a"), pattern(16384, 1));
    EXPECT_EQ(read_file(d / "out/b"), pattern(5, 2));
    EXPECT_EQ(c.result.out, "") << "the run drew under the shell";
}

// A run out of the foreground draws nothing, but its report reaches
// someone: standard error where that is not the terminal, else the
// terminal itself (as a shell's own message would).
TEST_F(ConsoleTest, AReportFromTheBackgroundReachesSomeone) {
    const std::string report_line = report("File not found", "0101:0002");
    {
        SCOPED_TRACE("standard error the terminal");
        fresh();
        ConsoleRun c = run_console_background(VELTRA1, d.path);
        EXPECT_EQ(c.result.status, 255) << "99: stopped by job control";
        EXPECT_TRUE(c.modes_restored);
        EXPECT_NE(c.result.out.find(report_line.substr(2, report_line.size() - 4)), std::string::npos)
            << c.result.out;
    }
    {
        SCOPED_TRACE("standard error a file");
        fresh();
        const std::string wrapper = d / "to-log";
        write_file(wrapper, "#!/bin/sh\nexec '" + VELTRA1 + "' 2>'" + (d / "err.log") + "'\n");
        chmod(wrapper.c_str(), 0755);
        ConsoleRun c = run_console_background(wrapper, d.path);
        EXPECT_EQ(c.result.status, 255) << "99: stopped by job control";
        EXPECT_EQ(read_file(d / "err.log"), report_line);
        EXPECT_EQ(c.result.out, "");
    }
    {
        SCOPED_TRACE("a stop during a copy, standard error a file");
        fresh();
        files("in", {{"big", 40 * 16384}});
        make_dir(d / "out");
        config("in,out");
        // Held at the copy's first pause, the run is stopped from outside.
        Gate gate(d / "gate", [&](int k) {
            if (k == 1) kill(pid_t(std::atol(read_file(d / "pid").c_str())), SIGTERM);
        });
        const std::string wrapper = d / "to-log";
        write_file(wrapper, "#!/bin/sh\necho $$ > '" + (d / "pid") + "'\nVELTRA_PAUSE_GATE='" + gate.path +
                                "' exec '" + VELTRA1 + "' 2>'" + (d / "err.log") + "'\n");
        chmod(wrapper.c_str(), 0755);
        ConsoleRun c = run_console_background(wrapper, d.path);
        EXPECT_EQ(c.result.status, 0) << "99: stopped by job control";
        EXPECT_EQ(read_file(d / "err.log"), "*Break*");
        EXPECT_TRUE(read_file(d / "in/big") == pattern(40 * 16384, 1));
    }
}

// Standard streams closed at a terminal are the null device's: the run
// moves as ever, its lines and report lost as into /dev/null, and the
// terminal and the directories never take their numbers.
TEST_F(ConsoleTest, ClosedStandardStreamsAreTheNullDevice) {
    files("in", {{"a", 20000}});
    make_dir(d / "out");
    config("in,out");
    ConsoleRun c = run_console_command("exec '" + VELTRA1 + "' <&- >&- 2>&-", d.path, {});
    EXPECT_EQ(c.result.status, 0);
    EXPECT_TRUE(read_file(d / "out/a") == pattern(20000, 1));
    EXPECT_TRUE(c.modes_restored);
}

// A fatal signal gives the terminal back, with the cursor where it was
// (not at the top of the screen, where the shell would write over row 1).
TEST_F(ConsoleTest, FatalSignalHandsTheTerminalBack) {
    files("in", {{"a", 16384}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, signal_once_at(" 1 ", SIGUSR1));
    EXPECT_EQ(c.result.status, 128 + SIGUSR1);
    EXPECT_TRUE(c.modes_restored);
    EXPECT_TRUE(c.term->cursor_visible);
    EXPECT_EQ(c.term->cursor().row, 12);
    EXPECT_EQ(read_file(d / "out/a"), pattern(16384, 1));
    EXPECT_EQ(read_file(d / "in/b"), pattern(5, 2));
}

TEST_F(ConsoleTest, CtrlBackslashStopsTheRunWithThePrompt) {
    files("in", {{"a", 16384}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    int stage = 0;
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, [&](const std::string& seen, int) {
        if (stage == 0 && seen.find(" 1 ") != std::string::npos) {
            stage = 1;
            return std::string("\x1c");
        }
        // Keys typed during the prompt's short delay are discarded: keep
        // typing until the run ends.
        if (stage == 1 && seen.find("Hit any key") != std::string::npos) return std::string("k");
        return std::string();
    });
    Terminal& t = *c.term;
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(t.row_text(13).substr(0, 7), "*Break*");
    EXPECT_EQ(t.row_text(14).substr(0, 31), "Hit any key to return to system");
    EXPECT_TRUE(c.modes_restored);
    EXPECT_TRUE(t.cursor_visible);
    EXPECT_EQ(read_file(d / "in/b"), pattern(5, 2));
    EXPECT_TRUE(exists(d / "FromPath.Dat"));
}

// The screen's rows as one text, for a watcher that waits for words.
std::string screen_text() {
    std::string all;
    for (int r = 1; r <= 25; ++r) all += console_screen().row_text(r) + "\n";
    return all;
}

// A prompt waits as a pause waits: a resize repaints and the prompt goes
// on (the break's prompt too, where a stop has already been asked for);
// only a key ends it.
TEST_F(ConsoleTest, AResizeAtAPromptRepaintsAndDoesNotEndIt) {
    const struct {
        const char* what;
        bool stop;  // Ctrl+\ during the copy, else a failure's prompt
    } rows[] = {{"the break's prompt", true}, {"the failure's prompt", false}};
    for (auto row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files("in", {{"a", 16384}, {"b", 5}});
        if (row.stop) make_dir(d / "out");  // else "Path not found" at the copy
        config("in,out");
        int stage = 0;
        size_t seen_at_resize = 0;
        bool ended_before_key = false;
        ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, [&](const std::string& seen, int pid) {
            if (stage == 0 && row.stop && seen.find(" 1 ") != std::string::npos) {
                stage = 1;
                return std::string("\x1c");
            }
            const bool prompted = screen_text().find("Hit any key") != std::string::npos;
            if (stage <= 1 && prompted) {
                stage = 2;
                seen_at_resize = seen.size();
                console_resize(30, 100);
                return std::string();
            }
            // The repaint has come: the prompt must still be waiting.
            if (stage == 2 && seen.size() > seen_at_resize) {
                stage = 3;
                std::string state = read_file("/proc/" + std::to_string(pid) + "/stat");
                ended_before_key = state == "<missing>" || state.find(") Z") != std::string::npos;
                return std::string("k");
            }
            if (stage == 3) return std::string("k");
            return std::string();
        });
        EXPECT_EQ(stage, 3) << "no repaint after the resize";
        EXPECT_FALSE(ended_before_key);
        EXPECT_EQ(c.result.status, row.stop ? 0 : 255);
        EXPECT_TRUE(c.modes_restored);
    }
}

// A run's process, the child of the shell whose process number is given.
pid_t child_of(int shell) {
    std::string children = read_file("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                                     "/children");
    return children == "<missing>" ? 0 : pid_t(std::atol(children.c_str()));
}

// Stopped at its prompt and sent to the background by an interactive
// shell (kill -STOP, then bg), the run reads nothing of what is typed at
// the shell; brought back (fg, which sends no signal to a running job) it
// takes its modes again, repaints and a key ends the prompt.
TEST_F(ConsoleTest, APromptStoppedAndResumedBehavesLikeAPause) {
    files("in", {{"a", 5}});
    config("in,out");  // no destination: a failure, and its prompt
    int stage = 0;
    ConsoleRun c = run_console_command(
        "exec bash --norc --noprofile -i", d.path, [&](const std::string&, int shell) -> std::string {
            const std::string text = screen_text();
            switch (stage) {
            case 0:
                if (text.find("#") == std::string::npos && text.find("$") == std::string::npos) return "";
                stage = 1;
                return "PS1='> '; '" + VELTRA1 + "'\r";
            case 1: {
                pid_t run = child_of(shell);
                if (text.find("Hit any key") == std::string::npos || run <= 0) return "";
                kill(run, SIGSTOP);
                stage = 2;
                return "";
            }
            case 2:
                if (text.find("Stopped") == std::string::npos) return "";
                stage = 3;
                return "bg\r";
            case 3:
                stage = 4;
                return "echo typed-\\ok\r";
            case 4:
                if (text.find("typed-ok") == std::string::npos) return "";
                stage = 5;
                return "fg\r";
            case 5:
                if (text.find("Hit any key") == std::string::npos) return "";
                stage = 6;
                return "";
            case 6:
                stage = 7;
                return "k";
            case 7:
                if (text.find("status 255") != std::string::npos) return "";
                stage = 8;
                return "echo status $?; exit\r";
            default:
                return "";
            }
        });
    EXPECT_GE(stage, 8) << screen_text();
    EXPECT_TRUE(c.result.out.find("typed-ok") != std::string::npos) << "the shell lost its typing";
    EXPECT_TRUE(c.result.out.find("status 255") != std::string::npos) << c.result.out.substr(0, 0);
}

// Under nohup (the hang-up ignored) a window closed at "Hit any key"
// leaves nobody to press one: the run ends with its report's status.
TEST_F(ConsoleTest, AHangUpAtThePromptUnderNohupEndsTheRun) {
    files("in", {{"a", 5}});
    config("in,out");  // no destination: a failure, and its prompt
    bool hung = false;
    ConsoleRun c = run_console_command("trap '' HUP; exec '" + VELTRA1 + "'", d.path,
                                       [&](const std::string&, int) {
                                           const bool prompted =
                                               screen_text().find("Hit any key") != std::string::npos;
                                           if (prompted && !hung) {
                                               hung = true;
                                               console_hang_up();
                                           }
                                           return std::string();
                                       });
    EXPECT_TRUE(hung);
    EXPECT_EQ(c.result.status, 255);
    EXPECT_EQ(read_file(d / "in/a"), pattern(5, 1));
}

// True when the system has asked for a lease on the file ino back: a
// writer's open of it is waiting (other tests' leases are not looked at).
bool lease_breaking(ino_t ino) {
    const std::string locks = read_file("/proc/locks"), at = ":" + std::to_string(ino) + " ";
    for (size_t from = 0, end; from < locks.size(); from = end + 1) {
        end = locks.find('\n', from);
        if (end == std::string::npos) end = locks.size();
        const std::string line = locks.substr(from, end - from);
        if (line.find("BREAK") != std::string::npos && line.find(at) != std::string::npos) return true;
    }
    return false;
}

// A source that another program opens for writing while it is copied (at
// the throttle pause) is not moved: the run lets go of it at the next step
// (the writer's open waits until then) and stops, the source whole with
// what the writer wrote, no copy left behind.
TEST_F(RunTest, SourceWrittenDuringItsCopyIsNotMoved) {
    files("in", {{"f", 25 * 16384}, {"g", 5}});
    make_dir(d / "out");
    config("in,out");
    const std::string grown = pattern(25 * 16384, 1) + "appended";
    // The writer's open waits until the run lets go of the file, so it
    // runs beside the gate: the run is held in the pause until the system
    // has told it of the writer (its lease shows as breaking).
    std::thread writer;
    std::atomic<bool> written{false};
    struct stat source;
    ASSERT_EQ(stat((d / "in/f").c_str(), &source), 0);
    Gate gate(d / "gate", [&](int k) {
        if (k != 1) return;
        writer = std::thread([&] {
            write_file(d / "in/f", grown);
            written = true;
        });
        for (int i = 0; i < 5000 && !written && !lease_breaking(source.st_ino); ++i) usleep(1000);
    });
    RunResult r = run(VELTRA1, {"VELTRA_PAUSE_GATE=" + gate.path});
    writer.join();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, progress("in/f", "out/f", 20 * 16384) + report("Permission denied", "0208:000B"));
    EXPECT_TRUE(read_file(d / "in/f") == grown) << "the source was deleted or changed";
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
    EXPECT_EQ(read_file(d / "in/g"), pattern(5, 2));
    EXPECT_TRUE(exists(d / "FromPath.Dat"));
}

// Where the file system does not take the no-replace rename, a file is
// moved by a link and an unlink, a directory after a look at the new
// name; neither ever replaces what stands in the destination.
TEST_F(RunTest, RenameWithoutNoReplaceSupportStillNeverReplaces) {
    const std::vector<std::string> no_flag = {"VELTRA_FAULT=renameat2:0:22"};
    files("sa/in", {{"a", 3}, {"b", 4}});
    make_dir(d / "sa/in/sub");
    make_dir(d / "sa/out");
    config("sa/in,sa/out");
    RunResult r = run(VELTRA1, no_flag);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(d / "sa/out/a"), pattern(3, 1));
    EXPECT_EQ(read_file(d / "sa/out/b"), pattern(4, 2));
    EXPECT_TRUE(exists(d / "sa/out/sub"));
    EXPECT_EQ(names_in(d / "sa/in"), std::vector<std::string>{});

    const struct {
        const char* name;
        bool directory;
    } clashes[] = {{"file", false}, {"directory", true}};
    for (auto c : clashes) {
        SCOPED_TRACE(c.name);
        fresh();
        make_dir(d / "sa/in");
        make_dir(d / "sa/out");
        if (c.directory) make_dir(d / "sa/in/x");
        else write_file(d / "sa/in/x", "mine");
        write_file(d / "sa/out/x", "theirs");
        config("sa/in,sa/out");
        r = run(VELTRA1, no_flag);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "Moving sa/in/x to sa/out/x\r\n" + report("File already exists", "0301:0011"));
        EXPECT_EQ(read_file(d / "sa/out/x"), "theirs");
        EXPECT_TRUE(exists(d / "sa/in/x"));
    }
}

// The working directory as the source lists the run's own files too: the
// configuration (closed by then) moves like any file, and the listing the
// run is reading is copied but never deleted.
TEST_F(RunTest, SourceThatIsTheWorkingDirectoryStopsAtItsOwnListing) {
    TempDir out;
    write_file(d / "a", "data");
    set_mtime(d / "a", 1500000000);
    config(".," + out.path + "\r\n");
    set_mtime(d / "veltra2.cfg", 1500000001);
    RunResult r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.substr(r.out.size() - report("File already open", "0302:0000").size()),
              report("File already open", "0302:0000"));
    EXPECT_EQ(read_file(out / "a"), "data");
    EXPECT_EQ(read_file(out / "veltra2.cfg"), ".," + out.path + "\r\n");
    EXPECT_TRUE(exists(d / "FromPath.Dat")) << "the listing was deleted while read";
    EXPECT_FALSE(exists(d / "a"));
}

// Every call the platform layer makes fails once, in turn (the n-th call
// of each kind, for every n the run reaches): each time the run ends with
// the report of that very error, or, where a failure is tolerated by
// design (the time carry-over, the lock, the console), completes the move;
// never is anything lost, and a clean run afterwards finishes the move.
TEST_F(RunTest, AFailureAtEveryCallLosesNothing) {
    // The write-out beside a copy starts at 8 MiB, from a source in memory
    // on another device: the kinds it makes are tried on the copy road with
    // a file that long too, its source in /dev/shm (those calls only, as a
    // run on it makes 500 reads and more).
    const struct {
        const char* call;
        int code;
        bool long_file = false;
    } kinds[] = {
        {"open", EACCES},         {"read", EIO},          {"write", ENOSPC},
        {"close", EIO},           {"fsync", EIO},         {"fstat", EIO},
        {"ftruncate", EIO},       {"fchmod", EPERM},      {"futimens", EPERM},
        {"renameat2", EACCES},    {"rename", EACCES},     {"link", EPERM},
        {"unlink", EACCES},       {"readdir", EIO},       {"flock", ENOLCK},
        {"copy_file_range", EIO}, {"fstatat", EIO},       {"readlinkat", EIO},
        {"utimensat", EPERM},     {"faccessat", EACCES},  {"fdatasync", EIO, true},
        {"sync_file_range", EIO, true},
        // Codes of their own meaning: a file too large for the destination,
        // a read that would wait, a link, a pipe whose reader went, a copy
        // the kernel does not offer between these two files, a directory
        // that cannot be synced.
        {"write", EFBIG},         {"read", EAGAIN},       {"open", ELOOP},
        {"write", EPIPE},         {"copy_file_range", EXDEV}, {"fsync", EINVAL},
    };
    const std::vector<std::pair<std::string, size_t>> short_files = {
        {"f0", 0}, {"f1", 1}, {"f16385", 16385}};
    std::vector<std::pair<std::string, size_t>> long_files = short_files;
    long_files.push_back({"f8M", (8u << 20) + 1});
    const std::vector<std::pair<std::string, size_t>>* fixture = &short_files;
    const struct {
        const char* name;
        std::string src, dst;
    } roads[] = {{"copy", "in", "out"}, {"rename", "sa/in", "sa/out"}};
    // Each file whole in the place given, or in one of the two.
    auto whole_in = [&](const std::string& src, const std::string& dst, bool done) {
        unsigned seed = 1;
        for (auto& [name, length] : *fixture) {
            std::string want = pattern(length, seed++);
            bool there = read_file(d / dst + "/" + name) == want;
            if (!done) there = there || read_file(d / src + "/" + name) == want;
            EXPECT_TRUE(there) << name << (done ? " is not in the destination" : " is whole nowhere");
        }
        EXPECT_EQ(read_file(d / dst + "/resident"), pattern(7, 1)) << "the destination's own file";
    };
    struct stat shm, here;
    const bool memory_elsewhere = stat("/dev/shm", &shm) == 0 && stat(d.path.c_str(), &here) == 0 &&
                                  shm.st_dev != here.st_dev;
    if (!memory_elsewhere) std::printf("the write-out's calls not tried: /dev/shm is no second device here\n");
    int faults = 0;
    for (const auto& road : roads)
        for (auto k : kinds)
            for (int n = 1;; ++n) {
                if (k.long_file && (road.src != "in" || !memory_elsewhere)) break;
                SCOPED_TRACE(std::string(road.name) + " " + k.call + " #" + std::to_string(n));
                fresh();
                fixture = k.long_file ? &long_files : &short_files;
                char memory[] = "/dev/shm/veltra-test-XXXXXX";
                if (k.long_file) {
                    ASSERT_NE(mkdtemp(memory), nullptr);
                    ASSERT_EQ(symlink(memory, (d / road.src).c_str()), 0);
                }
                struct Gone {
                    const char* dir;
                    ~Gone() {
                        if (dir) std::filesystem::remove_all(dir);
                    }
                } gone{k.long_file ? memory : nullptr};
                files(road.src, *fixture);
                files(road.dst, {{"resident", 7}});
                config(road.src + "," + road.dst);
                const std::string fault_log = d / "faults.log";
                RunResult r = run(VELTRA1, {"VELTRA_FAULT=" + std::string(k.call) + ":" +
                                                std::to_string(n) + ":" + std::to_string(k.code),
                                            "VELTRA_FAULT_LOG=" + fault_log});
                if (!exists(fault_log)) break;  // the run makes fewer such calls
                ++faults;
                char code[16];
                std::snprintf(code, sizeof code, ":%04X\r\n", unsigned(k.code));
                if (r.status == 255) {
                    EXPECT_TRUE(r.out.size() > 7 && r.out.substr(r.out.size() - 7) == code) << r.out;
                    whole_in(road.src, road.dst, false);
                } else {
                    EXPECT_EQ(r.status, 0) << r.out;
                    whole_in(road.src, road.dst, true);
                }
                RunResult again = run(VELTRA1);
                EXPECT_EQ(again.status, 0) << again.out;
                whole_in(road.src, road.dst, true);
                if (HasFailure()) return;
            }
    EXPECT_GT(faults, 50) << "the fault seam does not reach the calls";
}

// Every kind of call the platform layer makes, failed at its first call on
// each road: the run ends with that call's own report, or, for the kinds
// whose failure is by design no end of the run, completes the move. The
// fixture makes the calls of the roads' every step: a destination name
// that exists, a link on the way to the destination, a block of zeros, a
// throttle pause.
TEST_F(RunTest, TheFirstFailureOfEveryKindOfCallIsReportedOrIgnoredByDesign) {
    const std::vector<std::pair<std::string, size_t>> fixture = {
        {"f1", 1}, {"zeros", 21 * 16384}, {"exists", 16385}};
    const struct {
        const char* name;
        std::string src, dst, link;
    } roads[] = {{"copy", "in", "out", "outlink"}, {"rename", "sa/in", "sa/out", "sa/outlink"}};
    std::vector<std::string> made;
    for (const auto& road : roads)
        for (int kind = 0; kind < CALL_KIND_COUNT; ++kind) {
            const std::string call = CALL_NAMES[kind];
            SCOPED_TRACE(std::string(road.name) + " " + call);
            fresh();
            files(road.src, fixture);
            write_file(d / road.src + "/zeros", std::string(21 * 16384, '\0'));
            make_dir(d / road.dst);
            ASSERT_EQ(symlink("out", (d / road.link).c_str()), 0);
            if (road.name == std::string("copy")) write_file(d / road.dst + "/exists", "old");
            config(road.src + "," + road.link);
            const std::string fault_log = d / "faults.log";
            RunResult r = run(VELTRA1, {"VELTRA_FAULT=" + call + ":1:5", "VELTRA_FAULT_LOG=" + fault_log});
            if (!exists(fault_log)) continue;  // no such call on this road
            made.push_back(std::string(road.name) + " " + call);
            if (CALL_IGNORED[kind]) {
                EXPECT_EQ(r.status, 0) << r.out;
            } else {
                EXPECT_EQ(r.status, 255);
                EXPECT_TRUE(r.out.size() > 7 && r.out.substr(r.out.size() - 7) == ":0005\r\n") << r.out;
            }
            RunResult again = run(VELTRA1);
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_EQ(read_file(d / road.dst + "/f1"), pattern(1, 1));
            EXPECT_EQ(read_file(d / road.dst + "/zeros"), std::string(21 * 16384, '\0'));
            if (HasFailure()) return;
        }
    // The kinds every run of both roads makes.
    for (const char* call : {"open", "read", "write", "close", "fstat", "fstatat", "readlinkat", "flock",
                             "readdir", "rename", "renameat2", "fsync", "unlink", "fcntl", "mkdir"})
        EXPECT_TRUE(std::find(made.begin(), made.end(), std::string("copy ") + call) != made.end() ||
                    std::find(made.begin(), made.end(), std::string("rename ") + call) != made.end())
            << call << " was never made";
}

// The terminal as people use it.

// Everything written to the terminal, with the sequences that leave state
// behind: after the last scroll region set there is a reset, after the
// last colour set a reset to the default.
bool leaves_default_state(const std::string& out) {
    size_t region = out.rfind("\x1b[1;");
    size_t region_reset = out.rfind("\x1b[r");
    bool region_ok = region == std::string::npos || out.find('r', region) == std::string::npos ||
                     (region_reset != std::string::npos && region_reset > region);
    size_t colour = out.rfind("\x1b[0;");
    size_t colour_reset = out.rfind("\x1b[0m");
    bool colour_ok = colour == std::string::npos ||
                     (colour_reset != std::string::npos && colour_reset > colour);
    return region_ok && colour_ok;
}

bool has_control_bytes(const std::string& out) {
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7F) return true;
    return false;
}

// The window's size is not the screen's: the screen is 80 x 25 and the
// window shows what fits, so that a copy never fails for want of columns.
TEST_F(ConsoleTest, AnyWindowSizeMovesTheFilesAndShowsTheTopLeft) {
    const struct {
        int rows, cols;
    } sizes[] = {{1, 1}, {12, 40}, {25, 74}, {25, 76}, {40, 100}, {24, 80}};
    for (auto sz : sizes) {
        SCOPED_TRACE(std::to_string(sz.rows) + "x" + std::to_string(sz.cols));
        fresh();
        files("in", {{"f", 3 * 16384}, {"g", 5}});
        make_dir(d / "out");
        config("in,out");
        ConsoleRun c = run_console(VELTRA1, d.path, sz.rows, sz.cols, {}, env());
        EXPECT_EQ(c.result.status, 0) << c.result.out;
        EXPECT_EQ(read_file(d / "out/f"), pattern(3 * 16384, 1));
        EXPECT_EQ(read_file(d / "out/g"), pattern(5, 2));
        EXPECT_TRUE(c.modes_restored);
        if (sz.rows >= 12) {
            std::string row = c.term->row_text(12);
            EXPECT_EQ(row.substr(0, std::min(sz.cols, 20)), std::string("Moving in/f to out/f").substr(0, size_t(std::min(sz.cols, 20))));
            if (sz.cols >= 76) {
                EXPECT_EQ(row.substr(73, 3), " 3 ") << "the counter must stay on row 12";
            }
        }
    }
}

// A window larger than any screen costs nothing more.
TEST_F(ConsoleTest, HugeWindowIsNoScreenOfItsOwn) {
    files("in", {{"f", 3 * 16384}});
    make_dir(d / "out");
    config("in,out");
    ConsoleRun c = run_console(VELTRA1, d.path, 25, 80, {}, env(), 65535, 65535);
    EXPECT_EQ(c.result.status, 0) << c.result.out.substr(0, 200);
    EXPECT_EQ(read_file(d / "out/f"), pattern(3 * 16384, 1));
}

// A resize repaints what the window shows from the screen model.
TEST_F(ConsoleTest, ResizeRepaintsTheVisiblePart) {
    files("in", {{"f", 45 * 16384}});
    make_dir(d / "out");
    config("in,out");
    // Held at the throttle pauses (blocks 20 and 40) while the window
    // changes: smaller (the counter column is gone), then larger than the
    // screen (nothing stale may show around it).
    std::atomic<int> wanted{0}, applied{0};
    Gate gate(d / "gate", [&](int k) {
        if (k > 2) return;
        wanted = k;
        while (applied != k) usleep(1000);
    });
    std::vector<std::string> e = env();
    e.push_back("VELTRA_PAUSE_GATE=" + gate.path);
    int stage = 0;
    ConsoleRun c = run_console(VELTRA1, d.path, 25, 80, [&](const std::string&, int) {
        if (wanted > applied) {
            stage = wanted;
            if (stage == 1) console_resize(20, 60);
            else console_resize(30, 90);
            applied = stage;
        }
        return std::string();
    }, e);
    Terminal& t = *c.term;
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(stage, 2);
    std::string row = t.row_text(12);
    EXPECT_EQ(row.substr(0, 20), "Moving in/f to out/f");
    EXPECT_EQ(row.substr(73, 4), " 45 ");
    EXPECT_EQ(row.substr(80), std::string(10, ' ')) << "stale text right of the screen";
    EXPECT_EQ(t.row_text(26), std::string(90, ' ')) << "stale text below the screen";
}

// Between flushes the terminal is left as the shell wants it but for the
// hidden cursor: a run killed outright leaves no scroll region and no
// colour set.
TEST_F(ConsoleTest, KilledRunLeavesNoScrollRegionOrColour) {
    files("in", {{"a", 16384}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, signal_once_at(" 1 ", SIGKILL));
    EXPECT_EQ(c.result.status, 128 + SIGKILL);
    EXPECT_TRUE(leaves_default_state(c.result.out)) << c.result.out;
}

// A stop sent by another program (kill, timeout, a service manager) ends
// the run without waiting for a key no one will press.
TEST_F(ConsoleTest, StopFromAnotherProgramDoesNotWaitForAKey) {
    files("in", {{"a", 16384}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    auto started = std::chrono::steady_clock::now();
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, signal_once_at(" 1 ", SIGTERM));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(c.term->row_text(13).substr(0, 7), "*Break*");
    EXPECT_EQ(c.result.out.find("Hit any key"), std::string::npos);
    EXPECT_LT(seconds, 5.0);
    EXPECT_TRUE(c.modes_restored);
}

// The window closes: the run stops as on a break, with status 0, every
// time, and nothing is lost.
TEST_F(ConsoleTest, HangUpIsABreak) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fresh();
        files("in", {{"a", 16384}, {"b", 30 * 16384}});
        make_dir(d / "out");
        config("in,out");
        bool closed = false;
        ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, [&](const std::string& seen, int) {
            if (!closed && seen.find(" 1 ") != std::string::npos) {
                closed = true;
                console_hang_up();
            }
            return std::string();
        });
        EXPECT_EQ(c.result.status, 0);
        EXPECT_EQ(read_file(d / "out/a"), pattern(16384, 1));
        EXPECT_EQ(read_file(d / "in/b"), pattern(30 * 16384, 2));
    }
}

// Another program that changes the terminal's modes while the run goes on
// (a pager reading the run's output, a second run) keeps its own modes:
// the run gives back only what is still its own.
TEST_F(ConsoleTest, ModesChangedByAnotherProgramAreLeftToIt) {
    files("in", {{"a", 16384}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    struct termios theirs = {};
    bool changed = false;
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, [&](const std::string& seen, int) {
        if (!changed && seen.find(" 1 ") != std::string::npos) {
            changed = true;
            tcgetattr(console_slave(), &theirs);
            theirs.c_lflag &= ~tcflag_t(ICANON | ECHO);
            theirs.c_cc[VMIN] = 1;
            theirs.c_cc[VTIME] = 3;
            tcsetattr(console_slave(), TCSANOW, &theirs);
        }
        return std::string();
    });
    EXPECT_EQ(c.result.status, 0);
    EXPECT_FALSE(c.modes_restored) << "the run put its own modes over the other program's";
}

// The run's own modes while it draws: keys neither echoed nor gathered,
// Ctrl+\ a signal and Ctrl+C a key, and the input queue kept at a signal
// (NOFLSH), so that keys typed before a break reach the shell.
TEST_F(ConsoleTest, TheRunsModesKeepTheInputAtABreak) {
    files("in", {{"a", 16384}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    struct termios during = {};
    bool looked = false;
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, [&](const std::string& seen, int) {
        if (!looked && seen.find(" 1 ") != std::string::npos) {
            looked = tcgetattr(console_slave(), &during) == 0;
        }
        return std::string();
    });
    EXPECT_EQ(c.result.status, 0);
    ASSERT_TRUE(looked);
    const struct {
        const char* what;
        tcflag_t flag;
        bool set;
    } lflags[] = {{"NOFLSH", NOFLSH, true}, {"ISIG", ISIG, true}, {"ECHO", ECHO, false}, {"ICANON", ICANON, false}};
    for (const auto& f : lflags) EXPECT_EQ((during.c_lflag & f.flag) != 0, f.set) << f.what;
    EXPECT_EQ(during.c_cc[VINTR], _POSIX_VDISABLE) << "Ctrl+C comes as a key";
    EXPECT_TRUE(c.modes_restored);
}

// Stopped and continued in the foreground (kill -STOP, then fg), the run
// takes its modes again: keys typed after do not echo and end pauses.
TEST_F(ConsoleTest, ContinuedInTheForegroundTakesItsModesAgain) {
    files("in", {{"a", 16384}, {"b", 16384}, {"c", 5}});
    make_dir(d / "out");
    config("in,out");
    int stage = 0;
    ConsoleRun c = run_console(VELTRA1_REAL, d.path, 25, 80, [&](const std::string& seen, int pid) {
        if (stage == 0 && seen.find("Moving in/a") != std::string::npos) {
            stage = 1;
            kill(pid, SIGSTOP);
            // The shell takes the terminal back with its own modes.
            struct termios shell;
            tcgetattr(console_slave(), &shell);
            shell.c_lflag |= ICANON | ECHO;
            tcsetattr(console_slave(), TCSANOW, &shell);
            kill(pid, SIGCONT);
            return std::string();
        }
        // The pause after a goes on to its end; b's progress line is on
        // the screen once it is over.
        if (stage == 1 && console_screen().row_text(12).substr(0, 11) == "Moving in/b") {
            stage = 2;
            return std::string("z");
        }
        return std::string();
    });
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(stage, 2);
    EXPECT_EQ(read_file(d / "out/c"), pattern(5, 3));
    EXPECT_EQ(c.left_for_shell, "z") << "the key was taken or echoed";
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(c.term->row_text(r).find('z'), std::string::npos) << r;
}

// TERM unset, empty or dumb: plain lines, the progress line a few times a
// second at most; never an escape sequence.
TEST_F(ConsoleTest, DumbTerminalGetsPlainLines) {
    for (const char* term : {"TERM=dumb", "TERM=", "TERM"}) {
        SCOPED_TRACE(term);
        fresh();
        files("sa/in", {{"r", 3}});
        files("in", {{"f", 400 * 16384}});
        make_dir(d / "out");
        make_dir(d / "sa/out");
        config("in,out");
        std::vector<std::string> e = env();
        e.push_back(std::string(term) == "TERM" ? "TERM=" : term);
        ConsoleRun c = run_console(VELTRA1, d.path, 25, 80, {}, e);
        EXPECT_EQ(c.result.status, 0);
        EXPECT_EQ(c.result.out.find('\x1b'), std::string::npos);
        size_t lines = 0;
        for (size_t at = 0; (at = c.result.out.find("Moving in/f", at)) != std::string::npos; ++at) ++lines;
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, 40u) << "a line for every block";
        EXPECT_NE(c.result.out.find(" 400\r"), std::string::npos) << "the last count is shown";
        EXPECT_EQ(read_file(d / "out/f"), pattern(400 * 16384, 1));
    }
}

// A locale that is not UTF-8 gets ASCII stand-ins, never a byte 80h-9Fh;
// NO_COLOR draws the same screen without colours.
TEST_F(ConsoleTest, LocaleAndNoColourAreHonoured) {
    const std::string name = "caf\xc3\xa9\x1b[2J\xc2\x9b";
    {
        files("in", {{name, 16384}});
        make_dir(d / "out");
        config("in,out");
        ConsoleRun c = run_console(VELTRA1, d.path, 25, 80, {}, {"LANG=C"});
        EXPECT_EQ(c.result.status, 0);
        for (unsigned char ch : c.result.out) EXPECT_LT(ch, 0x80) << "a byte beyond ASCII";
        EXPECT_EQ(c.term->row_text(12).substr(0, 17), "Moving in/caf??[2");
    }
    fresh();
    files("in", {{"f", 16384}});
    make_dir(d / "out");
    config("in,out");
    ConsoleRun c = run_console(VELTRA1, d.path, 25, 80, {}, {"NO_COLOR=1"});
    EXPECT_EQ(c.result.status, 0);
    EXPECT_EQ(c.result.out.find("\x1b[0;"), std::string::npos) << "a colour was set";
    EXPECT_EQ(c.term->row_text(12).substr(0, 20), "Moving in/f to out/f");
    EXPECT_EQ(c.term->bg(12, 1), -1);
}

// A name's control characters never reach a log raw: a log is read on a
// terminal later. Every other byte stays as it is.
TEST_F(RunTest, ControlCharactersOfANameAreGlyphsInALog) {
    const std::string name = "evil\x1b]2;owned\x07\x1b[2J\xc2\x9b" "caf\xc3\xa9\xe9";
    files("sa/in", {{name, 4}});
    make_dir(d / "sa/out");
    config("sa/in,sa/out");
    RunResult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has_control_bytes(r.out)) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << "an encoded C1 control";
    EXPECT_NE(r.out.find("caf\xc3\xa9\xe9"), std::string::npos) << "ordinary bytes changed";
    EXPECT_NE(r.out.find("evil\u2190]2;owned\u2022\u2190[2J"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(d / "sa/out/" + name), pattern(4, 1));
}

// A hang-up ignored when the run starts (nohup) stays ignored.
TEST_F(RunTest, IgnoredHangUpStaysIgnored) {
    files("in", {{"a", 16384}, {"b", 16384}});
    make_dir(d / "out");
    config("in,out");
    const std::string wrapper = d / "nohup.sh";
    write_file(wrapper, "#!/bin/sh\ntrap '' HUP\nexec " + VELTRA1_REAL + "\n");
    chmod(wrapper.c_str(), 0755);
    RunResult r = run_redirected(wrapper, d.path, {}, signal_once_at(" 1 \r\n", SIGHUP));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("*Break*"), std::string::npos);
    EXPECT_EQ(read_file(d / "out/b"), pattern(16384, 2));
}

// Sends pid one SIGTERM and waits for its end: the seconds that took. A
// run that does not stop is killed after ten seconds (and the caller's
// test fails on the time). st is its wait status.
double stop_and_time(pid_t pid, int& st) {
    auto started = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    for (int i = 0; i < 1000 && waitpid(pid, &st, WNOHANG) != pid; ++i) usleep(10000);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Starts binary in dir with no terminal, its standard output and error
// into pipes of their own (the reading ends in out[0], err[0]).
pid_t spawn_with_pipes(const std::string& binary, const std::string& dir, int out[2], int err[2]) {
    if (pipe(out) != 0 || pipe(err) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (chdir(dir.c_str()) != 0) _exit(121);
        execl(binary.c_str(), binary.c_str(), (char*)nullptr);
        _exit(120);
    }
    close(out[1]);
    close(err[1]);
    return pid;
}

// A stop ends a run whose output nobody reads (veltra1 | less, a pipe
// that is full) within a second or so, as a break; its last words go to
// standard error when standard output does not take them.
TEST_F(RunTest, StopEndsARunBlockedOnItsOutput) {
    files("in", {{"big", 3000 * 16384}});
    make_dir(d / "out");
    config("in,out");
    int out[2], err[2];
    pid_t pid = spawn_with_pipes(VELTRA1, d.path, out, err);
    // Wait until the pipe is full and the run blocked on it.
    for (int i = 0; i < 500; ++i) {
        char state = 0;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size()) state = stat[paren + 2];
        if (state == 'S' && read_file("/proc/" + std::to_string(pid) + "/wchan").find("pipe") != std::string::npos)
            break;
        usleep(10000);
    }
    int st = 0;
    double seconds = stop_and_time(pid, st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_LT(seconds, 3.0);
    std::string errors;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, size_t(n));
    EXPECT_NE(errors.find("*Break*"), std::string::npos) << errors;
    close(out[0]);
    close(err[0]);
    EXPECT_TRUE(read_file(d / "in/big") == pattern(3000 * 16384, 1));
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
}

// The system call a process is blocked in (its number), or -1.
long blocked_in(pid_t pid) {
    int fd = open(("/proc/" + std::to_string(pid) + "/syscall").c_str(), O_RDONLY);
    char text[64] = {};
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
    return std::strtol(text, nullptr, 10);
}

// A run at a terminal that takes no more output (a pty whose other side
// nobody reads, its queue filled: a multiplexer's window nobody looks at,
// a hung terminal), stopped by one SIGTERM once it waits on that
// terminal. The queue is filled before the run starts: its very first
// write waits.
struct StuckEnd {
    int status = -1;
    double seconds = 0;  // from the signal to the end
    bool modes_restored = false;
};

StuckEnd stuck_terminal_run(const std::string& dir) {
    StuckEnd end;
    int master, slave;
    struct winsize ws = {};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return end;
    struct termios before;
    tcgetattr(slave, &before);
    // The queue towards the other side, filled from this side's end.
    const std::string name = ttyname(slave);
    auto fill = [name] {
        int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
        std::string junk(4096, 'x');
        while (write(fd, junk.data(), junk.size()) > 0) {
        }
        close(fd);
    };
    fill();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
        close(master);
        close(slave);
        if (chdir(dir.c_str()) != 0) _exit(121);
        char* const env[] = {const_cast<char*>("TERM=xterm-256color"), const_cast<char*>("LANG=C.UTF-8"),
                             const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        execle(VELTRA1.c_str(), VELTRA1.c_str(), (char*)nullptr, env);
        _exit(120);
    }
    // Waiting on the terminal: in a write, or in the poll before one.
    for (int i = 0; i < 1000; ++i) {
        long call = blocked_in(pid);
        if (call == 1 || call == 7) break;
        usleep(10000);
    }
    int st = 0;
    end.seconds = stop_and_time(pid, st);
    end.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    struct termios after;
    tcgetattr(slave, &after);
    end.modes_restored = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                         before.c_lflag == after.c_lflag && before.c_cflag == after.c_cflag &&
                         std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
    close(master);
    close(slave);
    return end;
}

// One stop ends a run whose terminal takes no more output from its very
// first write on (the stop signals are the run's before it): a break
// (status 0) within about a second, the terminal's modes as they were,
// the source whole.
TEST_F(RunTest, OneStopEndsARunWhoseTerminalTakesNoMore) {
    files("in", {{"big", 3000 * 16384}});
    make_dir(d / "out");
    config("in,out");
    StuckEnd end = stuck_terminal_run(d.path);
    EXPECT_EQ(end.status, 0);
    EXPECT_LT(end.seconds, 2.0);
    EXPECT_TRUE(end.modes_restored);
    EXPECT_TRUE(read_file(d / "in/big") == pattern(3000 * 16384, 1));
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
}

// The report of a run whose standard output has gone (veltra1 | head -c
// 10) reaches standard error.
TEST_F(RunTest, ReportReachesStandardErrorWhenOutputIsGone) {
    files("in", {{"big", 200 * 16384}});
    make_dir(d / "out");
    config("in,out");
    int out[2], err[2];
    pid_t pid = spawn_with_pipes(VELTRA1, d.path, out, err);
    char buf[10];
    ASSERT_EQ(read(out[0], buf, sizeof buf), 10);
    close(out[0]);
    std::string errors;
    char more[4096];
    for (ssize_t n; (n = read(err[0], more, sizeof more)) > 0;) errors.append(more, size_t(n));
    int st = 0;
    waitpid(pid, &st, 0);
    close(err[0]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
    EXPECT_NE(errors.find(" in line 1 of module VELTRA1  at address 0503:0020"), std::string::npos)
        << errors;
    EXPECT_TRUE(read_file(d / "in/big") == pattern(200 * 16384, 1));
}

// Drops a file's pages from memory, so that reading it goes to the disk;
// false where it cannot (a file system in memory keeps them).
bool drop_from_memory(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat st;
    bool dropped = false;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            long page = sysconf(_SC_PAGESIZE);
            std::vector<unsigned char> in((size_t(st.st_size) + size_t(page) - 1) / size_t(page));
            dropped = mincore(map, size_t(st.st_size), in.data()) == 0 &&
                      std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }) == 0;
            munmap(map, size_t(st.st_size));
        }
    }
    close(fd);
    return dropped;
}

// A long copy is flushed beside the run (the write-out made while the copy
// goes on) where the source's reads do not wait on that flush: from memory
// (tmpfs) to a disk, or within one file system while what it reads next is
// in memory (a source just written). There a failing flush fails the
// copy's sync, with the source kept and no copy left. A source that must be
// read from the disk the flush would hold is flushed by the copy's own sync
// alone, and arrives whole. Each row needs what the machine may lack (a
// second device in /dev/shm, a file system that lets pages go): a row that
// cannot run says so and is skipped.
TEST_F(RunTest, LongCopiesAreFlushedBesideTheRunWhereReadsDoNotWaitOnIt) {
    struct Row {
        const char* what;
        bool from_memory;     // the source in /dev/shm, the copy on this disk
        bool cold;            // the source's pages dropped before the run
        bool fail;            // the flush beside the run fails
        bool flushed_beside;  // expected: the fault log shows a flush beside
    };
    const Row rows[] = {
        {"memory to disk", true, false, false, true},
        {"memory to disk, the flush fails", true, false, true, true},
        {"one file system, the source in memory, the flush fails", false, false, true, true},
        {"one file system, the source read from the disk", false, true, true, false},
    };
    struct stat shm, here;
    const bool second_device = stat("/dev/shm", &shm) == 0 && stat(d.path.c_str(), &here) == 0 &&
                               shm.st_dev != here.st_dev;
    char tmpl[] = "/dev/shm/veltra-test-XXXXXX";
    const std::string memory = second_device && mkdtemp(tmpl) ? tmpl : "";
    const std::string fault_log = d / "faults.log";
    int skipped = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.from_memory && memory.empty()) {
            std::printf("skipped (%s): /dev/shm is no second device here\n", row.what);
            ++skipped;
            continue;
        }
        const std::string src = row.from_memory ? memory : d / "in";
        const size_t length = row.from_memory ? 80u << 20 : 192u << 20;
        std::filesystem::remove_all(d / "out");
        make_dir(src);
        make_dir(d / "out");
        // Paths of two drive fields: the copy road.
        config(row.from_memory ? src + "," + (d / "out") + "\r\n" : "in,out");
        write_file(src + "/big", pattern(length, 7));
        if (row.cold && !drop_from_memory(src + "/big")) {
            std::printf("skipped (%s): no file here leaves memory\n", row.what);
            ++skipped;
            std::filesystem::remove(src + "/big");
            continue;
        }
        std::filesystem::remove(fault_log);
        RunResult r = row.fail ? run(VELTRA1, {"VELTRA_FAULT=fdatasync:1:5", "VELTRA_FAULT_LOG=" + fault_log})
                               : run();
        if (row.fail) {
            EXPECT_EQ(exists(fault_log), row.flushed_beside);
        }
        if (row.fail && row.flushed_beside) {
            EXPECT_EQ(r.status, 255) << r.out;
            EXPECT_NE(r.out.find("at address 0206:0005"), std::string::npos) << r.out;
            EXPECT_TRUE(read_file(src + "/big") == pattern(length, 7));
            EXPECT_TRUE(std::filesystem::is_empty(d / "out")) << "a copy left behind";
            std::filesystem::remove(src + "/big");
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(read_file(d / "out/big") == pattern(length, 7));
            EXPECT_FALSE(exists(src + "/big"));
        }
    }
    if (!memory.empty()) std::filesystem::remove_all(memory);
    if (skipped == int(std::size(rows))) GTEST_SKIP() << "no row could run here";
}

// A pause of a run whose output is a pipe is no key wait: a resize of the
// window or a return from the background (SIGWINCH, SIGCONT), which wake
// a drawing run's wait, leave it to its end. Two copied files, two pauses
// of a second each: the run lasts at least that long however many come.
TEST_F(RunTest, ResizesAndContinuesDoNotCutAPipedRunsPause) {
    files("in", {{"a", 5}, {"b", 5}});
    make_dir(d / "out");
    config("in,out");
    const auto start = std::chrono::steady_clock::now();
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(start);
    RunResult r = run_redirected(VELTRA1_REAL, d.path, env(), [last](const std::string&, int pid) {
        auto now = std::chrono::steady_clock::now();
        if (now - *last > std::chrono::milliseconds(20)) {
            *last = now;
            kill(pid, SIGWINCH);
            kill(pid, SIGCONT);
        }
        return std::string();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << "a pause was cut short";
    EXPECT_EQ(read_file(d / "out/b"), pattern(5, 2));
}

// The move's gates: a test acts in a window of the move while the run is
// held there (VELTRA_PUBLISHED_GATE between the publish and the delete,
// VELTRA_UNLINKED_GATE between the source's unlink and the lease's release).

// What another program does between the publish and the delete: the source
// is deleted only while its name still names the file copied and the
// destination's name still names the copy.
TEST_F(RunTest, TheSourceIsDeletedOnlyIfBothNamesStillNameWhatWasCopied) {
    const size_t length = 100;
    const struct {
        const char* what;
        std::function<void(RunTest&)> act;
        bool source_deleted;
        std::string source_after;  // in/f afterwards, where it stays
    } rows[] = {
        {"nothing happens", [](RunTest&) {}, true, ""},
        {"a new file is renamed over the source name",
         [](RunTest& t) {
             write_file(t.d / "in/.new", "newer");
             ASSERT_EQ(rename((t.d / "in/.new").c_str(), (t.d / "in/f").c_str()), 0);
         },
         false, "newer"},
        {"the copy is removed", [](RunTest& t) { ASSERT_EQ(unlink((t.d / "out/f").c_str()), 0); },
         false, pattern(length, 1)},
        // Of the copy's size and time, as a file system whose inode numbers
        // do not last would show the copy itself.
        {"the copy is replaced by a symbolic link of its size and time",
         [](RunTest& t) {
             ASSERT_EQ(unlink((t.d / "out/f").c_str()), 0);
             ASSERT_EQ(symlink(std::string(length, 'x').c_str(), (t.d / "out/f").c_str()), 0);
             const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, (t.d / "out/f").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
         },
         false, pattern(length, 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files("in", {{"f", length}, {"g", 5}});
        make_dir(d / "out");
        config("in,out");
        Gate gate(d / "gate", [&](int k) {
            if (k == 1) row.act(*this);
        });
        RunResult r = run(VELTRA1, {"VELTRA_PUBLISHED_GATE=" + gate.path});
        if (row.source_deleted) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_FALSE(exists(d / "in/f"));
            EXPECT_EQ(read_file(d / "out/f"), pattern(length, 1));
            EXPECT_EQ(read_file(d / "out/g"), pattern(5, 2));
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, report("Permission denied", "0208:0000"));
        EXPECT_EQ(read_file(d / "in/f"), row.source_after) << "the source was deleted";
        EXPECT_EQ(read_file(d / "in/g"), pattern(5, 2));
    }
}

// A writer that opens the source between the publish and the delete waits
// on the lease; the run lets go without deleting, and the writer's bytes
// stay in the source under its name.
TEST_F(RunTest, AWriterBetweenThePublishAndTheDeleteKeepsTheSource) {
    files("in", {{"f", 40000}});
    make_dir(d / "out");
    config("in,out");
    struct stat source;
    ASSERT_EQ(stat((d / "in/f").c_str(), &source), 0);
    std::thread writer;
    std::atomic<bool> written{false};
    Gate gate(d / "gate", [&](int k) {
        if (k != 1) return;
        writer = std::thread([&] {
            int fd = open((d / "in/f").c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0 && write(fd, "late", 4) == 4) written = true;
            if (fd >= 0) close(fd);
        });
        for (int i = 0; i < 5000 && !written && !lease_breaking(source.st_ino); ++i) usleep(1000);
    });
    RunResult r = run(VELTRA1, {"VELTRA_PUBLISHED_GATE=" + gate.path});
    if (writer.joinable()) writer.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, progress("in/f", "out/f", 40000) + report("Permission denied", "0208:000B"));
    EXPECT_TRUE(read_file(d / "in/f") == pattern(40000, 1) + "late") << "the writer's bytes have no name";
}

// The descriptor of a process's that holds path open after its name went.
std::string held_after_unlink(const std::string& path) {
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code none;
            if (std::filesystem::read_symlink(fd.path(), none) == path + " (deleted)") return fd.path();
        }
    }
    return "";
}

// A writer whose open of the source is under way as the run deletes it
// waits on the lease, and writes into a file that no longer has a name
// once the run lets go: the run reports it instead of ending well. (The
// open reaches the file through the run's own descriptor, as one that had
// looked up the name before the unlink would.)
TEST_F(RunTest, AWriterWaitingOnTheLeaseAsTheSourceGoesIsReported) {
    files("in", {{"f", 40000}});
    make_dir(d / "out");
    config("in,out");
    std::thread writer;
    std::atomic<bool> opened{false};
    Gate gate(d / "gate", [&](int k) {
        if (k != 1) return;
        std::string held = held_after_unlink(d / "in/f");
        struct stat source;
        ASSERT_EQ(stat(held.c_str(), &source), 0) << "the run holds no descriptor of the deleted source";
        writer = std::thread([&, held] {
            int fd = open(held.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0 && write(fd, "late", 4) == 4) opened = true;
            if (fd >= 0) close(fd);
        });
        // Held until the system has told the run of the writer.
        for (int i = 0; i < 5000 && !opened && !lease_breaking(source.st_ino); ++i) usleep(1000);
    });
    RunResult r = run(VELTRA1, {"VELTRA_UNLINKED_GATE=" + gate.path});
    if (writer.joinable()) writer.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, progress("in/f", "out/f", 40000) + report("Permission denied", "0302:000B"));
    EXPECT_EQ(read_file(d / "out/f"), pattern(40000, 1));
}

// Each error code a move can meet, made by the fault seam at the first call
// of its kind in the step named: the run ends with that code's own message
// at that step's address, and the source is whole where it was. The source
// is sparse, so that it is read and written block by block rather than
// copied by the kernel.
TEST_F(RunTest, EachCodeAMoveMeetsIsReportedWithItsOwnMessage) {
    const struct {
        const char* call;
        int code;
        const char* op;  // the step's half of the address
        const char* message;
    } rows[] = {
        {"read", EIO, "0204", "Device I/O error"},
        {"read", EAGAIN, "0204", "Device timeout"},
        {"read", ENXIO, "0204", "Device unavailable"},
        {"read", ENOMEDIUM, "0204", "Disk not ready"},
        {"read", EMEDIUMTYPE, "0204", "Disk-media error"},
        {"read", EBADF, "0204", "Path/File access error"},
        {"write", EFBIG, "0205", "Disk full"},
        {"write", EDQUOT, "0205", "Disk full"},
        {"write", EPIPE, "0205", "Device fault"},
        {"write", ENODEV, "0205", "Device unavailable"},
        {"open", ELOOP, "0201", "Path/File access error"},
        {"open", EMFILE, "0202", "Too many files"},
        {"open", ETXTBSY, "0202", "Permission denied"},
        {"fsync", EIO, "0206", "Device I/O error"},
        {"rename", EILSEQ, "0209", "Bad file name"},
        {"rename", EBUSY, "0209", "Permission denied"},
        // A lease refused because a writer holds the file.
        {"fcntl", EAGAIN, "0201", "Permission denied"},
    };
    const size_t length = 40000;
    const std::string data = pattern(100, 3);
    std::string whole(length - data.size(), '\0');
    whole += data;
    for (auto row : rows) {
        char address[16];
        std::snprintf(address, sizeof address, "%s:%04X", row.op, unsigned(row.code));
        SCOPED_TRACE(std::string(row.call) + " " + address);
        bool reported = false;
        for (int n = 1; !reported; ++n) {
            fresh();
            make_dir(d / "in");
            make_dir(d / "out");
            write_file(d / "in/f", whole);
            int fd = open((d / "in/f").c_str(), O_RDWR);
            ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 32768), 0);
            close(fd);
            config("in,out");
            const std::string fault_log = d / "faults.log";
            RunResult r = run(VELTRA1, {"VELTRA_FAULT=" + std::string(row.call) + ":" + std::to_string(n) +
                                            ":" + std::to_string(row.code),
                                        "VELTRA_FAULT_LOG=" + fault_log});
            if (!exists(fault_log)) break;  // no such call left in the step
            if (r.out.find(std::string("at address ") + address) == std::string::npos) continue;
            reported = true;
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out.substr(r.out.find_last_of('\n', r.out.size() - 3) + 1),
                      report(row.message, address).substr(2));
            EXPECT_TRUE(read_file(d / "in/f") == whole) << "the source is not whole";
            EXPECT_FALSE(exists(d / "out/f"));
        }
        EXPECT_TRUE(reported) << "no call of the kind failed at that step";
    }
}

// Runs as a user without an account (uid and gid 4242, no other groups),
// where the tests run as root: the rights of an ordinary user, and none
// to look at root's processes.
struct UserRunTest : RunTest {
    static const uid_t USER = 4242;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user's uid";
        for (auto p = std::filesystem::path(d.path).parent_path(); p != p.root_path(); p = p.parent_path()) {
            struct stat st;
            if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
                GTEST_SKIP() << p << " is closed to other users";
        }
    }
    // The working directory and the given directories in it, the user's.
    void give(const std::vector<std::string>& dirs) {
        ASSERT_EQ(chown(d.path.c_str(), USER, USER), 0);
        for (const std::string& dir : dirs) {
            make_dir(d / dir);
            ASSERT_EQ(chown((d / dir).c_str(), USER, USER), 0);
        }
    }
};

// The set-ID bits go over only with both the owner and the group: a user
// who cannot give the copy its source's owner or group gets a copy
// without them. A rename keeps the file as it is.
TEST_F(UserRunTest, SetIdBitsStayOnlyWithTheirOwnerAndGroup) {
    const struct {
        const char* what;
        bool rename;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        mode_t after;
        uid_t owner_after;
    } rows[] = {
        {"copy of root's set-user-ID file", false, 0, 0, 04755, 0755, USER},
        {"copy of the user's set-group-ID file of root's group", false, USER, 0, 02755, 0755, USER},
        {"copy of the user's own set-ID file", false, USER, USER, 06755, 06755, USER},
        {"rename of root's set-user-ID file", true, 0, 0, 04755, 04755, 0},
    };
    for (auto row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        const std::string in = row.rename ? "sa/in" : "in", out = row.rename ? "sa/out" : "out";
        give({row.rename ? "sa" : ".", in, out});
        write_file(d / in + "/f", pattern(20000, 1));
        ASSERT_EQ(chown((d / in + "/f").c_str(), row.uid, row.gid), 0);
        ASSERT_EQ(chmod((d / in + "/f").c_str(), row.mode), 0);
        config(in + "," + out);
        RunResult r = run_as_user();
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(stat((d / out + "/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.after) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, row.owner_after);
        EXPECT_EQ(read_file(d / out + "/f"), pattern(20000, 1));
    }
}

// A writer the user's run cannot see (a process of root's) holds the
// source open: the lease refused at the open is all that tells, and the
// run stops there with the source whole.
TEST_F(UserRunTest, AWriterOfAnotherUserStopsTheRunAtTheOpen) {
    give({"in", "out"});
    write_file(d / "in/f", pattern(20000, 1));
    ASSERT_EQ(chown((d / "in/f").c_str(), USER, USER), 0);
    config("in,out");
    int writer = open((d / "in/f").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    RunResult r = run_as_user();
    close(writer);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, report("Permission denied", "0201:000B"));
    EXPECT_EQ(read_file(d / "in/f"), pattern(20000, 1));
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
}

// The copy's directory entry goes to the disk after the publish, before
// the source is deleted: a failure of that sync (the fault seam's, at
// each sync of the run in turn) stops the run with the copy published and
// the source still whole.
TEST_F(RunTest, TheCopysNameIsSyncedBeforeTheSourceIsDeleted) {
    bool after_publish = false;
    for (int n = 1; !after_publish; ++n) {
        SCOPED_TRACE("fsync #" + std::to_string(n));
        fresh();
        files("in", {{"f", 20000}});
        make_dir(d / "out");
        config("in,out");
        const std::string fault_log = d / "faults.log";
        RunResult r = run(VELTRA1, {"VELTRA_FAULT=fsync:" + std::to_string(n) + ":5",
                                    "VELTRA_FAULT_LOG=" + fault_log});
        if (!exists(fault_log)) break;
        EXPECT_TRUE(read_file(d / "in/f") == pattern(20000, 1)) << "the source went before its copy's sync";
        after_publish = exists(d / "out/f");
        if (after_publish) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, progress("in/f", "out/f", 20000) + report("Device I/O error", "0206:0005"));
            EXPECT_TRUE(read_file(d / "out/f") == pattern(20000, 1));
        }
    }
    EXPECT_TRUE(after_publish) << "no sync after the publish";
}

// The destination is the source through a link of the user's own: the
// rename road finds each entry already where it goes and leaves it.
TEST_F(RunTest, RenameIntoTheSourceSpelledThroughALinkLeavesTheEntries) {
    files("sa/in", {{"f", 10}, {"g", 20}});
    ASSERT_EQ(symlink("in", (d / "sa/link").c_str()), 0);
    config("sa/in,sa/link");
    RunResult r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Moving sa/in/f to sa/link/f\r\nMoving sa/in/g to sa/link/g\r\n");
    EXPECT_EQ(read_file(d / "sa/in/f"), pattern(10, 1));
    EXPECT_EQ(read_file(d / "sa/in/g"), pattern(20, 2));
    EXPECT_EQ(names_in(d / "sa/in"), (std::vector<std::string>{"f", "g"}));
}

// Where no lease can be had (the fault seam fails every fcntl, as a file
// system without leases does), the run finds a writer by the open files of
// the processes it can see, and a change made during the copy by the look
// at the source before the publish: its identity, size and times, the
// change time among them, which no writer can set back.
TEST_F(RunTest, WithoutALeaseAWriterOrAChangeStillStopsTheMove) {
    const size_t length = 25 * 16384;
    const std::string changed = pattern(length, 9);
    const struct {
        const char* what;
        bool writer_before;  // a writer holds the source open from the start
        std::function<void(const std::string&)> change;  // at the throttle pause
        std::string address;
    } rows[] = {
        {"a writer holds it open", true, nullptr, "0201:000B"},
        {"replaced by a rename",
         false,
         [&](const std::string& path) {
             write_file(path + ".new", changed);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         "0208:0000"},
        {"rewritten in place with its size and times kept",
         false,
         [&](const std::string& path) {
             struct stat st;
             ASSERT_EQ(stat(path.c_str(), &st), 0);
             int fd = open(path.c_str(), O_WRONLY);
             ASSERT_EQ(write(fd, changed.data(), changed.size()), ssize_t(changed.size()));
             close(fd);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         "0208:0000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files("in", {{"f", length}});
        make_dir(d / "out");
        config("in,out");
        int writer = row.writer_before ? open((d / "in/f").c_str(), O_WRONLY) : -1;
        Gate gate(d / "gate", [&](int k) {
            if (k == 1 && row.change) row.change(d / "in/f");
        });
        RunResult r = run(VELTRA1, {"VELTRA_FAULT=fcntl:0:22", "VELTRA_PAUSE_GATE=" + gate.path});
        if (writer >= 0) close(writer);
        EXPECT_EQ(r.status, 255);
        const std::string tail = report("Permission denied", row.address);
        EXPECT_TRUE(r.out.size() >= tail.size() && r.out.substr(r.out.size() - tail.size()) == tail) << r.out;
        EXPECT_TRUE(read_file(d / "in/f") == (row.change ? changed : pattern(length, 1)))
            << "the source is not as its writer left it";
        EXPECT_FALSE(exists(d / "out/f"));
    }
}

// The codes that say a call is not offered here, not that it failed: the
// kernel's copy between two files (then read and write do it), a sync of
// a directory (its entries are written with the data). The move
// completes, whole.
TEST_F(RunTest, CallsNotOfferedHereAreDoneAnotherWayOrPassedOver) {
    const struct {
        const char* call;
        int code;
    } rows[] = {{"copy_file_range", EXDEV}, {"copy_file_range", EOPNOTSUPP}, {"copy_file_range", ENOSYS},
                {"copy_file_range", EINVAL}, {"fsync", EINVAL}, {"fsync", EROFS}};
    for (auto row : rows) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(row.call) + ":" + std::to_string(n) + ":" + std::to_string(row.code));
            fresh();
            files("in", {{"f", 3 * 16384 + 7}});
            make_dir(d / "out");
            config("in,out");
            const std::string fault_log = d / "faults.log";
            RunResult r = run(VELTRA1, {"VELTRA_FAULT=" + std::string(row.call) + ":" + std::to_string(n) + ":" +
                                            std::to_string(row.code),
                                        "VELTRA_FAULT_LOG=" + fault_log});
            if (!exists(fault_log)) break;
            if (row.call == std::string("fsync") && !exists(d / "out/f")) continue;  // the file's own sync
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(read_file(d / "out/f") == pattern(3 * 16384 + 7, 1));
            EXPECT_FALSE(exists(d / "in/f"));
            if (HasFailure()) return;
        }
    }
}

// Each move lets go of what it held: a run of many files needs no more
// descriptors than one move does (here at most 24).
TEST_F(RunTest, ManyFilesMoveWithinAFewDescriptors) {
    std::vector<std::pair<std::string, size_t>> many;
    for (int i = 0; i < 40; ++i) many.push_back({"f" + std::to_string(i), size_t(i)});
    files("in", many);
    make_dir(d / "out");
    config("in,out");
    const std::string wrapper = d / "few-descriptors";
    write_file(wrapper, "#!/bin/sh\nulimit -n 24 && exec '" + VELTRA1 + "'\n");
    chmod(wrapper.c_str(), 0755);
    RunResult r = run(wrapper);
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_EQ(names_in(d / "in"), std::vector<std::string>{});
    EXPECT_EQ(names_in(d / "out").size(), 40u);
}

// What a run as root believes: only what the kernel vouches for. The
// attacker is a user without an account (uid 4242), whose mounts are
// those of the tests' own FUSE file system (tests/forgefs.c), which says
// whatever such a user's would.

// cap_setuid and cap_setgid, permitted and effective (revision 2): the
// file capabilities a forged program would want.
const unsigned char CAPABILITIES[20] = {0x01, 0x00, 0x00, 0x02, 0xc0};

bool has_capabilities(const std::string& path) {
    char value[64];
    return getxattr(path.c_str(), "security.capability", value, sizeof value) > 0;
}

bool mounted_at(const std::string& point) {
    std::string table = read_file("/proc/self/mountinfo");
    return table.find(" " + point + " ") != std::string::npos;
}

// The mounts of one case, gone with it (and the FUSE daemons killed).
struct Mounts {
    std::vector<std::string> points;
    std::vector<pid_t> daemons;
    ~Mounts() {
        for (auto p = points.rbegin(); p != points.rend(); ++p) umount2(p->c_str(), MNT_DETACH);
        for (pid_t pid : daemons) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // A watcher for a run that must not wait on these mounts: once it has
    // taken 10 seconds, the daemons go, which ends every request they
    // were sent (a run held in one cannot be killed otherwise).
    Watcher watchdog() {
        auto started = std::chrono::steady_clock::now();
        return [this, started](const std::string&, int) {
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10))
                for (pid_t pid : daemons) kill(pid, SIGKILL);
            return std::string();
        };
    }
    bool tmpfs(const std::string& point, const std::string& options, unsigned long flags = 0) {
        make_dir(point);
        if (mount("veltra-test", point.c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
        points.push_back(point);
        return true;
    }
    // forgefs on point as user uid would have mounted it; its daemon's pid.
    pid_t forged(const std::string& point, uid_t uid, const std::vector<std::string>& flags = {}) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<std::string> words = {FORGEFS_PATH, point, std::to_string(uid)};
            words.insert(words.end(), flags.begin(), flags.end());
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(FORGEFS_PATH, argv.data());
            _exit(127);
        }
        daemons.push_back(pid);
        for (int i = 0; i < 500 && !mounted_at(point); ++i) usleep(10000);
        if (!mounted_at(point)) return -1;
        points.push_back(point);
        return pid;
    }
};

struct RootRunTest : RunTest {
    static const uid_t USER = 4242;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    bool can_forge() {
        return FORGEFS_PATH[0] != '\0' && access("/dev/fuse", R_OK | W_OK) == 0;
    }
};

// A set-ID bit or a file capability counts only where the kernel let it
// count: a copy from a mount without set-ID (a stick, a user's FUSE)
// keeps neither, whoever the file says owns it; from a mount that honours
// them, a copy keeps both, as before.
TEST_F(RootRunTest, SetIdBitsAndCapabilitiesComeOnlyFromAMountThatHonoursThem) {
    const struct {
        const char* what;
        bool nosuid;
        mode_t mode;
        bool capabilities;
        mode_t after;
        bool capabilities_after;
    } rows[] = {
        {"set-user-ID, from a nosuid mount", true, 04755, false, 0755, false},
        {"set-group-ID, from a nosuid mount", true, 02755, false, 0755, false},
        {"capabilities, from a nosuid mount", true, 0755, true, 0755, false},
        {"set-user-ID, from a mount that honours it", false, 04755, false, 04755, false},
        {"capabilities, from a mount that honours them", false, 0755, true, 0755, true},
    };
    for (auto row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        Mounts mounts;
        ASSERT_TRUE(mounts.tmpfs(d / "in", "mode=755", row.nosuid ? MS_NOSUID | MS_NODEV : 0));
        make_dir(d / "out");
        write_file(d / "in/tool", pattern(20000, 1));
        ASSERT_EQ(chown((d / "in/tool").c_str(), 0, 0), 0);
        ASSERT_EQ(chmod((d / "in/tool").c_str(), row.mode), 0);
        if (row.capabilities) {
            ASSERT_EQ(setxattr((d / "in/tool").c_str(), "security.capability", CAPABILITIES,
                               sizeof CAPABILITIES, 0), 0);
        }
        config("in,out");
        RunResult r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(stat((d / "out/tool").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.after) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(has_capabilities(d / "out/tool"), row.capabilities_after);
        EXPECT_TRUE(read_file(d / "out/tool") == pattern(20000, 1));
    }
}

// Two file systems' roots have the same inode (tmpfs's 1): the source and
// the destination on two of them are two directories, and every file
// moves.
TEST_F(RootRunTest, TwoFileSystemsRootsAreTwoDirectories) {
    Mounts mounts;
    ASSERT_TRUE(mounts.tmpfs(d / "in", "mode=755"));
    ASSERT_TRUE(mounts.tmpfs(d / "out", "mode=755"));
    struct stat a, b;
    ASSERT_EQ(stat((d / "in").c_str(), &a), 0);
    ASSERT_EQ(stat((d / "out").c_str(), &b), 0);
    ASSERT_EQ(a.st_ino, b.st_ino) << "the roots are told apart by their inodes here";
    files("in", {{"a", 20000}, {"b", 3}});
    config("in,out");
    RunResult r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(d / "out/a") == pattern(20000, 1));
    EXPECT_EQ(read_file(d / "out/b"), pattern(3, 2));
    EXPECT_EQ(names_in(d / "in"), std::vector<std::string>{});
}

// Root's locks are root's own, under /run: the working directory's lock
// is there while the run works, named after its identity, and gone when
// it ends, whichever way (a complete run, a failure, a break), so that
// the place does not fill up with the locks of directories long gone.
TEST_F(RootRunTest, RootsLocksAreUnderRunWhileItWorksAndGoneAfter) {
    const struct {
        const char* what;
        const char* fault;  // "" none
        bool stopped;       // a SIGTERM at the first pause
        int status;
    } rows[] = {{"complete", "", false, 0}, {"failure", "VELTRA_FAULT=unlink:3:5", false, 255},
                {"break", "", true, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files("in", {{"a", 5}, {"b", 6}});
        make_dir(d / "out");
        config("in,out");
        struct stat st;
        ASSERT_EQ(stat(d.path.c_str(), &st), 0);
        char name[64];
        std::snprintf(name, sizeof name, "/run/veltra/%llx-%llx.lock", (unsigned long long)st.st_dev,
                      (unsigned long long)st.st_ino);
        bool held = false;
        Gate gate(d / "gate", [&](int k) {
            if (k != 1) return;
            held = exists(name);
            if (row.stopped) kill(pid_t(std::atol(read_file(d / "pid").c_str())), SIGTERM);
        });
        const std::string wrapper = d / "with-pid";
        write_file(wrapper, "#!/bin/sh\necho $$ > '" + (d / "pid") + "'\nexec '" + VELTRA1 + "'\n");
        chmod(wrapper.c_str(), 0755);
        std::vector<std::string> e = {"VELTRA_PAUSE_GATE=" + gate.path};
        if (*row.fault) e.push_back(row.fault);
        RunResult r = run(wrapper, e);
        EXPECT_EQ(r.status, row.status) << r.out;
        EXPECT_TRUE(held) << name;
        EXPECT_FALSE(exists(name)) << name;
    }
}

// The producers' example of the scheduling page: a producer of another
// user drops files into a source directory of the run's user's through a
// group of both and the directory's set-group-ID bit; the run, as its
// user in that group, moves them.
TEST_F(RootRunTest, AProducerOfAnotherUserDropsFilesThroughASharedGroup) {
    const uid_t PRODUCER = 4244;
    const gid_t DROP = 4343;
    ASSERT_EQ(chown(d.path.c_str(), USER, USER), 0);
    ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
    make_dir(d / "incoming");
    ASSERT_EQ(chown((d / "incoming").c_str(), USER, DROP), 0);
    ASSERT_EQ(chmod((d / "incoming").c_str(), 02775), 0);
    make_dir(d / "archive");
    ASSERT_EQ(chown((d / "archive").c_str(), USER, USER), 0);
    config("incoming,archive");
    ASSERT_EQ(chown((d / "veltra2.cfg").c_str(), USER, USER), 0);
    const std::string as = "setpriv --groups=" + std::to_string(DROP) + " ";
    const std::string drop = as + "--reuid=" + std::to_string(PRODUCER) + " --regid=" + std::to_string(PRODUCER) +
                             " sh -c 'umask 022; echo photo > \"" + (d / "incoming/p1.jpg") + "\"'";
    ASSERT_EQ(std::system(drop.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((d / "incoming/p1.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, DROP) << "the directory's group, by its set-group-ID bit";
    const std::string wrapper = d / "as-veltra";
    write_file(wrapper, "#!/bin/sh\nexec " + as + "--reuid=" + std::to_string(USER) + " --regid=" +
                            std::to_string(USER) + " '" + VELTRA1 + "'\n");
    chmod(wrapper.c_str(), 0755);
    RunResult r = run(wrapper);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(d / "archive/p1.jpg"), "photo\n");
    EXPECT_FALSE(exists(d / "incoming/p1.jpg"));
}

// What a killed run left in the destination (its unfinished copy, its
// probe) the next run removes before its first entry, each on a line and
// in the record, but only what is surely an earlier run's own: in a
// destination others may write, only a file of the run's user's with
// mode 0600; never one with a second name, one a process holds open, one
// changed since the run started, a name no run gives, or anything on a
// FUSE file system (a run on another host would be invisible there).
TEST_F(RootRunTest, LeftoversOfAnEarlierRunAreRemovedOnlyWhenSurelyItsOwn) {
    struct Row {
        const char* what;
        const char* name;
        mode_t dest_mode, mode;
        uid_t owner;
        const char* kept;  // why, or "" for removed
    };
    const Row rows[] = {
        {"the run's own destination", ".veltra-part-77-1", 0700, 0644, 0, ""},
        {"a shared destination, the run's user's 0600", ".veltra-part-77-2", 01777, 0600, 0, ""},
        {"a probe", ".veltra-probe-0123456789abcdef", 0700, 0600, 0, ""},
        {"another user's in a shared destination", ".veltra-part-77-3", 01777, 0600, USER,
         "others may write the directory and it is not the run's user's alone"},
        {"the run's user's but 0644 in a shared destination", ".veltra-part-77-4", 01777, 0644, 0,
         "others may write the directory and it is not the run's user's alone"},
        {"two links", ".veltra-part-77-5", 0700, 0600, 0, "it has another name"},
        {"open in a process", ".veltra-part-77-6", 0700, 0600, 0, "a process has it open"},
        {"changed since the run started", ".veltra-part-77-7", 0700, 0600, 0, "changed since this run started"},
        {"a name no run gives", ".veltra-part-77", 0700, 0600, 0, "not a name a run gives"},
        {"a directory", ".veltra-part-77-8", 0700, 0700, 0, "not a file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files("in", {{"a", 5}});
        make_dir(d / "out");
        ASSERT_EQ(chmod((d / "out").c_str(), row.dest_mode), 0);
        const std::string left = d / (std::string("out/") + row.name);
        const std::string what = row.what;
        if (what == "a directory") make_dir(left);
        else if (what != "changed since the run started") write_file(left, "unfinished");
        if (what != "changed since the run started") {
            ASSERT_EQ(chmod(left.c_str(), row.mode), 0);
            ASSERT_EQ(chown(left.c_str(), row.owner, row.owner), 0);
        }
        if (what == "two links") {
            ASSERT_EQ(link(left.c_str(), (d / "elsewhere").c_str()), 0);
        }
        int holder = what == "open in a process" ? open(left.c_str(), O_RDONLY) : -1;
        make_dir(d / "rec");
        config("in,out");
        Gate gate(d / "gate", [&](int) {
            if (what != "changed since the run started") return;
            write_file(left, "unfinished");
            chmod(left.c_str(), 0600);
        });
        RunResult r = run(with_args("--record '" + (d / "rec/moved.jsonl") + "'"),
                          {"VELTRA_LEFTOVERS_GATE=" + gate.path});
        if (holder >= 0) close(holder);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(d / "out/a"), pattern(5, 1));
        const std::string shown = std::string("out/") + row.name;
        const std::string record = read_file(d / "rec/moved.jsonl");
        if (*row.kept) {
            EXPECT_TRUE(exists(left));
            EXPECT_NE(r.out.find("Kept " + shown + " (" + row.kept + ")\r\n"), std::string::npos) << r.out;
            EXPECT_EQ(record.find("\"removed\""), std::string::npos) << record;
        } else {
            EXPECT_FALSE(exists(left));
            EXPECT_NE(r.out.find("Removed " + shown + " (left unfinished by an earlier run)\r\n"), std::string::npos)
                << r.out;
            EXPECT_NE(record.find("\"event\":\"removed\""), std::string::npos) << record;
            EXPECT_NE(record.find("\"path\":\"" + shown + "\""), std::string::npos) << record;
        }
    }
}

// A run killed in the middle of a copy leaves its unfinished copy; the
// next run removes it and moves the file whole. A rehearsal before it
// says what it would remove and removes nothing. On a FUSE destination
// the same leftover is kept.
TEST_F(RootRunTest, TheNextRunRemovesWhatAKilledRunLeft) {
    files("in", {{"big", 45 * 16384}});
    make_dir(d / "out");
    config("in,out");
    Gate gate(d / "gate", [&](int k) {
        if (k == 1) kill(pid_t(std::atol(read_file(d / "pid").c_str())), SIGKILL);
    });
    const std::string wrapper = d / "with-pid";
    write_file(wrapper, "#!/bin/sh\necho $$ > '" + (d / "pid") + "'\nexec '" + VELTRA1 + "'\n");
    chmod(wrapper.c_str(), 0755);
    run(wrapper, {"VELTRA_PAUSE_GATE=" + gate.path});
    std::vector<std::string> left = names_in(d / "out");
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].rfind(".veltra-part-", 0), 0u) << left[0];
    RunResult rehearsed = run(with_args("--dry-run"));
    EXPECT_EQ(rehearsed.status, 0) << rehearsed.out;
    EXPECT_NE(rehearsed.out.find("would remove out/" + left[0] + " (left unfinished by an earlier run)"),
              std::string::npos)
        << rehearsed.out;
    EXPECT_EQ(names_in(d / "out"), left);
    RunResult r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Removed out/" + left[0] + " (left unfinished by an earlier run)\r\n", 0), 0u) << r.out;
    EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{"big"});
    EXPECT_TRUE(read_file(d / "out/big") == pattern(45 * 16384, 1));

    if (FLIPFS_PATH[0] == '\0' || access("/dev/fuse", R_OK | W_OK) != 0) return;
    SCOPED_TRACE("a FUSE destination");
    fresh();
    files("in", {{"a", 5}});
    make_dir(d / "backing");
    write_file(d / "backing/.veltra-part-77-1", "unfinished");
    chmod((d / "backing/.veltra-part-77-1").c_str(), 0600);
    make_dir(d / "out");
    pid_t daemon = fork();
    if (daemon == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(FLIPFS_PATH, FLIPFS_PATH, (d / "backing").c_str(), (d / "out").c_str(), (char*)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 500 && !mounted_at(d / "out"); ++i) usleep(10000);
    ASSERT_TRUE(mounted_at(d / "out"));
    config("in,out");
    RunResult fused = run();
    umount2((d / "out").c_str(), MNT_DETACH);
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    EXPECT_EQ(fused.status, 0) << fused.out;
    EXPECT_NE(fused.out.find("Kept out/.veltra-part-77-1 (on a network, FUSE or overlay file system)"), std::string::npos)
        << fused.out;
    EXPECT_TRUE(exists(d / "backing/.veltra-part-77-1"));
}

// A link's owner is only what its file system says: on a mount without
// set-ID (a stick a helper mounted for a user), a link that says it is
// root's is not followed by a run as root; on a mount that honours set-ID
// it is, as before.
TEST_F(RootRunTest, ALinkOnAMountWithoutSetIdIsNotFollowed) {
    for (bool nosuid : {true, false}) {
        SCOPED_TRACE(nosuid ? "nosuid" : "suid");
        fresh();
        Mounts mounts;
        ASSERT_TRUE(mounts.tmpfs(d / "stick", "mode=755", nosuid ? MS_NOSUID | MS_NODEV : 0));
        files("in", {{"a", 5}});
        make_dir(d / "archive");
        ASSERT_EQ(symlink((d / "archive").c_str(), (d / "stick/out").c_str()), 0);
        config("in,stick/out");
        RunResult r = run();
        if (nosuid) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, report("Path/File access error", "0403:0028"));
            EXPECT_EQ(read_file(d / "in/a"), pattern(5, 1));
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(d / "archive/a"), pattern(5, 1));
        }
    }
}

// A FUSE mount another user made (forged owners, modes and attributes;
// one that never answers) is believed in no part of a run as root: as the
// source, the destination, a directory on the way, or an entry mounted
// over. The run stops with "Path/File access error" before anything of
// that mount is asked, and nothing moves.
TEST_F(RootRunTest, FileSystemsAnotherUserMountedAreRefused) {
    if (!can_forge()) GTEST_SKIP() << "no FUSE here";
    const struct {
        const char* what;
        const char* point;      // the user's mount, in the working directory
        std::vector<std::string> flags;
        const char* config;
        std::string out;
    } rows[] = {
        {"the source", "in", {}, "in,out", report("Path/File access error", "0403:0100")},
        {"a source that never answers", "in", {"--hang"}, "in,out",
         report("Path/File access error", "0403:0100")},
        {"a directory on the way to the source", "m", {"--hang"}, "m/sub,out",
         report("Path/File access error", "0403:0100")},
        {"the destination", "out", {"--hang"}, "src,out", report("Path/File access error", "0403:0100")},
        {"an entry mounted over, copy road", "src/b", {"--file", "--hang"}, "src,out",
         report("Path/File access error", "0201:0100")},
        {"an entry mounted over, rename road", "src/b", {"--file", "--hang"}, "src,srx",
         "Moving src/b to srx/b\r\n" + report("Path/File access error", "0301:0100")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        files("src", {{"a", 20000}, {"b", 3}});
        make_dir(d / "srx");
        if (std::string(row.point) != "out") make_dir(d / "out");
        if (std::string(row.point) == "in" || std::string(row.point) == "m") make_dir(d / row.point);
        if (std::string(row.point) == "out") make_dir(d / "out");
        Mounts mounts;
        ASSERT_GT(mounts.forged(d / row.point, USER, row.flags), 0);
        config(row.config);
        auto started = std::chrono::steady_clock::now();
        RunResult r = run_redirected(VELTRA1, d.path, env(), mounts.watchdog());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, row.out);
        EXPECT_TRUE(read_file(d / "src/a") == pattern(20000, 1));
        if (std::string(row.point) != "out") {
            EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
            EXPECT_EQ(names_in(d / "srx"), std::vector<std::string>{});
        }
    }
}

// The configuration is reached as the directories are, and judged where
// it really lies: a link of root's to a file in a user's directory (the
// user may swap it), the user's own link there, or a link to a kernel
// file (a process's command line, whose text its user chose) is refused
// before anything is listed; root's link to root's file elsewhere works.
TEST_F(RootRunTest, TheConfigurationIsBelievedOnlyWhereNoOneElseCouldChangeIt) {
    const struct {
        const char* what;
        std::function<void(RunTest&)> setup;
        std::string out;  // "" for a complete run
    } rows[] = {
        {"root's link to root's file in a user's directory",
         [](RunTest& t) {
             make_dir(t.d / "user");
             ASSERT_EQ(chown((t.d / "user").c_str(), USER, USER), 0);
             write_file(t.d / "user/job.cfg", "in,out");
             ASSERT_EQ(symlink("user/job.cfg", (t.d / "veltra2.cfg").c_str()), 0);
         },
         report("Path/File access error", "0101:0100")},
        {"that file swapped for the user's link to a command line",
         [](RunTest& t) {
             make_dir(t.d / "user");
             ASSERT_EQ(chown((t.d / "user").c_str(), USER, USER), 0);
             ASSERT_EQ(symlink("/proc/1/cmdline", (t.d / "user/job.cfg").c_str()), 0);
             ASSERT_EQ(lchown((t.d / "user/job.cfg").c_str(), USER, USER), 0);
             ASSERT_EQ(symlink("user/job.cfg", (t.d / "veltra2.cfg").c_str()), 0);
         },
         report("Path/File access error", "0101:0028")},
        {"root's link to a command line",
         [](RunTest& t) { ASSERT_EQ(symlink("/proc/1/cmdline", (t.d / "veltra2.cfg").c_str()), 0); },
         report("Path/File access error", "0101:0100")},
        {"root's link to root's file elsewhere",
         [](RunTest& t) {
             make_dir(t.d / "etc");
             ASSERT_EQ(chmod((t.d / "etc").c_str(), 0755), 0);
             write_file(t.d / "etc/job.cfg", "in,out");
             ASSERT_EQ(chmod((t.d / "etc/job.cfg").c_str(), 0644), 0);
             ASSERT_EQ(symlink("etc/../etc/job.cfg", (t.d / "veltra2.cfg").c_str()), 0);
         },
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
        files("in", {{"a", 5}});
        make_dir(d / "out");
        row.setup(*this);
        RunResult r = run();
        if (row.out.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(read_file(d / "out/a"), pattern(5, 1));
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, row.out);
            EXPECT_EQ(read_file(d / "in/a"), pattern(5, 1));
            EXPECT_FALSE(exists(d / "FromPath.Dat"));
        }
    }
}

// What a run as root trusts, in the working directory it is given: a
// configuration or working directory another may write, an old listing
// another user owns and a user's link to root's directory are refused
// before anything is listed; a destination swapped for a link while the
// run is held in a pause changes nothing: the run goes on in the
// directory it opened.
TEST_F(RootRunTest, WhatARootRunRefusesInItsWorkingDirectory) {
    const struct {
        const char* what;
        std::function<void(RunTest&)> setup;
        std::string config;
        std::string out;
    } rows[] = {
        {"configuration 0664", [](RunTest& t) { chmod((t.d / "veltra2.cfg").c_str(), 0664); }, "in,out",
         report("Path/File access error", "0101:0100")},
        {"working directory 1777", [](RunTest& t) { chmod(t.d.path.c_str(), 01777); }, "in,out",
         report("Path/File access error", "0101:0100")},
        {"an old listing another user owns",
         [](RunTest& t) {
             write_file(t.d / "FromPath.Dat", "a\r\n");
             ASSERT_EQ(chown((t.d / "FromPath.Dat").c_str(), USER, USER), 0);
         },
         "in,out", report("Path/File access error", "0101:0100")},
        {"a user's link to root's directory",
         [](RunTest& t) {
             ASSERT_EQ(symlink("out", (t.d / "userlink").c_str()), 0);
             ASSERT_EQ(lchown((t.d / "userlink").c_str(), USER, USER), 0);
         },
         "in,userlink", report("Path/File access error", "0403:0028")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
        files("in", {{"a", 5}});
        make_dir(d / "out");
        config(row.config);
        row.setup(*this);
        RunResult r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(read_file(d / "in/a"), pattern(5, 1));
        EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("the destination swapped for a link in the pause");
        fresh();
        ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
        files("in", {{"a", 5}, {"b", 7}});
        make_dir(d / "out");
        make_dir(d / "elsewhere");
        config("in,out");
        Gate gate(d / "gate", [&](int k) {
            if (k != 1) return;
            std::filesystem::rename(d / "out", d / "out.old");
            std::filesystem::create_directory_symlink(d / "elsewhere", d / "out");
        });
        RunResult r = run(VELTRA1, {"VELTRA_PAUSE_GATE=" + gate.path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(d / "out.old/a"), pattern(5, 1));
        EXPECT_EQ(read_file(d / "out.old/b"), pattern(7, 2));
        EXPECT_EQ(names_in(d / "elsewhere"), std::vector<std::string>{});
    }
}

// The place of the locks is the run's own or the run does not start: a
// place another user made first stops it ("Path/File access error", not
// the lock violation of a second run); a service's own runtime directory
// is used where it is given.
TEST_F(RootRunTest, ALockPlaceSomeoneElseTookStopsTheRun) {
    const uid_t RUNNER = 4343, OTHER = 4444;
    for (auto p = std::filesystem::path(d.path).parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) GTEST_SKIP() << p << " is closed to other users";
    }
    auto give = [&](uid_t uid) {
        ASSERT_EQ(chown(d.path.c_str(), uid, uid), 0);
        files("in", {{"a", 5}});
        make_dir(d / "out");
        for (const char* dir : {"in", "out", "in/a"}) ASSERT_EQ(chown((d / dir).c_str(), uid, uid), 0);
        config("in,out");
        ASSERT_EQ(chown((d / "veltra2.cfg").c_str(), uid, uid), 0);
    };
    {
        SCOPED_TRACE("root's place, another user's");
        fresh();
        ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
        files("in", {{"a", 5}});
        make_dir(d / "out");
        config("in,out");
        // In a mount namespace of its own, so that the machine's /run is left alone.
        const std::string wrapper = d / "root-run";
        write_file(wrapper, "#!/bin/sh\nmount -t tmpfs none /run && mkdir /run/veltra && chown " +
                                std::to_string(OTHER) + " /run/veltra && exec '" + VELTRA1 + "'\n");
        chmod(wrapper.c_str(), 0755);
        write_file(d / "unshared", "#!/bin/sh\nexec unshare -m --propagation private '" + wrapper + "'\n");
        chmod((d / "unshared").c_str(), 0755);
        RunResult r = run(d / "unshared");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, report("Path/File access error", "0403:0100"));
        EXPECT_EQ(read_file(d / "in/a"), pattern(5, 1));
    }
    {
        SCOPED_TRACE("a user's place under /tmp, another user's");
        fresh();
        give(RUNNER);
        const std::string place = "/tmp/veltra-" + std::to_string(RUNNER);
        std::filesystem::remove_all(place);
        make_dir(place);
        ASSERT_EQ(chown(place.c_str(), OTHER, OTHER), 0);
        ASSERT_EQ(chmod(place.c_str(), 0777), 0);
        RunResult r = run_as_user(RUNNER, {"XDG_RUNTIME_DIR=", "RUNTIME_DIRECTORY="});
        std::filesystem::remove_all(place);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, report("Path/File access error", "0403:0100"));
        EXPECT_EQ(read_file(d / "in/a"), pattern(5, 1));
    }
    {
        SCOPED_TRACE("a service's runtime directory");
        fresh();
        give(RUNNER);
        make_dir(d / "rt");
        ASSERT_EQ(chown((d / "rt").c_str(), RUNNER, RUNNER), 0);
        ASSERT_EQ(chmod((d / "rt").c_str(), 0755), 0);
        bool locked = false;
        Gate gate(d / "gate", [&](int) { locked = !names_in(d / "rt").empty(); });
        ASSERT_EQ(chmod(gate.path.c_str(), 0666), 0);
        RunResult r = run_as_user(RUNNER, {"RUNTIME_DIRECTORY=" + (d / "rt"), "XDG_RUNTIME_DIR=",
                                           "VELTRA_PAUSE_GATE=" + gate.path});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(d / "out/a"), pattern(5, 1));
        EXPECT_TRUE(locked) << "no lock in the runtime directory";
        EXPECT_TRUE(names_in(d / "rt").empty()) << "the lock left behind";
    }
}

// A writer the user's run can see but holds no lease against (the source
// is root's) stops the run at the open, whatever mode it opened the file
// in: for writing only, for reading and writing, for appending.
TEST_F(UserRunTest, AWriterInAnyModeIsSeenWithoutALease) {
    const struct {
        const char* what;
        const char* flags;  // how the holder opens the file
    } rows[] = {{"write only", "os.O_WRONLY"}, {"read and write", "os.O_RDWR"},
                {"append", "os.O_WRONLY | os.O_APPEND"}};
    for (auto row : rows) {
        SCOPED_TRACE(row.what);
        fresh();
        give({"in", "out"});
        write_file(d / "in/f", pattern(20000, 1));
        ASSERT_EQ(chmod((d / "in/f").c_str(), 0666), 0);  // root's, the user may write it
        config("in,out");
        const std::string ready = d / "ready";
        pid_t holder = fork();
        if (holder == 0) {
            const std::string script = "import os, time\nfd = os.open('" + (d / "in/f") + "', " + row.flags +
                                       ")\nopen('" + ready + "', 'w').close()\ntime.sleep(60)\n";
            execl("/usr/bin/setpriv", "setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                  "/usr/bin/python3", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !exists(ready); ++i) usleep(10000);
        ASSERT_TRUE(exists(ready));
        RunResult r = run_as_user();
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, report("Permission denied", "0201:000B"));
        EXPECT_TRUE(read_file(d / "in/f") == pattern(20000, 1));
        EXPECT_EQ(names_in(d / "out"), std::vector<std::string>{});
    }
}

// The look for writers of a source (where no lease can be had: a user's
// run on another's file) learns each open file from the process table,
// never by a look at the file: a process holding a file open on a mount
// that no longer answers does not hold the run.
TEST_F(UserRunTest, TheLookForWritersNeverEntersAnotherFileSystem) {
    if (FORGEFS_PATH[0] == '\0' || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
    give({"in", "out", "m"});
    write_file(d / "in/f", pattern(20000, 1));
    ASSERT_EQ(chmod((d / "in/f").c_str(), 0644), 0);  // root's: the user gets no lease on it
    config("in,out");
    Mounts mounts;
    pid_t daemon = mounts.forged(d / "m", 0);
    ASSERT_GT(daemon, 0);
    // A process of the user's (so that the user's run may look at it)
    // holds a file of the mount open.
    const std::string ready = d / "ready";
    pid_t holder = fork();
    if (holder == 0) {
        execl("/usr/bin/setpriv", "setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "/bin/sh",
              "-c", ("exec 3< '" + (d / "m/held") + "' && : > '" + ready + "' && exec sleep 60").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && !exists(ready); ++i) usleep(10000);
    ASSERT_TRUE(exists(ready));
    kill(daemon, SIGUSR1);  // from now on the mount answers nothing
    auto started = std::chrono::steady_clock::now();
    RunResult r = run_as_user(USER, {}, mounts.watchdog());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_file(d / "out/f") == pattern(20000, 1));
}

}  // namespace
