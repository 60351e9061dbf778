#!/usr/bin/env python3
"""examples_test.py: the scheduling examples do what their comments say.

    examples_test.py --bin BUILD_DIR GROUP

GROUP is one of:

  units      systemd-analyze verify on the service, timer and path units as
             shipped (skipped, status 77, without systemd-analyze).
  service    the service's command line, run as the service manager runs
             it (its output appended to the unit's log file), in its
             working directory moved to a scratch directory and with
             veltra1 taken from BUILD_DIR. No service manager runs in
             the test environment, so the path unit's trigger is not
             exercised here: each case makes the change the unit watches
             for and starts the command itself.
  crontab    the crontab line under sh, with the log it appends to.
  logrotate  the logrotate example on that log (skipped, status 77,
             without logrotate).

service also checks that the examples agree with each other (one working
directory, one lock name, the watched directory the configuration's
source), crontab that the manual page shows the example's line.
"""

import argparse
import fcntl
import gzip
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from checklist import check, failures

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
EXAMPLES = os.path.join(TOP, "examples")
# The environment a service gets from the service manager (no TERM: no
# terminal), and cron's.
SERVICE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
CRON_PATH = "/usr/bin:/bin"


def read_unit(name):
    """The unit's settings: {section: {key: value}} (the last value of a key)."""
    sections, section = {}, None
    with open(os.path.join(EXAMPLES, name)) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = sections.setdefault(line.strip("[]"), {})
            else:
                key, _, value = line.partition("=")
                section[key.strip()] = value.strip()
    return sections


def crontab_line():
    with open(os.path.join(EXAMPLES, "crontab")) as f:
        lines = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
    assert len(lines) == 1, "the crontab example holds one line"
    return lines[0]


def configuration():
    """The example veltra2.cfg: its bytes and its two directory items."""
    with open(os.path.join(EXAMPLES, "veltra2.cfg.example"), "rb") as f:
        data = f.read()
    items = data.split(b"\r\n")
    return data, items[0].decode(), items[1].decode()


class Examples:
    """What the examples say, read from them."""

    def __init__(self):
        service = read_unit("veltra.service")["Service"]
        self.workdir = service["WorkingDirectory"]
        self.exec_start = shlex.split(service["ExecStart"])
        self.success = {0} | {int(s) for s in service.get("SuccessExitStatus", "").split()}
        self.output = service.get("StandardOutput", "journal")
        self.errors = service.get("StandardError", "inherit")
        self.watched = read_unit("veltra.path")["Path"]["PathChanged"]
        self.cfg, self.source, self.dest = configuration()
        self.cron = crontab_line()

    def agree(self):
        check(self.exec_start[:2] == ["/usr/bin/flock", "-n"] and self.exec_start[-1] == "/usr/bin/veltra1",
              "the service runs /usr/bin/veltra1 under flock -n")
        check(self.watched == os.path.join(self.workdir, self.source),
              "the path unit watches the configuration's source directory (%s)" % self.watched)
        m = re.match(r"(\S+ ){5}cd (\S+) && \{ flock -n (\S+) veltra1;", self.cron)
        check(m is not None and m.group(2) == self.workdir,
              "the crontab line runs in the service's working directory")
        check(m is not None and os.path.join(m.group(2), m.group(3)) == self.exec_start[2],
              "the crontab line and the service take one lock")
        check(self.output == "append:" + os.path.join(self.workdir, "veltra.log") and
              ">> veltra.log 2>&1" in self.cron and self.errors == "journal",
              "the service appends its output to the crontab line's log, its errors to the journal")


class Scratch:
    """A scratch copy of the examples' working directory, with the
    configuration in it and both its directories made."""

    def __init__(self, ex):
        self.ex = ex
        self.top = tempfile.mkdtemp(prefix="veltra-examples-")
        self.root = os.path.join(self.top, "srv-veltra")
        os.makedirs(os.path.join(self.root, ex.source))
        os.makedirs(os.path.join(self.root, ex.dest))
        with open(os.path.join(self.root, "veltra2.cfg"), "wb") as f:
            f.write(ex.cfg)
        self.held = []

    def path(self, *names):
        return os.path.join(self.root, *names)

    def names(self, directory):
        return sorted(os.listdir(self.path(directory)))

    def rewrite(self, text):
        return text.replace(self.ex.workdir, self.root)

    def close(self):
        for f in self.held:
            f.close()
        shutil.rmtree(self.top, ignore_errors=True)


