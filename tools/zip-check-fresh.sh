#!/bin/bash
# zip-check-fresh.sh [N]: the ZIP check (ctest's "zip" in build-win) N
# times in a row (20 by default), each on a Wine prefix of its own made
# afresh, with no Wine server running beforehand: what a fresh machine's
# first run meets. Run ./tools/test-windows.sh first (it builds both
# trees). Not part of CI: a minute or two.
#
# With --race it first shows why the check once failed at random: four
# programs started at once on a fresh prefix with no server, some of
# which end with status 1, no output and Wine's "chdir to
# /tmp/wine-…/server-…" on standard error; then the same with the server
# started first, which tools/test-windows.sh and the check now do.
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
race=0
if [ "${1:-}" = --race ]; then race=1; shift; fi
rounds="${1:-20}"
[ -x build-win/veltra1.exe ] || { echo "build-win/veltra1.exe missing: run ./tools/test-windows.sh first" >&2; exit 1; }
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
scratch="$(mktemp -d)"
trap 'WINEPREFIX="$scratch/prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT

four_at_once() {
  local failed=0
  for i in 1 2 3 4; do
    (cd "$scratch" && timeout 120 wine "$top/build-win/veltra1.exe" '/?' >"$scratch/out$i" 2>"$scratch/err$i") &
  done
  for i in 1 2 3 4; do wait -n || failed=$((failed + 1)); done
  echo "$failed"
}

if [ "$race" = 1 ]; then
  for server_first in no yes; do
    failed=0
    for trial in 1 2 3 4 5; do
      export WINEPREFIX="$scratch/prefix"
      wineserver -k >/dev/null 2>&1 || true
      sleep 0.5
      rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
      if [ "$server_first" = yes ]; then wineserver -p10 </dev/null >/dev/null 2>&1; fi
      failed=$((failed + $(four_at_once)))
    done
    echo "server started first: $server_first; programs that failed of 20: $failed"
  done
fi

passed=0
for round in $(seq 1 "$rounds"); do
  export WINEPREFIX="$scratch/prefix-$round"
  mkdir -p "$WINEPREFIX"
  if (cd build-win && ctest -R '^zip$' --output-on-failure >"$scratch/round.log" 2>&1); then
    passed=$((passed + 1))
  else
    echo "round $round failed:"; cat "$scratch/round.log"
  fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
done
echo "the ZIP check passed $passed of $rounds times, each on a fresh prefix"
[ "$passed" = "$rounds" ]
