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
import socket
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

    def __init__(self, base, road, entries=None, other_fs=None, resident="resident"):
        self.road = road
        self.resident_name = resident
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
        with open(os.path.join(self.dst, resident), "wb") as f:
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
        self.resident = entry_state(os.path.join(self.dst, resident))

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
        resident = os.path.join(self.dst, self.resident_name)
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


def as_nobody(args, tree):
    """Hands the tree to the unprivileged user, so that modes count."""
    for d in (tree.work, tree.dst):
        subprocess.run(["chown", "-R", "65534:65534", d], check=True)
    for d in (args.base, args.other_fs or args.base):
        os.chmod(d, 0o755)


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def expect(fig, where, status, out, message):
    rep = report_of(out)
    got = rep[0] if rep else None
    if message is None and status != 0:
        fig.mistake(where, "ended %s with %r, expected a complete run" % (status, got))
    if message is not None and (status != 255 or got != message):
        fig.mistake(where, "ended %s with %r, expected %r" % (status, got, message))
    fig.runs += 1


def check_faults(args):
    """Real faults: a full disk, refused access, read-only directories."""
    fig = Figures("faults")
    if os.geteuid() != 0:
        say("real faults: skipped (needs root)")
        return fig
    # A destination on a 64 KiB file system: the disk fills mid-way.
    small = os.path.join(args.base, "small")
    os.makedirs(small)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small], check=True)
    try:
        t = Tree(args.base, "copy", other_fs=small)
        status, out = run([args.bin], t.work)
        expect(fig, "64 KiB destination", status, out, "Disk full")
        problems = t.intact()
        if problems:
            fig.loss("64 KiB destination", problems)
        moved = [n for n, _ in t.entries if not os.path.exists(os.path.join(t.src, n))]
        if not moved:
            fig.mistake("64 KiB destination", "nothing was moved before the disk filled")
        subprocess.run(["mount", "-o", "remount,size=2m", small], check=True)
        rerun_and_check(args, t, fig, "64 KiB destination, then room")
        t.remove()
    finally:
        subprocess.run(["umount", "-l", small])

    cases = [
        # (name, road, setup(tree), expected message, whole where)
        ("unreadable source", "copy",
         lambda t: os.chmod(os.path.join(t.src, "f16385"), 0o000), "Path/File access error"),
        ("read-only source directory", "copy",
         lambda t: os.chmod(t.src, 0o555), "Path/File access error"),
        ("read-only destination", "copy",
         lambda t: os.chmod(t.dst, 0o555), "Path/File access error"),
        ("read-only destination, rename", "rename",
         lambda t: os.chmod(t.dst, 0o555), "Path/File access error"),
    ]
    for name, road, setup, message in cases:
        t = Tree(args.base, road, other_fs=args.other_fs)
        as_nobody(args, t)
        setup(t)
        status, out = run(NOBODY + [args.bin], t.work)
        expect(fig, name, status, out, message)
        problems = t.intact()
        if problems:
            fig.loss(name, problems)
        if name == "read-only source directory":
            first = t.entries[0][0]
            if not (os.path.exists(os.path.join(t.src, first)) and
                    os.path.exists(os.path.join(t.dst, first))):
                fig.mistake(name, "the copy and the source should both stay")
        t.remove()
    say("real faults: %d cases, %d lost, %d wrong" % (fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


def hostile_entries(src, outside):
    """Makes the hostile entries; returns {name: expected outcome}."""
    def data(name, content):
        with open(os.path.join(src, name), "wb") as f:
            f.write(content)
    made = {}
    for name in [b"esc\x1b[31mred\x1b]0;title\x07", b"cr\rname", b"a,b", b'q"uote',
                 b" lead", b"trail ", b"-rf", b"bad\xff\xfeutf8", b"x" * 255, b"tab\tin"]:
        data(os.fsdecode(name), name * 3)
        made[os.fsdecode(name)] = "moved"
    data("lf\nname", b"lf")
    made["lf\nname"] = "stays"
    os.symlink(outside, os.path.join(src, "link-out"))
    made["link-out"] = "link"
    os.mkfifo(os.path.join(src, "fifo"))
    made["fifo"] = "special"
    data("hard", b"hard link")
    os.link(os.path.join(src, "hard"), os.path.join(src, "hard2"))
    made["hard"] = made["hard2"] = "moved"
    os.mkdir(os.path.join(src, "subdir"))
    made["subdir"] = "special"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(src, "socket"))
    sock.close()
    made["socket"] = "special"
    return made


def swapped_names(args, fig, outside, outside_before):
    """A name swapped for a symlink to a file outside, between the listing
    and the opening: the source's name, then the destination's."""
    t = Tree(args.base, "copy", entries=[("victim", 40000)], other_fs=args.other_fs)
    calls = record(args, t)
    t.remove()
    opens = [k for c, k, line in occurrences(calls, after_main=False)
             if c == "openat" and "in/victim" in line]
    for side in ("source", "destination"):
        t = Tree(args.base, "copy", entries=[("victim", 40000)], other_fs=args.other_fs)
        cmd = ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
               "inject=openat:delay_enter=300000:when=%d" % opens[0], args.bin]
        p = subprocess.Popen(cmd, cwd=t.work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        time.sleep(0.15)
        aside = os.path.join(t.work, "victim-aside")
        if side == "source":
            os.rename(os.path.join(t.src, "victim"), aside)
            os.symlink(outside, os.path.join(t.src, "victim"))
        else:
            os.symlink(outside, os.path.join(t.dst, "victim"))
        out, _ = p.communicate(timeout=60)
        rep = report_of(out)
        where = "%s name swapped for a symlink" % side
        if p.returncode != 255 or not rep or rep[0] != "Path/File access error":
            fig.mistake(where, "ended %s with %r" % (p.returncode, rep))
        if entry_state(outside) != outside_before:
            fig.loss(where, ["the file outside the tree changed"])
        fig.runs += 1
        t.remove()


def check_names(args):
    """Hostile names and entries, on both roads, one entry per run."""
    fig = Figures("names")
    outside = os.path.join(args.base, "outside-target")
    with open(outside, "wb") as f:
        f.write(b"outside, must not change")
    outside_before = entry_state(outside)
    probe = tempfile.mkdtemp(dir=args.base)
    table = hostile_entries(probe, outside)
    shutil.rmtree(probe)
    for road, fs in roads(args):
        for entry, kind in sorted(table.items()):
            t = Tree(args.base, road, entries=[], other_fs=fs)
            hostile_entries(t.src, outside)
            # Only this entry (and its hard-link twin) stays in the source.
            for other in os.listdir(t.src):
                if other != entry and not (kind == "moved" and {other, entry} == {"hard", "hard2"}):
                    p = os.path.join(t.src, other)
                    shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
            before = entry_state(os.path.join(t.src, entry))
            status, out = run([args.bin], t.work, timeout=20)
            where = "%s %r" % (road, entry)
            rep = report_of(out)
            if status == "hang":
                fig.mistake(where, "hung")
            elif kind == "stays":
                if status != 0 or entry_state(os.path.join(t.src, entry)) != before:
                    fig.mistake(where, "should stay in the source, run complete")
            elif kind == "moved" or road == "rename":
                got = os.path.join(t.dst, entry)
                if status != 0 or not os.path.lexists(got) or entry_state(got)[:3] != before[:3]:
                    fig.mistake(where, "not moved intact: %s %r" % (status, rep))
            else:
                # A link or special entry met by a copy: refused, left as it was.
                if status != 255 or not rep or rep[0] != "Path/File access error":
                    fig.mistake(where, "expected Path/File access error, got %s %r" % (status, rep))
                if entry_state(os.path.join(t.src, entry))[:3] != before[:3]:
                    fig.mistake(where, "the entry changed")
            if entry_state(outside) != outside_before:
                fig.loss(where, ["the file outside the tree changed"])
            fig.runs += 1
            t.remove()
    swapped_names(args, fig, outside, outside_before)
    say("hostile names and entries: %d runs, %d lost, %d wrong" %
        (fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


def check_config(args):
    """Hostile configurations and a listing swapped for a symlink."""
    fig = Figures("config")
    cases = [
        ("same directory twice", b"in,in", "File already exists"),
        ("nested directories", b"in,in/sub", None),
        ("parent directory", b"in/..,out", "any"),
        ("symlinked destination", b"in,outlink", None),
        ("NUL bytes", b"i\0n,o\0ut", None),
        ("1 MB line", b"in," + b"o" * (1 << 20), "Bad file name"),
        ("1 MB source", b"i" * (1 << 20) + b",out", "Illegal function call"),
        ("empty file", b"", "Input past end of file"),
        ("only commas", b",,,,", None),
        ("only a quote", b'"', "Input past end of file"),
    ]
    for name, cfg, message in cases:
        t = Tree(args.base, "copy", other_fs=args.other_fs)
        if name == "nested directories":
            os.makedirs(os.path.join(t.work, "in", "sub"), exist_ok=True)
        os.makedirs(os.path.join(t.work, "out"), exist_ok=True)
        os.symlink("out", os.path.join(t.work, "outlink"))
        t.outside = t.outside_state()
        with open(os.path.join(t.work, "veltra2.cfg"), "wb") as f:
            f.write(cfg)
        status, out = run([args.bin], t.work, timeout=20)
        rep = report_of(out)
        if status not in (0, 255) or (status == 255 and not rep):
            fig.mistake(name, "ended %s without a clear report" % status)
        elif message not in (None, "any") and (not rep or rep[0] != message):
            fig.mistake(name, "expected %r, got %s %r" % (message, status, rep))
        # Nothing lost, wherever the entries went.
        for entry, want in t.before.items():
            found = False
            for base, _, files in os.walk(t.work):
                if entry in files and entry_state(os.path.join(base, entry))[:3] == want[:3]:
                    found = True
            if not found:
                fig.loss(name, ["%s is whole nowhere" % entry])
        fig.runs += 1
        say("  %-22s -> %s %s" % (name, status, rep[0] if rep else ""))
        t.remove()

    # The listing's name taken by a symlink to a file outside: not followed.
    t = Tree(args.base, "copy", other_fs=args.other_fs)
    outside = os.path.join(args.base, "listing-target")
    with open(outside, "wb") as f:
        f.write(b"keep me")
    os.symlink(outside, os.path.join(t.work, "FromPath.Dat"))
    t.outside = t.outside_state()
    status, out = run([args.bin], t.work)
    expect(fig, "listing swapped for a symlink", status, out, "Path/File access error")
    with open(outside, "rb") as f:
        if f.read() != b"keep me":
            fig.loss("listing swapped for a symlink", ["the file it pointed to changed"])
    t.remove()
    say("hostile configuration: %d cases, %d lost, %d wrong" %
        (fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


def check_concurrent(args):
    """Two runs at once, interleaved by delays on their calls."""
    fig = Figures("concurrent")
    delays = ["write", "read", "openat", "renameat2", "fsync", "unlink", "getdents64", "flock"]
    pairs = 0
    for road, fs in roads(args):
        for shared_cwd in (True, False):
            for call in sample(delays, args.quick, 2) or delays[:1]:
                t = Tree(args.base, road, other_fs=fs)
                cwd2 = t.work
                if not shared_cwd:
                    cwd2 = tempfile.mkdtemp(prefix="work2-", dir=args.base)
                    shutil.copy(os.path.join(t.work, "veltra2.cfg"), cwd2)
                    link = "sa" if road == "rename" else "in"
                    os.symlink(os.path.join(t.work, link), os.path.join(cwd2, link))
                cmd1 = ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                        "inject=%s:delay_enter=30000" % call, args.bin]
                p1 = subprocess.Popen(cmd1, cwd=t.work, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
                time.sleep(0.01)
                status2, out2 = run([args.bin], cwd2)
                out1, _ = p1.communicate(timeout=120)
                pairs += 1
                where = "%s %s cwd, delayed %s" % (road, "shared" if shared_cwd else "own", call)
                for st, out in ((p1.returncode, out1), (status2, out2)):
                    rep = report_of(out)
                    if st not in (0, 255) or (st == 255 and not rep):
                        fig.mistake(where, "ended %s" % st)
                rerun_and_check(args, t, fig, where)
                fig.runs += 1
                if not shared_cwd:
                    shutil.rmtree(cwd2, ignore_errors=True)
                t.remove()
    say("two runs at once: %d pairs, %d lost, %d overwritten or wrong" %
        (pairs, len(fig.lost), len(fig.wrong)))
    return fig


def check_compound(args):
    """A kill at point k, then an error at point j during the re-run."""
    fig = Figures("compound")
    rng = random.Random(5)
    for road, fs in roads(args):
        t = Tree(args.base, road, other_fs=fs)
        points = occurrences(record(args, t))
        t.remove()
        kills = [p for p in points]
        errors = [p for p in points if p[0] in INJECT and p[0] in MUST_REPORT]
        for _ in range(10 if args.quick else 60):
            kc, kk, _ = rng.choice(kills)
            ec, ek, _ = rng.choice(errors)
            err = rng.choice(INJECT[ec])
            t = Tree(args.base, road, other_fs=fs)
            run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                 "inject=%s:signal=SIGKILL:when=%d" % (kc, kk), args.bin], t.work)
            run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                 "inject=%s:error=%s:when=%d" % (ec, err, ek), args.bin], t.work)
            rerun_and_check(args, t, fig, "%s kill %s#%d, then %s#%d=%s" %
                            (road, kc, kk, ec, ek, err))
            fig.runs += 1
            t.remove()
    say("compound: %d kill-then-error runs, %d lost, %d wrong" %
        (fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


class Images:
    """Two loop-mounted images of one file system type: src holds the
    working tree and the source, dst the destination of the copy road."""

    ENV = dict(os.environ, TEST_DIR="/tmp", TEST_DEV="/dev/null", QA_CHECK_FS="1")

    def __init__(self, base, fstype):
        self.base = tempfile.mkdtemp(prefix="pc-%s-" % fstype, dir=base)
        self.fstype = fstype
        self.mounts = {}
        for side in ("src", "dst"):
            img = os.path.join(self.base, side + ".img")
            mnt = os.path.join(self.base, side)
            os.makedirs(mnt)
            subprocess.run(["truncate", "-s", "24M", img], check=True)
            mkfs = ["mkfs.ext4", "-q", "-F"] if fstype == "ext4" else ["mkfs.xfs", "-q", "-f"]
            subprocess.run(mkfs + [img], check=True, env=self.ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["mount", "-o", "loop", img, mnt], check=True)
            self.mounts[side] = (img, mnt)

    def sync(self):
        for _, mnt in self.mounts.values():
            subprocess.run(["sync", "-f", mnt], check=True)

    def snapshot(self):
        """The images as they are on the device (what the page cache has
        not written is lost), mounted; returns {side: mount point}."""
        out = {}
        for side, (img, _) in self.mounts.items():
            copy = os.path.join(self.base, side + "-cut.img")
            subprocess.run(["cp", "--sparse=always", img, copy], check=True)
            mnt = os.path.join(self.base, side + "-cut")
            os.makedirs(mnt, exist_ok=True)
            opts = "loop" if self.fstype == "ext4" else "loop,nouuid"
            if subprocess.run(["mount", "-o", opts, copy, mnt],
                              stderr=subprocess.DEVNULL).returncode != 0:
                return None
            out[side] = mnt
        return out

    def drop_snapshot(self):
        for side in self.mounts:
            mnt = os.path.join(self.base, side + "-cut")
            subprocess.run(["umount", mnt], stderr=subprocess.DEVNULL)
            try:
                os.unlink(os.path.join(self.base, side + "-cut.img"))
            except FileNotFoundError:
                pass

    def remove(self):
        self.drop_snapshot()
        for _, mnt in self.mounts.values():
            subprocess.run(["umount", "-l", mnt])


def cut_check(images, t, road, src_root, dst_root, fig, where):
    cut = images.snapshot()
    if cut is None:
        fig.mistake(where, "the cut image does not mount")
        images.drop_snapshot()
        return
    # The same tree, seen on the cut images.
    seen = [t.src.replace(src_root, cut["src"], 1)]
    seen.append(t.dst.replace(dst_root, cut["dst"], 1) if road == "copy"
                else t.dst.replace(src_root, cut["src"], 1))
    for name, want in t.before.items():
        whole = any(os.path.isfile(os.path.join(d, name)) and
                    entry_state(os.path.join(d, name))[:3] == want[:3] for d in seen)
        if not whole:
            fig.loss(where, ["%s is whole nowhere on the cut image" % name])
    images.drop_snapshot()


def check_powercut(args):
    """Power cut at every call: the images as the device has them then."""
    fig = Figures("powercut")
    if os.geteuid() != 0 or not shutil.which("mkfs.xfs"):
        say("power-cut sweep: skipped (needs root and xfsprogs)")
        return fig
    figures = []
    for fstype in ("ext4", "xfs"):
        images = Images(args.base, fstype)
        points_seen = 0
        try:
            src_root = images.mounts["src"][1]
            dst_root = images.mounts["dst"][1]
            for road in ("rename", "copy"):
                t = Tree(src_root, road, other_fs=dst_root)
                points = occurrences(record(args, t), after_main=True)
                t.remove()
                for call, k, _ in sample(points, args.quick, 25):
                    t = Tree(src_root, road, other_fs=dst_root)
                    images.sync()
                    run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                         "inject=%s:signal=SIGKILL:when=%d" % (call, k), args.bin], t.work)
                    # The device as it is; then, on the copy road, also with
                    # the source's file system written out and the
                    # destination's not: the worst a power cut can choose.
                    for flushed in ((False, True) if road == "copy" else (False,)):
                        if flushed:
                            subprocess.run(["sync", "-f", src_root], check=True)
                        where = "%s %s %s#%d%s" % (fstype, road, call, k,
                                                   " (source flushed)" if flushed else "")
                        cut_check(images, t, road, src_root, dst_root, fig, where)
                    fig.runs += 1
                    points_seen += 1
                    t.remove()
        finally:
            images.remove()
        figures.append("%d %s" % (points_seen, fstype))
    say("power-cut sweep: %s cut points, %d lost" % (" + ".join(figures), len(fig.lost)))
    return fig


def check_selfcheck(args):
    """Each checker fails on a deliberately broken build."""
    fig = Figures("selfcheck")
    shim = os.path.join(args.base, "broken.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", shim,
                    os.path.join(HERE, "broken.c"), "-ldl"], check=True)
    caught = {}

    # A bare rename replaces the destination's own file of the same name.
    t = Tree(args.base, "rename", other_fs=args.other_fs, resident="f1")
    status, out = run([args.bin], t.work)
    if status != 255 or t.intact():
        fig.mistake("name taken in the destination", "the sound build should stop, intact")
    t.remove()
    t = Tree(args.base, "rename", other_fs=args.other_fs, resident="f1")
    run([args.bin], t.work, env=dict(os.environ, LD_PRELOAD=shim, VELTRA_BREAK="rename"))
    caught["bare rename"] = bool(t.intact())
    t.remove()

    # A missing fsync breaks the sync rule and loses files at a power cut.
    saved = args.bin
    wrapper = os.path.join(args.base, "broken-fsync.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nLD_PRELOAD=%s VELTRA_BREAK=fsync exec %s\n" % (shim, saved))
    os.chmod(wrapper, 0o755)
    args.bin = wrapper
    try:
        rules = check_rules(args)
        caught["missing fsync (sync rule)"] = bool(rules.wrong)
        if os.geteuid() == 0 and shutil.which("mkfs.xfs"):
            quick, args.quick = args.quick, True
            cut = check_powercut(args)
            args.quick = quick
            caught["missing fsync (power cut)"] = bool(cut.lost)
    finally:
        args.bin = saved

    # An ignored write error: the copy is short, and the source is deleted.
    t = Tree(args.base, "copy", other_fs=args.other_fs)
    env = dict(os.environ, LD_PRELOAD=shim, VELTRA_BREAK="write")
    run([args.bin], t.work, env=env)
    caught["ignored write error"] = bool(t.intact())
    t.remove()

    for what, yes in caught.items():
        say("  broken build, %s: %s" % (what, "caught" if yes else "NOT CAUGHT"))
        if not yes:
            fig.mistake(what, "the checker did not catch the broken build")
    say("self-check: %d broken builds, %d caught" % (len(caught), sum(caught.values())))
    return fig


CHECKS = {"kill": check_kill, "inject": check_inject, "rules": check_rules,
          "faults": check_faults, "names": check_names, "config": check_config,
          "concurrent": check_concurrent, "compound": check_compound, "powercut": check_powercut,
          "selfcheck": check_selfcheck}


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checks", nargs="+")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--bin", default=os.path.join(TOP, "build", "tests", "veltra1-test"))
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    if os.geteuid() != 0 or not shutil.which("strace"):
        say("reliability suite: skipped (needs root and strace)")
        return 77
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
