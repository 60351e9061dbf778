#!/usr/bin/env bash
# test.sh: builds everything and runs every test: the POSIX build's
# (build/), then the Windows build's under Wine (tools/test-windows.sh,
# build-win/). Both run even when the first fails; the status is 0 only
# when both pass.
set -euo pipefail
cd "$(dirname "$0")/.."
# The files the tests make are their user's own and no one else's to
# write, as a run as root requires of its configuration and working
# directory, whatever the umask of the shell that starts this.
umask 022
tools/build.sh
status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
tools/test-windows.sh || status=1
exit $status
