#!/usr/bin/env python3
"""rehearsal_test.py: a rehearsal (--dry-run) changes nothing and tells
what the real run that follows does.

Over a table of fixtures (both roads, no faults injected), a rehearsal
leaves every byte, name, mode, owner, mtime and ctime of the working tree
as it was, and its predicted moves, stop and report line are those of the
real run after it (read from that run's record); its pause count is the
real run's. A rehearsal while a run holds the lock says so and leaves that
run alone; traced, a rehearsal takes no lock and makes, changes or removes
nothing.

    rehearsal_test.py --bin PATH_TO_veltra1-test
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from checks import check, finish

BIN = None



def state(root):
    """Everything a rehearsal must not change (access times aside)."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            data = None
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    data = f.read()
            elif os.path.islink(p):
                data = os.readlink(p)
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns,
                                             st.st_ctime_ns, data)
    return out


def run(cwd, args, env=None):
    e = dict(os.environ, TERM="dumb")
    e.update(env or {})
    p = subprocess.run([BIN] + args, cwd=cwd, env=e, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def fixture_plain(w, src, dst):
    for i, n in enumerate(["a", "b", "c"]):
        with open(os.path.join(w, src, n), "wb") as f:
            f.write(b"x" * (i * 1000))


def fixture_taken(w, src, dst):
    fixture_plain(w, src, dst)
    with open(os.path.join(w, dst, "b"), "wb") as f:
        f.write(b"theirs")


def fixture_directory(w, src, dst):
    fixture_plain(w, src, dst)
    os.mkdir(os.path.join(w, src, "sub"))
    os.utime(os.path.join(w, src, "sub"), (1500000000, 1500000000))


def fixture_link_and_fifo(w, src, dst):
    os.symlink("a", os.path.join(w, src, "link"))
    os.utime(os.path.join(w, src, "link"), (1500000000, 1500000000), follow_symlinks=False)
    os.mkfifo(os.path.join(w, src, "fifo"))
    os.utime(os.path.join(w, src, "fifo"), (1500000001, 1500000001))


def fixture_big(w, src, dst):
    with open(os.path.join(w, src, "big"), "wb") as f:
        f.write(b"\1" * (41 * 16384 + 7))
    with open(os.path.join(w, src, "small"), "wb") as f:
        f.write(b"s")


def fixture_read_only(w, src, dst):
    fixture_plain(w, src, dst)
    with open(os.path.join(w, dst, "a"), "wb") as f:
        f.write(b"theirs")
    os.chmod(os.path.join(w, dst, "a"), 0o444)
    os.chmod(os.path.join(w, dst), 0o555)


def fixture_empty(w, src, dst):
    pass


def fixture_no_destination(w, src, dst):
    fixture_plain(w, src, dst)
    os.rmdir(os.path.join(w, dst))


def fixture_no_source(w, src, dst):
    shutil.rmtree(os.path.join(w, src))


def fixture_odd_names(w, src, dst):
    for i, n in enumerate([b"sp ace", b"esc\x1b[2J", b"caf\xe9", b"line\nend"]):
        p = os.path.join(os.fsencode(os.path.join(w, src)), n)
        with open(p, "wb") as f:
            f.write(n)
        os.utime(p, (1600000000 + i, 1600000000 + i))


FIXTURES = [fixture_plain, fixture_taken, fixture_directory, fixture_link_and_fifo, fixture_big,
            fixture_read_only, fixture_empty, fixture_no_destination, fixture_no_source, fixture_odd_names]


def make_tree(road):
    """A working directory with its two directories and veltra2.cfg:
    (path, source item, destination item)."""
    w = tempfile.mkdtemp(prefix="veltra-rehearsal-")
    src, dst = ("sa/in", "sa/out") if road == "rename" else ("in", "out")
    os.makedirs(os.path.join(w, src))
    os.makedirs(os.path.join(w, dst))
    with open(os.path.join(w, "veltra2.cfg"), "wb") as f:
        f.write(("%s,%s\r\n" % (src, dst)).encode())
    return w, src, dst


def predicted(out):
    """What a rehearsal's lines say: the moves (source, destination), where
    it stops, the report, the pauses."""
    moves, stop, report, pauses = [], None, None, None
    lines = out.split("\n")
    for i, line in enumerate(lines):
        for verb in ("would rename ", "would copy "):
            if line.startswith(verb):
                s, d = line[len(verb):].split(" to ", 1)
                moves.append((s, d.split(" (")[0]))
        if line.startswith("would stop"):
            stop = line[len("would stop at "):-1] if line.startswith("would stop at ") else ""
            report = lines[i + 1]
        if line.startswith("would pause "):
            pauses = int(line.split()[2])
    return moves, stop, report, pauses


def test_fixtures():
    for root_only in (False, True):
        if root_only and os.geteuid() != 0:
            continue
        for fixture in FIXTURES:
            if fixture is fixture_read_only and (os.geteuid() == 0) != root_only:
                continue
            for road in ("rename", "copy"):
                what = "%s, %s road" % (fixture.__name__, road)
                w, src, dst = make_tree(road)
                fixture(w, src, dst)
                before = state(w)
                status, out = run(w, ["--dry-run"])
                check(state(w) == before, "%s: the rehearsal changed nothing" % what)
                check("\r" not in out and "\x1b" not in out, "%s: plain lines, no raw control byte" % what)
                moves, stop, report, pauses = predicted(out)
                private = tempfile.mkdtemp(prefix="veltra-rehearsal-record-")  # 0700
                rec = os.path.join(private, "record.jsonl")
                pause_log = os.path.join(private, "pauses")
                real, real_out = run(w, ["--record", rec], {"VELTRA_PAUSE_LOG": pause_log})
                lines = [json.loads(l) for l in open(rec, "rb").read().decode().splitlines()] \
                    if os.path.exists(rec) else []
                end = lines[-1] if lines and lines[-1]["event"] == "end" else {}
                # The entry a run stops at has its line on the rename road
                # (written before the rename): not a move.
                real_moves = [(l["source"], l["destination"]) for l in lines
                              if l["event"] == "moved" and l["name"] != end.get("at")]
                real_report = real_out.strip().split("\r\n")[-1] if real == 255 else None
                check(status == real, "%s: status %d, the run's %d (%s)" % (what, status, real, out))
                # The rehearsal names the entry it stops at by its source;
                # the run's record, by its name.
                # Names are shown safely: a control character is another
                # glyph on the rehearsal's lines.
                got_moves = [m for m in moves if m[0] != stop]
                plain = lambda ms: [m for m in ms if not any(ord(c) < 0x20 or "\u2190" <= c <= "\u21ff" for c in m[0])]
                check(len(got_moves) == len(real_moves) and plain(got_moves) == plain(real_moves),
                      "%s: moves %s, the run's %s" % (what, got_moves, real_moves))
                check(report == real_report, "%s: report %r, the run's %r" % (what, report, real_report))
                if real == 255 and "at" in end:
                    check(stop is not None and stop.endswith("/" + end["at"]),
                          "%s: stops at %r, the run at %r" % (what, stop, end.get("at")))
                if real == 0:
                    real_pauses = len(open(pause_log).read().splitlines()) if os.path.exists(pause_log) else 0
                    check(pauses == real_pauses, "%s: %s pauses, the run's %d" % (what, pauses, real_pauses))
                shutil.rmtree(private, ignore_errors=True)
                subprocess.run(["chmod", "-R", "u+rwx", w])
                shutil.rmtree(w, ignore_errors=True)


def test_lock_held():
    """A rehearsal while a run holds the lock: it says so, and the run goes
    on to its end untouched."""
    w, _, _ = make_tree("copy")
    for n in ("a", "b"):
        with open(os.path.join(w, "in", n), "wb") as f:
            f.write(n.encode())
    gate = os.path.join(w + "-gate")
    os.mkfifo(gate)
    env = dict(os.environ, TERM="dumb", VELTRA_PAUSE_GATE=gate)
    held = subprocess.Popen([BIN], cwd=w, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    opened = []
    t = threading.Thread(target=lambda: opened.append(open(gate, "w")))
    t.start()
    t.join(60)  # the run is in its first pause
    status, out = run(w, ["--dry-run"])
    check(status == 255 and "would stop: a run is under way\n"
          "Permission denied in line 1 of module VELTRA1  at address 0403:000B" in out,
          "a held lock: %d %r" % (status, out))
    for f in opened:
        f.close()
    # Its second pause, then its end.
    t = threading.Thread(target=lambda: open(gate, "w").close())
    t.daemon = True
    t.start()
    check(held.wait(timeout=60) == 0 and sorted(os.listdir(os.path.join(w, "out"))) == ["a", "b"],
          "the held run completes")
    os.unlink(gate)
    shutil.rmtree(w, ignore_errors=True)


CHANGING = {"flock", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat", "link",
            "linkat", "symlink", "symlinkat", "fchmod", "fchmodat", "fchown", "fchownat", "utimensat",
            "ftruncate", "fallocate", "copy_file_range", "setxattr", "fsetxattr", "removexattr",
            "fremovexattr", "rmdir"}


def test_traced():
    """Traced: a rehearsal takes no lock and makes, changes or removes
    nothing (on both roads, with a copy that would replace a file)."""
    if not shutil.which("strace"):
        print("strace not installed: the traced rehearsal is not checked")
        return
    for road in ("rename", "copy"):
        w, src, dst = make_tree(road)
        fixture_big(w, src, dst)
        log = w + ".trace"
        subprocess.run(["strace", "-f", "-qq", "-o", log, BIN, "--dry-run"], cwd=w, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        bad = []
        for line in open(log, errors="replace"):
            call = line.split("(", 1)[0].split()[-1] if "(" in line else ""
            if call in CHANGING:
                bad.append(line.strip())
            if call in ("open", "openat") and any(f in line for f in ("O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC")):
                bad.append(line.strip())
        check(not bad, "%s road: a rehearsal changed something: %s" % (road, bad[:3]))
        os.unlink(log)
        shutil.rmtree(w, ignore_errors=True)


def main():
    global BIN
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    BIN = os.path.abspath(ap.parse_args().bin)
    test_fixtures()
    test_lock_held()
    test_traced()
    return finish("the rehearsal tells the run")


if __name__ == "__main__":
    sys.exit(main())
