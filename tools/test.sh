#!/usr/bin/env bash
# test.sh: builds everything and runs every test: the POSIX build's
# (build/), then the Windows build's under Wine (tools/test-windows.sh,
# build-win/). Both run even when the first fails; the status is 0 only
# when both pass.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh
status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
tools/test-windows.sh || status=1
exit $status
