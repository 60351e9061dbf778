#!/usr/bin/env python3
"""calls_check.py: every call a platform layer makes to the system goes
through its call layer, but for the calls named in its calls header's
OUTSIDE_CALLS (posix/calls-posix.h, win32/calls-win32.h), each by the
file named there.

Reads the undefined symbols of each object of the layer (nm -u) and takes
away what the layer defines itself, the language's run-time support and
the C library's pure functions (strings, numbers, formatting): what is
left must be named for that file.

    calls_check.py SOURCE_DIR OBJECT_DIR [PLATFORM [NM]]

PLATFORM is posix (the default) or win32; NM the nm that reads its
objects (the cross tools' for win32).
"""
import os
import re
import subprocess
import sys

# Functions of the C library that touch no system state and cannot fail
# in a way a run reports: text, numbers, memory.
PURE = re.compile(r"^(mem\w+|str\w+|sscanf|snprintf|vsnprintf|abort|__\w+|_Z\w+|_Unwind\w+|"
                  r"wcslen|tolower|toupper|fputs|fwrite|fflush|stderr|stdout)$")
# The same for the Win32 layer: the thread's last error, the C run time's
# exit handlers.
PURE_WIN32 = re.compile(r"^(GetLastError|SetLastError|atexit)$")


def outside_calls(source, platform):
    text = open(os.path.join(source, platform, "calls-%s.h" % platform)).read()
    body = text[text.index("#define OUTSIDE_CALLS(X)"):]
    pairs = re.findall(r"X\((\w+), (\w+)\)", body)
    allowed = {}
    for file, call in pairs:
        allowed.setdefault(file, set()).add(call)
    return allowed


def symbols(nm, obj, defined):
    flag = "--defined-only" if defined else "-u"
    out = subprocess.run([nm, flag, obj], capture_output=True, text=True, check=True).stdout
    # A DLL's function is reached through its import pointer.
    return {re.sub(r"^__imp_", "", line.split()[-1]) for line in out.splitlines() if line.strip()}


def main():
    source, objects = sys.argv[1], sys.argv[2]
    platform = sys.argv[3] if len(sys.argv) > 3 else "posix"
    nm = sys.argv[4] if len(sys.argv) > 4 else "nm"
    allowed = outside_calls(source, platform)
    core = os.path.dirname(objects.rstrip("/"))
    objs = {}
    for root, _, names in os.walk(core):
        for name in names:
            if name.endswith((".o", ".obj")):
                objs[os.path.join(root, name)] = name
    own = set()
    for path in objs:
        own |= symbols(nm, path, True)
    bad = []
    layer = 0
    for path, name in sorted(objs.items()):
        m = re.match(r"(\w+)-%s\.cpp\.(o|obj)$" % platform, name)
        if not m or os.path.basename(os.path.dirname(path)) != platform or m.group(1) == "call":
            continue
        layer += 1
        file = m.group(1)
        calls = symbols(nm, path, False) - own
        # The list stays true: nothing named that the file no longer calls.
        for sym in sorted(allowed.get(file, set()) - calls):
            bad.append("%s-%s.cpp is named for %s but no longer calls it" % (file, platform, sym))
        for sym in sorted(calls):
            # The build settings are the program's own (run/settings.cpp).
            if PURE.match(sym) or sym.startswith("SETTING_") or sym in allowed.get(file, set()):
                continue
            if platform == "win32" and PURE_WIN32.match(sym):
                continue
            bad.append("%s-%s.cpp calls %s outside the call layer" % (file, platform, sym))
    if layer == 0:
        print("no object of the %s layer under %s" % (platform, core))
        return 1
    for line in bad:
        print(line)
    if bad:
        return 1
    print("every system call of the %s layer goes through the call layer or is named" % platform)
    return 0


if __name__ == "__main__":
    sys.exit(main())
