#!/usr/bin/env python3
"""examples_test.py: the scheduling examples do what their comments say.

    examples_test.py --bin BUILD_DIR GROUP

GROUP is one of:

  units      systemd-analyze verify on the service, timer and path units as
             shipped, and the service's exposure score from
             systemd-analyze security, at most EXPOSURE_TARGET (skipped,
             status 77, without systemd-analyze; the score alone is not
             checked where it cannot judge a unit file offline).
  service    the service's command line, run as the service manager runs
             it, in its working directory moved to a scratch directory and
             with veltra1 taken from BUILD_DIR. As root, the unit's user
             (a scratch user id), its capabilities and NoNewPrivileges=
             are imitated with setpriv, and ProtectSystem=strict with its
             ReadWritePaths=, PrivateNetwork=, PrivateIPC= and
             ProtectHostname= with unshare where namespaces can be made;
             the files dropped belong to another user, as a producer's do.
             Each capability the unit keeps is then taken away in turn, to
             show what a run loses without it. Under strace, every system
             call the runs make must be one the unit's filter lets
             through. No service manager runs in the test environment, so
             the path unit's trigger is not exercised here: each case
             makes the change the unit watches for and starts the command
             itself.
  crontab    the crontab line under sh, with the log it appends to.
  logrotate  the logrotate example on that log (skipped, status 77,
             without logrotate).

service also checks that the examples agree with each other (one working
directory, one log, the watched directory the configuration's source),
crontab that the manual page shows the example's line and that other users
can neither take its lock nor put a link in its place.
"""

import argparse
import fcntl
import gzip
import os
import re
import shlex
import shutil
import signal
import stat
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
# The exposure systemd-analyze security may give the service at most.
EXPOSURE_TARGET = 2.5
# Scratch user ids, as root: the service's user, and a producer whose files
# it moves (of the service's group: the files are 0640).
SERVICE_UID = 4000001
PRODUCER_UID = 4000002


def read_unit(name):
    """The unit's settings: {section: {key: [values, in order]}}."""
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
                section.setdefault(key.strip(), []).append(value.strip())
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


def capabilities(value):
    """The capability names of a setting, as setpriv spells them."""
    return sorted(c.lower()[len("cap_"):] for c in value.split())


class Examples:
    """What the examples say, read from them."""

    def __init__(self):
        self.service = read_unit("veltra.service")["Service"]
        last = lambda key, default="": self.service.get(key, [default])[-1]
        self.workdir = last("WorkingDirectory")
        self.exec_start = shlex.split(last("ExecStart"))
        # ExecStart=/bin/sh -c 'exec PROGRAM --record RECORD >>LOG': the
        # shell opens the log, the program its record.
        m = re.fullmatch(r"exec (\S+) --record (\S+) >>(\S+)", self.exec_start[2]) \
            if len(self.exec_start) == 3 else None
        self.program, self.record, self.log = (m.group(1), m.group(2), m.group(3)) if m else (None, None, None)
        self.success = {0} | {int(s) for s in last("SuccessExitStatus").split()}
        self.errors = last("StandardError", "inherit")
        self.user = last("User", "root")
        self.bounding = capabilities(last("CapabilityBoundingSet"))
        self.ambient = capabilities(last("AmbientCapabilities"))
        self.no_new_privs = last("NoNewPrivileges") == "yes"
        self.writable = " ".join(self.service.get("ReadWritePaths", [])).split()
        self.watched = read_unit("veltra.path")["Path"]["PathChanged"][-1]
        self.cfg, self.source, self.dest = configuration()
        self.cron = crontab_line()
        m = re.match(r"(\S+ ){5}cd (\S+) && \{ flock -n (\S+) veltra1 --record (\S+);", self.cron)
        self.cron_dir, self.cron_lock, self.cron_record = (m.group(2), m.group(3), m.group(4)) if m \
            else (None, None, None)

    def agree(self):
        check(self.exec_start[:2] == ["/bin/sh", "-c"] and self.program == "/usr/bin/veltra1",
              "the service's shell execs /usr/bin/veltra1 itself, its output appended to the log")
        check(self.watched == os.path.join(self.workdir, self.source),
              "the path unit watches the configuration's source directory (%s)" % self.watched)
        check(self.cron_dir == self.workdir, "the crontab line runs in the service's working directory")
        check(self.record == os.path.join(self.workdir, "moved.jsonl") and
              self.cron_record and os.path.join(self.cron_dir, self.cron_record) == self.record,
              "the service and the crontab line keep one record beside the log")
        check(self.log == os.path.join(self.workdir, "veltra.log") and
              ">> veltra.log 2>&1" in self.cron and self.errors == "journal",
              "the service appends its output to the crontab line's log, its errors to the journal")
        # The service manager opens such files as root, before it changes
        # user: a link the service's user puts in their place would point
        # root's write anywhere.
        opened = [v.split(":", 1)[1] for key in ("StandardInput", "StandardOutput", "StandardError")
                  for v in self.service.get(key, []) if v.split(":")[0] in ("file", "append", "truncate")]
        check(not any(inside(f, d) for f in opened for d in self.writable + [self.workdir]),
              "the service manager opens no file where the service's user can write (%s)" % opened)
        check(self.user != "root" and self.bounding == self.ambient,
              "the service runs as a user of its own, with ambient capabilities all of its bounding set "
              "(%s: %s, %s)" % (self.user, self.bounding, self.ambient))
        check(self.workdir in self.writable, "the working directory is in ReadWritePaths=")
        check("SystemCallFilter" not in self.service or "SystemCallErrorNumber" in self.service,
              "a system-call filter refuses with an error number rather than killing the run")


