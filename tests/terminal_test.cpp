// terminal_test.cpp: the run on a terminal it shares with the programs
// around it: a wrapper script, make or script around it, a pipe's reader,
// job control and resizes, nohup, and modes earlier programs left on.
//
// Each row runs a shell command line in a pseudo-terminal read by a
// terminal emulator, types keys or sends signals when the run shows that
// it has reached a point, and checks what is left: statuses, the screen,
// the terminal's modes, the files. VELTRA_ROW=<name> runs one row.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// The programs under test; VELTRA1_TEST and VELTRA1_REAL in the
// environment name other builds (an older one, to see a row fail).
std::string program(const char* variable, const char* built) {
    const char* other = std::getenv(variable);
    return other && *other ? other : built;
}

const std::string VELTRA1 = program("VELTRA1_TEST", VELTRA1_TEST_PATH);  // 1 ms ticks, a pause gate
const std::string VELTRA1_REAL = program("VELTRA1_REAL", VELTRA1_PATH);  // 1 s pauses

// The length of a pause of one second: 18 ticks, less the part of a tick
// the deadline's rounding may take.
const double PAUSE_SECONDS = 17.0 / 18.2;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool screen_has(const Terminal& t, const std::string& part) {
    for (int r = 1; r <= 30; ++r)
        if (has(t.row_text(r), part)) return true;
    return false;
}

// The first child of pid (the run a wrapper started), or -1.
int child_of(int pid) {
    std::string list = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return list.empty() || list == "<missing>" ? -1 : std::atoi(list.c_str());
}

// The keyboard protocols an earlier program may leave on, as the emulator
// would follow them through the run's output: the kitty protocol's stack
// of flags (pushed "ESC[>Nu", popped "ESC[<Nu") and xterm's
// modifyOtherKeys ("ESC[>4;Nm"). Ctrl+\ as the terminal then sends it.
std::string ctrl_backslash(const std::string& seen, int kitty_flags, int modify_other_keys) {
    std::vector<int> stack = {kitty_flags};
    for (size_t at = 0; (at = seen.find("\x1b[", at)) != std::string::npos; ++at) {
        size_t p = at + 2;
        char lead = p < seen.size() ? seen[p] : 0;
        if (lead != '>' && lead != '<') continue;
        size_t end = seen.find_first_not_of("0123456789;", p + 1);
        if (end == std::string::npos) break;
        std::string args = seen.substr(p + 1, end - p - 1);
        if (seen[end] == 'u' && lead == '>') stack.push_back(args.empty() ? 0 : std::atoi(args.c_str()));
        if (seen[end] == 'u' && lead == '<')
            for (int n = args.empty() ? 1 : std::atoi(args.c_str()); n > 0 && !stack.empty(); --n) stack.pop_back();
        if (seen[end] == 'm' && lead == '>' && args.rfind("4", 0) == 0)
            modify_other_keys = args.size() > 2 ? std::atoi(args.c_str() + 2) : 0;
    }
    if (!stack.empty() && (stack.back() & 1)) return "\x1b[92;5u";
    if (modify_other_keys >= 2) return "\x1b[27;5;92~";
    return "\x1c";
}

// Whether a private mode ("ESC[?<mode>h", off by "l") is on after a
// terminal has read bytes. The mouse and focus reports are worked out
// here from the run's output, as a terminal would: the emulator of the
// tests goes on reporting clicks once mouse reporting is switched off.
bool mode_on(const std::string& bytes, const std::string& mode) {
    size_t on = bytes.rfind("\x1b[?" + mode + "h"), off = bytes.rfind("\x1b[?" + mode + "l");
    return on != std::string::npos && (off == std::string::npos || off < on);
}

// What a click of the left button at row 5, column 5 (its press or its
// release) or a window switch (the focus lost) types under those modes.
std::string mouse_or_focus(const std::string& bytes, int event) {
    if (event == 2) return mode_on(bytes, "1004") ? "\x1b[O" : "";
    bool press = event == 0;
    if (!mode_on(bytes, "1000") && !mode_on(bytes, "1002") && !mode_on(bytes, "1003")) return "";
    if (mode_on(bytes, "1006")) return press ? "\x1b[<0;5;5M" : "\x1b[<0;5;5m";
    return press ? "\x1b[M %%" : "\x1b[M#%%";
}

