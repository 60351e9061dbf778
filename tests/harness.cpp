// harness.cpp: see harness.h.

#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Runs the program under test as a child process and collects what it wrote and how it ended,
// beside POSIX helpers for temporary trees and file times. Output goes either to a pipe or to a
// pseudo-terminal whose bytes also feed a libvterm screen that tests inspect. Both runners fork,
// let exec_in set directory and environment, then poll in short slices until the child ends or
// this many milliseconds pass, calling the test's watcher in between. The console variants hand
// their options to run_console through file-level variables, so console runs must not overlap.
const int RUN_TIMEOUT_MS = 30000;

// A steady clock, so that a change of the wall clock cannot move a deadline.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Runs in the forked child and never returns. Exit status 121 means the directory could not be
// entered, 120 that the exec failed. execv does not search PATH, so argv[0] must be a path.
[[noreturn]] void exec_in(const std::vector<std::string>& argv, const std::string& dir,
                          const std::vector<std::string>& extra_env) {
    if (chdir(dir.c_str()) != 0) _exit(121);
    // The same terminal and locale whatever the test runs under; a test
    // may change them.
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    unsetenv("NO_COLOR");
    for (const std::string& e : extra_env) {
        // An entry ending in "=" removes the variable instead of setting it empty: "TERM=" unsets
        // TERM. Entries must not be empty, as back() needs a character. putenv keeps the pointer
        // it is given, hence the copy.
        if (e.back() == '=') unsetenv(e.substr(0, e.size() - 1).c_str());
        else putenv(strdup(e.c_str()));
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(120);
}

// Folds both ways of ending into one number, as a shell does: an exit gives its own code, a death
// by signal 128 plus the signal, so SIGKILL (9) gives 137.
int wait_status(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int damage(VTermRect, void*) { return 1; }

// user is the Terminal that the constructor registered with the callbacks.
int settermprop(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Terminal*>(user)->cursor_visible = val->boolean;
    return 1;
}

// Filled by position, so the entries must keep the order of libvterm's struct: damage first,
// settermprop fourth.
const VTermScreenCallbacks CALLBACKS = {damage, nullptr, nullptr, settermprop,
                                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in tmpl, which is
// why it gets the string's own buffer.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/veltra-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir() {
    // Error codes instead of exceptions, since a throw from a destructor would end the test
    // program.
    std::error_code ec;
    // Make everything writable again first: tests take rights away.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it); it.increment(ec))
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
    chmod(path.c_str(), 0755);
    fs::remove_all(path, ec);
}

// lstat does not follow links, so a dangling symbolic link exists too.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) { fs::create_directories(path); }

// Sets access and modification time alike, and on a symbolic link the link's own.
void set_mtime(const std::string& path, long long seconds, long nanoseconds) {
    struct timespec t[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + path);
}

// Gives -1 when the entry cannot be looked at; a link's own time, not its target's.
long long mtime_ns(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// The watcher sees all output so far, after each read and on each idle slice; what it returns is
// ignored here. A run past the deadline is killed and reports 137.
RunResult run_redirected(const std::string& binary, const std::string& dir,
                         const std::vector<std::string>& extra_env, Watcher watch) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // no controlling terminal: the screen lives in memory
        dup2(p[1], 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        close(p[0]);
        close(p[1]);
        exec_in({binary}, dir, extra_env);
    }
    // The parent must drop its write end, or read would never report the end of the output.
    close(p[1]);
    RunResult r;
    char buf[65536];
    int64_t deadline = now_ms() + RUN_TIMEOUT_MS;
    for (;;) {
        struct pollfd pfd = {p[0], POLLIN, 0};
        int left = int(deadline - now_ms());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&pfd, 1, std::min(left, 20)) == 0) {
            if (watch) watch(r.out, pid);
            continue;
        }
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
        if (watch) watch(r.out, pid);
    }
    close(p[0]);
    r.status = wait_status(pid);
    return r;
}

// Signals the program while it is blocked on a full pipe. Once stall_at bytes have arrived, the
// watcher does not return, so nobody drains the pipe and the program's writes fill it.
RunResult run_redirected_stalled(const std::string& binary, const std::string& dir, size_t stall_at,
                                 int sig) {
    bool stalled = false;
    return run_redirected(binary, dir, {}, [&](const std::string& seen, int pid) {
        if (stalled || seen.size() < stall_at) return std::string();
        stalled = true;
        // Linux names here the kernel function the process sleeps in. The wait is bounded at five
        // seconds, and the signal is sent even if the name never appears.
        std::string wchan_path = "/proc/" + std::to_string(pid) + "/wchan";
        for (int64_t until = now_ms() + 5000; now_ms() < until;) {
            if (read_file(wchan_path) == "pipe_write") break;
            usleep(1000);
        }
        kill(pid, sig);
        return std::string();
    });
}

Terminal::Terminal(int rows, int cols) {
    vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    // Registered before the reset, so that the cursor visibility the reset announces reaches
    // cursor_visible.
    vterm_screen_set_callbacks(screen, &CALLBACKS, this);
    vterm_screen_reset(screen, 1);
}