def inside(path, directory):
    return os.path.commonpath([path, directory]) == directory


class Scratch:
    """A scratch copy of the examples' working directory, with the
    configuration in it and both its directories made; with a sandbox,
    the directories belong to the service's user."""

    def __init__(self, ex, sandbox=None):
        self.ex = ex
        self.top = tempfile.mkdtemp(prefix="veltra-examples-")
        self.root = os.path.join(self.top, "srv-veltra")
        os.makedirs(os.path.join(self.root, ex.source))
        os.makedirs(os.path.join(self.root, ex.dest))
        with open(os.path.join(self.root, "veltra2.cfg"), "wb") as f:
            f.write(ex.cfg)
        # The crontab line's lock, in a directory of the run's alone.
        self.lock = os.path.join(self.top, "lock", "veltra.lock")
        os.mkdir(os.path.dirname(self.lock), 0o700)
        self.held = []
        self.dropped = {}
        self.stop = False
        self.sandbox = sandbox
        if sandbox:
            os.chmod(self.top, 0o755)
            for d in (self.root, self.path(ex.source), self.path(ex.dest)):
                os.chown(d, SERVICE_UID, SERVICE_UID)

    def path(self, *names):
        return os.path.join(self.root, *names)

    def names(self, directory):
        return sorted(os.listdir(self.path(directory)))

    def rewrite(self, text):
        if self.ex.cron_lock:
            text = text.replace(self.ex.cron_lock, self.lock)
        return text.replace(self.ex.workdir, self.root)

    def close(self):
        for f in self.held:
            f.close()
        shutil.rmtree(self.top, ignore_errors=True)


def report(message, address):
    return "%s in line 1 of module VELTRA1  at address %s" % (message, address)


# ---------------------------------------------------------------- service

