#!/usr/bin/env python3
"""deps_check.py: the picture of which service uses which.

A service is a header and the files that implement it (name.h, name.cpp,
name-<platform>.cpp). Checks that every platform file lies in its
platform's folder (posix/, win32/) and no portable file does, that the
portable files include no header of a particular platform, that a
platform header declares only what its own service defines (so that an
include names every tie), and that the services depend on each other
without a circle, but for the one the design has: the failure report, the console
and the process end (any service may end the run, the end flushes the
output, and the console's last words are the process end's to write).
Prints the picture.

    deps_check.py SOURCE_DIR
"""

import os
import re
import sys

DIRS = ["run", "mover", "services", "posix", "win32"]
# Each platform's files live in the folder of that platform, and only there.
PLATFORM_DIRS = {"-posix": "posix", "-win32": "win32", "posix.h": "posix", "win32.h": "win32"}
# The one natural circle: any service may fail, and ending flushes output
# and, at the console, waits for a key on the console's own terminal.
ALLOWED = {"failure", "console", "process"}
PLATFORM_HEADERS = re.compile(r"^(unistd|fcntl|termios|poll|dirent|pwd|grp|pthread|dlfcn|pty|"
                              r"windows|io|direct)\.h$|^sys/")
# Files that belong to another service: the platform calls beneath the text
# reader, the parts of the file service's platform side (a move's copy,
# pieces, write-out, writers, places and metadata, the held directories,
# the trust checks, the locks), the mapping of system codes to numbered
# errors (the failure report's platform part) and the terminal (the
# console's platform part). Each platform's call layer is a service of its
# own, named after the platform (call-posix.cpp with posix.h), and so is
# what the run holds open (held-posix.cpp with held-posix.h).
SHARED = {"files-sys": "files", "files-record": "files", "copy": "files", "writeout": "files", "writers": "files",
          "places": "files", "pieces": "files", "metadata": "files", "dirs": "files",
          "trust": "files", "lock": "files", "digest": "files", "syserr": "failure", "terminal": "console"}


def module(path):
    base = os.path.splitext(os.path.basename(path))[0]
    for suffix in ("-posix", "-win32"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
            # Each platform's call layer belongs with its shared header.
            if base == "call":
                return suffix[1:]
    return SHARED.get(base, base)


def portable(path):
    base = os.path.basename(path)
    return "-posix" not in base and "-win32" not in base and base not in ("posix.h", "win32.h")


def misplaced(path):
    """Why path lies in the wrong folder, or None."""
    folder, base = os.path.split(path)
    stem = os.path.splitext(base)[0]
    for mark, home in PLATFORM_DIRS.items():
        if stem.endswith(mark) or base == mark:
            return None if folder == home else "%s belongs in %s/" % (path, home)
    if folder in ("posix", "win32"):
        return "%s is portable but lies in %s/" % (path, folder)
    return None


DECLARATION = re.compile(r"^(?=\w)(?!inline|struct|enum|extern|using|typedef|static|return)"
                         r"[\w:<>*&, ]+?[\s*&](\w+)\([^;{]*\)\s*;", re.M)


def hidden_ties(top):
    """Functions a platform header declares but a file of another service
    defines: a tie the includes would hide."""
    defined = {}
    for d in ("posix", "win32"):
        for name in sorted(os.listdir(os.path.join(top, d))):
            if name.endswith(".cpp"):
                text = open(os.path.join(top, d, name)).read()
                for f in re.findall(r"^(?=\w)[\w:<>*&, ]+?[\s*&](\w+)\([^;]*?\)\s*(?:const\s*)?\{", text, re.M):
                    defined.setdefault((d, f), set()).add(module(name))
    out = []
    for d in ("posix", "win32"):
        for name in sorted(os.listdir(os.path.join(top, d))):
            if not name.endswith(".h"):
                continue
            text = open(os.path.join(top, d, name)).read()
            for f in DECLARATION.findall(text):
                others = defined.get((d, f), set()) - {module(name)}
                if others:
                    out.append("%s/%s declares %s, which %s defines" % (d, name, f, ", ".join(sorted(others))))
    return out


def strongly_connected(graph):
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = set()
            while True:
                w = stack.pop()
                on.discard(w)
                comp.add(w)
                if w == v:
                    break
            out.append(comp)

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    top = sys.argv[1]
    graph = {}
    problems = []
    for d in DIRS:
        for name in sorted(os.listdir(os.path.join(top, d))):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(d, name)
            if misplaced(path):
                problems.append(misplaced(path))
            m = module(path)
            graph.setdefault(m, set())
            with open(os.path.join(top, path)) as f:
                for line in f:
                    inc = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
                    if not inc:
                        continue
                    if inc.group(1) == "<":
                        if portable(path) and PLATFORM_HEADERS.search(inc.group(2)):
                            problems.append("%s includes <%s>" % (path, inc.group(2)))
                        continue
                    target = module(inc.group(2))
                    if target != m:
                        graph[m].add(target)
    problems += hidden_ties(top)
    for comp in strongly_connected(graph):
        if len(comp) > 1 and not comp <= ALLOWED:
            problems.append("a circle: " + " -> ".join(sorted(comp)))
    for m in sorted(graph):
        print("%-10s uses %s" % (m, ", ".join(sorted(graph[m])) or "nothing"))
    for p in problems:
        print("FAILED:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
