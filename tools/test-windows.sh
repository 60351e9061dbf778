#!/usr/bin/env bash
# test-windows.sh [--sweep]: builds veltra1.exe and veltra2.exe with mingw-w64 into
# build-win/ and runs their tests under Wine: the unit tests (.exe), whole
# runs of both programs in a pseudo-terminal (a POSIX test from build/,
# built here too) and the ZIP. Installs the cross compiler and Wine when
# they are missing (tools/deps.sh windows). The Wine prefix is
# build-win/wine; its server is started detached (its processes must not
# hold ctest's output open) and stopped at the end, whichever way the
# script ends. Nothing waits without a limit: the prefix's start and every
# test have a timeout. With --sweep the whole runs fail every call of each
# kind in turn, not only its first (a long run: outside CI).
set -euo pipefail
wine_timeout=600
if [ "${1:-}" = --sweep ]; then export VELTRA_WINE_SWEEP=1; wine_timeout=7200; fi
cd "$(dirname "$0")/.."
top="$(pwd)"
tools/deps.sh windows

# The POSIX side: the test that runs the programs in a pseudo-terminal.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target veltra_wine_tests >/dev/null

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_WINE_RUNS="$top/build/tests/veltra_wine_tests" -DVELTRA_WINE_TIMEOUT="$wine_timeout" >/dev/null
cmake --build build-win -j "$(nproc)" >/dev/null

export WINEPREFIX="$top/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
trap 'exit 130' INT TERM HUP
# Persistent, so that it outlives each test's processes; should the kill
# above never come, it ends a minute after its last process. Started
# before anything else and waited for (it goes into the background once
# it is ready): wine processes that find no server start one each and
# race for its directory, and the losers end with status 1 and no output
# (tools/zip-check-fresh.sh shows it).
wineserver -p60 </dev/null >/dev/null 2>&1
timeout 300 wine wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed or timed out" >&2; exit 1; }
cd build-win
ctest --output-on-failure -j "$(nproc)" --timeout 600