class Sandbox:
    """The unit's user and sandbox, as far as setpriv and unshare can make
    them. Needs root; namespaces are left out where they cannot be made."""

    def __init__(self, ex):
        self.ex = ex
        self.namespaces = bool(shutil.which("unshare")) and subprocess.run(
            ["unshare", "--mount", "--net", "--ipc", "--uts", "true"], capture_output=True).returncode == 0
        self.strace = shutil.which("strace")

    @staticmethod
    def possible():
        return os.geteuid() == 0 and shutil.which("setpriv")

    def wrap(self, s, command, without=()):
        """command run as the unit runs it, and with the capabilities in
        without taken away."""
        caps = ",".join(["-all"] + ["+" + c for c in self.ex.ambient if c not in without])
        bounding = ",".join(["-all"] + ["+" + c for c in self.ex.bounding if c not in without])
        user = ["setpriv", "--reuid=%d" % SERVICE_UID, "--regid=%d" % SERVICE_UID, "--clear-groups",
                "--bounding-set=" + bounding, "--inh-caps=" + caps, "--ambient-caps=" + caps]
        user += ["--no-new-privs"] if self.ex.no_new_privs else []
        user += ["--"] + command
        if not self.namespaces:
            return user
        # ProtectSystem=strict: every mount read-only but the API file
        # systems; ReadWritePaths= mounted over themselves first, so that
        # they stay writable.
        writable = [s.rewrite(p) for p in self.ex.writable]
        script = "".join("mount --bind %s %s && " % (shlex.quote(p), shlex.quote(p)) for p in writable)
        for m in mount_points():
            if not any(inside(m, api) for api in ("/proc", "/sys", "/dev")) and m not in writable:
                script += "{ mount -o remount,bind,ro %s 2>/dev/null || :; } && " % shlex.quote(m)
        # The working directory taken anew, on the writable mount.
        script += "cd %s && exec %s" % (shlex.quote(s.rewrite(self.ex.workdir)), shlex.join(user))
        return ["unshare", "--mount", "--net", "--ipc", "--uts", "/bin/sh", "-c", script]


def mount_points():
    with open("/proc/self/mountinfo") as f:
        points = [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), l.split()[4]) for l in f]
    return sorted(set(points), key=len)


def drop_whole(name, data):
    """A producer's way: written under a hidden name, renamed in when whole."""
    def act(s):
        hidden = s.path(s.ex.source, "." + name + ".part")
        with open(hidden, "wb") as f:
            f.write(data)
        if s.sandbox:
            os.chown(hidden, PRODUCER_UID, SERVICE_UID)
        os.chmod(hidden, 0o640)
        os.utime(hidden, (1200000000, 1200000000))
        os.rename(hidden, s.path(s.ex.source, name))
        s.dropped[name] = os.stat(s.path(s.ex.source, name))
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


def stop_while_copying(s):
    """A file big enough to be stopped in (SIGTERM, as systemctl stop
    sends it) while it is copied."""
    drop_whole("big", os.urandom(4 << 20))(s)
    s.stop = True


def steps(*acts):
    def act(s):
        for a in acts:
            a(s)
    return act


# Each case is a list of runs: what is done before the run, then what the
# run gives: its exit status, the unit's state after it ("inactive" when the
# status counts as success, else "failed"), a text its output must hold,
# and the names left in the source and in the destination directory. A
# file moved keeps its producer's owner, group, mode and time.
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
    ("a stopped unit is not failed: the run ends at its next step with status 0", [
        (stop_while_copying, 0, "inactive", "*Break*", ["big"], []),
        (lambda s: None, 0, "inactive", "", [], ["big"]),
    ]),
    ("an entry no run can move holds back the newer files until moved by hand", [
        (steps(make_dir_first("sub"), drop_whole("f", b"f")), 255, "failed",
         report("Path/File access error", "0201:0000"), ["f", "sub"], []),
        (lambda s: None, 255, "failed", report("Path/File access error", "0201:0000"), ["f", "sub"], []),
        (move_out("sub"), 0, "inactive", "", [], ["f"]),
    ]),
]


def copy_kept(s, name):
    """What the copy of a dropped file has of its source's metadata."""
    was, st = s.dropped[name], os.stat(s.path(s.ex.dest, name))
    return {"owner": (st.st_uid, st.st_gid) == (was.st_uid, was.st_gid),
            "mode": stat.S_IMODE(st.st_mode) == stat.S_IMODE(was.st_mode),
            "time": st.st_mtime_ns == was.st_mtime_ns}


# What a run loses when the unit keeps one capability fewer: what is done,
# and what then follows (the status, the names left and moved; an owner,
# mode or time a moved file keeps or loses).
CAPABILITY_CASES = {
    "lease": ("a file another user still writes is moved half-written",
              write_in_place("live.dat"), 0, [], ["live.dat"], {}),
    "chown": ("a copy belongs to the service's user, not to its producer",
              drop_whole("f", b"f" * 40000), 0, [], ["f"], {"owner": False, "mode": True, "time": True}),
    "fowner": ("a copy given its producer keeps the mode it was made with",
               drop_whole("f", b"f" * 40000), 0, [], ["f"], {"owner": True, "mode": False, "time": True}),
}


