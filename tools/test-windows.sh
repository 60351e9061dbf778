#!/usr/bin/env bash
# test-windows.sh: builds veltra1.exe and veltra2.exe with mingw-w64 into
# build-win/ and runs their tests under Wine: the unit tests (.exe) and
# whole runs of both programs in a pseudo-terminal (a POSIX test from
# build/, built here too). Installs the cross compiler and Wine when they
# are missing. The Wine prefix is build-win/wine; its server is started
# detached (its processes must not hold ctest's output open) and stopped
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
packages=(g++-mingw-w64-x86-64 wine64 wine)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The POSIX side: the test that runs the programs in a pseudo-terminal.
tools/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target veltra_wine_tests >/dev/null

cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_WINE_RUNS="$top/build/tests/veltra_wine_tests" >/dev/null
cmake --build build-win -j "$(nproc)" >/dev/null

export WINEPREFIX="$top/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
wine wineboot -i </dev/null >/dev/null 2>&1
status=0
(cd build-win && ctest --output-on-failure -j "$(nproc)") || status=$?
wineserver -k || true
exit $status
