#!/usr/bin/env python3
"""verify_test.py: --verify reads each copy back before its source goes.

A sound copy is published with its SHA-256 on its record line and its
times kept, on the road that reads and writes and on the kernel's road; a
copy that comes back other than it went (the fault seam's flipped byte,
and as root a FUSE file system that lies, flipfs) stops the run with
"Disk-media error" at 020A, the source whole, nothing published and no
unfinished copy left, while the same run without --verify completes; a
stop during the read-back ends the run as a break, the source whole; on
the rename road --verify changes nothing the run prints or does.

    verify_test.py --bin PATH_TO_veltra1-test [--flipfs PATH]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from checks import check, finish

BIN = None
REPORT = "Disk-media error in line 1 of module VELTRA1  at address 020A:0000"



def data(n, seed):
    return bytes((i * 31 + seed) % 253 for i in range(n))


class Tree:
    def __init__(self, dst=None, dst_item=None, base=None):
        self.w = tempfile.mkdtemp(prefix="veltra-verify-", dir=base)
        self.private = tempfile.mkdtemp(prefix="veltra-verify-record-")
        os.makedirs(self.p("in"))
        self.dst = dst or self.p("out")
        os.makedirs(self.dst, exist_ok=True)
        with open(self.p("veltra2.cfg"), "wb") as f:
            f.write(("in,%s\r\n" % (dst_item or "out")).encode())
        self.files = {"small": data(100, 1), "blocks": data(3 * 16384 + 5, 2), "empty": b""}
        for i, (n, b) in enumerate(self.files.items()):
            with open(self.p("in", n), "wb") as f:
                f.write(b)
            os.utime(self.p("in", n), ns=((1600000000 + i) * 10**9 + 123,) * 2)

    def p(self, *parts):
        return os.path.join(self.w, *parts)

    def run(self, args, env=None, wrap=()):
        e = dict(os.environ, TERM="dumb")
        e.update(env or {})
        r = subprocess.run(list(wrap) + [BIN] + args, cwd=self.w, env=e, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def record(self):
        return os.path.join(self.private, "r.jsonl")

    def sources_whole(self):
        return all(open(self.p("in", n), "rb").read() == b for n, b in self.files.items())

    def left(self):
        return [n for n in os.listdir(self.dst) if n.startswith(".veltra")]

    def done(self):
        shutil.rmtree(self.w, ignore_errors=True)
        shutil.rmtree(self.private, ignore_errors=True)


def dropped_before_read(lines):
    """True when the trace shows the copy's pages dropped from the cache
    before the read-back's first read: a file system may serve a direct
    read from pages still cached (btrfs does), which proves nothing."""
    opened = next((re.search(r"= (\d+)$", l) for l in lines
                   if "openat(" in l and ".veltra-part" in l and "O_RDONLY" in l), None)
    if not opened:
        return False
    first = next((i for i, l in enumerate(lines) if re.search(r"read\(%s," % opened.group(1), l)), None)
    drop = next((i for i, l in enumerate(lines) if "POSIX_FADV_DONTNEED" in l), None)
    return first is not None and drop is not None and drop < first


def test_sound():
    """Both roads of a copy: published, the digest on the line, times kept,
    the copy's pages dropped before it is read back."""
    for item in ("out", "./out"):  # another file system's name, then the kernel's road (one file system)
        t = Tree(dst_item=item)
        traced = shutil.which("strace")
        log = os.path.join(t.private, "trace")
        status, out = t.run(["--verify", "--record", t.record()],
                            wrap=["strace", "-f", "-qq", "-e", "trace=openat,read,fadvise64", "-o", log] if traced else ())
        check(status == 0, "%s: status %d %s" % (item, status, out[-200:]))
        if traced:
            check(dropped_before_read(open(log).read().splitlines()), "%s: the pages dropped before the read-back" % item)
        lines = [json.loads(l) for l in open(t.record())]
        for m in (l for l in lines if l["event"] == "moved"):
            want = hashlib.sha256(t.files[m["name"]]).hexdigest()
            check(m.get("sha256") == want, "%s: %s's digest %s" % (item, m["name"], m.get("sha256")))
            st = os.stat(os.path.join(t.dst, m["name"]))
            check(st.st_mtime_ns == (1600000000 + list(t.files).index(m["name"])) * 10**9 + 123,
                  "%s: %s keeps its time" % (item, m["name"]))
        t.done()


