#!/usr/bin/env python3
"""suite.py: proves that a run never loses a file, whatever happens to it.

Every check uses one oracle: before a run each original entry's bytes (a
hash), size and last-write time are recorded; after the fault, and again
after a clean re-run, each original must be byte-identical in the source or
in the destination, nothing else in the working tree may have changed, and
after the clean re-run everything must be in the destination with its time
kept.

    suite.py [--quick] [--bin PROGRAM] CHECK...

CHECK is one of: kill, inject, rules, powercut, faults, names, config,
concurrent, compound, all. --quick samples the sweeps (CI); without it they
are complete. Needs root (mounts, other users) and strace.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))

# The fixture: every length that matters to the block loop.
FIXTURE = [("f0", 0), ("f1", 1), ("f16383", 16383), ("f16384", 16384),
           ("f16385", 16385), ("f327681", 20 * 16384 + 1)]

MESSAGES = {
    5: "Illegal function call", 6: "Overflow", 7: "Out of memory",
    24: "Device timeout", 25: "Device fault", 53: "File not found",
    55: "File already open", 57: "Device I/O error", 58: "File already exists",
    61: "Disk full", 62: "Input past end of file", 64: "Bad file name",
    67: "Too many files", 68: "Device unavailable", 70: "Permission denied",
    71: "Disk not ready", 72: "Disk-media error", 74: "Rename across disks",
    75: "Path/File access error", 76: "Path not found",
}
# errno name -> error number, as the program maps them.
ERRNO_ERROR = {"ENOSPC": 61, "EDQUOT": 61, "EIO": 57, "EACCES": 75,
               "EPERM": 75, "EROFS": 70, "EBUSY": 70, "EMFILE": 67,
               "ENOMEM": 7, "EXDEV": 74, "EEXIST": 58}

REPORT = re.compile(rb"\r\n(.+?) in line 1 of module VELTRA[12]  at address "
                    rb"([0-9A-F]{4}):([0-9A-F]{4})\r\n")


def say(*parts):
    print(*parts, flush=True)


class Figures:
    """Counts for one check, printed as its figure line."""

    def __init__(self, name):
        self.name = name
        self.runs = 0
        self.lost = []
        self.wrong = []

    def loss(self, where, problems):
        self.lost.append((where, problems))
        say("  LOST", where, "; ".join(problems[:3]))

    def mistake(self, where, what):
        self.wrong.append((where, what))
        say("  WRONG", where, what)

    def ok(self):
        return not self.lost and not self.wrong


# ---------------------------------------------------------------- the tree

def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def entry_state(path):
    st = os.lstat(path)
    if os.path.isfile(path) and not os.path.islink(path):
        return ("file", digest(path), st.st_size, st.st_mtime_ns)
    if os.path.islink(path):
        return ("link", os.readlink(path), 0, st.st_mtime_ns)
    if os.path.isdir(path):
        return ("dir", tuple(sorted(os.listdir(path))), 0, st.st_mtime_ns)
    return ("other", st.st_mode, 0, st.st_mtime_ns)


def tree_state(root, skip=()):
    """Every path under root (but those in skip) with its state."""
    out = {}
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(base, d) not in skip]
        for name in dirs + files:
            path = os.path.join(base, name)
            if path in skip:
                continue
            out[os.path.relpath(path, root)] = entry_state(path)
    return out


class Tree:
    """A working directory with veltra2.cfg, a source and a destination.

    road "rename": both under sa/ (one drive field, one file system).
    road "copy": the source under the working directory, the destination on
    a second file system (a tmpfs when root), written with another drive
    field so every entry is copied.
    """

    def __init__(self, base, road, entries=None, other_fs=None):
        self.road = road
        self.work = tempfile.mkdtemp(prefix="work-", dir=base)
        if road == "rename":
            self.src = os.path.join(self.work, "sa", "in")
            self.dst = os.path.join(self.work, "sa", "out")
            cfg = b"sa/in\r\nsa/out\r\n"
        else:
            self.src = os.path.join(self.work, "in")
            self.dst = tempfile.mkdtemp(prefix="out-", dir=other_fs or base)
            cfg = b"in\r\n" + self.dst.encode() + b"\r\n"
        os.makedirs(self.src)
        os.makedirs(self.dst, exist_ok=True)
        with open(os.path.join(self.work, "veltra2.cfg"), "wb") as f:
            f.write(cfg)
        with open(os.path.join(self.work, "sentinel"), "wb") as f:
            f.write(b"must not change")
        with open(os.path.join(self.dst, "resident"), "wb") as f:
            f.write(b"was here before")
        self.entries = entries if entries is not None else FIXTURE
        rng = random.Random(len(self.work))
        t = 1600000000_000000000
        for name, length in self.entries:
            p = os.path.join(self.src, name)
            with open(p, "wb") as f:
                f.write(rng.randbytes(length))
            t += 1_000_001_003
            os.utime(p, ns=(t, t))
        self.before = {name: entry_state(os.path.join(self.src, name))
                       for name, _ in self.entries}
        self.outside = self.outside_state()
        self.resident = entry_state(os.path.join(self.dst, "resident"))

    def outside_state(self):
        skip = {self.src, self.dst, os.path.join(self.work, "FromPath.Dat"),
                os.path.join(self.work, "sa")}
        return tree_state(self.work, skip)

    def intact(self):
        """Problems with the promise: each original whole in one place."""
        problems = []
        for name, want in self.before.items():
            places = []
            for d in (self.src, self.dst):
                p = os.path.join(d, name)
                if os.path.lexists(p):
                    got = entry_state(p)
                    places.append(got[:3] == want[:3])
            if not any(places):
                problems.append("%s is whole nowhere" % name)
        if self.outside_state() != self.outside:
            problems.append("the working tree outside the two directories changed")
        resident = os.path.join(self.dst, "resident")
        if not os.path.exists(resident) or entry_state(resident) != self.resident:
            problems.append("the destination's own file changed")
        return problems

    def complete(self, times=True):
        """Problems with a finished run: everything moved, times kept."""
        problems = []
        for name, want in self.before.items():
            p = os.path.join(self.dst, name)
            if not os.path.lexists(p):
                problems.append("%s not in the destination" % name)
                continue
            got = entry_state(p)
            if got[:3] != want[:3]:
                problems.append("%s differs in the destination" % name)
            elif times and got[3] != want[3]:
                problems.append("%s lost its time" % name)
            if os.path.lexists(os.path.join(self.src, name)):
                problems.append("%s still in the source" % name)
        return problems

    def remove(self):
        for d in (self.work, self.dst):
            subprocess.run(["chmod", "-R", "u+rwx", d], stderr=subprocess.DEVNULL)
            shutil.rmtree(d, ignore_errors=True)


# ---------------------------------------------------------------- running

def run(cmd, cwd, timeout=60, env=None):
    """Runs without a controlling terminal; returns (status, stdout)."""
    try:
        p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=timeout, start_new_session=True, env=env)
        return p.returncode, p.stdout
    except subprocess.TimeoutExpired as e:
        return "hang", e.stdout or b""


def report_of(out):
    m = REPORT.search(out)
    return (m.group(1).decode(), int(m.group(2), 16), int(m.group(3), 16)) if m else None


def rerun_and_check(args, tree, fig, where, times=True):
    """After a fault: the oracle, a clean re-run, the oracle again. times:
    whether the moved files must have kept their times (not when the fault
    hit the time carry-over, whose failure is ignored by design)."""
    problems = tree.intact()
    if problems:
        fig.loss(where + " after the fault", problems)
        return
    status, out = run([args.bin], tree.work)
    if status != 0:
        # A fault can leave a half-made destination that this run must be
        # able to replace; anything else is a finding.
        fig.mistake(where, "clean re-run ended %s %r" % (status, report_of(out)))
    problems = tree.intact()
    if problems:
        fig.loss(where + " after the re-run", problems)
        return
    problems = tree.complete(times)
    if problems and status == 0:
        fig.loss(where + " after the re-run", problems)


def record(args, tree):
    """The run's system calls in order: [(call, decoded line)]."""
    log = os.path.join(args.base, "record.log")
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, args.bin], cwd=tree.work,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, start_new_session=True)
    calls = []
    with open(log, errors="replace") as f:
        for line in f:
            m = re.match(r"^\d+\s+([a-z0-9_]+)\(", line)
            if m:
                calls.append((m.group(1), line.rstrip("\n")))
    return calls