// The run is at the pause after the copy of the k-th of in/a, in/b, ...
// (from 0): its progress line shows that file.
bool in_pause_after(int k) {
    return k < 5 && console_screen().row_text(12).substr(0, 11) == std::string("Moving in/") + char('a' + k);
}

// One row's run: its directory, and what its steps have noted.
struct Scene {
    TempDir d;
    int stage = 0;
    int gate_pauses = 0;  // pauses the gate has let through
    std::string typed;    // what clicks and window switches typed
    std::string gate() const { return d / "gate"; }
    void files(const std::string& dir, const std::vector<std::pair<std::string, size_t>>& list) {
        make_dated_files(d / dir, list);
    }
    // True once the test build waits at its pause gate; the action runs,
    // and the run goes on.
    bool at_gate(const std::function<void(int)>& action) {
        int fd = open(gate().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        action(++gate_pauses);
        close(fd);
        return true;
    }
};

// The break at a throttle pause, then a key for the prompt until the run
// ends (keys in the prompt's short delay are thrown away).
std::string break_then_key(Scene& r, const std::string& seen, const std::string& key) {
    if (r.stage == 0 && has(seen, " 20 ")) {
        r.stage = 1;
        return key;
    }
    if (r.stage == 1 && has(seen, "Hit any key")) return "k";
    return "";
}

// Signals at the pause after a one-block copy.
std::string signal_in_pause(Scene& r, const std::string& seen, int pid, const std::vector<int>& sigs) {
    if (r.stage != 0 || !has(seen, " 1 ")) return "";
    r.stage = 1;
    for (int sig : sigs) kill(pid, sig);
    return "";
}

// The window closes while the run is held at its first pause.
void hang_up_at_the_first_pause(Scene& r, int k) {
    if (k != 1) return;
    console_hang_up();
    // The gate goes with the window: nobody serves it after.
    unlink(r.gate().c_str());
}

void expect_break_left_files(const Scene& r, const ConsoleRun& c) {
    EXPECT_TRUE(screen_has(*c.term, "*Break*"));
    EXPECT_TRUE(read_file(r.d / "in/a") == pattern(21 * 16384, 1)) << "the run did not stop";
}

enum Layout {
    COPY_21,      // in/a of 21 blocks: a throttle pause at block 20
    COPY_1,       // in/a of one block: one pause after it
    COPY_1X3,     // in/a, in/b, in/c of one block each: three pauses
    COPY_1X5,     // in/a ... in/e of one block each: five pauses
    COPY_30_1,    // in/b of 30 blocks, then in/c of 5 bytes
    COPY_85,      // in/f of 85 blocks: throttle pauses at 20, 40, 60, 80
    RENAMES_3,    // sa/in/a, b, c renamed
};

struct Row {
    const char* name;
    // The shell's command line; @V@ stands for the program.
    const char* command;
    bool real;  // the program with its pauses of one second
    Layout layout;
    const char* preset;  // what an earlier program left the emulator in
    // Keys to type (or signals to send) as the run's output comes.
    std::function<std::string(Scene&, const std::string& seen, int pid)> step;
    std::function<void(const Scene&, const ConsoleRun&, double seconds)> check;
    // The test build only: what happens while the run is held at its k-th
    // pause (from 1); every pause is let through.
    std::function<void(Scene&, int k)> at_pause = nullptr;
};

void lay_out(Scene& r, Layout layout) {
    switch (layout) {
    case COPY_21: r.files("in", {{"a", 21 * 16384}}); break;
    case COPY_1: r.files("in", {{"a", 16384}}); break;
    case COPY_1X3: r.files("in", {{"a", 16384}, {"b", 16384}, {"c", 16384}}); break;
    case COPY_1X5:
        r.files("in", {{"a", 16384}, {"b", 16384}, {"c", 16384}, {"d", 16384}, {"e", 16384}});
        break;
    case COPY_30_1: r.files("in", {{"b", 30 * 16384}, {"c", 5}}); break;
    case COPY_85: r.files("in", {{"f", 85 * 16384}}); break;
    case RENAMES_3: r.files("sa/in", {{"a", 1}, {"b", 2}, {"c", 3}}); break;
    }
    if (layout == RENAMES_3) {
        make_dir(r.d / "sa/out");
        write_file(r.d / "veltra2.cfg", "sa/in\r\nsa/out\r\n");
    } else {
        make_dir(r.d / "out");
        write_file(r.d / "veltra2.cfg", "in\r\nout\r\n");
    }
}

ConsoleRun run_row(Scene& r, const Row& row, double* seconds) {
    std::string command = row.command;
    const std::string& binary = row.real ? VELTRA1_REAL : VELTRA1;
    for (size_t at; (at = command.find("@V@")) != std::string::npos;) command.replace(at, 3, binary);
    mkfifo(r.gate().c_str(), 0600);
    std::vector<std::string> env = {"LESS=", "LESSHISTFILE=-", "MAKEFLAGS=", "SHELL=/bin/sh"};
    if (!row.real) env.push_back("VELTRA_PAUSE_GATE=" + r.gate());
    auto started = std::chrono::steady_clock::now();
    ConsoleRun c = run_console_command(
        command, r.d.path,
        [&](const std::string& seen, int pid) {
            std::string keys = row.step ? row.step(r, seen, pid) : "";
            if (!row.real) r.at_gate([&](int k) {
                if (row.at_pause) row.at_pause(r, k);
            });
            return keys;
        },
        env, row.preset);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return c;
}

// What a fresh run of the layout shows at the end, on the same emulator.
ConsoleRun fresh_run(Layout layout) {
    Scene r;
    lay_out(r, layout);
    return run_console_command("exec " + VELTRA1, r.d.path, {});
}

// A wrapper that starts the run and plays the shell of a job control
// around it: once the run has the terminal's foreground, the wrapper's
// group is handed the terminal, as by fg after a stop; then it reports
// what it saw.
#define FG_WRAPPER                                                          \
    "import os, signal, sys, time\n"                                        \
    "signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"                       \
    "run = os.fork()\n"                                                     \
    "if run == 0:\n"                                                        \
    "    os.execv(sys.argv[1], sys.argv[1:2])\n"                            \
    "tty, me, status = os.open('/dev/tty', os.O_RDWR), os.getpgrp(), None\n" \
    "def running():\n"                                                      \
    "    global status\n"                                                   \
    "    if status is None:\n"                                              \
    "        pid, st = os.waitpid(run, os.WNOHANG)\n"                       \
    "        if pid: status = os.waitstatus_to_exitcode(st)\n"              \
    "    return status is None\n"                                           \
    "while running() and os.tcgetpgrp(tty) == me: time.sleep(0.01)\n"       \
    "taken = os.tcgetpgrp(tty) == run\n"                                    \
    "os.tcsetpgrp(tty, me)\n"                                               \
    "while running() and os.tcgetpgrp(tty) == me: time.sleep(0.01)\n"       \
    "retaken = status is None\n"                                            \
    "while running(): time.sleep(0.01)\n"                                   \
    "print('taken=%s retaken=%s back=%s status=%s' % (taken, retaken, "      \
    "os.tcgetpgrp(tty) == me, status))\n"

const char MOUSE_AND_FOCUS_ON[] = "\x1b[?1000h\x1b[?1006h\x1b[?1004h";

const Row ROWS[] = {
    // The break is the run's alone: what runs around it goes on, with the
    // run's status, 0 after a break.
    {"break_under_sh_c", "set -e; @V@; echo next=$?", true, COPY_21, "",
     [](Scene& r, const std::string& seen, int) { return break_then_key(r, seen, "\x1c"); },
     [](const Scene& r, const ConsoleRun& c, double) {
         EXPECT_EQ(c.result.status, 0);
         EXPECT_TRUE(screen_has(*c.term, "next=0"));
         EXPECT_TRUE(screen_has(*c.term, "Hit any key to return to system"));
         EXPECT_TRUE(c.modes_restored);
         expect_break_left_files(r, c);
     }},
    {"break_under_make", "printf 'all:\\n\\t@V@\\n\\t@echo next=after\\n' > Makefile; exec make -s", true,
     COPY_21, "", [](Scene& r, const std::string& seen, int) { return break_then_key(r, seen, "\x1c"); },
     [](const Scene& r, const ConsoleRun& c, double) {
         EXPECT_EQ(c.result.status, 0) << "make stopped";
         EXPECT_TRUE(screen_has(*c.term, "next=after"));
         expect_break_left_files(r, c);
     }},
    {"break_under_script", "exec script -q -c '@V@; echo next=$?' ts", true, COPY_21, "",
     [](Scene& r, const std::string& seen, int) { return break_then_key(r, seen, "\x1c"); },
     [](const Scene& r, const ConsoleRun& c, double) {
         EXPECT_EQ(c.result.status, 0);
         EXPECT_TRUE(screen_has(*c.term, "next=0")) << "the inner shell did not go on";
         expect_break_left_files(r, c);
     }},
    // A shell that hands the terminal to the wrapper's job (fg after a
    // stop): the run takes it back, and gives it back at the end.
    {"foreground_taken_back_after_fg", "exec python3 - @V@ <<'EOF'\n" FG_WRAPPER "EOF\n", true, COPY_21, "",
     nullptr,
     [](const Scene&, const ConsoleRun& c, double) {
         EXPECT_TRUE(screen_has(*c.term, "taken=True retaken=True back=True status=0"));
     }},
    // Killed outright, the run cannot hand the terminal back: its dead
    // group keeps it, and a wrapper that leads its session reads EIO.
    {"killed_run_leaves_the_terminal_to_its_group", "@V@; echo next=$?; read x; echo read=$?", true,
     COPY_1, "",
     [](Scene& r, const std::string& seen, int pid) -> std::string {
         if (r.stage == 0 && has(seen, " 1 ")) {
             r.stage = 1;
             kill(child_of(pid), SIGKILL);
         }
         if (r.stage == 1 && has(seen, "next=")) {
             r.stage = 2;
             return "x\r";
         }
         return "";
     },
     [](const Scene&, const ConsoleRun& c, double) {
         EXPECT_TRUE(screen_has(*c.term, "next=137"));
         EXPECT_FALSE(screen_has(*c.term, "read=0")) << "the wrapper still had the terminal";
         EXPECT_TRUE(screen_has(*c.term, "read="));
     }},
    // A pipe's reader owns the terminal: the run draws nothing there and
    // leaves its modes alone.
    {"pipe_to_a_pager", "@V@ | (sleep 0.5; exec less -R)", true, COPY_1X3, "",
     [](Scene& r, const std::string& seen, int) -> std::string {
         if (r.stage != 0 || !has(seen, "(END)")) return "";
         r.stage = 1;
         return "q";
     },
     [](const Scene& r, const ConsoleRun& c, double) {
         EXPECT_EQ(c.result.status, 0);
         EXPECT_TRUE(c.modes_restored) << "the pager gave back the run's modes";
         EXPECT_FALSE(has(c.result.out, "\x1b[?25l")) << "the run drew on the pager's terminal";
         EXPECT_TRUE(read_file(r.d / "out/c") == pattern(16384, 3));
     }},
    {"pipe_to_tee", "printf 'before\\n'; @V@ | tee log; echo after=$?", false, RENAMES_3, "",
     nullptr,
     [](const Scene&, const ConsoleRun& c, double) {
         const Terminal& t = *c.term;
         EXPECT_EQ(t.row_text(1).substr(0, 6), "before");
         EXPECT_EQ(t.row_text(2).substr(0, 26), "Moving sa/in/a to sa/out/a");
         EXPECT_EQ(t.row_text(4).substr(0, 26), "Moving sa/in/c to sa/out/c");
         EXPECT_EQ(t.row_text(5).substr(0, 7), "after=0") << "the shell's next line landed elsewhere";
         EXPECT_FALSE(has(c.result.out, "\x1b[2J")) << "the run cleared the reader's screen";
         EXPECT_TRUE(c.modes_restored);
     }},
    // Ctrl+C in the shell's modes signals the whole pipeline: the run
    // stops as on a break.
    {"pipe_ctrl_c_stops_the_run", "trap 'echo int' INT; @V@ | cat; echo after", true, COPY_21, "",
     [](Scene& r, const std::string& seen, int) -> std::string {
         if (r.stage == 0 && has(seen, " 20 ")) {
             r.stage = 1;
             return "\x03";
         }
         return "";
     },
     [](const Scene& r, const ConsoleRun& c, double) {
         EXPECT_TRUE(screen_has(*c.term, "after"));
         EXPECT_TRUE(read_file(r.d / "in/a") == pattern(21 * 16384, 1)) << "the run did not stop";
         EXPECT_TRUE(c.modes_restored);
     }},
    // Only a key ends a pause.
    {"pause_goes_on_after_a_resize", "exec @V@", true, COPY_1, "",
     [](Scene& r, const std::string& seen, int) -> std::string {
         if (r.stage == 0 && has(seen, " 1 ")) {
             r.stage = 1;
             console_resize(30, 100);
         }
         return "";
     },
     [](const Scene& r, const ConsoleRun& c, double seconds) {
         EXPECT_EQ(c.result.status, 0);
         EXPECT_GE(seconds, PAUSE_SECONDS);
         EXPECT_TRUE(read_file(r.d / "out/a") == pattern(16384, 1));
     }},
    {"pause_goes_on_after_signals", "exec @V@", true, COPY_1, "",
     [](Scene& r, const std::string& seen, int pid) {
         return signal_in_pause(r, seen, pid, {SIGWINCH, SIGCHLD, SIGURG, SIGCONT});
     },
     [](const Scene&, const ConsoleRun& c, double seconds) {
         EXPECT_EQ(c.result.status, 0);
         EXPECT_GE(seconds, PAUSE_SECONDS);
     }},
    {"pause_goes_on_after_a_stop_and_fg", "exec @V@", true, COPY_1, "",
     [](Scene& r, const std::string& seen, int pid) {
         return signal_in_pause(r, seen, pid, {SIGSTOP, SIGCONT});
     },
     [](const Scene&, const ConsoleRun& c, double seconds) {
         EXPECT_EQ(c.result.status, 0);
         EXPECT_GE(seconds, PAUSE_SECONDS);
         EXPECT_TRUE(c.modes_restored);
     }},
    // nohup means nohup: the window closes, the move goes on to its end.
    {"nohup_survives_the_window_closing", "exec nohup @V@", false, COPY_30_1, "",
     nullptr,
     [](const Scene& r, const ConsoleRun&, double) {
         EXPECT_FALSE(has(read_file(r.d / "nohup.out"), "*Break*"));
         EXPECT_TRUE(read_file(r.d / "out/b") == pattern(30 * 16384, 1));
         EXPECT_TRUE(read_file(r.d / "out/c") == pattern(5, 2));
         EXPECT_FALSE(exists(r.d / "in/b"));
         EXPECT_FALSE(exists(r.d / "FromPath.Dat")) << "the move did not end";
     },
     hang_up_at_the_first_pause},
    {"hang_up_ignored_with_output_on_the_terminal", "trap '' HUP; exec @V@", false, COPY_30_1, "",
     nullptr,
     [](const Scene& r, const ConsoleRun&, double) {
         EXPECT_TRUE(read_file(r.d / "out/c") == pattern(5, 2));
         EXPECT_FALSE(exists(r.d / "FromPath.Dat")) << "the move did not end";
     },
     hang_up_at_the_first_pause},
    // Resizes repaint the whole model: shrunk and grown back, the window
    // shows what a fresh run shows.
    {"shrunk_and_grown_back", "exec @V@", false, COPY_85, "",
     nullptr,
     [](const Scene&, const ConsoleRun& c, double) {
         ConsoleRun fresh = fresh_run(COPY_85);
         for (int row = 1; row <= 25; ++row) {
             EXPECT_EQ(c.term->row_text(row), fresh.term->row_text(row)) << "row " << row;
             for (int col = 1; col <= 80; ++col) {
                 ASSERT_EQ(c.term->fg(row, col), fresh.term->fg(row, col)) << row << "," << col;
                 ASSERT_EQ(c.term->bg(row, col), fresh.term->bg(row, col)) << row << "," << col;
             }
         }
     },
     [](Scene&, int k) {
         const int sizes[][2] = {{10, 40}, {40, 120}, {24, 81}, {25, 80}};
         if (k <= 4) console_resize(sizes[k - 1][0], sizes[k - 1][1]);
     }},
    // Keys, not bytes: after a long paste (which ends its pause) a key
    // still ends each later pause.
    {"key_after_a_long_paste", "exec @V@", true, COPY_1X5, "",
     [](Scene& r, const std::string&, int) -> std::string {
         if (!in_pause_after(r.stage)) return "";
         if (r.stage++ == 0) return "\x1b[200~" + std::string(10000, 'p') + "\x1b[201~";
         return "k";
     },
     [](const Scene&, const ConsoleRun& c, double seconds) {
         EXPECT_EQ(c.result.status, 0);
         // Four pauses of their full length would take 3.7 s.
         EXPECT_LT(seconds, 2.5 * PAUSE_SECONDS) << "a key after the paste did not end its pause";
         EXPECT_TRUE(c.left_for_shell.size() >= 4 &&
                     c.left_for_shell.substr(c.left_for_shell.size() - 4) == "kkkk");
     }},
    // Mouse and focus reporting left on: a click or a change of window
    // types nothing, and no pause ends.
    {"click_with_mouse_reporting_left_on", "exec @V@", true, COPY_1X3, MOUSE_AND_FOCUS_ON,
     [](Scene& r, const std::string& seen, int) -> std::string {
         if (!in_pause_after(r.stage)) return "";
         std::string keys = mouse_or_focus(MOUSE_AND_FOCUS_ON + seen, r.stage++);
         r.typed += keys;
         return keys;
     },
     [](const Scene& r, const ConsoleRun& c, double seconds) {
         EXPECT_EQ(c.result.status, 0);
         EXPECT_EQ(r.typed, "") << "the terminal still reports the mouse or the focus";
         EXPECT_GE(seconds, 3 * PAUSE_SECONDS);
     }},
    // Modes earlier programs left: origin mode and a scroll region (the
    // screen is drawn at absolute rows), the kitty keyboard protocol and
    // modifyOtherKeys (Ctrl+\ is still the break).
    {"origin_mode_and_scroll_region", "exec @V@", false, COPY_1, "\x1b[5;20r\x1b[?6h",
     nullptr,
     [](const Scene&, const ConsoleRun& c, double) {
         EXPECT_EQ(c.term->row_text(12).substr(0, 20), "Moving in/a to out/a");
         EXPECT_EQ(c.term->fg(12, 1), 11);
     }},
    {"kitty_keyboard_protocol_pushed", "exec @V@", true, COPY_21, "",
     [](Scene& r, const std::string& seen, int) { return break_then_key(r, seen, ctrl_backslash(seen, 1, 0)); },
     [](const Scene& r, const ConsoleRun& c, double) {
         EXPECT_EQ(c.result.status, 0);
         expect_break_left_files(r, c);
         EXPECT_EQ(ctrl_backslash(c.result.out, 1, 0), "\x1b[92;5u") << "the protocol was not given back";
     }},
    {"modify_other_keys_left_on", "exec @V@", true, COPY_21, "",
     [](Scene& r, const std::string& seen, int) { return break_then_key(r, seen, ctrl_backslash(seen, 0, 2)); },
     [](const Scene& r, const ConsoleRun& c, double) {
         EXPECT_EQ(c.result.status, 0);
         expect_break_left_files(r, c);
     }},
};

TEST(TerminalTest, SharedWithTheProgramsAroundTheRun) {
    const char* only = std::getenv("VELTRA_ROW");
    for (const Row& row : ROWS) {
        if (only && *only && std::string(only) != row.name) continue;
        SCOPED_TRACE(row.name);
        Scene r;
        lay_out(r, row.layout);
        double seconds = 0;
        ConsoleRun c = run_row(r, row, &seconds);
        if (row.check) row.check(r, c, seconds);
    }
}

}  // namespace
