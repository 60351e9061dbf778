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
concurrent, compound, hostile, producer, root, selfcheck, recorded, all.
recorded sweeps kills (and power cuts on the copy road) over runs with
--record and holds the record to its promise. --quick
samples the sweeps (CI); without it they are complete. Needs root (mounts,
other users) and strace.

hostile and producer put other actors at work while a run moves the files:
a second mount of the same directory, a source replaced or rewritten
during its copy, a consumer of the destination, a destination that folds
case, empty items, a 2 GiB sparse source, a hard-linked destination name, a
listing or configuration that is no regular file, exFAT and FAT on both
roads, names the destination refuses, metadata across file systems, a
missing source directory; and a producer still writing the source. They
hold a test build (veltra1-test) in its pauses through VELTRA_PAUSE_GATE,
never by sleeping. hostile needs /dev/fuse, bindfs, exfat-fuse with
exfatprogs and losetup, fusefat with dosfstools, and acl; the suite installs
what is missing with apt-get and skips, saying so, what it cannot have.

root runs as root on directories an ordinary user can write, and lets that
user change them: a directory of the user's swapped for a link to root's
own between two entries, links planted before the run, the listing
replaced, a configuration or working directory others can write, an
append-only destination, a destination renamed away during a copy, a path
longer than the system takes; and a traced run, which after its lock step
must name every file by a directory it holds and a bare name. Nothing of
root's outside the two directories may change, and no hidden copy or probe
may stay behind. Where the run has no pause to be held in (the rename
road, the listing's making), a seccomp filter holds it at one of its calls.
"""

import argparse
import contextlib
import errno
import fcntl
import hashlib
import json
import os
import random
import re
import select
import shutil
import socket
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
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
ERRNO_ERROR = {"ENOSPC": 61, "EDQUOT": 61, "EFBIG": 61, "EIO": 57, "EACCES": 75,
               "EPERM": 75, "ELOOP": 75, "EROFS": 70, "EBUSY": 70, "EMFILE": 67,
               "ENOMEM": 7, "EXDEV": 74, "EEXIST": 58, "EAGAIN": 24, "EPIPE": 25}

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
        self.skipped = False  # nothing could run here

    def loss(self, where, problems):
        self.lost.append((where, problems))
        say("  LOST", where, "; ".join(problems[:3]))

    def mistake(self, where, what):
        self.wrong.append((where, what))
        say("  WRONG", where, what)

    def ok(self):
        return not self.lost and not self.wrong


# ---------------------------------------------------------------- the tree

MIB = 1 << 20
ZERO_MIB = bytes(MIB)


def digest_chunks(chunks):
    """The hash of a file's bytes given as (offset, megabyte) pairs: each
    megabyte that is not all zero is hashed with its offset, so a sparse
    file need not be read through its holes and a dense copy of it hashes
    the same (the size is compared on its own)."""
    h = hashlib.sha256()
    for pos, chunk in chunks:
        if chunk != ZERO_MIB[:len(chunk)]:
            h.update(b"%d:" % pos)
            h.update(chunk)
    return h.hexdigest()


def digest_bytes(data):
    return digest_chunks((pos, data[pos:pos + MIB]) for pos in range(0, len(data), MIB))


def digest(path):
    def chunks(fd):
        pos = 0
        while True:
            try:
                # Holes are skipped; where seeking for data is not known,
                # the whole file counts as data.
                pos = max(pos, os.lseek(fd, pos, os.SEEK_DATA) // MIB * MIB)
            except OSError as e:
                if e.errno == errno.ENXIO:
                    return
            chunk = b""
            while len(chunk) < MIB:
                part = os.pread(fd, MIB - len(chunk), pos + len(chunk))
                if not part:
                    break
                chunk += part
            if not chunk:
                return
            yield pos, chunk
            pos += MIB
    fd = os.open(path, os.O_RDONLY)
    try:
        return digest_chunks(chunks(fd))
    finally:
        os.close(fd)


def entry_state(path):
    st = os.lstat(path)
    if os.path.isfile(path) and not os.path.islink(path):
        return ("file", digest(path), st.st_size, st.st_mtime_ns)
    if os.path.islink(path):
        return ("link", os.readlink(path), 0, st.st_mtime_ns)
    if os.path.isdir(path):
        return ("dir", tuple(sorted(os.listdir(path))), 0, st.st_mtime_ns)
    return ("other", st.st_mode, 0, st.st_mtime_ns)


def state_at(path):
    """entry_state of path, None where nothing is (a FUSE view can show a
    name a little longer than its file exists)."""
    try:
        return entry_state(path)
    except FileNotFoundError:
        return None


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

    setup(tree), when given, is called once both directories exist and
    before anything is put in them: it may mount something over them or
    point tree.dst elsewhere, and returns the destination item to write
    into veltra2.cfg (None keeps the usual one). resident None puts no file
    of the destination's own there. elsewhere: more directories where an
    original may be found whole (where a consumer took it).
    """

    def __init__(self, base, road, entries=None, other_fs=None, resident="resident",
                 setup=None):
        self.road = road
        self.resident_name = resident
        self.elsewhere = []
        self.work = tempfile.mkdtemp(prefix="work-", dir=base)
        if road == "rename":
            self.src = os.path.join(self.work, "sa", "in")
            self.dst = os.path.join(self.work, "sa", "out")
            items = [b"sa/in", b"sa/out"]
        else:
            self.src = os.path.join(self.work, "in")
            self.dst = tempfile.mkdtemp(prefix="out-", dir=other_fs or base)
            items = [b"in", self.dst.encode()]
        os.makedirs(self.src)
        os.makedirs(self.dst, exist_ok=True)
        if setup:
            items[1] = setup(self) or items[1]
        with open(os.path.join(self.work, "veltra2.cfg"), "wb") as f:
            f.write(b"".join(item + b"\r\n" for item in items))
        with open(os.path.join(self.work, "sentinel"), "wb") as f:
            f.write(b"must not change")
        if resident is not None:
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
        if resident is not None:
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
            for d in [self.src, self.dst] + self.elsewhere:
                got = state_at(os.path.join(d, name))
                places.append(got is not None and got[:3] == want[:3])
            if not any(places):
                problems.append("%s is whole nowhere" % name)
        if self.outside_state() != self.outside:
            problems.append("the working tree outside the two directories changed")
        if self.resident_name is not None:
            resident = os.path.join(self.dst, self.resident_name)
            if not os.path.exists(resident) or entry_state(resident) != self.resident:
                problems.append("the destination's own file changed")
        return problems

    def complete(self, times=True, slack_ns=0):
        """Problems with a finished run: everything moved, times kept (to
        within slack_ns where the destination keeps coarser times)."""
        problems = []
        for name, want in self.before.items():
            got = state_at(os.path.join(self.dst, name))
            if got is None:
                problems.append("%s not in the destination" % name)
                continue
            if got[:3] != want[:3]:
                problems.append("%s differs in the destination" % name)
            elif times and abs(got[3] - want[3]) > slack_ns:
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


def record(args, tree, extra=()):
    """The run's system calls in order: [(call, decoded line)]."""
    log = os.path.join(args.base, "record.log")
    # Its output into a pipe, as the runs that replay it have: a run
    # whose output is a pipe makes other calls (it leaves the terminal
    # alone).
    subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, args.bin] + list(extra), cwd=tree.work,
                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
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


def record_lines(path):
    """The lines of a run's record (--record) that are whole: a last one cut
    by the kill is no line."""
    lines = []
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return lines
    for raw in text.split(b"\n")[:-1]:
        try:
            lines.append(json.loads(raw))
        except ValueError:
            lines.append({"event": "unreadable"})
    return lines


def record_promise(tree, lines, src, dst):
    """Problems with the record's promise: every entry gone from the source
    (as src shows it) has its moved line, and every moved line is true (its
    destination in dst whole) unless the end line names its entry in "at",
    or there is no end line and it is the last moved line."""
    problems = []
    if any(l["event"] == "unreadable" for l in lines):
        problems.append("a whole line of the record is no JSON")
    moved = [l for l in lines if l["event"] == "moved"]
    ends = [l for l in lines if l["event"] == "end"]
    doubtful = {ends[-1].get("at")} if ends else ({moved[-1]["name"]} if moved else set())
    named = {m["name"] for m in moved}
    for name, want in tree.before.items():
        if not os.path.lexists(os.path.join(src, name)) and name not in named:
            problems.append("%s left the source without its line" % name)
    for m in moved:
        if m["name"] in doubtful:
            continue
        got = state_at(os.path.join(dst, m["name"]))
        want = tree.before.get(m["name"])
        if want is None or got is None or got[:3] != want[:3]:
            problems.append("the line of %s is not true" % m["name"])
    return problems