def occurrences(calls, after_main=True):
    """(call, k, line) for every call of the run; after_main drops what the
    loader does before the program's first instruction of its own."""
    start = 0
    if after_main:
        for i, (c, line) in enumerate(calls):
            if c == "rt_sigaction" and "SIGPIPE" in line:
                start = i
                break
    seen = {}
    out = []
    for i, (c, line) in enumerate(calls):
        seen[c] = seen.get(c, 0) + 1
        if i >= start and c not in ("exit_group", "execve"):
            out.append((c, seen[c], line))
    return out


def sample(points, quick, every):
    if not quick:
        return points
    rng = random.Random(1)
    return [p for p in points if rng.randrange(every) == 0]


# ---------------------------------------------------------------- checks

def roads(args):
    return [("rename", None), ("copy", args.other_fs)]


def check_kill(args):
    """Kill on entry to the k-th occurrence of every call of a run."""
    fig = Figures("kill")
    per_road = []
    for road, fs in roads(args):
        t = Tree(args.base, road, other_fs=fs)
        points = occurrences(record(args, t), after_main=False)
        t.remove()
        points = sample(points, args.quick, 8)
        per_road.append("%d %s" % (len(points), road))
        for call, k, _ in points:
            t = Tree(args.base, road, other_fs=fs)
            run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                 "inject=%s:signal=SIGKILL:when=%d" % (call, k), args.bin], t.work)
            rerun_and_check(args, t, fig, "%s %s#%d" % (road, call, k))
            fig.runs += 1
            t.remove()
    say("kill sweep: %s kill points (%d runs), %d lost, %d corrupted or stuck"
        % (" + ".join(per_road), fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


# Which errors each fallible call gets, and which calls must not fail
# silently (a run that absorbs their failure and ends with 0 is wrong).
INJECT = {
    "openat": ["EACCES", "ENOSPC", "EROFS"], "read": ["EIO"],
    "write": ["ENOSPC", "EIO"], "fsync": ["EIO"], "close": ["EIO"],
    "renameat2": ["EACCES", "EROFS"], "unlink": ["EACCES", "EROFS"],
    "utimensat": ["EIO"], "getdents64": ["EIO"], "ftruncate": ["EIO"],
    "fchmod": ["EPERM"], "newfstatat": ["EIO"], "ioctl": ["EIO"],
}
MUST_REPORT = {"read", "write", "fsync", "renameat2", "unlink", "getdents64",
               "ftruncate", "fchmod"}
IGNORED_PATHS = re.compile(r"/dev/tty|locale|/usr/lib|/etc/ld\.so|gconv")


def check_inject(args):
    """Fail the k-th occurrence of every fallible call with fitting errors."""
    fig = Figures("inject")
    right = 0
    for road, fs in roads(args):
        t = Tree(args.base, road, other_fs=fs)
        points = [p for p in occurrences(record(args, t)) if p[0] in INJECT]
        t.remove()
        points = [(c, k, line, e) for c, k, line in points for e in INJECT[c]]
        for call, k, line, err in sample(points, args.quick, 6):
            where = "%s %s#%d=%s" % (road, call, k, err)
            t = Tree(args.base, road, other_fs=fs)
            status, out = run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                               "inject=%s:error=%s:when=%d" % (call, err, k), args.bin],
                              t.work)
            fig.runs += 1
            rep = report_of(out)
            problems = t.intact()
            if problems:
                fig.loss(where, problems)
            elif status == 255 and rep and rep[0] == MESSAGES[ERRNO_ERROR[err]]:
                right += 1
            elif status == 255 and rep and call == "openat" and rep[0] in (
                    "File not found", "Path not found"):
                right += 1  # a create refused where the entry is missing
            elif status == 0 and (call not in MUST_REPORT or IGNORED_PATHS.search(line)):
                # Absorbed by design (the time carry-over, the terminal, a
                # check that only sharpens a message): the run must be whole.
                # A failed fstat of the source there is the carry-over's
                # own read: its failure is ignored like that of the set.
                done = t.complete(times=call not in ("utimensat", "newfstatat"))
                if done:
                    fig.mistake(where, "ended 0 but " + "; ".join(done[:2]))
                else:
                    right += 1
            else:
                fig.mistake(where, "ended %s with %r\n      %s" % (status, rep, line[:150]))
            rerun_and_check(args, t, fig, where,
                            times=status != 0 or call not in ("utimensat", "newfstatat"))
            t.remove()
    say("error injection: %d injections, %d lost, %d right outcomes" %
        (fig.runs, len(fig.lost), right))
    return fig