def test_flipped():
    """The fault seam flips a byte of the read-back: stopped before the
    publish; without --verify the same fixture completes."""
    t = Tree()
    status, out = t.run(["--verify"], {"VELTRA_FAULT": "readback-flip:1:0"})
    check(status == 255 and out.strip().endswith(REPORT), "flipped: %d %s" % (status, out[-120:]))
    check(t.sources_whole() and not os.path.exists(os.path.join(t.dst, "small")) and not t.left(),
          "flipped: the source whole, nothing published, nothing left")
    status, out = t.run([], {"VELTRA_FAULT": "readback-flip:1:0"})
    check(status == 0 and sorted(os.listdir(t.dst)) == sorted(t.files), "without --verify: %d" % status)
    t.done()


def test_lying_file_system(flipfs):
    """A FUSE file system that lies (flipfs) stops a run with --verify
    before the publish, and without it the same run completes; mounted so
    that the kernel keeps the true bytes written in its page cache and
    refuses direct I/O, the lie is still found: the copy's pages are
    dropped before its read-back."""
    if not flipfs or os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        print("flipfs, root or /dev/fuse missing: the lying file system is not tried")
        return
    for mode in ([], ["--cached"]):
        base = tempfile.mkdtemp(prefix="veltra-flipfs-")
        backing, point = os.path.join(base, "backing"), os.path.join(base, "point")
        os.makedirs(backing)
        os.makedirs(point)
        fs = subprocess.Popen([flipfs] + mode + [backing, point], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        name = "flipfs %s" % (mode or ["direct"])[0]
        try:
            deadline = time.time() + 20
            while time.time() < deadline and not os.path.ismount(point):
                time.sleep(0.05)
            check(os.path.ismount(point), "%s mounts" % name)
            for verify in (True, False):
                for n in os.listdir(backing):
                    os.unlink(os.path.join(backing, n))
                t = Tree(dst=point, dst_item=point)
                if mode:
                    # Whole pages only: the kernel keeps no page a write
                    # filled only in part.
                    for n in t.files:
                        os.unlink(t.p("in", n))
                    t.files = {"pages": data(4 * 4096, 3)}
                    with open(t.p("in", "pages"), "wb") as f:
                        f.write(t.files["pages"])
                status, out = t.run(["--verify"] if verify else [])
                if verify:
                    check(status == 255 and REPORT in out, "%s with --verify: %d %s" % (name, status, out[-160:]))
                    check(t.sources_whole() and not [n for n in os.listdir(backing) if not n.startswith(".")],
                          "%s with --verify: the sources whole, nothing published" % name)
                else:
                    # The file system lies and nothing notices: the fixture is sound.
                    check(status == 0 and sorted(os.listdir(backing)) == sorted(t.files),
                          "%s without: %d" % (name, status))
                t.done()
        finally:
            subprocess.run(["umount", "-l", point])
            fs.kill()
            fs.wait()
            shutil.rmtree(base, ignore_errors=True)


def test_stop_during_read_back():
    """A stop at the read-back's open ends the run as a break."""
    if not shutil.which("strace"):
        print("strace not installed: the stop during the read-back is not tried")
        return
    t = Tree()
    os.unlink(t.p("in", "empty"))
    os.unlink(t.p("in", "blocks"))
    del t.files["empty"], t.files["blocks"]
    log = os.path.join(t.private, "trace")

    def read_back_open():
        # The read-back's open, counted among the run's opens.
        t.run(["--verify"], wrap=["strace", "-f", "-qq", "-e", "trace=openat", "-o", log])
        opens = [l for l in open(log) if "openat(" in l]
        for n in os.listdir(t.dst):
            os.rename(os.path.join(t.dst, n), t.p("in", n))
        return next((i + 1 for i, l in enumerate(opens) if ".veltra-part" in l and "O_RDONLY" in l), None)

    # Twice: a run's first in a tree opens more (what it makes the first
    # time) than the ones after it.
    read_back_open()
    nth = read_back_open()
    check(nth is not None, "the read-back opens the copy")
    if nth:
        log = os.path.join(t.private, "stopped")
        status, out = t.run(["--verify"], wrap=["strace", "-f", "-qq", "-o", log, "-e", "trace=openat,read", "-e",
                                                "inject=openat:signal=SIGTERM:when=%d" % nth])
        check(status == 0 and "*Break*" in out, "stopped in the read-back: %d %s" % (status, out[-80:]))
        check(t.sources_whole() and not os.listdir(t.dst), "stopped in the read-back: the source whole, nothing left")
        # Taken at once: not one read of the copy once the stop is asked
        # for (a long read-back would hold a stop for its whole length).
        lines = open(log).read().splitlines()
        opened = [re.search(r"= (\d+)$", l) for l in lines
                  if "openat(" in l and ".veltra-part" in l and "O_RDONLY" in l]
        back = opened[-1].group(1) if opened and opened[-1] else None
        reads = [l for l in lines if back and re.search(r"read\(%s," % back, l)]
        check(back is not None and not reads, "stopped in the read-back: no read after the stop (%s)" % reads[:2])
    t.done()


def test_read_back_beside_the_copy():
    """A source in memory, its copy on the disk, flushed beside the run: the
    copy is read back as it reaches the disk, before its sync, the rest
    after it; a byte flipped at the first or the last read-back stops the
    run; so does a stop during the copy's read-back."""
    if not os.path.isdir("/dev/shm"):
        print("no /dev/shm: the read-back beside the copy is not tried")
        return
    dst = tempfile.mkdtemp(prefix="veltra-verify-disk-")
    big = data(40 * 2**20 + 12345, 7)

    def tree():
        for n in os.listdir(dst):
            os.unlink(os.path.join(dst, n))
        t = Tree(dst=dst, dst_item=dst, base="/dev/shm")
        for n in list(t.files):
            os.unlink(t.p("in", n))
        t.files = {"big": big}
        with open(t.p("in", "big"), "wb") as f:
            f.write(big)
        return t

    # Sound: the digest on the line, and reads of the copy's direct
    # descriptor before its sync.
    t = tree()
    if shutil.which("strace"):
        log = os.path.join(t.private, "trace")
        status, out = t.run(["--verify", "--record", t.record()],
                            wrap=["strace", "-f", "-qq", "-e", "trace=openat,read,fsync,fadvise64", "-o", log])
        lines = open(log).read().splitlines()
        check(dropped_before_read(lines), "beside the copy: the pages dropped before the read-back")
        opened = next((i for i, l in enumerate(lines) if re.search(r"O_DIRECT[|)]", l) and re.search(r"= \d+$", l)),
                      None)
        direct = opened is not None and re.search(r"= (\d+)$", lines[opened]).group(1)
        first_read = next((i for i, l in enumerate(lines) if opened is not None and i > opened
                           and re.search(r"read\(%s," % direct, l)), None)
        first_sync = next((i for i, l in enumerate(lines) if "fsync(" in l), None)
        check(direct is not None and first_read is not None and first_sync is not None and first_read < first_sync,
              "the copy is read back before its sync (read at line %s, sync at %s)" % (first_read, first_sync))
    else:
        status, out = t.run(["--verify", "--record", t.record()])
    check(status == 0, "beside the copy: status %d %s" % (status, out[-200:]))
    moved = [m for m in map(json.loads, open(t.record())) if m["event"] == "moved"]
    check(len(moved) == 1 and moved[0].get("sha256") == hashlib.sha256(big).hexdigest(),
          "beside the copy: the digest on the line (%s)" % [m.get("sha256") for m in moved])
    check(open(os.path.join(dst, "big"), "rb").read() == big, "beside the copy: the copy whole")
    t.done()
    # A byte flipped at the first read-back, or at the last, the copy's
    # tail, read only after the sync (the read-back reads a MiB at a time).
    for nth in ("1", str(-(-len(big) // 2**20))):
        t = tree()
        status, out = t.run(["--verify"], {"VELTRA_FAULT": "readback-flip:%s:0" % nth})
        check(status == 255 and out.strip().endswith(REPORT), "flipped at read %s: %d %s" % (nth, status, out[-120:]))
        check(t.sources_whole() and not os.listdir(dst), "flipped at read %s: source whole, nothing left" % nth)
        t.done()
    # A stop during the copy, its read-back under way.
    if shutil.which("strace"):
        t = tree()
        status, out = t.run(["--verify"], wrap=["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                                "trace=read", "-e", "inject=read:signal=SIGTERM:when=40"])
        check(status == 0 and "*Break*" in out, "stopped beside the read-back: %d %s" % (status, out[-80:]))
        check(t.sources_whole() and not os.listdir(dst), "stopped beside the read-back: source whole, nothing left")
        t.done()
    shutil.rmtree(dst, ignore_errors=True)


def test_rename_road():
    """--verify on the rename road: the same output and moves, no read."""
    outs = []
    for args in ([], ["--verify"]):
        t = Tree()
        with open(t.p("veltra2.cfg"), "wb") as f:
            f.write(b"in,inout\r\n")  # one drive field
        os.makedirs(t.p("inout"))
        status, out = t.run(args)
        outs.append((status, out.replace(t.w, "")))
        check(sorted(os.listdir(t.p("inout"))) == sorted(t.files), "rename road %s: moved" % args)
        t.done()
    check(outs[0] == outs[1], "the rename road's output unchanged by --verify")


def main():
    global BIN
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--flipfs")
    a = ap.parse_args()
    BIN = os.path.abspath(a.bin)
    test_sound()
    test_flipped()
    test_lying_file_system(a.flipfs and os.path.abspath(a.flipfs))
    test_stop_during_read_back()
    test_read_back_beside_the_copy()
    test_rename_road()
    return finish("every copy reads back")


if __name__ == "__main__":
    sys.exit(main())