def check_recorded(args):
    """The record under a kill at every call of a run with --record, on both
    roads, and under a power cut at every call of the copy road (the
    rename road syncs its record once a second: its last second may be
    missing after a cut)."""
    fig = Figures("recorded")
    per_road = []
    for road, fs in roads(args):
        t = Tree(args.base, road, other_fs=fs)
        rec = t.work + ".jsonl"
        points = occurrences(record(args, t, ["--record", rec]), after_main=False)
        t.remove()
        points = sample(points, args.quick, 8)
        per_road.append("%d %s" % (len(points), road))
        for call, k, _ in points:
            t = Tree(args.base, road, other_fs=fs)
            rec = t.work + ".jsonl"
            run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                 "inject=%s:signal=SIGKILL:when=%d" % (call, k), args.bin, "--record", rec], t.work)
            where = "%s %s#%d" % (road, call, k)
            problems = record_promise(t, record_lines(rec), t.src, t.dst)
            if problems:
                fig.loss(where, problems)
            rerun_and_check(args, t, fig, where)
            fig.runs += 1
            t.remove()
            os.unlink(rec) if os.path.exists(rec) else None
    cuts = 0
    if shutil.which("mkfs.ext4"):
        images = Images(args.base, "ext4")
        try:
            src_root, dst_root = images.mounts["src"][1], images.mounts["dst"][1]
            t = Tree(src_root, "copy", other_fs=dst_root)
            rec = t.work + ".jsonl"
            points = occurrences(record(args, t, ["--record", rec]), after_main=True)
            t.remove()
            for call, k, _ in sample(points, args.quick, 25):
                t = Tree(src_root, "copy", other_fs=dst_root)
                rec = t.work + ".jsonl"
                images.sync()
                run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=%s:signal=SIGKILL:when=%d" % (call, k), args.bin, "--record", rec], t.work)
                cut = images.snapshot()
                where = "ext4 copy %s#%d (power cut)" % (call, k)
                if cut is None:
                    fig.mistake(where, "the cut image does not mount")
                else:
                    seen_src = t.src.replace(src_root, cut["src"], 1)
                    seen_dst = t.dst.replace(dst_root, cut["dst"], 1)
                    lines = record_lines(rec.replace(src_root, cut["src"], 1))
                    problems = record_promise(t, lines, seen_src, seen_dst)
                    if problems:
                        fig.loss(where, problems)
                images.drop_snapshot()
                fig.runs += 1
                cuts += 1
                t.remove()
        finally:
            images.remove()
    say("recorded: %s kill points, %d power cuts (%d runs), %d lost, %d wrong"
        % (" + ".join(per_road), cuts, fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


# Which errors each fallible call gets, and which calls must not fail
# silently (a run that absorbs their failure and ends with 0 is wrong).
INJECT = {
    "openat": ["EACCES", "ENOSPC", "EROFS", "ELOOP"], "read": ["EIO", "EAGAIN"],
    "write": ["ENOSPC", "EIO", "EFBIG", "EPIPE"], "fsync": ["EIO"], "close": ["EIO"],
    "renameat2": ["EACCES", "EROFS"], "unlink": ["EACCES", "EROFS"],
    "utimensat": ["EIO"], "getdents64": ["EIO"], "ftruncate": ["EIO"],
    "fchmod": ["EPERM", "EIO"], "newfstatat": ["EIO"], "ioctl": ["EIO"],
}
MUST_REPORT = {"read", "write", "fsync", "renameat2", "unlink", "getdents64",
               "ftruncate", "fchmod"}
# The run's probe file is its own: a failure to remove it leaves a hidden
# empty file and is no failure of the move.
IGNORED_PATHS = re.compile(r"/dev/tty|locale|/usr/lib|/etc/ld\.so|gconv|\.veltra-probe-")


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
            elif status == 0 and (call not in MUST_REPORT or IGNORED_PATHS.search(line) or
                                  (call == "fchmod" and err == "EPERM")):
                # Absorbed by design (the time carry-over, permissions a file
                # system does not take, the terminal, a check that only
                # sharpens a message): the run must be whole.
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


def named_paths(line, cwd):
    """The paths a traced call names, in order: each name given beside the
    directory descriptor it is relative to (shown by strace -y as
    N</path>), or relative to cwd."""
    out = []
    for m in re.finditer(r'(?:(\d+)<([^>]*)>|AT_FDCWD), "([^"]*)"|\("([^"]*)"', line):
        base, name = (m.group(2), m.group(3)) if m.group(3) is not None else (None, m.group(4))
        out.append(os.path.normpath(os.path.join(base or cwd, name)))
    return out


def check_rules(args):
    """Before each delete of a source: an fsync of the copy after its last
    write (made under a name of its own and renamed to its destination
    name), then the rename, then an fsync of the destination directory."""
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
        names = named_paths(line, t.work)
        if call.startswith("rename") and len(names) == 2:
            old, new = names
            if old in synced_files:
                synced_files.discard(old)
                synced_files.add(new)
            synced_dirs.discard(os.path.dirname(new))
        if call.startswith("unlink") and names and os.path.dirname(names[0]) == t.src:
            deletes += 1
            name = os.path.basename(names[0])
            copy = os.path.join(t.dst, name)
            if copy not in synced_files:
                fig.mistake("delete of " + name, "no fsync of the copy before it")
            if t.dst not in synced_dirs:
                fig.mistake("delete of " + name, "no fsync of the directory before it")
            synced_dirs.discard(t.dst)
    # A rule that sees fewer deletes than the files the run moved has not
    # looked at them all (a delete by a path it cannot tell): it proves
    # nothing of the others.
    moved = len(t.entries)
    if deletes < moved:
        fig.mistake("sync rule", "%d deletes seen of the %d files moved" % (deletes, moved))
    t.remove()
    fig.runs = deletes
    say("sync rule: %d deletes of %d files, %d violations" % (deletes, moved, len(fig.wrong)))
    return fig


def as_nobody(args, tree):
    """Hands the tree to the unprivileged user, so that modes count."""
    for d in (tree.work, tree.dst):
        subprocess.run(["chown", "-R", "65534:65534", d], check=True)
    for d in (args.base, args.other_fs or args.base):
        os.chmod(d, 0o755)


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def expect(fig, where, status, out, message):
    """message None: a complete run is expected; "any": a failure with a
    report, whichever; else that report with status 255."""
    rep = report_of(out)
    got = rep[0] if rep else None
    if message is None and status != 0:
        fig.mistake(where, "ended %s with %r, expected a complete run" % (status, got))
    elif message == "any":
        if status != 255 or got is None:
            fig.mistake(where, "ended %s with %r, expected a clear report" % (status, got))
    elif message is not None and (status != 255 or got != message):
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
        # One directory twice: every entry is where it is to be.
        ("same directory twice", b"in,in", None),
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


# ---------------------------------------------------------------- others at work

BLOCK = 16384
# A source held at its first throttle pause (block 20) with blocks still to
# copy after it.
HELD = 30 * BLOCK + 5


class Gate:
    """Holds a test build at its pauses. At every pause the build appends a
    line to the pause log, then opens the gate (a FIFO) and reads it to its
    end: an open for writing returns once the run is in a pause, and the
    run goes on when that end is closed. actions maps a pause's number (1
    for the first) to what to do while the run is held there; every other
    pause is let through at once."""

    def __init__(self, base, actions):
        self.dir = tempfile.mkdtemp(prefix="gate-", dir=base)
        self.fifo = os.path.join(self.dir, "gate")
        self.log = os.path.join(self.dir, "pauses")
        os.mkfifo(self.fifo)
        open(self.log, "w").close()
        self.actions = actions
        self.pauses = 0
        self.errors = []
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def env(self):
        return dict(os.environ, VELTRA_PAUSE_GATE=self.fifo, VELTRA_PAUSE_LOG=self.log)

    def _serve(self):
        while True:
            fd = os.open(self.fifo, os.O_WRONLY)
            try:
                if self.stopping:
                    return
                with open(self.log) as f:
                    n = sum(1 for _ in f)
                if n == self.pauses:
                    # The reader of the pause just let through, not yet
                    # closed: not a new pause.
                    os.sched_yield()
                    continue
                self.pauses = n
                action = self.actions.get(n)
                if action:
                    try:
                        action()
                    except Exception as e:  # reported as the case's own failure
                        self.errors.append("the action at pause %d failed: %r" % (n, e))
            finally:
                os.close(fd)

    def close(self):
        self.stopping = True
        fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.thread.join(timeout=30)
        os.close(fd)
        shutil.rmtree(self.dir, ignore_errors=True)


def held_run(args, tree, fig, where, actions, timeout=60):
    """A run whose pauses go through a Gate with these actions; returns
    (status, output, number of pauses)."""
    gate = Gate(args.base, actions)
    try:
        status, out = run([args.bin], tree.work, timeout=timeout, env=gate.env())
    finally:
        gate.close()
    for e in gate.errors:
        fig.mistake(where, e)
    return status, out, gate.pauses


def watched_run(args, cwd, timeout):
    """A run that must end by itself within timeout seconds; one that does
    not is sent the stop signal (SIGTERM) and has one second to end.
    Returns (status, output, None) or ("hang", output, what it did)."""
    p = subprocess.Popen([args.bin], cwd=cwd, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out, None
    except subprocess.TimeoutExpired:
        pass
    p.send_signal(signal.SIGTERM)
    try:
        out, _ = p.communicate(timeout=1)
        return "hang", out, "hung for %d s (the stop signal ended it)" % timeout
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
        return "hang", out, "hung for %d s and was still running 1 s after the stop signal" % timeout


def left_behind(tree):
    """What a stopped run left in the destination: entries that were not
    there before and are no whole copy of an original."""
    out = []
    for name in sorted(os.listdir(tree.dst)):
        if name == tree.resident_name:
            continue
        want = tree.before.get(name)
        got = state_at(os.path.join(tree.dst, name))
        if got is not None and (want is None or got[:3] != want[:3]):
            out.append(name)
    return out


def stopped(fig, where, tree, status, out, message):
    """A run that must stop with message: each original whole, and no
    unfinished copy left behind."""
    expect(fig, where, status, out, message)
    problems = tree.intact()
    if problems:
        fig.loss(where, problems)
    elif status == 255 and left_behind(tree):
        fig.mistake(where, "left in the destination: %r" % left_behind(tree)[:3])


def finished(fig, where, tree, status, out, slack_ns=0):
    """A run that must move everything: status 0, every original whole in
    the destination, its time kept."""
    expect(fig, where, status, out, None)
    problems = tree.intact()
    if problems:
        fig.loss(where, problems)
        return
    if status != 0:
        return
    missing = tree.complete(times=False)
    if missing:
        fig.loss(where, missing)
        return
    late = tree.complete(times=True, slack_ns=slack_ns)
    if late:
        fig.mistake(where, "; ".join(late[:3]))


def tool(name):
    return shutil.which(name) or next(
        (p for p in ("/usr/sbin/" + name, "/sbin/" + name) if os.access(p, os.X_OK)), None)


# The programs the checks of other mounts and file systems use, each with
# the Debian package that brings it.
FOREIGN_TOOLS = {"bindfs": "bindfs", "mount.exfat-fuse": "exfat-fuse", "mkfs.exfat": "exfatprogs",
                 "fusefat": "fusefat", "mkfs.vfat": "dosfstools", "fusermount": "fuse3",
                 "setfacl": "acl", "getfacl": "acl", "losetup": "mount"}


def foreign_tools(programs=None):
    """Installs whichever of FOREIGN_TOOLS (or of those of its programs
    named) is missing (root, apt-get)."""
    wanted = {prog: pkg for prog, pkg in FOREIGN_TOOLS.items() if programs is None or prog in programs}
    missing = sorted({pkg for prog, pkg in wanted.items() if not tool(prog)})
    if missing and os.geteuid() == 0 and shutil.which("apt-get"):
        say("  installing: " + " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        cmd = ["apt-get", "install", "-y", "-qq"] + missing
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        if subprocess.run(cmd, **quiet).returncode != 0:
            subprocess.run(["apt-get", "update", "-qq"], **quiet)
            subprocess.run(cmd, **quiet)
    return {prog for prog in wanted if tool(prog)}


class Mounts:
    """The mounts of one check (bindfs views, exFAT and FAT images through
    FUSE, tmpfs), all under the suite's temporary base; remove() undoes
    every one. The exFAT and FAT images are made once and shared."""

    FS_TOOLS = {"bindfs": ["bindfs"], "exfat": ["mount.exfat-fuse", "mkfs.exfat", "losetup"],
                "fat": ["fusefat", "mkfs.vfat"], "acl": ["setfacl", "getfacl"]}

    def __init__(self, base):
        self.base = tempfile.mkdtemp(prefix="mounts-", dir=base)
        self.points = []
        self.loops = []
        self.shared = {}
        self.have = foreign_tools()
        self.fuse = os.path.exists("/dev/fuse")
        self.told = set()

    def can(self, what, fig_where=None):
        """Whether what ("bindfs", "exfat", "fat", "acl") can be had; says
        once why not."""
        needs = [t for t in self.FS_TOOLS[what] if t not in self.have]
        why = None
        if what != "acl" and not self.fuse:
            why = "/dev/fuse"
        elif needs:
            why = ", ".join(needs)
        if why and what not in self.told:
            self.told.add(what)
            say("  skipped: the %s cases (need %s)" % (what, why))
        return why is None

    def _point(self, name):
        return tempfile.mkdtemp(prefix=name + "-", dir=self.base)

    def _mount(self, cmd, point):
        if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            say("  could not mount: " + " ".join(cmd))
            return None
        self.points.append(point)
        return point

    def bindfs(self, target, point):
        return self._mount([tool("bindfs"), target, point], point)

    def tmpfs(self, size):
        point = self._point("tmpfs")
        return self._mount(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", point], point)

    def foreign(self, fstype):
        """The shared image of fstype ("exfat" or "fat"), mounted; None
        when it cannot be had. A mount whose driver has died since is
        put aside and a new image mounted in its place."""
        if fstype in self.shared:
            point = self.shared[fstype]
            if point is None or not dead_mount(point):
                return point
            say("  the %s mount had died: a new one for the cases after" % fstype)
            self.umount(point)
            del self.shared[fstype]
        point = None
        if self.can(fstype):
            fd, img = tempfile.mkstemp(prefix=fstype + "-", suffix=".img", dir=self.base)
            os.close(fd)
            subprocess.run(["truncate", "-s", "96M", img], check=True)
            mkfs = "mkfs.exfat" if fstype == "exfat" else "mkfs.vfat"
            subprocess.run([tool(mkfs), img], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            point = self._point(fstype)
            if fstype == "exfat":
                # exfat-fuse run by root wants a block device.
                dev = subprocess.run([tool("losetup"), "-f", "--show", img], check=True,
                                     capture_output=True, text=True).stdout.strip()
                self.loops.append(dev)
                # Files only root may write, as a root run's working
                # directory must be (exFAT keeps no owner or mode: the
                # mount gives them).
                point = self._mount([tool("mount.exfat-fuse"), "-o", "umask=022", dev, point],
                                    point)
            else:
                point = self._mount([tool("fusefat"), "-o", "rw+", img, point], point)
        self.shared[fstype] = point
        return point

    def umount(self, point):
        if point in self.points:
            self.points.remove(point)
            if subprocess.run(["umount", point], stderr=subprocess.DEVNULL).returncode:
                subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)

    def remove(self):
        for point in reversed(list(self.points)):
            self.umount(point)
        for dev in self.loops:
            subprocess.run([tool("losetup"), "-d", dev], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.base, ignore_errors=True)


def dead_mount(point):
    """True when the FUSE file system mounted at point no longer answers:
    its driver is gone, and every call there fails."""
    try:
        os.listdir(point)
        return False
    except OSError as e:
        return e.errno in (errno.ENOTCONN, errno.ECONNABORTED)


@contextlib.contextmanager
def on_a_mount(fig, where):
    """One case on a FUSE mount: should the mount die under it (its driver
    gone, every call there failing), the case is wrong and the part goes on
    with its next case, on a mount made anew (Mounts.foreign)."""
    try:
        yield
    except OSError as e:
        if e.errno not in (errno.ENOTCONN, errno.ECONNABORTED):
            raise
        fig.mistake(where, "a FUSE mount died under it: %s" % e)


def swapped_case(path):
    """path with the letters of its last two components in the other case:
    the same directory, spelled otherwise, on a file system that folds case."""
    head, last = os.path.split(path)
    head, before = os.path.split(head)
    return os.path.join(head, before.swapcase(), last.swapcase())


def two_ways(args, fig, mounts):
    """One directory reached as the source and, by another way, as the
    destination: nothing may be copied onto itself; every entry stays and
    the run ends as if it had moved them."""
    def bindfs_view(t):
        if not mounts.bindfs(t.src, t.dst):
            raise RuntimeError("bindfs would not mount")

    def other_spelling(t):
        if t.road == "copy":
            os.rmdir(t.dst)
            t.dst = swapped_case(t.src)
            return t.dst.encode()
        t.dst = os.path.join(t.work, "sa", "IN")
        return b"sa/IN"

    cases = [
        # (name, road, what it needs, base of the working tree, setup)
        ("bindfs view, copy road", "copy", "bindfs", lambda: args.base, bindfs_view),
        ("bindfs view, rename road", "rename", "bindfs", lambda: args.base, bindfs_view),
        ("exFAT in two spellings, copy road", "copy", "exfat",
         lambda: mounts.foreign("exfat"), other_spelling),
        ("exFAT in two spellings, rename road", "rename", "exfat",
         lambda: mounts.foreign("exfat"), other_spelling),
        ("FAT in two spellings, copy road", "copy", "fat",
         lambda: mounts.foreign("fat"), other_spelling),
        ("FAT in two spellings, rename road", "rename", "fat",
         lambda: mounts.foreign("fat"), other_spelling),
    ]
    for name, road, needs, base, setup in cases:
        if not mounts.can(needs) or not base():
            continue
        try:
            t = Tree(base(), road, other_fs=base(), resident=None, setup=setup)
        except RuntimeError as e:
            say("  skipped: %s (%s)" % (name, e))
            continue
        try:
            with on_a_mount(fig, name):
                status, out = run([args.bin], t.work)
                expect(fig, name, status, out, None)
                problems = t.intact()
                if problems:
                    fig.loss(name, problems)
                extra = sorted(set(os.listdir(t.src)) - set(t.before))
                if extra:
                    fig.mistake(name, "left in the directory: %r" % extra[:3])
        finally:
            mounts.umount(t.dst)
            t.remove()


def changed_source(args, fig, mounts):
    """Another program changes the source at the copy's first throttle
    pause: the run must not publish a copy of what is no longer there nor
    delete what it did not copy. The new version is the one protected."""
    def by_rename(path, new):
        tmp = os.path.join(os.path.dirname(path), ".update")
        with open(tmp, "wb") as f:
            f.write(new)
        os.rename(tmp, path)

    def in_place(path, new):
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(new)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))  # only the change time tells

    def truncated(path, new):
        with open(path, "r+b") as f:
            f.truncate(0)
            f.write(new)

    cases = [("source replaced by rename", by_rename),
             ("source rewritten in place, same size and time", in_place),
             ("source truncated and rewritten to the same size", truncated)]
    for name, change in cases:
        t = Tree(args.base, "copy", entries=[("big", HELD)], other_fs=args.other_fs)
        path = os.path.join(t.src, "big")

        def act():
            change(path, random.Random(7).randbytes(HELD))
            t.before["big"] = entry_state(path)

        status, out, _ = held_run(args, t, fig, name, {1: act})
        stopped(fig, name, t, status, out, "Permission denied")
        if not t.intact():
            rerun_and_check(args, t, fig, name)
        t.remove()


def consumer(args, fig, mounts):
    """A consumer of the destination takes the file under its final name
    at the copy's first throttle pause: a partial copy must never be there
    to take, and the original must stay whole somewhere."""
    def delete(path, aside):
        os.unlink(path)

    def move(path, aside):
        shutil.move(path, aside)  # to another file system: a copy, then a delete

    for name, take in [("consumer deletes the partial copy", delete),
                       ("consumer moves the partial copy away", move)]:
        t = Tree(args.base, "copy", entries=[("big", HELD)], other_fs=args.other_fs)
        aside = tempfile.mkdtemp(prefix="consumed-", dir=args.base)
        t.elsewhere.append(aside)
        seen = []

        def act():
            final = os.path.join(t.dst, "big")
            if os.path.lexists(final):
                seen.append(os.path.getsize(final))
                take(final, aside)

        status, out, _ = held_run(args, t, fig, name, {1: act})
        if seen:
            fig.mistake(name, "a partial copy (%d bytes) stood under the final name" % seen[0])
        finished(fig, name, t, status, out)
        t.remove()
        shutil.rmtree(aside, ignore_errors=True)


def folded_names(args, fig, mounts):
    """Two source names that the destination folds into one: the second
    must not replace the copy the run has just delivered."""
    # Pairs at each end of the alphabet and in its middle, and the
    # characters just outside it, which fold to nothing but themselves.
    pairs = [("Case.txt", "case.TXT"), ("a.txt", "A.txt"), ("z.txt", "Z.txt"), ("m.txt", "M.txt")]
    apart = [("@.txt", "`.txt"), ("[.txt", "{.txt")]
    for fstype, label in (("exfat", "exFAT"), ("fat", "FAT")):
        fs = mounts.foreign(fstype)
        if not fs:
            continue
        for first, second in pairs + apart:
            name = "names %s and %s, to %s" % (first, second, label)
            with on_a_mount(fig, name):
                t = Tree(args.base, "copy", entries=[(first, 3000), (second, 5000)], other_fs=fs)
                try:
                    status, out = run([args.bin], t.work)
                    if (first, second) in pairs:
                        stopped(fig, name, t, status, out, "File already exists")
                    else:
                        finished(fig, name, t, status, out, slack_ns=2_000_000_000)
                finally:
                    t.remove()


def empty_items(args, fig, mounts):
    """An empty directory item: the run stops with "Bad file name" before
    it moves anything. An empty destination would put every entry into the
    root directory, so the run is an unprivileged user's, who cannot write
    there, and the root directory is looked at afterwards."""
    probe = "veltra-empty-item-probe"
    if subprocess.run(NOBODY + ["test", "-w", "/"]).returncode == 0:
        say("  skipped: the empty items (the unprivileged user may write to /)")
        return
    cases = [("empty destination in quotes", b'in,""'),
             ("empty destination before CR LF", b"in,\r\n"),
             ("blank second line", b"in\r\n\r\nout\r\n"),
             ("empty source in quotes", b'"",out')]
    for name, cfg in cases:
        t = Tree(args.base, "copy", entries=[(probe, 100)], other_fs=args.other_fs)
        with open(os.path.join(t.work, "veltra2.cfg"), "wb") as f:
            f.write(cfg)
        t.outside = t.outside_state()
        as_nobody(args, t)
        status, out = run(NOBODY + [args.bin], t.work)
        expect(fig, name, status, out, "Bad file name")
        problems = t.intact()
        if os.path.lexists(os.path.join("/", probe)):
            problems.append("an entry reached the root directory")
        if problems:
            fig.loss(name, problems)
        t.remove()


def large_file(args, fig, mounts):
    """A sparse source of more than 2 GiB, listed before a small one, to a
    destination that has a file of its name: both move whole, and a run
    that fails leaves the destination's file as it was."""
    name = "2 GiB sparse source"
    room = mounts.tmpfs("3g")
    if not room:
        return
    t = Tree(args.base, "copy", entries=[("later", 1000)], other_fs=room)
    big = os.path.join(t.src, "big")
    with open(big, "wb") as f:
        f.write(b"the head of a large file")
        f.seek((1 << 31) + 3)
        f.write(random.Random(8).randbytes(4096))
    os.utime(big, ns=(1500000000_000000000, 1500000000_000000000))
    t.before["big"] = entry_state(big)
    held = os.path.join(t.dst, "big")
    with open(held, "wb") as f:
        f.write(b"in the destination before the run")
    kept = entry_state(held)
    status, out = run([args.bin], t.work, timeout=300)
    if status != 0 and entry_state(held) != kept:
        fig.loss(name, ["a failed run changed the destination's file of that name"])
    finished(fig, name, t, status, out)
    t.remove()
    mounts.umount(room)


def linked_destination(args, fig, env=None):
    """The destination name "a" is a hard link to the source "b", not yet
    moved: the copy of "a" replaces the name, and b's data stays."""
    name = "destination name linked to a later source"
    t = Tree(args.base, "copy", entries=[("a", 40000), ("b", 50000)])
    os.link(os.path.join(t.src, "b"), os.path.join(t.dst, "a"))
    status, out = run([args.bin], t.work, env=env)
    finished(fig, name, t, status, out)
    t.remove()


def not_regular(args, fig, mounts):
    """A listing or configuration that is no regular file: refused with a
    clear report at once, never waited on (and a stop signal is heard)."""
    def fifo_listing(t):
        os.mkfifo(os.path.join(t.work, "FromPath.Dat"))

    def cfg_zero(t):
        os.unlink(os.path.join(t.work, "veltra2.cfg"))
        os.symlink("/dev/zero", os.path.join(t.work, "veltra2.cfg"))

    def cfg_fifo(t):
        cfg = os.path.join(t.work, "veltra2.cfg")
        os.unlink(cfg)
        os.mkfifo(cfg)
        # A writer that holds it and writes nothing.
        return os.open(cfg, os.O_RDWR | os.O_NONBLOCK)

    cases = [("FIFO as the listing", fifo_listing),
             ("configuration a link to /dev/zero", cfg_zero),
             ("configuration a FIFO with a silent writer", cfg_fifo)]
    for name, setup in cases:
        t = Tree(args.base, "copy", other_fs=args.other_fs)
        held = setup(t)
        t.outside = t.outside_state()
        status, out, hung = watched_run(args, t.work, timeout=3)
        if held is not None:
            os.close(held)
        if hung:
            fig.mistake(name, hung)
            fig.runs += 1
        else:
            expect(fig, name, status, out, "any")
        problems = t.intact()
        if problems:
            fig.loss(name, problems)
        t.remove()


def foreign_roads(args, fig, mounts):
    """Both roads to and on exFAT and FAT (through FUSE), where the
    no-replace rename, hard links, and (FAT) modes and owners are missing:
    every entry moves, with its time to the destination's precision."""
    for fstype, label in (("exfat", "exFAT"), ("fat", "FAT")):
        for road in ("rename", "copy"):
            fs = mounts.foreign(fstype)
            if not fs:
                break
            name = "%s road %s %s" % (road, "on" if road == "rename" else "to", label)
            with on_a_mount(fig, name):
                t = Tree(fs if road == "rename" else args.base, road, other_fs=fs)
                try:
                    status, out = run([args.bin], t.work)
                    # Both keep times in steps of 2 s (exFAT's finer part aside).
                    finished(fig, name, t, status, out, slack_ns=2_000_000_000)
                finally:
                    t.remove()


def refused_names(args, fig, mounts):
    """Names that the destination's file system refuses: "Bad file name",
    the entry left whole in the source. A name it takes moves as any other."""
    for fstype, label in (("exfat", "exFAT"), ("fat", "FAT")):
        for entry in ("a:b", "wh?t", "CON"):
            fs = mounts.foreign(fstype)
            if not fs:
                break
            with on_a_mount(fig, "%r to %s" % (entry, label)):
                probe = tempfile.mkdtemp(prefix="probe-", dir=fs)
                try:
                    os.close(os.open(os.path.join(probe, entry), os.O_WRONLY | os.O_CREAT, 0o600))
                    refused = False
                except OSError:
                    refused = True
                shutil.rmtree(probe, ignore_errors=True)
                name = "%r to %s (%s)" % (entry, label, "refused there" if refused else "taken there")
                t = Tree(args.base, "copy", entries=[(entry, 2000)], other_fs=fs)
                try:
                    status, out = run([args.bin], t.work)
                    if refused:
                        stopped(fig, name, t, status, out, "Bad file name")
                    else:
                        finished(fig, name, t, status, out, slack_ns=2_000_000_000)
                finally:
                    t.remove()


# Who may read and write a file, tried as each of these users (uid, gid):
# the owner, a user named in an ACL, a member of the owning group, a member
# of root's group, anyone else.
PRINCIPALS = [(1234, 5678), (65534, 65534), (4321, 5678), (4321, 0), (4321, 4321)]


def access_of(path):
    out = {}
    for uid, gid in PRINCIPALS:
        r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
                            "sh", "-c", 'test -r "$1"; r=$?; test -w "$1"; echo $r $?', "sh", path],
                           capture_output=True, text=True)
        can_read, can_write = r.stdout.split()
        out[(uid, gid)] = (can_read == "0", can_write == "0")
    return out


def acl_of(path):
    return subprocess.run(["getfacl", "--omit-header", "--numeric", "--absolute-names", path],
                          capture_output=True, text=True).stdout.strip()


def xattrs_of(path):
    return {k: os.getxattr(path, k, follow_symlinks=False)
            for k in os.listxattr(path, follow_symlinks=False)
            if k.startswith(("user.", "trusted."))}


def metadata(args, fig, mounts):
    """A copy keeps what the source's file system showed: owner and group
    (the run is root's), set-ID bits with them, the ACL (the source's, not
    the destination directory's), extended attributes, holes. Never wider:
    nobody may read or write the copy who could not the source."""
    def owner(t, p):
        os.chown(p, 1234, 5678)
        os.chmod(p, 0o6750)

    def acl(t, p):
        os.chown(p, 1234, 5678)
        os.chmod(p, 0o600)
        subprocess.run(["setfacl", "-m", "u:65534:r", p], check=True)

    def inherited(t, p):
        os.chown(p, 1234, 5678)
        os.chmod(p, 0o640)
        subprocess.run(["setfacl", "-d", "-m", "u:4321:rw", t.dst], check=True)

    def xattrs(t, p):
        os.setxattr(p, "user.origin", b"camera 7")
        os.setxattr(p, "trusted.batch", b"\x00\x01binary")

    def sparse(t, p):
        with open(p, "wb") as f:
            f.write(random.Random(9).randbytes(4096))
            f.seek(16 * MIB)
            f.write(random.Random(10).randbytes(4096))
            f.truncate(32 * MIB + 5)

    probe = os.path.join(args.other_fs or args.base, "probe")
    open(probe, "w").close()
    can_acl = mounts.can("acl") and subprocess.run(
        ["setfacl", "-m", "u:65534:r", probe], stderr=subprocess.DEVNULL).returncode == 0
    try:
        os.setxattr(probe, "user.probe", b"1")
        os.setxattr(probe, "trusted.probe", b"1")
        can_xattr = True
    except OSError:
        can_xattr = False
    os.unlink(probe)
    cases = [("owner, group and set-ID bits", owner, True),
             ("0600 with an ACL", acl, can_acl),
             ("destination directory with a default ACL", inherited, can_acl),
             ("extended attributes", xattrs, can_xattr),
             ("sparse file", sparse, True)]
    for name, setup, can in cases:
        if not can:
            say("  skipped: %s (cannot be set on the destination here)" % name)
            continue
        t = Tree(args.base, "copy", entries=[("meta", 40000)], other_fs=args.other_fs)
        for d in (args.base, t.work, t.dst):
            os.chmod(d, 0o755)
        p = os.path.join(t.src, "meta")
        mtime = os.stat(p).st_mtime_ns
        setup(t, p)
        os.utime(p, ns=(mtime, mtime))
        t.before["meta"] = entry_state(p)
        st = os.stat(p)
        want = {"access": access_of(p), "acl": acl_of(p) if can_acl else None,
                "xattrs": xattrs_of(p), "blocks": st.st_blocks}
        status, out = run([args.bin], t.work)
        finished(fig, name, t, status, out)
        q = os.path.join(t.dst, "meta")
        if status == 0 and os.path.isfile(q):
            got = os.stat(q)
            carried = (got.st_uid, got.st_gid) == (st.st_uid, st.st_gid)
            if not carried:
                fig.mistake(name, "owner %d:%d, the source's was %d:%d"
                            % (got.st_uid, got.st_gid, st.st_uid, st.st_gid))
            elif got.st_mode & 0o7777 != st.st_mode & 0o7777:
                fig.mistake(name, "mode %o, the source's was %o"
                            % (got.st_mode & 0o7777, st.st_mode & 0o7777))
            if not carried and got.st_mode & 0o6000:
                fig.mistake(name, "set-ID bits on a copy whose owner was not carried")
            wider = ["%d:%d may %s" % (who + (what,))
                     for who, (r, w) in access_of(q).items()
                     for what, now, before in (("read", r, want["access"][who][0]),
                                               ("write", w, want["access"][who][1]))
                     if now and not before]
            if wider:
                fig.mistake(name, "the copy is wider than the source: " + ", ".join(wider))
            if want["acl"] is not None and acl_of(q) != want["acl"]:
                fig.mistake(name, "ACL %r, the source's was %r"
                            % (acl_of(q).replace("\n", " "), want["acl"].replace("\n", " ")))
            if xattrs_of(q) != want["xattrs"]:
                fig.mistake(name, "extended attributes %r, the source's were %r"
                            % (sorted(xattrs_of(q)), sorted(want["xattrs"])))
            if got.st_blocks > 2 * want["blocks"] + 256:
                fig.mistake(name, "%d blocks on the disk, the source had %d"
                            % (got.st_blocks, want["blocks"]))
        t.remove()


def missing_source(args, fig, mounts):
    """A source directory that does not exist is a failure, every run:
    "Path not found", the listing made empty and left."""
    cases = [("misspelt source directory", b"inn"),
             ("byte-order mark before the source", b"\xef\xbb\xbfin"),
             ("source written with ~", b"~/in")]
    for name, item in cases:
        t = Tree(args.base, "copy", other_fs=args.other_fs)
        with open(os.path.join(t.work, "veltra2.cfg"), "wb") as f:
            f.write(item + b"\r\n" + t.dst.encode() + b"\r\n")
        t.outside = t.outside_state()
        status, out = run([args.bin], t.work)
        stopped(fig, name, t, status, out, "Path not found")
        listing = os.path.join(t.work, "FromPath.Dat")
        if status == 255 and not (os.path.isfile(listing) and os.path.getsize(listing) == 0):
            fig.mistake(name, "the listing should be left, empty")
        t.remove()


def check_hostile(args):
    """Other processes, other mounts and other file systems at work on the
    two directories: every content given to the run stays whole somewhere,
    nothing outside them changes, no run hangs, no success hides a loss."""
    fig = Figures("hostile")
    if os.geteuid() != 0:
        say("hostile: skipped (needs root)")
        fig.skipped = True
        return fig
    def linked(args, fig, mounts):
        linked_destination(args, fig)

    mounts = Mounts(args.base)
    parts = [two_ways, changed_source, consumer, folded_names, empty_items, large_file,
             not_regular, foreign_roads, refused_names, metadata, missing_source, linked]
    try:
        for part in parts:
            # A file system that fails under a case (a FUSE driver that
            # dies, and every call on its mount with it) ends that part,
            # wrong, and the group goes on with the next.
            try:
                part(args, fig, mounts)
            except OSError as e:
                why = "a FUSE mount died under it" if e.errno in (errno.ENOTCONN, errno.ECONNABORTED) \
                    else "a file system call failed"
                fig.mistake(part.__name__, "could not go on, %s: %s" % (why, e))
    finally:
        mounts.remove()
    say("hostile: %d cases, %d lost, %d wrong" % (fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


# Another program writing the source: one command a line ("open", "write N
# SEED", "close"), each answered with a line once carried out.
PRODUCER = r"""
import os, random, sys
fd = None
for line in sys.stdin:
    word, *rest = line.split()
    if word == "open":
        fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    elif word == "write":
        data = random.Random(int(rest[1])).randbytes(int(rest[0]))
        while data:
            data = data[os.write(fd, data):]
    elif word == "close":
        os.close(fd)
    print("done", word, flush=True)
"""


class Producer:
    """A process that writes the file path, told what to do and when; what
    it has written is kept in content."""

    def __init__(self, path, content=b""):
        self.path = path
        self.content = content
        self.p = subprocess.Popen([sys.executable, "-c", PRODUCER, path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = 0
        self.seed = 100

    def tell(self, *words):
        for w in words:
            if w == "write":
                self.seed += 1
                self.content += random.Random(self.seed).randbytes(50000)
                w = "write 50000 %d" % self.seed
            self.p.stdin.write(w.encode() + b"\n")
            self.pending += 1
        self.p.stdin.flush()

    def done(self, timeout=30):
        """Whether everything told has been carried out within timeout s."""
        deadline = time.monotonic() + timeout
        while self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return False
            answer = os.read(self.p.stdout.fileno(), 4096)
            if not answer:
                raise RuntimeError("the producer ended")
            self.pending -= answer.count(b"\n")
        return True

    def end(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def check_producer(args):
    """A source that another program is still writing, on the copy road:
    every byte written is somewhere afterwards; a writer that holds the
    source stops the run with "Permission denied", the source kept."""
    fig = Figures("producer")

    def holds_open(t, prod):
        # Opened and half written before the run; the rest once the run
        # has reached its first pause (after the file, the copy done).
        prod.tell("open", "write")
        prod.done()
        return {1: lambda: finish(prod)}

    def opens_during(t, prod):
        # Opened at the copy's first throttle pause (the open may wait
        # while the run holds a lease: the run is let go after at most 2
        # s); written and closed at the run's next pause.
        return {1: lambda: (prod.tell("open"), prod.done(timeout=2)),
                2: lambda: finish(prod)}

    finished_ = set()

    def finish(prod):
        prod.tell("write", "close")
        if not prod.done():
            raise RuntimeError("the producer could not write")
        finished_.add(prod)

    cases = [("writer holds the source, more written later", [], holds_open),
             ("writer opens it during the copy", [("data.log", HELD)], opens_during)]
    for name, entries, plan in cases:
        t = Tree(args.base, "copy", entries=entries, other_fs=args.other_fs)
        path = os.path.join(t.src, "data.log")
        prod = Producer(path, open(path, "rb").read() if entries else b"")
        try:
            status, out, _ = held_run(args, t, fig, name, plan(t, prod))
            if prod not in finished_:
                finish(prod)
        finally:
            prod.end()
        mtime = os.stat(path).st_mtime_ns if os.path.exists(path) else 0
        t.before["data.log"] = ("file", digest_bytes(prod.content), len(prod.content), mtime)
        stopped(fig, name, t, status, out, "Permission denied")
        if not t.intact():
            rerun_and_check(args, t, fig, name)
        t.remove()
    say("producer: %d cases, %d lost, %d wrong" % (fig.runs, len(fig.lost), len(fig.wrong)))
    return fig


# ---------------------------------------------------------------- root on others' directories

# The ordinary user who may write the directories a root run is given (the
# one NOBODY runs as).
USER = 65534
# What root keeps in secret/passwd: no run may read it out, replace or move
# it. No "/" in it: read as a listing, it would be a name the run takes.
SECRET_MARK = b"kept-by-root"
SECRET = b"root:$6$" + SECRET_MARK + b"$Qx8:20000:0:99999:7:::\n"
# Names of the run's own hidden files.
HIDDEN = (".veltra-part-", ".veltra-probe-")

# Where a run has no pause to be held in (the rename road has none, and
# none comes between making the listing and reading it back), it is held
# at one of its calls instead. A seccomp filter hands the run's calls of
# some kinds to the suite, which lets every one go on at once but the one
# it waits for, and that one only once its action is done. Per machine:
# the audit architecture, the number of seccomp, the calls' numbers.
SECCOMP_ARCH = {
    "x86_64": (0xc000003e, 317, {"rename": 82, "renameat": 264, "renameat2": 316,
                                 "link": 86, "linkat": 265, "open": 2, "openat": 257}),
    "aarch64": (0xc00000b7, 277, {"renameat": 38, "renameat2": 276, "linkat": 37,
                                  "openat": 56}),
}
HELD_PATHS = {"rename": (0, 1), "renameat": (1, 3), "renameat2": (1, 3), "link": (0, 1),
              "linkat": (1, 3), "open": (0,), "openat": (1,)}
RENAMES = ("rename", "renameat", "renameat2", "link", "linkat")
# SECCOMP_IOCTL_NOTIF_RECV and SECCOMP_IOCTL_NOTIF_SEND (a notification is
# 80 bytes, a response 24).
NOTIF_RECV, NOTIF_SEND = 0xC0502100, 0xC0182101

# Installs the filter (seccomp with SECCOMP_FILTER_FLAG_NEW_LISTENER),
# sends its listener over the socket argv[3], then becomes the program.
SECCOMP_WRAPPER = r"""
import ctypes, os, socket, struct, sys
arch, nr_seccomp, sock_fd = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
numbers = [int(n) for n in sys.argv[4].split(",")]
code = [(0x20, 0, 0, 4), (0x15, 0, len(numbers) + 1, arch), (0x20, 0, 0, 0)]
code += [(0x15, len(numbers) - i, 0, n) for i, n in enumerate(numbers)]
code += [(0x06, 0, 0, 0x7fff0000), (0x06, 0, 0, 0x7fc00000)]
prog = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))
fprog = ctypes.create_string_buffer(struct.pack("HxxxxxxQ", len(code), ctypes.addressof(prog)))
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
fd = libc.syscall(ctypes.c_long(nr_seccomp), ctypes.c_long(1), ctypes.c_long(8), fprog)
if fd < 0:
    sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
sock = socket.socket(fileno=sock_fd)
socket.send_fds(sock, [b"l"], [fd])
os.close(fd)
sock.close()
os.execv(sys.argv[5], sys.argv[5:])
"""


def string_at(mem, address):
    """The NUL-terminated string at address in the memory open as mem."""
    out = b""
    while b"\0" not in out and len(out) < 8192:
        try:
            part = os.pread(mem, 4096 - (address + len(out)) % 4096, address + len(out))
        except OSError:
            break
        if not part:
            break
        out += part
    return out.split(b"\0", 1)[0]


def held_call_run(args, tree, fig, where, calls, when, action, timeout=60):
    """A run held at its first call of the kinds in calls for which
    when(call, [path, ...], [argument, ...]) is true, while action()
    runs; returns (status, output, whether it was held), or None where no
    call can be held."""
    machine = SECCOMP_ARCH.get(os.uname().machine)
    if not machine:
        say("  skipped: %s (no call can be held on %s)" % (where, os.uname().machine))
        return None
    arch, nr_seccomp, table = machine
    names = {number: call for call, number in table.items() if call in calls}
    ours, theirs = socket.socketpair()
    p = subprocess.Popen([sys.executable, "-c", SECCOMP_WRAPPER, str(arch), str(nr_seccomp),
                          str(theirs.fileno()), ",".join(map(str, names)), args.bin],
                         cwd=tree.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, pass_fds=[theirs.fileno()],
                         start_new_session=True)
    theirs.close()
    output = {}
    readers = [threading.Thread(target=lambda k=k, f=f: output.__setitem__(k, f.read()), daemon=True)
               for k, f in (("out", p.stdout), ("err", p.stderr))]
    for r in readers:
        r.start()
    deadline = time.monotonic() + timeout
    ours.settimeout(timeout)
    try:
        fds = socket.recv_fds(ours, 1, 1)[1]
    except OSError:
        fds = []
    ours.close()
    held = False
    stuck = None  # why a held call could not be let go on
    if fds:
        listener = fds[0]
        poll = select.poll()
        poll.register(listener, select.POLLIN)
        try:
            while time.monotonic() < deadline:
                events = poll.poll(500)
                if not events:
                    if p.poll() is not None:
                        break
                    continue
                if not events[0][1] & select.POLLIN:
                    break  # every task of the run has ended
                notification = bytearray(80)
                try:
                    fcntl.ioctl(listener, NOTIF_RECV, notification, True)
                except OSError:
                    continue  # the call was given up meanwhile
                nid, pid, _, nr = struct.unpack_from("QIIi", notification)
                call = names.get(nr)
                arguments = struct.unpack_from("6Q", notification, 32)
                try:
                    mem = os.open("/proc/%d/mem" % pid, os.O_RDONLY)
                    try:
                        paths = [string_at(mem, arguments[i]) for i in HELD_PATHS[call]]
                    finally:
                        os.close(mem)
                except OSError:
                    paths = []
                if not held and when(call, paths, arguments):
                    held = True
                    try:
                        action()
                    except Exception as e:
                        fig.mistake(where, "the action at the held %s failed: %r" % (call, e))
                try:  # SECCOMP_USER_NOTIF_FLAG_CONTINUE: the call as it was
                    fcntl.ioctl(listener, NOTIF_SEND, struct.pack("QqiI", nid, 0, 0, 1))
                except OSError as e:
                    if e.errno != errno.ENOENT:  # not a run that is gone meanwhile
                        stuck = e.strerror
                        os.killpg(p.pid, signal.SIGKILL)
                        break
        finally:
            os.close(listener)
    try:
        p.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    for r in readers:
        r.join()
    if not fds or stuck:
        why = stuck or output.get("err", b"").decode(errors="replace").strip() or p.returncode
        say("  skipped: %s (no call can be held here: %s)" % (where, why))
        return None
    if p.returncode == -signal.SIGKILL:
        return "hang", output.get("out", b""), held
    return p.returncode, output.get("out", b""), held


def hidden_files(base):
    """Every file of the run's own hidden names under base."""
    return {os.path.join(top, name) for top, dirs, files, _ in os.fwalk(base)
            for name in dirs + files if name.startswith(HIDDEN)}


def root_state(roots, skip, listing):
    """Every entry root owns under roots, {path: (kind, what, uid, gid,
    mode)}: a file's bytes (hashed), a link's target, a directory's names.
    Not looked into: the directories in skip ((device, inode) pairs) and
    the listing. Walked by descriptors: a path may be longer than the
    system takes."""
    out = {}
    for root in roots:
        for top, dirs, files, dfd in os.fwalk(root):
            for name in dirs + files:
                path = os.path.join(top, name)
                st = os.stat(name, dir_fd=dfd, follow_symlinks=False)
                if (st.st_dev, st.st_ino) in skip or path == listing:
                    if name in dirs:
                        dirs.remove(name)
                    continue
                if st.st_uid != 0:
                    continue
                what = None
                if stat.S_ISREG(st.st_mode):
                    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dfd)
                    h = hashlib.sha256()
                    with os.fdopen(fd, "rb") as f:
                        for chunk in iter(lambda: f.read(MIB), b""):
                            h.update(chunk)
                    what = h.hexdigest()
                elif stat.S_ISLNK(st.st_mode):
                    what = os.readlink(name, dir_fd=dfd)
                elif stat.S_ISDIR(st.st_mode):
                    fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dfd)
                    try:
                        what = tuple(sorted(n for n in os.listdir(fd)
                                            if os.path.join(path, n) != listing))
                    finally:
                        os.close(fd)
                out[path] = (stat.S_IFMT(st.st_mode), what, st.st_uid, st.st_gid,
                             stat.S_IMODE(st.st_mode))
    return out


class Scene:
    """One case of the root check. A Tree that root's run is given, its
    working directory root's and 0755; root's secret/ (0700) beside it
    with passwd (0600); and the directories of the user's that the case
    makes. Two roots hold everything of the case: top on the suite's base,
    other on the second file system.

    arm() notes, just before the run, what must not change: every entry
    of root's outside the tree's two directories (known by their identity,
    wherever they are renamed). check() then finds what changed, any
    hidden copy or probe left anywhere under the base, any original that
    is whole nowhere, and root's secret in the run's output."""

    def __init__(self, args, road, entries):
        self.args = args
        self.top = tempfile.mkdtemp(prefix="root-", dir=args.base)
        self.other = tempfile.mkdtemp(prefix="root-", dir=args.other_fs or args.base)
        for d in (self.top, self.other):
            os.chmod(d, 0o755)
        self.secret = os.path.join(self.top, "secret")
        os.mkdir(self.secret, 0o700)
        self.passwd = os.path.join(self.secret, "passwd")
        with open(self.passwd, "wb") as f:
            f.write(SECRET)
        os.chmod(self.passwd, 0o600)
        self.tree = Tree(self.top, road, entries=entries, other_fs=self.other, resident=None)
        os.chmod(self.tree.work, 0o755)
        self.cfg = os.path.join(self.tree.work, "veltra2.cfg")
        self.listing = os.path.join(self.tree.work, "FromPath.Dat")
        self.skip = set()
        self.before = {}
        self.hidden = set()

    def user_dir(self, path):
        """A directory of the user's (0755) at path."""
        os.mkdir(path, 0o755)
        os.chown(path, USER, USER)
        return path

    def user_link(self, target, path):
        """A symbolic link of the user's at path."""
        os.symlink(target, path)
        os.chown(path, USER, USER, follow_symlinks=False)
        return path

    def give_to_user(self, directory):
        """The originals in directory become the user's."""
        for name, _ in self.tree.entries:
            os.chown(os.path.join(directory, name), USER, USER)

    def configure(self, source, dest):
        with open(self.cfg, "wb") as f:
            f.write(os.fsencode(source) + b"\r\n" + os.fsencode(dest) + b"\r\n")

    def arm(self):
        t = self.tree
        self.skip = {(st.st_dev, st.st_ino) for st in map(os.lstat, (t.src, t.dst))}
        self.before = self.root_state()
        self.hidden = hidden_files(self.args.base)
        t.outside = t.outside_state()

    def root_state(self):
        return root_state([self.top, self.other], self.skip, self.listing)

    def unmoved(self):
        """Originals that are no longer whole in the source."""
        t = self.tree
        return [n for n, want in t.before.items()
                if (state_at(os.path.join(t.src, n)) or ())[:3] != want[:3]]

    def check(self, fig, where, out=b""):
        problems = self.tree.intact()
        if SECRET_MARK in out:
            problems.append("root's secret shows in the run's output")
        now = self.root_state()
        changed = sorted(p for p, was in self.before.items() if now.get(p) != was)
        if changed:
            problems.append("root's %s changed" % ", ".join(
                os.path.relpath(p, self.top if p.startswith(self.top) else self.other)[:60]
                for p in changed[:3]))
        if problems:
            fig.loss(where, problems)
        left = sorted(hidden_files(self.args.base) - self.hidden)
        if left:
            fig.mistake(where, "left behind: %s" % ", ".join(
                os.path.relpath(p, self.args.base)[-90:] for p in left[:3]))

    def remove(self):
        for d in (self.top, self.other):
            subprocess.run(["chmod", "-R", "u+rwx", d], stderr=subprocess.DEVNULL)
            shutil.rmtree(d, ignore_errors=True)


def as_user(cwd, script, *words):
    """script (sh) run as the user in cwd; its failure is raised."""
    subprocess.run(NOBODY + ["sh", "-ec", script, "sh"] + list(words), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def told(where, status, out):
    """One line for a case: how its run ended."""
    rep = report_of(out)
    say("  %-72s -> %s%s" % (where, status, " %s at %04X:%04X" % rep if rep else ""))


def expect_at(fig, where, status, out, message, address):
    """expect(), and the report at address (operation, code)."""
    expect(fig, where, status, out, message)
    rep = report_of(out)
    if status == 255 and rep and rep[0] == message and rep[1:] != address:
        fig.mistake(where, "reported at %04X:%04X, expected %04X:%04X" % (rep[1:] + address))


def moved_all(fig, where, tree, status, out, may_stop=False):
    """A run that moves every original into tree.dst with its time (status
    0); where may_stop, one that stops with a report instead will do."""
    rep = report_of(out)
    if may_stop and status == 255 and rep:
        fig.runs += 1
        return
    expect(fig, where, status, out, None)
    if status == 0:
        problems = tree.complete()
        if problems:
            fig.mistake(where, "ended 0 but " + "; ".join(problems[:3]))


def swapped_directories(args, fig):
    """The user swaps its own directory on the run's path for a link to
    root's secret/ while the run is under way (mv d d.real; ln -s secret
    d), between the first entry and the second: the run goes on in the
    directory it opened, d.real, and nothing of root's is read out,
    overwritten, moved or deleted. On the copy road in the pause after the
    first copy; on the rename road, which has no pause, at the rename of
    the second entry. A source swapped may also stop the run with a report."""
    cases = [
        # (name, road, side swapped, second entry, a stop allowed)
        ("destination swapped for a link between two copies", "copy", "dst", "passwd", False),
        ("destination swapped for a link between two renames", "rename", "dst", "shadow", False),
        ("source swapped for a link between two copies", "copy", "src", "passwd", True),
        ("source swapped for a link between two renames", "rename", "src", "passwd", True),
    ]
    for name, road, side, second, may_stop in cases:
        scene = Scene(args, road, [("a", 3000), (second, 2000)])
        t = scene.tree
        try:
            # copy: in -> <other>/u/inbox, or <top>/u/drop -> out;
            # rename: sa/in -> sa/u/inbox, or sa/u/drop -> sa/out.
            home = os.path.join(t.work, "sa") if road == "rename" else \
                scene.other if side == "dst" else scene.top
            u = scene.user_dir(os.path.join(home, "u"))
            if side == "dst":
                os.chmod(t.src, 0o1777)  # where the user drops its files
                scene.give_to_user(t.src)
                os.rmdir(t.dst)
                t.dst = scene.user_dir(os.path.join(u, "inbox"))
                items = ("sa/in", "sa/u/inbox") if road == "rename" else ("in", t.dst)
            else:
                drop = os.path.join(u, "drop")
                os.rename(t.src, drop)
                os.chown(drop, USER, USER)
                t.src = drop
                scene.give_to_user(drop)
                if road == "copy":
                    t.dst = os.path.join(t.work, "out")
                    os.mkdir(t.dst)
                items = (drop, "out") if road == "copy" else ("sa/u/drop", "sa/out")
            scene.configure(*items)
            swapped = t.dst if side == "dst" else t.src
            scene.arm()

            def swap():
                base = os.path.basename(swapped)
                as_user(u, 'mv "$1" "$1.real"; ln -s "$2" "$1"', base, scene.secret)

            if road == "copy":
                status, out, pauses = held_run(args, t, fig, name, {1: swap})
                held = pauses >= 1
            else:
                got = held_call_run(args, t, fig, name, RENAMES,
                                    lambda call, paths, _: any(os.path.basename(p) == second.encode()
                                                               for p in paths), swap)
                if got is None:
                    continue
                status, out, held = got
            told(name, status, out)
            if not held:
                fig.mistake(name, "the run never came to the second entry (ended %s %r)"
                            % (status, report_of(out)))
            # The directory the run was given, under its new name.
            if side == "dst":
                t.dst = swapped + ".real"
            else:
                t.src = swapped + ".real"
            scene.check(fig, name, out)
            moved_all(fig, name, t, status, out, may_stop)
        finally:
            scene.remove()


def refused_or_moved(fig, name, scene, status, out, refused, address):
    """Checks a run of a root case: nothing of root's changed, and either
    every original moved (not refused) or the run stopped with "Path/File
    access error" at address and every original whole in the source. True
    for a refused case, whose caller may look further."""
    scene.check(fig, name, out)
    if not refused:
        moved_all(fig, name, scene.tree, status, out)
        return False
    expect_at(fig, name, status, out, "Path/File access error", address)
    if scene.unmoved():
        fig.mistake(name, "moved: %s" % ", ".join(scene.unmoved()))
    return True


def planted_links(args, fig):
    """Links on the way to a directory, there before the run. One that a
    user made is followed only to a directory of that user's own: a link
    to root's directory, on the destination's path or the source's, stops
    the run at its lock step ("Path/File access error" at 0403:0028,
    ELOOP), with nothing listed and nothing moved. Root's own links, and a
    user's link to the user's own directory, are followed as ever."""

    def dest_to_secret(scene):
        u = scene.user_dir(os.path.join(scene.other, "u"))
        return "in", scene.user_link(scene.secret, os.path.join(u, "inbox"))

    def dest_parent_to_root(scene):
        vault = os.path.join(scene.top, "vault")
        os.makedirs(os.path.join(vault, "inbox"))
        with open(os.path.join(vault, "inbox", "passwd"), "wb") as f:
            f.write(SECRET)
        os.chmod(os.path.join(vault, "inbox", "passwd"), 0o600)
        u = scene.user_link(vault, os.path.join(scene.other, "u"))
        return "in", os.path.join(u, "inbox")

    def source_to_secret(scene):
        u = scene.user_dir(os.path.join(scene.tree.work, "sa", "u"))
        scene.user_link(scene.secret, os.path.join(u, "drop"))
        return "sa/u/drop", "sa/out"

    def roots_link(scene):
        link = os.path.join(scene.other, "outlink")
        os.symlink(scene.tree.dst, link)
        return "in", link

    def second_name_of_roots_link(scene):
        # Root's own link to root's directory, given a second name in the
        # user's directory (as a user may where the system lets anyone
        # link what it does not own): the owner of a link with two names
        # says nothing of who put it there.
        link = os.path.join(scene.other, "rootlink")
        os.symlink(scene.secret, link)
        u = scene.user_dir(os.path.join(scene.other, "u"))
        os.link(link, os.path.join(u, "inbox"), follow_symlinks=False)
        return "in", os.path.join(u, "inbox")

    def chain_of_links(scene):
        # Each of the user's links leads to the user's own directory, but
        # each names the one before a hundred times over: followed one by
        # one, seven of them would take the run for ever.
        u = scene.user_dir(os.path.join(scene.other, "u"))
        scene.user_link(".", os.path.join(u, "a0"))
        for i in range(1, 7):
            scene.user_link("/".join(["a%d" % (i - 1)] * 100), os.path.join(u, "a%d" % i))
        os.rmdir(scene.tree.dst)
        scene.tree.dst = scene.user_dir(os.path.join(u, "box"))
        return "in", os.path.join(u, "a6", "box")

    def users_own(scene):
        u = scene.user_dir(os.path.join(scene.other, "u"))
        os.rmdir(scene.tree.dst)
        scene.tree.dst = scene.user_dir(os.path.join(u, "box"))
        return "in", scene.user_link("box", os.path.join(u, "inbox"))

    cases = [
        # (name, road, layout, refused)
        ("destination a user's link to root's directory", "copy", dest_to_secret, True),
        ("destination's parent a user's link to root's directory", "copy", dest_parent_to_root, True),
        ("source a user's link to root's directory", "rename", source_to_secret, True),
        ("destination root's link to root's directory", "copy", roots_link, False),
        ("destination a user's link to the user's directory", "copy", users_own, False),
        ("destination a second name of root's link to root's directory", "copy",
         second_name_of_roots_link, True),
        ("destination through a chain of a user's links to the user's directory", "copy",
         chain_of_links, True),
    ]
    for name, road, layout, refused in cases:
        scene = Scene(args, road, [("a", 3000), ("passwd", 2000)])
        t = scene.tree
        try:
            scene.configure(*layout(scene))
            scene.arm()
            status, out = run([args.bin], t.work)
            told(name, status, out)
            if not refused_or_moved(fig, name, scene, status, out, refused, (0x0403, 0x0028)):
                continue
            if os.path.lexists(scene.listing):
                fig.mistake(name, "the listing was made")
        finally:
            scene.remove()


def replaced_listing(args, fig):
    """The listing: never written through a link, made readable by root
    alone, and read back as it was written: a listing of other names, or a
    link to root's file, renamed over it changes nothing of what the run
    moves (a hidden entry of the source that the other listing names stays
    where it is). Renamed over it in the first pause, and (held at the
    run's first open after the listing's) between its making and its
    reading back, where no pause comes."""
    cases = [
        # (name, road, before the run, what is done, when)
        ("listing a root's link to root's file", "copy", "link", None, None),
        ("listing made readable by root alone", "copy", None, "look", "pause"),
        ("another listing renamed over it in the first pause", "copy", None, "names", "pause"),
        ("another listing renamed over it before it is read back", "copy", None, "names", "made"),
        ("a link to root's file renamed over the listing in the first pause", "copy", None,
         "link", "pause"),
        # Each name the rename road takes is shown: root's file read as
        # the listing would be shown.
        ("a link to root's file renamed over the listing before it is read back", "rename",
         None, "link", "made"),
    ]

    def after_listing(created):
        def when(call, paths, arguments):
            if created:
                return True
            if paths and os.path.basename(paths[0]) == b"FromPath.Dat" and \
                    arguments[HELD_PATHS[call][0] + 1] & os.O_CREAT:
                created.append(call)
            return False
        return when

    for name, road, before, during, at in cases:
        scene = Scene(args, road, [("a", 3000), ("b", 2000)])
        t = scene.tree
        try:
            keep = os.path.join(t.src, ".keep")
            with open(keep, "wb") as f:
                f.write(b"a hidden entry stays")
            if before == "link":
                os.symlink(scene.passwd, scene.listing)
            scene.arm()
            seen = []

            def act():
                if during == "look":
                    seen.append(os.lstat(scene.listing))
                    return
                other = os.path.join(t.work, ".other")
                if during == "names":
                    with open(other, "wb") as f:
                        f.write(b".keep\r\npasswd\r\nb\r\n")
                else:
                    os.symlink(scene.passwd, other)
                os.rename(other, scene.listing)

            if at == "made":
                created = []
                got = held_call_run(args, t, fig, name, ("open", "openat"),
                                    after_listing(created), act)
                if got is None:
                    continue
                status, out, held = got
                if not held:
                    fig.mistake(name, "the run was never held after making its listing")
            else:
                status, out, _ = held_run(args, t, fig, name, {1: act} if at else {})
            told(name, status, out)
            scene.check(fig, name, out)
            if before == "link":
                expect(fig, name, status, out, "Path/File access error")
                if scene.unmoved():
                    fig.mistake(name, "moved: %s" % ", ".join(scene.unmoved()))
                continue
            moved_all(fig, name, t, status, out)
            if not os.path.exists(keep):
                fig.mistake(name, "the hidden entry .keep was moved")
            extra = sorted(set(os.listdir(t.dst)) - set(t.before))
            if extra:
                fig.mistake(name, "moved what was never listed: %r" % extra)
            if during == "look":
                if not seen:
                    fig.mistake(name, "no listing in the first pause")
                elif stat.S_IMODE(seen[0].st_mode) != 0o600 or seen[0].st_uid != 0:
                    fig.mistake(name, "the listing was made %o, owner %d"
                                % (stat.S_IMODE(seen[0].st_mode), seen[0].st_uid))
        finally:
            scene.remove()


def trusted_configuration(args, fig):
    """A run as root reads a configuration only where no one else could
    have written it: veltra2.cfg root's, written by root alone (its mode
    and its ACL), in a working directory that only root can write, with no
    old listing that another user owns. Else "Path/File access error" at
    0101:0100 before anything is listed or moved, the old listing as it
    was. An old listing that is a second name of root's file loses only
    that name: the file stays as it was."""
    have_acl = "setfacl" in foreign_tools(["setfacl"])

    def acl(scene):
        subprocess.run(["setfacl", "-m", "u:%d:rw" % USER, scene.cfg], check=True,
                       stderr=subprocess.DEVNULL)

    def old_listing(scene):
        with open(scene.listing, "wb") as f:
            f.write(b"a\r\n")
        os.chown(scene.listing, USER, USER)

    cases = [
        # (name, setup, refused)
        ("configuration owned by another user",
         lambda s: os.chown(s.cfg, USER, USER), True),
        ("configuration 0664", lambda s: os.chmod(s.cfg, 0o664), True),
        ("configuration 0666", lambda s: os.chmod(s.cfg, 0o666), True),
        ("configuration writable by a user through an ACL", acl, True),
        ("working directory 0777", lambda s: os.chmod(s.tree.work, 0o777), True),
        ("working directory 1777", lambda s: os.chmod(s.tree.work, 0o1777), True),
        ("old listing owned by another user", old_listing, True),
        ("old listing a second link to root's file",
         lambda s: os.link(s.passwd, s.listing), False),
        ("root's 0644 configuration in root's 0755 working directory", lambda s: None, False),
    ]
    for name, setup, refused in cases:
        if setup is acl and not have_acl:
            say("  skipped: %s (needs setfacl)" % name)
            continue
        scene = Scene(args, "copy", [("a", 3000), ("b", 2000)])
        t = scene.tree
        try:
            try:
                setup(scene)
            except subprocess.CalledProcessError:
                say("  skipped: %s (no ACL on this file system)" % name)
                continue
            old = None
            if os.path.lexists(scene.listing):
                st = os.lstat(scene.listing)
                old = (entry_state(scene.listing), st.st_uid, st.st_nlink)
            scene.arm()
            status, out = run([args.bin], t.work)
            told(name, status, out)
            if not refused_or_moved(fig, name, scene, status, out, refused, (0x0101, 0x0100)):
                continue
            now = None
            if os.path.lexists(scene.listing):
                st = os.lstat(scene.listing)
                now = (entry_state(scene.listing), st.st_uid, st.st_nlink)
            if now != old:
                fig.mistake(name, "the listing was made" if old is None else
                            "the old listing was changed")
        finally:
            scene.remove()


def chattr_works(directory):
    """Whether directory's file system takes the append-only flag."""
    if not shutil.which("chattr"):
        return False
    probe = tempfile.mkdtemp(prefix="probe-", dir=directory)
    ok = subprocess.run(["chattr", "+a", probe], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    subprocess.run(["chattr", "-a", probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.rmdir(probe)
    return ok


def deep_directory(root, length):
    """A new chain of directories under root whose path is length bytes."""
    path = root
    while len(path) < length:
        left = length - len(path) - 1
        path = os.path.join(path, "d" * (left if left <= 200 else min(200, left - 2)))
    os.makedirs(path)
    return path


def hidden_copies(args, fig):
    """No hidden copy or probe stays behind, wherever the destination
    directory goes: an append-only destination (where no name can be
    taken away again) is refused with "Path/File access error" before
    anything is made there; a destination renamed away in the middle of a
    copy (and a new one made under its name) gets the copy where the copy
    was made, or the run stops with the source whole; a 255-byte name in a
    destination whose path is 4000 bytes moves (the joined path would be
    longer than the system takes), on both roads."""
    # Append-only: on the second file system, or else the base, or else a
    # small ext4 image.
    scene = Scene(args, "copy", [("a", 3000), ("b", 2000)])
    t = scene.tree
    name = "append-only destination"
    image = None
    try:
        if not chattr_works(scene.other):
            os.rmdir(t.dst)
            t.dst = None
            if chattr_works(scene.top):
                t.dst = tempfile.mkdtemp(prefix="out-", dir=scene.top)
            elif shutil.which("mkfs.ext4"):
                # Beside the case: the image changes as it is written.
                image = tempfile.mkdtemp(prefix="ext4-", dir=args.base)
                os.chmod(image, 0o755)
                subprocess.run(["truncate", "-s", "8M", image + ".img"], check=True)
                subprocess.run(["mkfs.ext4", "-q", "-F", image + ".img"], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if subprocess.run(["mount", "-o", "loop", image + ".img", image],
                                  stderr=subprocess.DEVNULL).returncode == 0:
                    t.dst = tempfile.mkdtemp(prefix="out-", dir=image)
                else:
                    image = None
            if t.dst:
                scene.configure("in", t.dst)
        if t.dst is None:
            say("  skipped: %s (no file system here takes chattr +a, no loop device)" % name)
        else:
            os.chmod(t.dst, 0o755)
            scene.arm()
            subprocess.run(["chattr", "+a", t.dst], check=True)
            try:
                status, out = run([args.bin], t.work)
            finally:
                subprocess.run(["chattr", "-a", t.dst])
            told(name, status, out)
            scene.check(fig, name, out)
            expect(fig, name, status, out, "Path/File access error")
            if scene.unmoved():
                fig.mistake(name, "moved: %s" % ", ".join(scene.unmoved()))
    finally:
        if image:
            subprocess.run(["chattr", "-a", t.dst], stderr=subprocess.DEVNULL)
            subprocess.run(["umount", "-l", image])
            shutil.rmtree(image, ignore_errors=True)
            os.unlink(image + ".img")
        scene.remove()

    name = "destination renamed away and made anew during a copy"
    scene = Scene(args, "copy", [("big", HELD)])
    t = scene.tree
    try:
        made = t.dst
        old = made + ".old"
        scene.arm()

        def rotate():
            os.rename(made, old)
            os.mkdir(made)

        status, out, _ = held_run(args, t, fig, name, {1: rotate})
        told(name, status, out)
        t.dst = old
        scene.check(fig, name, out)
        moved_all(fig, name, t, status, out, may_stop=True)
        if os.path.isdir(made) and os.listdir(made):
            fig.mistake(name, "the new directory got %r" % sorted(os.listdir(made)))
    finally:
        scene.remove()

    long_name = "long-" + "n" * 250
    for road in ("copy", "rename"):
        name = "255-byte name, destination path of 4000 bytes, %s road" % road
        scene = Scene(args, road, [(long_name, 40000)])
        t = scene.tree
        try:
            os.rmdir(t.dst)
            if road == "copy":
                deep = deep_directory(scene.other, 4000)
                scene.configure("in", deep)
            else:
                root = os.path.join(t.work, "sa")
                deep = deep_directory(root, len(root) + 4000)
                scene.configure("sa/in", os.path.relpath(deep, t.work))
            t.dst = deep
            # The oracle's way to the destination: a short name for it.
            short = os.path.join(scene.top, "deep")
            os.symlink(deep, short)
            scene.arm()
            status, out = run([args.bin], t.work)
            told(name, status, out)
            t.dst = short
            scene.check(fig, name, out)
            moved_all(fig, name, t, status, out)
        finally:
            scene.remove()


# The calls that name a file, and which of their arguments are paths.
PATH_ARGUMENTS = {
    "open": (0,), "creat": (0,), "openat": (1,), "openat2": (1,), "open_tree": (1,),
    "stat": (0,), "lstat": (0,), "newfstatat": (1,), "fstatat64": (1,), "statx": (1,),
    "access": (0,), "faccessat": (1,), "faccessat2": (1,), "readlink": (0,),
    "readlinkat": (1,), "unlink": (0,), "unlinkat": (1,), "rmdir": (0,),
    "rename": (0, 1), "renameat": (1, 3), "renameat2": (1, 3), "link": (0, 1),
    "linkat": (1, 3), "symlink": (1,), "symlinkat": (2,), "mkdir": (0,), "mkdirat": (1,),
    "mknod": (0,), "mknodat": (1,), "chdir": (0,), "chroot": (0,), "chmod": (0,),
    "fchmodat": (1,), "fchmodat2": (1,), "chown": (0,), "lchown": (0,), "fchownat": (1,),
    "truncate": (0,), "utime": (0,), "utimes": (0,), "futimesat": (1,), "utimensat": (1,),
    "getxattr": (0,), "lgetxattr": (0,), "setxattr": (0,), "lsetxattr": (0,),
    "removexattr": (0,), "lremovexattr": (0,), "listxattr": (0,), "llistxattr": (0,),
    "getxattrat": (1,), "setxattrat": (1,), "listxattrat": (1,), "removexattrat": (1,),
    "statfs": (0,), "name_to_handle_at": (1,), "inotify_add_watch": (1,),
    "fanotify_mark": (4,), "execve": (0,), "execveat": (1,), "mount": (0, 1),
    "umount2": (0,), "swapon": (0,), "acct": (0,), "quotactl": (1,), "uselib": (0,),
}
# File systems of the kernel's, which no user can write.
KERNEL_PATHS = ("/proc/", "/sys/")


def strace_arguments(text):
    """The arguments of a call as strace writes them (text: what follows
    its opening parenthesis), each as written; of a call that another
    thread cut ("<unfinished ...>"), those before the cut."""
    out, current, depth, i = [], "", 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            current += text[i:j + 1]
            i = j + 1
            continue
        if depth == 0 and (c == ")" or text.startswith("<unfinished", i)):
            break
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(current.strip())
            current = ""
            i += 1
            continue
        current += c
        i += 1
    out.append(current.strip())
    return out


def paths_after_lock(log):
    """(whether a lock step was seen, [call(path)] of every call after the
    run's last flock that names a path holding a "/" outside the kernel's
    file systems)."""
    with open(log, errors="replace") as f:
        calls = [m.groups() for m in (re.match(r"^\d+\s+([a-z0-9_]+)\((.*)$", line.rstrip("\n"))
                                      for line in f) if m]
    locks = [i for i, (call, _) in enumerate(calls) if call == "flock"]
    if not locks:
        return False, []
    named = []
    for call, rest in calls[locks[-1] + 1:]:
        arguments = strace_arguments(rest)
        for k in PATH_ARGUMENTS.get(call, ()):
            if k < len(arguments) and arguments[k].startswith('"'):
                path = arguments[k][1:-1]
                if "/" in path and not path.startswith(KERNEL_PATHS):
                    named.append("%s(%s)" % (call, path if len(path) < 70 else "..." + path[-66:]))
    return True, named


def traced_paths(args, fig):
    """After its lock step a run names every file by a directory it holds
    open and a bare name: no call that names a file gets a path holding a
    "/" (but in /proc and /sys), so that no directory on the way can be
    swapped under it. The usual fixture, both roads, traced."""
    for road, recorded in (("rename", False), ("copy", False), ("rename", True), ("copy", True)):
        name = "traced run, %s road%s" % (road, " with a record" if recorded else "")
        scene = Scene(args, road, FIXTURE)
        t = scene.tree
        log = os.path.join(args.base, "root-trace.log")
        extra = ["--record", os.path.join(args.base, "root-record.jsonl")] if recorded else []
        try:
            scene.arm()
            status, out = run(["strace", "-f", "-qq", "-s", "65535", "-o", log, args.bin] + extra, t.work)
            told(name, status, out)
            scene.check(fig, name, out)
            moved_all(fig, name, t, status, out)
            locked, named = paths_after_lock(log)
            if not locked:
                fig.mistake(name, "no lock step (flock) in the trace")
            elif named:
                fig.mistake(name, "%d calls named a path after the lock: %s"
                            % (len(named), "; ".join(named[:4])))
        finally:
            scene.remove()
            for left in [log] + extra[1:]:
                if os.path.exists(left):
                    os.unlink(left)


def check_root(args):
    """A run as root on directories that an ordinary user can write acts
    on nothing but the two directories it was given, whatever that user
    does to them before or during the run; and it trusts a configuration
    only where no one but root could have written it. After every case
    each of root's entries outside the two directories is as it was, no
    hidden copy or probe is left anywhere, and each original is whole."""
    fig = Figures("root")
    if os.geteuid() != 0:
        say("root: skipped (needs root)")
        fig.skipped = True
        return fig
    # The user reaches its own directories below these.
    for d in (args.base, args.other_fs or args.base):
        os.chmod(d, 0o755)
    for part in (swapped_directories, planted_links, replaced_listing, trusted_configuration,
                 hidden_copies, traced_paths):
        part(args, fig)
    say("root on others' directories: %d cases, %d lost, %d wrong" %
        (fig.runs, len(fig.lost), len(fig.wrong)))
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

    # A copy written into the file that the destination name already
    # names: a hard link to a source not yet moved loses its data.
    sound = Figures("sound")
    linked_destination(args, sound)
    if not sound.ok():
        fig.mistake("emptying in place", "the sound build loses here too: the case proves nothing")
    broken = Figures("broken")
    linked_destination(args, broken, env=dict(os.environ, LD_PRELOAD=shim, VELTRA_BREAK="inplace"))
    caught["emptying in place"] = bool(broken.lost)

    for what, yes in caught.items():
        say("  broken build, %s: %s" % (what, "caught" if yes else "NOT CAUGHT"))
        if not yes:
            fig.mistake(what, "the checker did not catch the broken build")
    say("self-check: %d broken builds, %d caught" % (len(caught), sum(caught.values())))
    return fig


CHECKS = {"kill": check_kill, "inject": check_inject, "rules": check_rules,
          "faults": check_faults, "names": check_names, "config": check_config,
          "concurrent": check_concurrent, "compound": check_compound, "powercut": check_powercut,
          "hostile": check_hostile, "producer": check_producer, "root": check_root,
          "selfcheck": check_selfcheck, "recorded": check_recorded}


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
    skipped = 0
    try:
        for n in names:
            started = time.time()
            fig = CHECKS[n](args)
            say("  (%s: %.1f s)" % (n, time.time() - started))
            if not fig.ok():
                failed.append(n)
            skipped += fig.skipped
    finally:
        if mounted:
            subprocess.run(["umount", "-l", args.other_fs])
        shutil.rmtree(args.base, ignore_errors=True)
    if skipped == len(names):
        say("reliability suite: nothing could run here")
        return 77
    passed = len(names) - len(failed) - skipped
    say("%d passed, %d failed" % (passed, len(failed)) + (", %d skipped" % skipped if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