class Runner:
    """Runs the service's command in a scratch directory: as the unit would
    where a sandbox can be made, and under strace where there is one."""

    def __init__(self, ex, program, sandbox):
        self.ex, self.program, self.sandbox = ex, program, sandbox
        self.calls = set()

    def command(self, s, without=()):
        program = self.program
        if self.sandbox:
            # Where the service's user can reach it.
            program = os.path.join(s.top, "bin", "veltra1")
            if not os.path.exists(program):
                os.mkdir(os.path.dirname(program), 0o755)
                shutil.copy(self.program, program)
        shell = s.rewrite(self.ex.exec_start[2].replace(self.ex.program, program))
        command = self.ex.exec_start[:2] + [shell]
        return self.sandbox.wrap(s, command, without) if self.sandbox else command

    def run(self, s, without=()):
        """The status and the output (what the log gained) of one run."""
        command = self.command(s, without)
        trace = os.path.join(s.top, "trace")
        if self.sandbox and self.sandbox.strace and not without:
            command = [self.sandbox.strace, "-f", "-qq", "-o", trace] + command
        log = s.rewrite(self.ex.log)
        before = os.path.getsize(log) if os.path.exists(log) else 0
        p = subprocess.Popen(command, cwd=s.rewrite(self.ex.workdir), env=SERVICE_ENV,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             start_new_session=True)
        if s.stop:
            s.stop = False
            wait_for_output(log, "Moving")
            pid = program_pid(p.pid)
            if pid:
                os.kill(pid, signal.SIGTERM)
        p.communicate(timeout=120)
        if os.path.exists(trace):
            self.calls |= traced_calls(trace, self.ex.exec_start[0])
            os.remove(trace)
        out = b""
        if os.path.exists(log):
            with open(log, "rb") as f:
                f.seek(before)
                out = f.read()
        return p.returncode, out.decode(errors="replace")


def wait_for_output(log, text):
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(log) and text in open(log, errors="replace").read():
            return
        time.sleep(0.02)


def traced_calls(trace, shell):
    """The system calls in an strace -f log, made from the exec of the
    unit's command on (setpriv, then the shell: where systemd's filter
    starts)."""
    calls, started, setpriv = set(), False, False
    with open(trace, errors="replace") as f:
        for line in f:
            m = re.match(r"\d+\s+([a-z_0-9]+)\(", line)
            if not m:
                continue
            if m.group(1) == "execve" and " = 0" in line:
                path = re.match(r'\d+\s+execve\("([^"]*)"', line).group(1)
                started = started or (setpriv and path == shell)
                setpriv = setpriv or os.path.basename(path) == "setpriv"
            if started:
                calls.add(m.group(1))
    return calls


def syscall_groups():
    """systemd's system-call groups: {"@name": [members]}."""
    p = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True)
    groups, name = {}, None
    for line in p.stdout.splitlines():
        if line.startswith("@"):
            name = line.strip()
            groups[name] = []
        elif line.strip() and not line.strip().startswith("#") and name:
            groups[name].append(line.strip())
    return groups


def expand(names, groups):
    out = set()
    for n in names:
        out |= expand(groups.get(n, []), groups) if n.startswith("@") else {n}
    return out


def refused_calls(ex, calls):
    """The calls of the set that the unit's filter refuses (a call this
    systemd does not know among them: before systemd 255 it gets the error
    number as well); RestrictAddressFamilies=none refuses every socket."""
    groups = syscall_groups()
    allowed = None
    for value in ex.service.get("SystemCallFilter", []):
        deny = value.startswith("~")
        names = expand(value.lstrip("~").split(), groups)
        if allowed is None:
            allowed = set() if not deny else expand(["@known"], groups)
        allowed = allowed - names if deny else allowed | names
    if allowed is None:
        return set()
    if ex.service.get("RestrictAddressFamilies", [""])[-1] == "none":
        allowed -= {"socket", "socketpair"}
    return calls - allowed