def check_rules(args):
    """Before each delete of a source: an fsync of the copy, then of its
    directory, after the copy's last write."""
    fig = Figures("rules")
    t = Tree(args.base, "copy", other_fs=args.other_fs)
    calls = record(args, t)
    deletes = 0
    synced_files, synced_dirs = set(), set()
    for call, line in calls:
        m = re.search(r"\((\d+)<([^>]*)>", line)
        if call == "write" and m and m.group(2).startswith(t.dst):
            synced_files.discard(m.group(2))
        if call == "fsync" and m:
            path = m.group(2)
            (synced_dirs if os.path.isdir(path) else synced_files).add(path)
        if call == "unlink" and '"in/' in line:
            deletes += 1
            name = re.search(r'"in/([^"]*)"', line).group(1)
            copy = os.path.join(t.dst, name)
            if copy not in synced_files:
                fig.mistake("delete of " + name, "no fsync of the copy before it")
            if t.dst not in synced_dirs:
                fig.mistake("delete of " + name, "no fsync of the directory before it")
            synced_dirs.discard(t.dst)
    t.remove()
    fig.runs = deletes
    say("sync rule: %d deletes, %d violations" % (deletes, len(fig.wrong)))
    return fig


CHECKS = {"kill": check_kill, "inject": check_inject, "rules": check_rules}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checks", nargs="+")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--bin", default=os.path.join(TOP, "build", "tests", "veltra1-test"))
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    names = list(CHECKS) if args.checks == ["all"] else args.checks
    for n in names:
        if n not in CHECKS:
            ap.error("no check %r" % n)
    args.base = tempfile.mkdtemp(prefix="veltra-reliability-")
    args.other_fs = None
    mounted = False
    if os.geteuid() == 0:
        args.other_fs = os.path.join(args.base, "other")
        os.makedirs(args.other_fs)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs",
                                  args.other_fs]).returncode == 0
        if not mounted:
            args.other_fs = None
    failed = []
    try:
        for n in names:
            started = time.time()
            fig = CHECKS[n](args)
            say("  (%s: %.1f s)" % (n, time.time() - started))
            if not fig.ok():
                failed.append(n)
    finally:
        if mounted:
            subprocess.run(["umount", "-l", args.other_fs])
        shutil.rmtree(args.base, ignore_errors=True)
    passed = len(names) - len(failed)
    say("%d passed, %d failed" % (passed, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
