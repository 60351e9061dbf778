#!/usr/bin/env bash
# demo.sh: builds veltra1 and moves a small tree with it, in a directory of
# its own: three files copied across (with the progress line and a pause
# after each), then shown where they went.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/tools/build.sh" >/dev/null
demo="${1:-$(mktemp -d /tmp/veltra-demo-XXXXXX)}"
mkdir -p "$demo/in" "$demo/out"
cd "$demo"
head -c 100000 /dev/urandom > in/report.txt
head -c 40000 /dev/urandom > in/photo.jpg
head -c 5000 /dev/urandom > in/notes.txt
touch -d '2024-03-01 09:00' in/report.txt
touch -d '2024-03-02 10:00' in/photo.jpg
touch -d '2024-03-03 11:00' in/notes.txt
printf 'in\r\nout\r\n' > veltra2.cfg
echo "demo directory: $demo"
echo "veltra2.cfg:"; cat -A veltra2.cfg
echo "before:"; ls -l --time-style=long-iso in out
status=0
"$top/build/veltra1" || status=$?
echo
echo "veltra1 ended with status $status"
echo "after:"; ls -l --time-style=long-iso in out