def report(message, address):
    return "%s in line 1 of module VELTRA1  at address %s" % (message, address)


# ---------------------------------------------------------------- service

def drop_whole(name, data):
    """A producer's way: written under a hidden name, renamed in when whole."""
    def act(s):
        hidden = s.path(s.ex.source, "." + name + ".part")
        with open(hidden, "wb") as f:
            f.write(data)
        os.rename(hidden, s.path(s.ex.source, name))
    return act


def write_hidden(name):
    """A producer still writing under a hidden name: the file stays open."""
    def act(s):
        f = open(s.path(s.ex.source, name), "wb")
        f.write(b"not done yet")
        f.flush()
        s.held.append(f)
    return act


def write_in_place(name):
    """A producer writing in the watched directory itself, still at it."""
    def act(s):
        f = open(s.path(s.ex.source, name), "wb")
        f.write(b"x" * 50000)
        f.flush()
        s.held.append(f)
    return act


def close_all(s):
    for f in s.held:
        f.close()
    s.held = []


def hold_lock(s):
    f = open(s.path(os.path.basename(s.ex.exec_start[2])), "w")
    fcntl.flock(f, fcntl.LOCK_EX)
    s.held.append(f)


def make_dir_first(name):
    """An entry older than anything else that a copy cannot move."""
    def act(s):
        os.mkdir(s.path(s.ex.source, name))
        os.utime(s.path(s.ex.source, name), (1000000000, 1000000000))
    return act


def move_out(name):
    def act(s):
        os.rename(s.path(s.ex.source, name), os.path.join(s.top, name))
    return act


def steps(*acts):
    def act(s):
        for a in acts:
            a(s)
    return act


# Each case is a list of runs: what is done before the run, then what the
# run gives: its exit status, the unit's state after it ("inactive" when the
# status counts as success, else "failed"), a text its output must hold,
# and the names left in the source and in the destination directory.
SERVICE_CASES = [
    ("a file renamed in when whole moves; a hidden one still being written stays", [
        (steps(write_hidden(".next.part"), drop_whole("report.txt", b"r" * 40000)),
         0, "inactive", "", [".next.part"], ["report.txt"]),
    ]),
    ("a file still open for writing fails the unit until its writer closes it", [
        (write_in_place("live.dat"), 255, "failed", report("Permission denied", "0201:000B"),
         ["live.dat"], []),
        (close_all, 0, "inactive", "", [], ["live.dat"]),
    ]),
    ("a run that finds another busy is skipped and leaves everything", [
        (steps(hold_lock, drop_whole("f", b"f")), 1, "inactive", "", ["f"], []),
    ]),
    ("an entry no run can move holds back the newer files until moved by hand", [
        (steps(make_dir_first("sub"), drop_whole("f", b"f")), 255, "failed",
         report("Path/File access error", "0201:0000"), ["f", "sub"], []),
        (lambda s: None, 255, "failed", report("Path/File access error", "0201:0000"), ["f", "sub"], []),
        (move_out("sub"), 0, "inactive", "", [], ["f"]),
    ]),
]


def run_service(s, program):
    """The status and the output (what the log gained) of one run."""
    command = [s.rewrite(a) for a in s.ex.exec_start]
    command[-1] = program
    log = s.rewrite(s.ex.output[len("append:"):])
    before = os.path.getsize(log) if os.path.exists(log) else 0
    with open(log, "ab") as out:
        p = subprocess.run(command, cwd=s.rewrite(s.ex.workdir), env=SERVICE_ENV,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                           start_new_session=True, timeout=120)
    with open(log, "rb") as f:
        f.seek(before)
        return p.returncode, f.read().decode(errors="replace")


