#!/usr/bin/env python3
"""zip_check.py: the Windows ZIP holds what a user installs, and only that.

    zip_check.py --build BUILD_DIR --source SOURCE_DIR --version V
                 --cpack CPACK --objdump OBJDUMP [--wine WINE]

Builds the ZIP (cpack -G ZIP in BUILD_DIR) and checks it: one folder
veltra-V-win64 holding veltra1.exe, veltra2.exe, README.md, LICENSE,
doc/ (the documents the README points a Windows user to, and the manual
page as text, its table of operation codes in it) and examples/ (the
source tree's files byte for byte); both programs 64-bit
Windows executables, stripped, needing no library beside the system's
own, each with its own module name; the Task Scheduler task UTF-16 as
schtasks reads it, running veltra1.exe every few minutes in a working
directory, never two at once. With --wine, both programs from the ZIP are
run in an empty directory, where each stops with its report, and with /?
beside a configuration, where each prints its usage and moves nothing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

from checklist import check, failures

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import zip_text  # noqa: E402

NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
EXAMPLES = ["crontab", "veltra-task.xml", "veltra.logrotate", "veltra.path", "veltra.service",
            "veltra.timer", "veltra2.cfg.example", "veltra-failed@.service"]
# What a program built -static may import: the system's own libraries.
DOCS = ["doc/behaviour.md", "doc/scheduling.md", "doc/windows.md", "doc/record.md", "doc/running-as-root.md"]
MANUAL = "doc/veltra1.txt"
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}


def program_checks(name, data, objdump, scratch):
    check(data[:2] == b"MZ", name + " is an executable")
    pe = int.from_bytes(data[0x3C:0x40], "little")
    check(data[pe:pe + 6] == b"PE\0\0\x64\x86", name + " is for 64-bit Windows (x86-64)")
    path = os.path.join(scratch, name)
    with open(path, "wb") as f:
        f.write(data)
    dump = subprocess.run([objdump, "-p", "-h", path], capture_output=True, text=True).stdout
    dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)}
    check(dlls and dlls <= SYSTEM_DLLS, "%s needs only the system's libraries (%s)" % (name, sorted(dlls)))
    check(".debug_" not in dump, name + " is stripped")
    module = b"VELTRA1 " if name == "veltra1.exe" else b"VELTRA2 "
    other = b"VELTRA2 " if name == "veltra1.exe" else b"VELTRA1 "
    check(module in data and other not in data, name + " carries its own module name")
    return path


def task_checks(data):
    check(data[:2] == b"\xff\xfe", "the task is UTF-16LE with a byte order mark")
    text = data[2:].decode("utf-16-le")
    check("\r\n" in text and "\n" not in text.replace("\r\n", ""), "the task's lines end in CR LF")
    root = ET.fromstring(text.replace('encoding="UTF-16"', ""))
    check(root.tag == "{%s}Task" % NS["t"], "the task is a Task Scheduler task")
    policy = root.find("t:Settings/t:MultipleInstancesPolicy", NS)
    check(policy is not None and policy.text == "IgnoreNew", "a run due while one is busy is not started")
    interval = root.find("t:Triggers/t:TimeTrigger/t:Repetition/t:Interval", NS)
    minutes = re.fullmatch(r"PT(\d+)M", interval.text or "") if interval is not None else None
    check(minutes is not None and 1 <= int(minutes.group(1)) <= 15,
          "the task repeats every few minutes (%s)" % (interval.text if interval is not None else None))
    duration = root.find("t:Triggers/t:TimeTrigger/t:Repetition/t:Duration", NS)
    check(duration is None, "and repeats for ever (no duration)")
    command = " ".join(root.findtext("t:Actions/t:Exec/t:" + t, "", NS) for t in ("Command", "Arguments"))
    check("veltra1.exe" in command, "the task runs veltra1.exe")
    workdir = root.findtext("t:Actions/t:Exec/t:WorkingDirectory", "", NS)
    check(re.match(r"^[A-Za-z]:\\", workdir) is not None, "in a working directory of its own (%s)" % workdir)
    # Through cmd for the log: the output redirected, so that a failure
    # never waits for a key (which would hold back every later run).
    check(re.search(r'>> *\S+ 2>&1"?$', command) is not None, "its output appended to a log")


def under_wine(wine, args, cwd, scratch, name):
    """(status, standard output, Wine's standard error) of a program run
    under wine. Both go into files, not pipes: Wine's own background
    processes would hold a pipe open after the program ends."""
    out_path, err_path = os.path.join(scratch, name + ".out"), os.path.join(scratch, name + ".err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        p = subprocess.run([wine] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           env=dict(os.environ, WINEDEBUG="-all"), timeout=120)
    with open(out_path, "rb") as f, open(err_path, "rb") as e:
        return p.returncode, f.read(), e.read().decode("utf-8", "replace")


def start_wineserver(wine):
    """The prefix's server, started and ready before any program runs.
    Several wine processes that each find no server start one each and
    race for its directory: the losers end with status 1 and nothing on
    standard output ("chdir to /tmp/wine-…/server-…: No such file or
    directory", "fixed a temporary directory error, please try running
    the same command again"). The server waits 10 s for a client before
    it ends; one already running is kept."""
    server = os.path.join(os.path.dirname(os.path.realpath(wine)), "wineserver")
    if not os.path.exists(server):
        server = shutil.which("wineserver") or "wineserver"
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    os.makedirs(prefix, exist_ok=True)
    subprocess.run([server, "-p10"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def run_checks(wine, programs, scratch):
    start_wineserver(wine)
    work = os.path.join(scratch, "empty")
    os.mkdir(work)
    for name, path in programs.items():
        status, got, err = under_wine(wine, [path], work, scratch, name)
        module = "VELTRA1 " if name == "veltra1.exe" else "VELTRA2 "
        want = b"\r\nFile not found in line 1 of module %s at address 0101:0002\r\n" % module.encode()
        if not check(status == 255 and got == want,
                     "%s from the ZIP runs: status %d, %r" % (name, status, got[-120:])):
            print("Wine's standard error:\n" + err)
    # The Windows way to ask for help answers, and starts no run where one
    # would move a file.
    work = os.path.join(scratch, "asked")
    os.makedirs(os.path.join(work, "in"))
    os.mkdir(os.path.join(work, "ino"))
    with open(os.path.join(work, "veltra2.cfg"), "wb") as f:
        f.write(b"in,ino")
    with open(os.path.join(work, "in", "f"), "wb") as f:
        f.write(b"data")
    for name, path in programs.items():
        status, got, err = under_wine(wine, [path, "/?"], work, scratch, name + "-help")
        usage = ("Usage: " + name[:-len(".exe")]).encode()
        if not check(status == 0 and got.startswith(usage) and os.path.exists(os.path.join(work, "in", "f"))
                     and not os.path.exists(os.path.join(work, "FromPath.Dat")),
                     "%s /? prints the usage and moves nothing: status %d, %r" % (name, status, got[:40])):
            print("Wine's standard error:\n" + err)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--cpack", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--wine")
    args = ap.parse_args()
    folder = "veltra-%s-win64" % args.version
    archive = os.path.join(args.build, folder + ".zip")
    if os.path.exists(archive):
        os.remove(archive)
    p = subprocess.run([args.cpack, "-G", "ZIP"], cwd=args.build, capture_output=True, text=True)
    if not check(p.returncode == 0 and os.path.exists(archive), "cpack -G ZIP makes " + folder + ".zip"):
        print(p.stdout + p.stderr)
        return 1
    with zipfile.ZipFile(archive) as z:
        files = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
    expected = (["veltra1.exe", "veltra2.exe", "README.md", "LICENSE", "CHANGELOG.md", MANUAL] + DOCS +
                ["examples/" + e for e in EXAMPLES])
    check(sorted(files) == sorted(folder + "/" + e for e in expected),
          "the ZIP holds exactly %s in %s/ (it holds %s)" % (expected, folder, sorted(files)))
    # The examples byte for byte; the texts as zip_text makes them: CR LF
    # line ends, and every link to a file the ZIP does not hold named as
    # the source tree's.
    for name in ["examples/" + e for e in EXAMPLES]:
        with open(os.path.join(args.source, name), "rb") as f:
            check(files.get(folder + "/" + name) == f.read(), name + " is the source tree's")
    for name in zip_text.TEXTS:
        with open(os.path.join(args.source, name), encoding="utf-8") as f:
            want = zip_text.zip_text(name, f.read())
        got = files.get(folder + "/" + name, b"")
        check(got == want, name + " is the source tree's, with CR LF line ends")
        check(got.count(b"\n") == got.count(b"\r\n") > 0, name + " has CR LF line ends only")
        for target in re.findall(rb"\]\(([^)#\s]+)", got):
            t = target.decode()
            whole = os.path.normpath(os.path.join(os.path.dirname(name), t)).replace(os.sep, "/")
            check(re.match(r"[a-z]+:", t) or folder + "/" + whole in files,
                  "%s links to %s, which the ZIP holds" % (name, t))
        check(b"man veltra1" not in got, name + " names the manual as doc\\veltra1.txt")
    manual = files.get(folder + "/" + MANUAL, b"").decode("ascii", "replace")
    check("DIAGNOSTICS" in manual and re.search(r"^ +0403 +", manual, re.M) is not None
          and "\b" not in manual, "the ZIP has the manual page as plain text, with its operation codes")
    with tempfile.TemporaryDirectory() as scratch:
        programs = {}
        for name in ["veltra1.exe", "veltra2.exe"]:
            if folder + "/" + name in files:
                programs[name] = program_checks(name, files[folder + "/" + name], args.objdump, scratch)
        task = files.get(folder + "/examples/veltra-task.xml")
        if check(task is not None, "the ZIP holds the Task Scheduler task"):
            task_checks(task)
        if args.wine:
            run_checks(args.wine, programs, scratch)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