Terminal::~Terminal() { vterm_free(vt); }

void Terminal::feed(const std::string& bytes) {
    vterm_input_write(vt, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen);
}

// Rows and columns count from 1 here and from 0 in libvterm: cell(1, 1) reads its position 0, 0.
VTermScreenCell Terminal::cell(int row, int col) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen, VTermPos{row - 1, col - 1}, &c);
    return c;
}

// Gives the whole width, trailing blanks included, with a space for each empty cell. A wide
// character appears once, so the text can have fewer characters than the row has columns;
// combining marks are left out.
std::string Terminal::row_text(int row) const {
    int rows, cols;
    vterm_get_size(vt, &rows, &cols);
    std::string out;
    for (int col = 1; col <= cols; ++col) {
        VTermScreenCell c = cell(row, col);
        if (c.chars[0] == uint32_t(-1)) continue;  // a wide character's second column
        uint32_t ch = c.chars[0] ? c.chars[0] : ' ';
        // UTF-8 of the cell's first character.
        if (ch < 0x80) out += char(ch);
        else if (ch < 0x800) { out += char(0xC0 | (ch >> 6)); out += char(0x80 | (ch & 0x3F)); }
        else if (ch < 0x10000) { out += char(0xE0 | (ch >> 12)); out += char(0x80 | ((ch >> 6) & 0x3F)); out += char(0x80 | (ch & 0x3F)); }
        else { out += char(0xF0 | (ch >> 18)); out += char(0x80 | ((ch >> 12) & 0x3F)); out += char(0x80 | ((ch >> 6) & 0x3F)); out += char(0x80 | (ch & 0x3F)); }
    }
    return out;
}

// The palette index, or -1 for the default colour and for a colour given as RGB.
int Terminal::fg(int row, int col) const {
    VTermScreenCell c = cell(row, col);
    if (VTERM_COLOR_IS_DEFAULT_FG(&c.fg) || !VTERM_COLOR_IS_INDEXED(&c.fg)) return -1;
    return c.fg.indexed.idx;
}

int Terminal::bg(int row, int col) const {
    VTermScreenCell c = cell(row, col);
    if (VTERM_COLOR_IS_DEFAULT_BG(&c.bg) || !VTERM_COLOR_IS_INDEXED(&c.bg)) return -1;
    return c.bg.indexed.idx;
}

// Counts from 0, unlike cell() and row_text().
VTermPos Terminal::cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
    return pos;
}

namespace {
bool background_run = false;
// What run_console_command asks for: the command in place of the program,
// and what the emulator reads first.
std::vector<std::string> command_argv;
std::string preset_bytes;
}

// The flag makes run_console start the program outside the foreground process group; a status of
// 99 then means that it was stopped.
ConsoleRun run_console_background(const std::string& binary, const std::string& dir) {
    background_run = true;
    ConsoleRun run = run_console(binary, dir);
    background_run = false;
    return run;
}

// The command replaces the binary named to run_console as long as command_argv is filled, so both
// variables are emptied afterwards for the next plain run.
ConsoleRun run_console_command(const std::string& command, const std::string& dir,
                               Watcher on_output, const std::vector<std::string>& extra_env,
                               const std::string& preset) {
    command_argv = {"/bin/sh", "-c", command};
    preset_bytes = preset;
    ConsoleRun run = run_console("/bin/sh", dir, 25, 80, std::move(on_output), extra_env);
    command_argv.clear();
    preset_bytes.clear();
    return run;
}

namespace {
// Set only while run_console is serving a child, for the functions a watcher may call; -1 and null
// otherwise.
int current_master = -1, current_slave = -1;
Terminal* current_term = nullptr;
bool hang_up_asked = false;
}  // namespace

int console_slave() { return current_slave; }

// Only to be called during a console run, since there is no screen to refer to outside one.
const Terminal& console_screen() { return *current_term; }

// Changing the size on the master makes the kernel send SIGWINCH to the foreground group. The
// emulator is resized too, so that both agree on the window.
void console_resize(int rows, int cols) {
    struct winsize ws = {};
    ws.ws_row = (unsigned short)rows;
    ws.ws_col = (unsigned short)cols;
    ioctl(current_master, TIOCSWINSZ, &ws);
    if (current_term) current_term->resize(rows, cols);
}

// Only leaves a request; run_console closes the terminal at the top of its next pass, after the
// watcher has returned.
void console_hang_up() { hang_up_asked = true; }

void Terminal::resize(int rows, int cols) { vterm_set_size(vt, rows, cols); }