def service_group(args):
    ex = Examples()
    ex.agree()
    sandbox = Sandbox(ex) if Sandbox.possible() else None
    if not sandbox:
        print("not root (or no setpriv): the unit's user and sandbox are not imitated")
    elif not sandbox.namespaces:
        print("no namespaces can be made here: the unit's user and capabilities are imitated, "
              "not its read-only file system and private network")
    runner = Runner(ex, os.path.join(args.bin, "veltra1"), sandbox)
    for name, runs in SERVICE_CASES:
        s = Scratch(ex, sandbox)
        try:
            for k, (act, status, state, text, left, moved) in enumerate(runs, 1):
                act(s)
                got, out = runner.run(s)
                got_state = "inactive" if got in ex.success else "failed"
                what = "%s (run %d)" % (name, k)
                check(got == status and got_state == state,
                      "%s: status %d, unit %s (got %d, %s)" % (what, status, state, got, got_state))
                if text:
                    check(text in out, "%s: output holds %r (got %r)" % (what, text, out[-200:]))
                if got != status:
                    print("      the run's output ends %r" % out[-300:])
                check(s.names(ex.source) == left and s.names(ex.dest) == moved,
                      "%s: left %s, moved %s (got %s, %s)"
                      % (what, left, moved, s.names(ex.source), s.names(ex.dest)))
                for n in set(moved) & set(s.names(ex.dest)) & set(s.dropped):
                    kept = copy_kept(s, n)
                    check(all(kept.values()), "%s: %s keeps its owner, mode and time (%s)" % (what, n, kept))
        finally:
            s.close()
    if not sandbox:
        return
    check(sorted(CAPABILITY_CASES) == ex.bounding,
          "the unit keeps the capabilities whose loss is shown here (%s)" % ex.bounding)
    for cap, (loss, act, status, left, moved, kept) in sorted(CAPABILITY_CASES.items()):
        s = Scratch(ex, sandbox)
        try:
            act(s)
            got, out = runner.run(s, without=[cap])
            got_kept = {k: v for k, v in copy_kept(s, moved[0]).items() if k in kept} \
                if kept and s.names(ex.dest) == moved else {}
            check((got, s.names(ex.source), s.names(ex.dest), got_kept) == (status, left, moved, kept),
                  "without CAP_%s %s (status %d, left %s, moved %s, %s)"
                  % (cap.upper(), loss, got, s.names(ex.source), s.names(ex.dest), got_kept))
        finally:
            s.close()
    if not sandbox.strace:
        print("no strace: the system calls of the runs are not checked against the unit's filter")
    elif not shutil.which("systemd-analyze"):
        print("no systemd-analyze: the unit's filter cannot be read; the system calls are not checked")
    else:
        refused = refused_calls(ex, runner.calls)
        check(runner.calls and not refused,
              "the unit's filter lets through every system call of the runs (%d calls; refused: %s)"
              % (len(runner.calls), sorted(refused)))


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
    """The veltra1 process under the crontab line's shell and flock, or
    under the service's command."""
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
    wait_for_output(s.path("veltra.log"), "Moving")
    pid = program_pid(p.pid)
    if pid:
        os.kill(pid, signal.SIGTERM)
    p.communicate(timeout=60)


def hold_lock(s):
    f = open(s.lock, "w")
    fcntl.flock(f, fcntl.LOCK_EX)
    s.held.append(f)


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
    # Folded there at a backslash, to fit 80 columns: one line in the crontab.
    block = block.replace("\\e\n  ", "")
    return block.strip().replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\")


# Run as another user: what it gets trying to open the lock (and so to
# lock it) and to put a link in its directory.
INTRUDER = r"""
import os, sys
lock = sys.argv[1]
for what, attempt in (("open", lambda: os.close(os.open(lock, os.O_RDONLY))),
                      ("link", lambda: os.symlink("/", lock + ".intruder"))):
    try:
        attempt()
        print(what, "done")
        if what == "link":
            os.unlink(lock + ".intruder")
    except PermissionError:
        print(what, "refused")
    except OSError as e:
        print(what, e.strerror)
"""


def lock_guarded(lock):
    """Whether no user but root can take the crontab line's lock or put a
    link where it lies: tried as nobody where setpriv can make one, else
    read from the directory's owner and mode."""
    directory = os.path.dirname(lock)
    if os.geteuid() == 0 and shutil.which("setpriv"):
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            sys.executable, "-c", INTRUDER, lock], capture_output=True, text=True)
        return p.stdout.split("\n")[:2] == ["open refused", "link refused"], p.stdout + p.stderr
    st = os.stat(directory)
    return st.st_uid == 0 and not st.st_mode & 0o033, "%s: mode %o" % (directory, st.st_mode)


