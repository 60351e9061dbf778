#!/usr/bin/env python3
"""calls_check.py: every call the POSIX layer makes to the system goes
through its call layer, but for the calls named in posix/calls-posix.h's
OUTSIDE_CALLS, each by the file named there.

Reads the undefined symbols of each object of the layer (nm -u) and takes
away what the layer defines itself, the language's run-time support and
the C library's pure functions (strings, numbers, formatting): what is
left must be named for that file.

    calls_check.py SOURCE_DIR OBJECT_DIR
"""
import os
import re
import subprocess
import sys

# Functions of the C library that touch no system state and cannot fail
# in a way a run reports: text, numbers, memory.
PURE = re.compile(r"^(mem\w+|str\w+|sscanf|snprintf|vsnprintf|abort|__\w+|_Z\w+|_Unwind\w+|"
                  r"wcslen|tolower|toupper|fputs|fwrite|fflush|stderr|stdout)$")


def outside_calls(source):
    text = open(os.path.join(source, "posix", "calls-posix.h")).read()
    body = text[text.index("#define OUTSIDE_CALLS(X)"):]
    pairs = re.findall(r"X\((\w+), (\w+)\)", body)
    allowed = {}
    for file, call in pairs:
        allowed.setdefault(file, set()).add(call)
    return allowed


def symbols(obj, defined):
    flag = "--defined-only" if defined else "-u"
    out = subprocess.run(["nm", flag, obj], capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def main():
    source, objects = sys.argv[1], sys.argv[2]
    allowed = outside_calls(source)
    core = os.path.dirname(objects.rstrip("/"))
    objs = {}
    for root, _, names in os.walk(core):
        for name in names:
            if name.endswith(".o"):
                objs[os.path.join(root, name)] = name
    own = set()
    for path in objs:
        own |= symbols(path, True)
    bad = []
    for path, name in sorted(objs.items()):
        m = re.match(r"(\w+)-posix\.cpp\.o$", name)
        if not m or os.path.basename(os.path.dirname(path)) != "posix" or m.group(1) == "call":
            continue
        file = m.group(1)
        for sym in sorted(symbols(path, False) - own):
            # The build settings are the program's own (run/settings.cpp).
            if PURE.match(sym) or sym.startswith("SETTING_") or sym in allowed.get(file, set()):
                continue
            bad.append("%s-posix.cpp calls %s outside the call layer" % (file, sym))
    for line in bad:
        print(line)
    if bad:
        return 1
    print("every system call of the POSIX layer goes through the call layer or is named")
    return 0


if __name__ == "__main__":
    sys.exit(main())
