// ptyrun.cpp: runs a command with its screen on a pseudo-terminal that a
// terminal emulator (libvterm) reads, or headless (no terminal, output to
// /dev/null), and prints: seconds, bytes the terminal received, peak
// memory of the command in KiB, exit status, processor seconds.
//
//     ptyrun [--headless] COMMAND [ARG...]

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"

int main(int argc, char** argv) {
    bool headless = argc > 1 && std::strcmp(argv[1], "--headless") == 0;
    char** cmd = argv + 1 + (headless ? 1 : 0);
    if (!*cmd) return 2;
    int master = -1, slave = -1;
    if (!headless) {
        struct winsize ws = {};
        ws.ws_row = 25;
        ws.ws_col = 80;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return 2;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (headless) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        } else {
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(master);
        }
        execvp(cmd[0], cmd);
        _exit(127);
    }
    // The child holds the only other end: once it has ended, reading the
    // terminal fails, and everything it wrote has been read.
    if (!headless) close(slave);
    Terminal term(25, 80);
    long long bytes = 0;
    int status = 0;
    struct rusage ru = {};
    char buf[65536];
    for (;;) {
        if (!headless) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                bytes += n;
                term.feed(std::string(buf, size_t(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
        }
        pid_t r = wait4(pid, &status, 0, &ru);
        if (r == pid) break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The processor time of the program and of the children it waited for.
    double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("%.6f %lld %ld %d %.6f\n", seconds, bytes, ru.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), cpu);
    return 0;
}
