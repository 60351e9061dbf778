#!/usr/bin/env python3
"""portable_check.py: the portable files build for Windows unchanged.

Each portable file is compiled with the mingw-w64 cross compiler under the
project's own warning flags, warnings as errors. The objects are then
joined, and every function they still need must be one that the POSIX
platform layer defines: the portable code leans on nothing else.

    portable_check.py --source DIR --core LIBVELTRA_CORE.a --flags "..." FILE...

Exits 77 (skipped) when the cross compiler is not installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CXX = "x86_64-w64-mingw32-g++-posix"
LD = "x86_64-w64-mingw32-ld"
NM = "x86_64-w64-mingw32-nm"


# The C library functions the portable code may call: ISO C's own.
ISO_C = set("""abort atexit exit _Exit getenv malloc calloc realloc free strtol strtoul
strtoll strtoull qsort bsearch fopen fclose fflush fgetc fputc fputs fgets fread
fwrite fprintf printf sprintf snprintf vsnprintf vfprintf fseek ftell ferror clearerr
remove rename memchr memcmp memcpy memmove memset strlen strcmp strncmp strchr strrchr
strstr strcpy strncpy strcat strerror time clock""".split())


def function_name(symbol):
    """The qualified name of a demangled function, without its arguments."""
    return symbol.split("(", 1)[0].strip() if "(" in symbol else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--core", required=True)
    ap.add_argument("--flags", default="")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    if not shutil.which(CXX):
        print("skipped: %s is not installed" % CXX)
        return 77
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        objects = []
        for f in args.files:
            obj = os.path.join(tmp, os.path.basename(f) + ".o")
            cmd = [CXX, "-std=c++20", "-I", args.source, "-Werror"] + args.flags.split() + \
                  ["-c", os.path.join(args.source, f), "-o", obj]
            p = subprocess.run(cmd, capture_output=True, text=True)
            if p.returncode != 0:
                print("FAILED to build for Windows: %s\n%s" % (f, p.stderr))
                failed = True
            objects.append(obj)
        if failed:
            return 1
        joined = os.path.join(tmp, "portable.o")
        subprocess.run([LD, "-r", "-o", joined] + objects, check=True)
        needed = subprocess.run([NM, "-C", "-u", joined], capture_output=True, text=True,
                                check=True).stdout
        # Inline functions come in sections of their own, once per object.
        inline = set()
        for line in subprocess.run([NM, "-C", "--defined-only", joined], capture_output=True,
                                   text=True, check=True).stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and function_name(parts[2]):
                inline.add(function_name(parts[2]))
        # What the POSIX layer defines: the members named *-posix.cpp.o.
        defined = set()
        member = ""
        for line in subprocess.run(["nm", "-C", "--defined-only", args.core], capture_output=True,
                                   text=True, check=True).stdout.splitlines():
            if line.endswith(".o:"):
                member = line
                continue
            if "-posix.cpp.o" in member:
                parts = line.split(None, 2)
                if len(parts) == 3 and parts[1] in "TtWw":
                    name = function_name(parts[2])
                    if name:
                        defined.add(name)
        platform = set()
        foreign = set()
        for line in needed.splitlines():
            symbol = line.split("U", 1)[-1].strip()
            name = function_name(symbol)
            if not name or name in inline:
                continue
            if name in defined:
                platform.add(name)
            elif re.match(r"^[a-z]+_[a-z_0-9]+$", name):
                # A function of the program's own style that the platform
                # layer does not define.
                foreign.add(name)
        for line in needed.splitlines():
            symbol = line.split("U", 1)[-1].strip()
            if "(" in symbol or symbol.startswith("_") or "::" in symbol or " " in symbol:
                continue  # C++ names, and the compiler's own run-time
            if symbol not in ISO_C:
                foreign.add(symbol)
        for name in sorted(foreign):
            print("FAILED: the portable code needs %s, which no platform file defines" % name)
        print("portable files: %d, platform functions they need: %d" % (len(args.files), len(platform)))
        return 1 if foreign else 0


if __name__ == "__main__":
    sys.exit(main())
