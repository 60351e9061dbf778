#!/usr/bin/env python3
"""record_test.py: the record of a run (--record FILE), from outside.

Runs the test build (its pauses a millisecond) in fresh directories and
reads the record as a consumer would, with Python's json: each event's
fields on both roads, names that are not UTF-8 given back exactly, the
refusals of the record's place, the record's own failures stopping the run
before a delete, a cut last line ended, the parsing of the options, a break
and a kill.

    record_test.py --bin PATH_TO_veltra1-test [--slow PATH_TO_veltra2]
"""
import argparse
import json
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from checks import check, finish

BIN = None
SLOW = None



def pattern(n, seed):
    return bytes((i * 7 + seed) % 251 for i in range(n))


class Place:
    """A working directory with in/ and out/ (the copy road: their drive
    fields differ from the working directory's names) or sa/in and sa/out
    (the rename road)."""

    def __init__(self, rename=False):
        self.root = tempfile.mkdtemp(prefix="veltra-record-")
        self.src = "sa/in" if rename else "in"
        self.dst = "sa/out" if rename else "out"
        os.makedirs(self.path(self.src))
        os.makedirs(self.path(self.dst))
        self.config(self.src, self.dst)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def config(self, src, dst):
        with open(self.path("veltra2.cfg"), "wb") as f:
            f.write(("%s,%s\r\n" % (src, dst)).encode())

    def put(self, name, data, mtime=None):
        p = os.path.join(self.path(self.src), name) if isinstance(name, str) else \
            os.path.join(os.fsencode(self.path(self.src)), name)
        with open(p, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(p, ns=(mtime, mtime))
        return p

    def run(self, args, env=None, binary=None, preexec=None, stdout=None, wrap=None):
        e = dict(os.environ, TERM="dumb")
        e.update(env or {})
        out = stdout if stdout is not None else subprocess.PIPE
        r = subprocess.run(list(wrap or []) + [binary or BIN] + args, cwd=self.root, env=e, stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, timeout=120, preexec_fn=preexec)
        return r.returncode, (r.stdout or b"").decode("utf-8", "replace")

    def lines(self, name="rec.jsonl"):
        p = name if os.path.isabs(name) else self.path(name)
        with open(p, "rb") as f:
            text = f.read()
        check(text.endswith(b"\n"), "the record ends with a line end")
        return [json.loads(line) for line in text.decode("utf-8").splitlines() if line]

    def done(self):
        shutil.rmtree(self.root, ignore_errors=True)


def common(lines, what):
    runs = {l["run"] for l in lines}
    check(len(runs) == 1, "%s: one run in the record" % what)
    for l in lines:
        check(l["time"].endswith("Z") and len(l["time"]) == 30, "%s: time %s" % (what, l["time"]))
    check(lines[0]["event"] == "start" and lines[-1]["event"] == "end", "%s: start and end lines" % what)


def rfc3339_ns(ns):
    s, frac = divmod(ns, 10**9)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + ".%09dZ" % frac


def test_events():
    """Each event's fields on both roads."""
    sizes = [("empty", 0), ("one", 1), ("block", 16384), ("twenty", 20 * 16384)]
    for rename in (False, True):
        road = "rename" if rename else "copy"
        p = Place(rename)
        base = 1700000000 * 10**9
        for i, (name, n) in enumerate(sizes):
            p.put(name, pattern(n, i), mtime=base + i * 10**9 + 123456789)
        if rename:
            os.mkdir(p.path(p.src, "zdir"))
            os.utime(p.path(p.src, "zdir"), ns=(base + 10 * 10**9, base + 10 * 10**9))
            os.symlink("one", p.path(p.src, "zlink"))
            os.utime(p.path(p.src, "zlink"), ns=(base + 11 * 10**9,) * 2, follow_symlinks=False)
        status, out = p.run(["--record", "rec.jsonl"])
        check(status == 0, "%s: status %d %s" % (road, status, out))
        lines = p.lines()
        common(lines, road)
        start, end = lines[0], lines[-1]
        check(start["road"] == road and start["source"] == p.src and start["destination"] == p.dst
              and start["program"] == "veltra1" and start["version"], "%s: start %s" % (road, start))
        check(start["run"].split("-", 1)[0].isdigit(), "%s: run %s" % (road, start["run"]))
        moved = [l for l in lines if l["event"] == "moved"]
        want = [n for n, _ in sizes] + (["zdir", "zlink"] if rename else [])
        check([m["name"] for m in moved] == want, "%s: moved %s" % (road, [m["name"] for m in moved]))
        for i, (name, n) in enumerate(sizes):
            m = next((m for m in moved if m["name"] == name), {})
            check(m.get("kind") == "file" and m.get("bytes") == n and m.get("road") == road
                  and m.get("source") == p.src + "/" + name and m.get("destination") == p.dst + "/" + name
                  and m.get("mtime") == rfc3339_ns(base + i * 10**9 + 123456789),
                  "%s: moved line %s" % (road, m))
        if rename:
            kinds = {m["name"]: m["kind"] for m in moved}
            check(kinds.get("zdir") == "directory" and kinds.get("zlink") == "link"
                  and "bytes" not in moved[-1], "rename: kinds %s" % kinds)
        check(end["status"] == 0 and end["moved"] == len(want) and end["bytes"] == sum(n for _, n in sizes)
              and "report" not in end and "break" not in end and "at" not in end, "%s: end %s" % (road, end))
        st = os.stat(p.path("rec.jsonl"))
        check(st.st_mode & 0o777 == 0o640 and st.st_gid == os.stat(p.root).st_gid,
              "%s: a new record is 0640 with its directory's group (%o)" % (road, st.st_mode & 0o777))
        # A second run appends: two runs, told apart.
        p.put("later", b"x")
        p.run(["--record", "rec.jsonl"])
        lines = p.lines()
        check(len({l["run"] for l in lines}) == 2 and lines[-1]["event"] == "end" and lines[-1]["moved"] == 1,
              "%s: a second run appends" % road)
        p.done()


def test_in_place_and_skipped():
    """A directory reached two ways on both roads; names the listing cannot carry."""
    for src, dst, road in (("sa/in", "sa/../sa/in", "rename"), ("in", "./in", "copy")):
        p = Place(rename=road == "rename")
        p.config(src, dst)
        p.put("f", b"data")
        status, out = p.run(["--record=rec.jsonl"])
        lines = p.lines()
        events = [l["event"] for l in lines]
        check(status == 0 and events == ["start", "in-place", "end"] and lines[1]["name"] == "f"
              and lines[-1]["moved"] == 0, "%s in place: %s %s" % (road, events, out))
        with open(p.path(p.src, "f"), "rb") as f:
            check(f.read() == b"data", "%s in place: the file stays" % road)
        p.done()
    p = Place(rename=True)
    p.put(b"line\nend", b"1")
    p.put("ok", b"2")
    status, out = p.run(["--record", "rec.jsonl"])
    lines = p.lines()
    skipped = [l for l in lines if l["event"] == "skipped"]
    check(status == 0 and len(skipped) == 1 and skipped[0]["name"] == "line\nend" and skipped[0]["reason"],
          "skipped: %s" % skipped)
    check(os.path.exists(os.path.join(os.fsencode(p.path(p.src)), b"line\nend")), "skipped: it stays")
    p.done()


def test_names():
    """Names whose bytes are not UTF-8, control characters, quotes: the
    text is valid UTF-8, the exact bytes come back through *_hex."""
    names = [b"caf\xe9", b"\xff\xfe", b"tab\there", b"esc\x1b[31m", b"del\x7f", "c1\u0085x".encode(),
             b'quote"back\\', "日本".encode()]
    for rename in (False, True):
        p = Place(rename)
        for i, n in enumerate(names):
            p.put(n, b"x", mtime=(1700000000 + i) * 10**9)
        status, out = p.run(["--record", "rec.jsonl"])
        raw = open(p.path("rec.jsonl"), "rb").read()
        check(not any(c < 0x20 and c != 0x0A for c in raw) and b"\x7f" not in raw, "no raw control byte")
        raw.decode("utf-8")  # valid UTF-8, or this raises
        moved = [l for l in p.lines() if l["event"] == "moved"]
        check(status == 0 and len(moved) == len(names), "names: %d moved of %d, %s" % (len(moved), len(names), out))
        for n, m in zip(names, moved):
            exact = bytes.fromhex(m["name_hex"]) if "name_hex" in m else m["name"].encode("utf-8")
            check(exact == n, "name %r given back as %r" % (n, exact))
            try:
                n.decode("utf-8")
                check("name_hex" not in m, "name %r: no hex for UTF-8" % n)
            except UnicodeDecodeError:
                check("\ufffd" in m["name"] and "source_hex" in m and "destination_hex" in m,
                      "name %r: U+FFFD and hex %s" % (n, m))
        check(b"\\u001b" in raw and b"\\u007f" in raw and b"\\u0085" in raw and b"\\u0009" in raw,
              "control characters escaped")
        p.done()


def refuse(p, args, what, env=None, binary=None, stdout=None, preexec=None, wrap=None):
    p.put("keep", b"k")
    status, out = p.run(args, env=env, binary=binary, stdout=stdout, preexec=preexec, wrap=wrap)
    if stdout is not None:
        stdout.seek(0)
        out = stdout.read().decode("utf-8", "replace")
    check(status == 255 and "Path/File access error" in out and "0601:" in out,
          "%s: refused (%d) %s" % (what, status, out.strip()[-100:]))
    check(os.path.exists(p.path(p.src, "keep")), "%s: nothing moved" % what)


def test_refusals():
    """The record is refused where it would be a file of the run."""
    for rename in (False, True):
        road = "rename" if rename else "copy"
        for where in ("src", "dst", "veltra2.cfg", "FromPath.Dat", "link"):
            p = Place(rename)
            if where == "src":
                target = p.src + "/rec"
            elif where == "dst":
                target = p.dst + "/rec"
            elif where == "link":
                os.symlink("elsewhere", p.path("rec"))
                target = "rec"
            else:
                target = where
            refuse(p, ["--record", target], "%s: a record at %s" % (road, where))
            if where == "link":
                check(not os.path.exists(p.path("elsewhere")), "link: not followed")
            p.done()
        p = Place(rename)
        with open(p.path("rec"), "w+b") as f:
            refuse(p, ["--record", "rec"], "%s: the record is standard output's file" % road, stdout=f)
        p.done()
        # Standard error's file: a report that goes there (standard output
        # failing) would land among the lines.
        p = Place(rename)
        p.put("keep", b"k")
        with open(p.path("rec"), "ab") as f:
            r = subprocess.run([BIN, "--record", "rec"], cwd=p.root, env=dict(os.environ, TERM="dumb"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=f, timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        check(r.returncode == 255 and "Path/File access error" in out and "0601:" in out,
              "%s: the record is standard error's file: refused (%d) %s" % (road, r.returncode, out.strip()[-80:]))
        check(os.path.exists(p.path(p.src, "keep")) and os.path.getsize(p.path("rec")) == 0,
              "%s: standard error's file: nothing moved, nothing written" % road)
        p.done()
    # The run's own lock file, which it removes at its end; a FIFO and a
    # device at the record's name, refused before they are opened.
    p = Place()
    env = {}
    if os.geteuid() == 0:
        place = "/run/veltra"
    else:
        place = os.path.join(p.root, "locks")
        os.mkdir(place, 0o700)
        env = {"RUNTIME_DIRECTORY": place}
    st = os.stat(p.root)
    lock = os.path.join(place, "%x-%x.lock" % (st.st_dev, st.st_ino))
    refuse(p, ["--record", lock], "the record is the run's lock file", env=env)
    p.done()
    for kind in ("fifo", "device"):
        if kind == "device" and os.geteuid() != 0:
            continue
        p = Place()
        if kind == "fifo":
            os.mkfifo(p.path("rec"))
        else:
            os.mknod(p.path("rec"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))  # the null device
        refuse(p, ["--record", "rec"], "a record that is a %s" % kind,
               wrap=["strace", "-f", "-qq", "-e", "trace=openat", "-o", p.path("trace")] if shutil.which("strace") else None)
        if shutil.which("strace"):
            opened = [l for l in open(p.path("trace")) if '"rec"' in l]
            check(not opened, "a record that is a %s: never opened (%s)" % (kind, opened))
        p.done()
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody").pw_uid
        for how in ("another's", "world-writable"):
            p = Place()
            os.mkdir(p.path("logs"))
            if how == "another's":
                os.chown(p.path("logs"), nobody, -1)
            else:
                os.chmod(p.path("logs"), 0o777)
            refuse(p, ["--record", "logs/rec"], "root: a record in a directory %s" % how)
            p.done()


def test_failures():
    """A record that cannot be written stops the run before the delete,
    the source whole; a cut last line gets its line end."""
    cases = [("append:2:28", "Disk full", "0602:001C"), ("append:2:5", "Device I/O error", "0602:0005"),
             ("append-sync:2:5", "Device I/O error", "0603:0005")]
    for fault, message, address in cases:
        p = Place()
        p.put("f", pattern(40000, 1))
        status, out = p.run(["--record", "rec.jsonl"], env={"VELTRA_FAULT": fault})
        check(status == 255 and message in out and address in out, "%s: %d %s" % (fault, status, out.strip()[-90:]))
        with open(p.path(p.src, "f"), "rb") as f:
            check(f.read() == pattern(40000, 1), "%s: the source whole" % fault)
        if fault == "append:2:28":
            # The full disk took half the moved line: it stays cut, and the
            # end line begins on a line of its own.
            lines = open(p.path("rec.jsonl"), "rb").read().split(b"\n")
            end = json.loads(lines[-2]) if len(lines) >= 4 else {}
            check(len(lines) == 4 and lines[-1] == b"" and lines[1].startswith(b'{"event":"moved"') and
                  end.get("event") == "end" and end.get("status") == 255 and end.get("at") == "f",
                  "%s: a cut line, then the end line on its own: %r" % (fault, lines[1:]))
        p.done()
    # A record whose last byte cannot be read: the run's first line could
    # be glued to a cut one, so it stops before anything is listed.
    p = Place()
    p.put("f", b"x")
    with open(p.path("rec.jsonl"), "wb") as f:
        f.write(b'{"event":"moved","na')
    status, out = p.run(["--record", "rec.jsonl"], env={"VELTRA_FAULT": "lseek:1:5"})
    check(status == 255 and "0601:0005" in out and os.path.exists(p.path(p.src, "f")) and
          open(p.path("rec.jsonl"), "rb").read() == b'{"event":"moved","na',
          "the last byte unread: %d %s" % (status, out.strip()[-80:]))
    p.done()
    # A write cut short (the file's size limit), never completed.
    p = Place(rename=True)
    p.put("f", b"x")
    with open(p.path("rec.jsonl"), "wb") as f:
        f.write(b"{}\n" * 100)

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (400, 400))

    status, out = p.run(["--record", "rec.jsonl"], preexec=limit)
    check(status == 255 and "0602:001C" in out, "a short write: %d %s" % (status, out.strip()[-80:]))
    check(os.path.exists(p.path(p.src, "f")), "a short write: nothing moved")
    p.done()
    # A complete run whose end line cannot be written: 255 and the record's
    # report, its moves standing; an existing record keeps its mode.
    p = Place(rename=True)
    p.put("f", b"x")
    with open(p.path("rec.jsonl"), "wb"):
        pass
    os.chmod(p.path("rec.jsonl"), 0o600)
    status, out = p.run(["--record", "rec.jsonl"], env={"VELTRA_FAULT": "append:3:28"})
    check(status == 255 and out.strip().endswith("0602:001C") and os.path.exists(p.path(p.dst, "f")),
          "the end line refused: %d %s" % (status, out.strip()[-80:]))
    check(os.stat(p.path("rec.jsonl")).st_mode & 0o777 == 0o600, "an existing record keeps its mode")
    p.done()
    # A cut last line.
    p = Place()
    p.put("f", b"x")
    with open(p.path("rec.jsonl"), "wb") as f:
        f.write(b'{"event":"moved","na')
    status, out = p.run(["--record", "rec.jsonl"])
    text = open(p.path("rec.jsonl"), "rb").read().split(b"\n")
    check(status == 0 and text[0] == b'{"event":"moved","na' and json.loads(text[1])["event"] == "start",
          "a cut last line: %r" % text[:2])
    p.done()
    # A failure: the end line's report and the entry it stopped at.
    p = Place()
    p.put("f", b"x")
    os.rmdir(p.path(p.dst))
    status, out = p.run(["--record", "rec.jsonl"])
    end = p.lines()[-1]
    check(status == 255 and end["status"] == 255 and end["at"] == "f" and end["report"] == out.strip(),
          "a failure's end line: %s / %s" % (end, out.strip()))
    p.done()


def test_rehearsed():
    """A rehearsal's record: its start and end lines say so, its entries
    are what the run would move, and nothing moves."""
    for rename in (False, True):
        p = Place(rename)
        p.put("f", b"x")
        status, out = p.run(["--dry-run", "--record", "rec.jsonl"])
        lines = p.lines()
        check(status == 0 and [l["event"] for l in lines] == ["start", "would-move", "end"]
              and lines[0].get("dry_run") is True and lines[-1].get("dry_run") is True
              and os.path.exists(p.path(p.src, "f")), "a rehearsal's record: %s" % lines)
        p.done()


def test_options():
    """The options' parsing: anywhere before --, never twice, never empty,
    nothing else beginning with '-'; a record's name as the next argument
    never one that reads as an option (a forgotten name would make a
    rehearsal a real run)."""
    table = [
        (["--record"], 255), (["--record="], 255), (["--record", ""], 255),
        (["--record", "a", "--record", "b"], 255), (["--record=a", "--record=b"], 255),
        (["--bogus"], 255), (["x", "--bogus"], 255), (["-"], 255), (["-rrec"], 255),
        (["--help", "--help"], 255), (["--version", "x"], 0), (["x", "--help"], 0),
        (["--", "--bogus"], "run"), (["x", "--record=rec"], "rec"),
        (["--record", "rec", "--", "--record", "other"], "rec"), (["y", "--record", "-"], 255),
        (["--record", "--dry-run"], 255), (["--record", "--"], 255), (["--record=-"], "-"),
        (["-n", "--dry-run"], 255), (["--dry-run", "-n"], 255), (["-nv"], 255),
    ]
    for args, want in table:
        p = Place()
        p.put("f", b"x")
        status, out = p.run(args)
        moved = not os.path.exists(p.path(p.src, "f"))
        if want in (0, 255):
            check(status == want and not moved, "%s: status %d, moved %s" % (args, status, moved))
            if want == 255:
                check(out.startswith("Usage:"), "%s: the usage" % args)
        else:
            check(status == 0 and moved, "%s: a run (%d)" % (args, status))
            records = [n for n in os.listdir(p.root) if n not in ("in", "out", "veltra2.cfg")]
            check(records == ([] if want == "run" else [want]), "%s: records %s" % (args, records))
        p.done()


def read_or_nothing(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def test_break_and_kill():
    """A stop's end line says so; after a kill every entry gone from the
    source has its moved line."""
    if not SLOW:
        return
    for sig, name in ((signal.SIGTERM, "break"), (signal.SIGKILL, "kill")):
        p = Place()
        for i in range(3):
            p.put("f%d" % i, pattern(100, i), mtime=(1700000000 + i) * 10**9)
        proc = subprocess.Popen([SLOW, "--record", "rec.jsonl"], cwd=p.root, env=dict(os.environ, TERM="dumb"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        # The first copy's line, then its two-second pause.
        while time.time() < deadline and b'"moved"' not in read_or_nothing(p.path("rec.jsonl")):
            time.sleep(0.02)
        proc.send_signal(sig)
        status = proc.wait(timeout=60)
        lines = p.lines()
        gone = {n for n in ("f0", "f1", "f2") if not os.path.exists(p.path(p.src, n))}
        moved = {l["name"] for l in lines if l["event"] == "moved"}
        check(gone <= moved, "%s: gone %s, recorded %s" % (name, gone, moved))
        for n in moved:
            check(open(p.path(p.dst, n), "rb").read() == pattern(100, int(n[1])), "%s: %s whole" % (name, n))
        if sig == signal.SIGTERM:
            end = lines[-1]
            check(status == 0 and end["event"] == "end" and end.get("break") is True and end["status"] == 0
                  and end["moved"] == len(gone), "break: %s" % end)
        else:
            check(lines[-1]["event"] != "end", "kill: no end line")
        p.done()


def main():
    global BIN, SLOW
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--slow")
    a = ap.parse_args()
    BIN, SLOW = os.path.abspath(a.bin), a.slow and os.path.abspath(a.slow)
    for t in (test_events, test_in_place_and_skipped, test_names, test_refusals, test_failures, test_rehearsed,
              test_options, test_break_and_kill):
        t()
    return finish("the record holds")


if __name__ == "__main__":
    sys.exit(main())