def service_group(args):
    ex = Examples()
    ex.agree()
    program = os.path.join(args.bin, "veltra1")
    for name, runs in SERVICE_CASES:
        s = Scratch(ex)
        try:
            for k, (act, status, state, text, left, moved) in enumerate(runs, 1):
                act(s)
                got, out = run_service(s, program)
                got_state = "inactive" if got in ex.success else "failed"
                what = "%s (run %d)" % (name, k)
                check(got == status and got_state == state,
                      "%s: status %d, unit %s (got %d, %s)" % (what, status, state, got, got_state))
                if text:
                    check(text in out, "%s: output holds %r (got %r)" % (what, text, out[-200:]))
                check(s.names(ex.source) == left and s.names(ex.dest) == moved,
                      "%s: left %s, moved %s (got %s, %s)"
                      % (what, left, moved, s.names(ex.source), s.names(ex.dest)))
        finally:
            s.close()


# ---------------------------------------------------------------- crontab

def cron_command(s):
    return s.rewrite(s.ex.cron.split(None, 5)[5])


def start_cron(s, path):
    env = {"PATH": path, "SHELL": "/bin/sh", "HOME": s.top, "LANG": "C"}
    return subprocess.Popen(["/bin/sh", "-c", cron_command(s)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)


def run_cron(s, path):
    p = start_cron(s, path)
    out, _ = p.communicate(timeout=120)
    return p.returncode, out.decode(errors="replace")


def log_lines(s):
    with open(s.path("veltra.log"), "rb") as f:
        return f.read().decode(errors="replace").replace("\r\n", "\n").split("\n")


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def program_pid(shell_pid):
    """The veltra1 process under the crontab line's shell and flock."""
    todo = [shell_pid]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "veltra1":
                    return pid
        except OSError:
            pass
        todo += children(pid)
    return None


def stopped_run(s, path):
    """A run stopped (SIGTERM to veltra1 itself) while it copies."""
    with open(s.path(s.ex.source, "big"), "wb") as f:
        f.write(os.urandom(4 << 20))
    p = start_cron(s, path)
    deadline = time.time() + 30
    while time.time() < deadline and not (os.path.exists(s.path("veltra.log")) and
                                          "Moving" in open(s.path("veltra.log"), errors="replace").read()):
        time.sleep(0.02)
    pid = program_pid(p.pid)
    if pid:
        os.kill(pid, signal.SIGTERM)
    p.communicate(timeout=60)


def bin_without_veltra(s):
    """A PATH with flock on it and no veltra1, as cron's is after
    cmake --install."""
    d = os.path.join(s.top, "bin")
    os.makedirs(d, exist_ok=True)
    os.symlink(shutil.which("flock"), os.path.join(d, "flock"))
    return d


# Each case: what is done, the run (or runs) made, and the log's last
# lines that must follow.
CRON_CASES = [
    ("two complete runs append their status", lambda s, p: (
        drop_whole("f", b"f")(s), run_cron(s, p), run_cron(s, p)), ["status 0", "status 0"]),
    ("a failure: the report, then its status", lambda s, p: (
        os.remove(s.path("veltra2.cfg")), run_cron(s, p)),
     [report("File not found", "0101:0002"), "status 255"]),
    ("a run that finds the last one busy", lambda s, p: (
        hold_lock(s), run_cron(s, p)), ["status 1"]),
    ("a stopped run: the status on the line of *Break*", lambda s, p: stopped_run(s, p),
     [None, "*Break*status 0"]),
    ("veltra1 not on cron's PATH", lambda s, p: run_cron(s, bin_without_veltra(s)),
     ["flock: failed to execute veltra1: No such file or directory", "status 69"]),
]


def manual_crontab_line():
    """The crontab line in the manual page's EXAMPLES, as man shows it."""
    with open(os.path.join(TOP, "doc", "veltra1.1.in")) as f:
        text = f.read()
    examples = text[text.index(".SH EXAMPLES"):]
    block = examples[examples.index(".EX") + 4:examples.index(".EE")]
    return block.strip().replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\")


def crontab_group(args):
    ex = Examples()
    check(manual_crontab_line() == ex.cron, "the manual page's crontab line is the example's")
    path = args.bin + ":" + CRON_PATH
    for name, act, tail in CRON_CASES:
        s = Scratch(ex)
        try:
            act(s, path)
            lines = [l for l in log_lines(s) if l.strip()]
            got = lines[-len(tail):]
            ok = len(got) == len(tail) and all(t is None or g.strip() == t for g, t in zip(got, tail))
            check(ok, "%s: the log ends %r (got %r)" % (name, tail, got))
        finally:
            s.close()


# ---------------------------------------------------------------- logrotate

def logrotate_group(args):
    logrotate = shutil.which("logrotate") or (os.path.exists("/usr/sbin/logrotate") and "/usr/sbin/logrotate")
    if not logrotate:
        print("logrotate not installed: skipped")
        sys.exit(77)
    ex = Examples()
    with open(os.path.join(EXAMPLES, "veltra.logrotate")) as f:
        conf = f.read()
    check(os.path.join(ex.workdir, "veltra.log") in conf and ">> veltra.log" in ex.cron,
          "the logrotate example names the crontab line's log")
    s = Scratch(ex)
    try:
        with open(s.path("logrotate.conf"), "w") as f:
            f.write(s.rewrite(conf))
        state = s.path("logrotate.state")
        rotate = [logrotate, "-s", state, s.path("logrotate.conf")]
        path = args.bin + ":" + CRON_PATH
        run_cron(s, path)
        p = subprocess.run(rotate[:1] + ["-d"] + rotate[1:], capture_output=True, text=True)
        check(p.returncode == 0 and "error" not in (p.stdout + p.stderr).lower(),
              "logrotate -d reads the example without an error (%s)" % (p.stdout + p.stderr).strip()[-300:])
        first = log_lines(s)
        # Rotated, then a run, then rotated again: the run's log is made
        # anew, and the older one compressed only at the second rotation.
        subprocess.run(rotate[:1] + ["-f"] + rotate[1:], check=True)
        check(not os.path.exists(s.path("veltra.log")) and os.path.exists(s.path("veltra.log.1")),
              "the log is renamed to veltra.log.1")
        run_cron(s, path)
        check(log_lines(s)[-2:] == ["status 0", ""], "the next run makes the log anew")
        subprocess.run(rotate[:1] + ["-f"] + rotate[1:], check=True)
        with gzip.open(s.path("veltra.log.2.gz"), "rb") as f:
            older = f.read().decode(errors="replace").replace("\r\n", "\n").split("\n")
        check(older == first and os.path.exists(s.path("veltra.log.1")),
              "the older log is compressed at the rotation after, the newer one kept plain")
    finally:
        s.close()


# ---------------------------------------------------------------- units

UNITS = ["veltra.service", "veltra.timer", "veltra.path"]


def verify(directory):
    p = subprocess.run(["systemd-analyze", "verify"] + [os.path.join(directory, u) for u in UNITS],
                       capture_output=True, text=True, cwd=directory)
    return p.returncode, (p.stdout + p.stderr).strip()


def units_group(args):
    if not shutil.which("systemd-analyze"):
        print("systemd-analyze not installed: skipped")
        sys.exit(77)
    d = tempfile.mkdtemp(prefix="veltra-units-")
    try:
        for u in UNITS:
            shutil.copy(os.path.join(EXAMPLES, u), d)
        status, out = verify(d)
        check(status == 0 and out == "", "systemd-analyze verify: no complaint (%s)" % out)
        # The same check sees a fault: a misspelt key in the path unit.
        with open(os.path.join(d, "veltra.path")) as f:
            text = f.read()
        with open(os.path.join(d, "veltra.path"), "w") as f:
            f.write(text.replace("PathChanged=", "PathChange="))
        status, out = verify(d)
        check(out != "", "a misspelt key is reported (%s)" % out)
    finally:
        shutil.rmtree(d, ignore_errors=True)


GROUPS = {"units": units_group, "service": service_group, "crontab": crontab_group,
          "logrotate": logrotate_group}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build directory holding veltra1")
    parser.add_argument("group", choices=sorted(GROUPS))
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    GROUPS[args.group](args)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