// window_rows and window_cols, when not 0, are the size the terminal reports to the program, while
// the emulator keeps rows by cols.
ConsoleRun run_console(const std::string& binary, const std::string& dir, int rows, int cols,
                       Watcher on_output, const std::vector<std::string>& extra_env,
                       int window_rows, int window_cols) {
    std::vector<std::string> argv = command_argv.empty() ? std::vector<std::string>{binary} : command_argv;
    int master, slave;
    struct winsize ws = {};
    ws.ws_row = (unsigned short)(window_rows ? window_rows : rows);
    ws.ws_col = (unsigned short)(window_cols ? window_cols : cols);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    struct termios before;
    if (background_run) {
        tcgetattr(slave, &before);
        // With TOSTOP, a background process that writes to the terminal is stopped by SIGTTOU,
        // which makes such a write visible to the test.
        before.c_lflag |= TOSTOP;
        tcsetattr(slave, TCSANOW, &before);
    }
    // Read after TOSTOP is set, so that the comparison at the end expects it to be still there.
    tcgetattr(slave, &before);
    pid_t pid = fork();
    if (pid == 0) {
        // Only a session leader without a terminal can take the slave as its controlling terminal,
        // so setsid comes first.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        if (slave > 2) close(slave);
        if (background_run) {
            // The session leader stays in the foreground, as a shell does;
            // the program runs in a process group of its own.
            pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                exec_in(argv, dir, extra_env);
            }
            int st = 0;
            // A stopped job would never end: report it as a stop.
            while (waitpid(job, &st, WUNTRACED) < 0 && errno == EINTR) {
            }
            // SIGKILL ends even a stopped process, so the job does not outlive the run.
            if (WIFSTOPPED(st)) {
                kill(job, SIGKILL);
                _exit(99);
            }
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        exec_in(argv, dir, extra_env);
    }
    ConsoleRun run;
    run.term = std::make_unique<Terminal>(rows, cols);
    // Fed before any output of the program, which thus finds a screen already in use.
    if (!preset_bytes.empty()) run.term->feed(preset_bytes);
    current_master = master;
    current_slave = slave;
    current_term = run.term.get();
    hang_up_asked = false;
    char buf[65536];
    int64_t deadline = now_ms() + RUN_TIMEOUT_MS;
    bool exited = false;
    for (;;) {
        if (hang_up_asked) {
            // The window closes: the master goes, and so does the slave
            // this side holds, so that the terminal hangs up.
            close(master);
            close(slave);
            master = slave = -1;
            break;
        }
        struct pollfd pfd = {master, POLLIN, 0};
        int left = int(deadline - now_ms());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        // After the exit the poll no longer waits: it only picks up output still buffered, and the
        // first empty pass ends the loop.
        int r = poll(&pfd, 1, exited ? 0 : 20);
        if (r > 0 && (pfd.revents & POLLIN)) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                run.result.out.append(buf, size_t(n));
                run.term->feed(std::string(buf, size_t(n)));
                continue;
            }
        }
        if (exited) break;
        // The parent holds the slave open itself, so the master reports no end when the child
        // exits; the exit has to be asked for.
        if (waitpid(pid, &run.result.status, WNOHANG) == pid) {
            exited = true;
            continue;  // read what is left
        }
        // Reached only when no output is pending. The returned bytes go in at the master, so the
        // program reads them as typed keys.
        if (on_output) {
            std::string keys = on_output(run.result.out, pid);
            if (!keys.empty() && write(master, keys.data(), keys.size()) < 0) break;
        }
    }
    // The loop was left by a hang-up, the deadline or a failed write. The child gets another full
    // timeout to end by itself before it is killed.
    if (!exited) {
        int64_t until = now_ms() + RUN_TIMEOUT_MS;
        while (waitpid(pid, &run.result.status, WNOHANG) != pid) {
            if (now_ms() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &run.result.status, 0);
                break;
            }
            usleep(2000);
        }
    }
    current_master = current_slave = -1;
    current_term = nullptr;
    int st = run.result.status;
    run.result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // After a hang-up no slave is left from which to read modes or unread input.
    if (slave < 0) return run;
    struct termios after;
    tcgetattr(slave, &after);
    run.modes_restored = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                         before.c_lflag == after.c_lflag && before.c_cflag == after.c_cflag &&
                         std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc) == 0;
    // Without O_NONBLOCK the read would wait for new keys once the unread ones are taken. What it
    // finds is the input a shell would receive after the program.
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = read(slave, buf, sizeof buf)) > 0;) run.left_for_shell.append(buf, size_t(n));
    close(slave);
    close(master);
    return run;
}

Gate::Gate(const std::string& fifo, std::function<void(int)> at_gate) : path(fifo) {
    mkfifo(path.c_str(), 0600);
    thread = std::thread([this, at_gate] {
        for (int k = 1; !done;) {
            // Not blocking: a writer's open fails until the run opens its
            // end, which is how the run's arrival is seen.
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                usleep(200);
                continue;
            }
            // The write end stays open while at_gate runs, so a reader gets its end of file only
            // after at_gate has returned. k counts the arrivals from 1.
            at_gate(k++);
            close(fd);
        }
    });
}

// The thread looks at done only between attempts, so join also waits for an at_gate call in
// progress.
Gate::~Gate() {
    done = true;
    thread.join();
}