def crontab_group(args):
    ex = Examples()
    check(manual_crontab_line() == ex.cron, "the manual page's crontab line is the example's")
    check(ex.cron_lock is not None and os.path.isabs(ex.cron_lock) and
          not inside(ex.cron_lock, ex.workdir), "the crontab line's lock lies outside its working directory")
    if ex.cron_lock and os.path.isdir(os.path.dirname(ex.cron_lock)):
        guarded, how = lock_guarded(ex.cron_lock)
        check(guarded, "other users can neither take the crontab line's lock nor put a link at it (%s)"
              % how.strip().replace("\n", "; "))
    else:
        print("the directory of the crontab line's lock is not on this system: not tried")
    # The commented alternatives (the mount-point guard) are crontab lines
    # too: five time fields, then a command sh can read, the example's own
    # after the guard.
    with open(os.path.join(EXAMPLES, "crontab")) as f:
        alternatives = [l[1:].rstrip("\n") for l in f if re.match(r"#\S+ \S+ \S+ \S+ \S+ ", l)]
    check(alternatives != [], "the crontab example has its commented alternatives")
    for line in alternatives:
        fields = line.split(" ", 5)
        p = subprocess.run(["sh", "-n", "-c", fields[5]], capture_output=True, text=True)
        check(len(fields) == 6 and p.returncode == 0, "a commented crontab line parses: %r (%s)" % (line, p.stderr.strip()))
        check(fields[5].endswith(ex.cron.split(" ", 5)[5]), "the commented line guards the example's command: %r" % line)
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
        # The scratch directory is root's own: the record is rotated as root.
        check("su veltra veltra" in conf and "copytruncate" not in [l.strip() for l in conf.splitlines()],
              "the record is rotated as veltra, by renaming")
        with open(s.path("logrotate.conf"), "w") as f:
            f.write(s.rewrite(conf).replace("su veltra veltra", "su root root"))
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
        check(not os.path.exists(s.path("moved.jsonl")) and os.path.exists(s.path("moved.jsonl.1")),
              "the record is renamed to moved.jsonl.1")
        run_cron(s, path)
        with open(s.path("moved.jsonl"), "rb") as f:
            check(f.read().startswith(b'{"event":"start"'), "the next run makes the record anew")
        check(log_lines(s)[-2:] == ["status 0", ""], "the next run makes the log anew")
        subprocess.run(rotate[:1] + ["-f"] + rotate[1:], check=True)
        with gzip.open(s.path("veltra.log.2.gz"), "rb") as f:
            older = f.read().decode(errors="replace").replace("\r\n", "\n").split("\n")
        check(older == first and os.path.exists(s.path("veltra.log.1")),
              "the older log is compressed at the rotation after, the newer one kept plain")
    finally:
        s.close()


# ---------------------------------------------------------------- units

UNITS = ["veltra.service", "veltra.timer", "veltra.path", "veltra-failed@.service"]


def verify(directory):
    p = subprocess.run(["systemd-analyze", "verify"] + [os.path.join(directory, u) for u in UNITS],
                       capture_output=True, text=True, cwd=directory)
    return p.returncode, (p.stdout + p.stderr).strip()


def exposure(unit):
    """The service's exposure score at or below the target, where this
    systemd-analyze can judge a unit file offline."""
    p = subprocess.run(["systemd-analyze", "security", "--offline=yes", unit],
                       capture_output=True, text=True, cwd=os.path.dirname(unit))
    out = (p.stdout + p.stderr).strip()
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out)
    if not m and re.search(r"unrecognized option|[Uu]nknown (command|operation|verb)", out):
        print("systemd-analyze cannot judge a unit file offline here: the exposure score is not checked")
        return
    score = float(m.group(1)) if m else None
    check(score is not None and score <= EXPOSURE_TARGET,
          "systemd-analyze security: exposure %s, at most %.1f (%s)"
          % (score, EXPOSURE_TARGET, out.splitlines()[-1] if out else "no output"))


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
        exposure(os.path.join(d, "veltra.service"))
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
