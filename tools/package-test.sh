#!/usr/bin/env bash
# package-test.sh BUILD_DIR [--system]: builds the Debian package, checks its
# metadata and manual pages (man --warnings, and mandoc -Tlint where mandoc
# is installed), unpacks it into a scratch root and moves a small
# tree with both programs from there. With --system (as root) it also
# installs the package with apt-get, runs both programs from /usr/bin, reads
# the manual pages through man, and removes the package again.
# Checked besides: the manual pages and the changelog compressed the
# distribution's way, veltra2's page a link to veltra1's, the copyright file
# machine-readable with LICENSE's text, the changelog at this version, the
# examples present, and both programs answering --help and --version,
# refusing any other option and ignoring any other tail.
set -euo pipefail
build="$(cd "$1" && pwd)"
mode="${2:-}"
scratch="$(mktemp -d /tmp/veltra-package-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/veltra_*.deb | head -n 1)"
info="$(dpkg-deb -I "$deb")"
for field in "Package: veltra" "Maintainer: " "Version: " "Description: " "Depends: libc6"; do
  grep -q "$field" <<<"$info" || fail "control field missing: $field"
done

dpkg-deb -x "$deb" "$scratch/root"
man1="$scratch/root/usr/share/man/man1"
doc="$scratch/root/usr/share/doc/veltra"

# Compressed as the distribution keeps them: gzip with no name and no time
# inside (the same bytes from every build).
reproducible_gzip() {
  [ -f "$1" ] && [ ! -L "$1" ] || fail "not a file: ${1#$scratch/root}"
  gzip -t "$1" || fail "not gzip: ${1#$scratch/root}"
  local flags mtime
  flags=$(od -An -tu1 -j3 -N1 "$1" | tr -d ' ')
  mtime=$(od -An -tu4 -j4 -N4 "$1" | tr -d ' ')
  [ $((flags & 8)) -eq 0 ] && [ "$mtime" -eq 0 ] || fail "gzip keeps a name or time: ${1#$scratch/root}"
}
reproducible_gzip "$man1/veltra1.1.gz"
[ "$(readlink "$man1/veltra2.1.gz")" = veltra1.1.gz ] || fail "veltra2.1.gz is no link to veltra1.1.gz"
warnings="$(man --warnings -l "$man1/veltra1.1.gz" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "manual page warnings: $warnings"
if command -v mandoc >/dev/null; then
  lint="$(zcat "$man1/veltra1.1.gz" | mandoc -Tlint 2>&1)" || true
  [ -z "$lint" ] || fail "mandoc -Tlint: $lint"
fi
cmp -s <(man -l "$man1/veltra1.1.gz" 2>/dev/null) <(man -l "$man1/veltra2.1.gz" 2>/dev/null) ||
  fail "the veltra2 page does not show the veltra1 page"

# The copyright file: machine-readable, carrying the licence of LICENSE.
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright file is not in the machine-readable format"
licence="$(dirname "$0")/../LICENSE"
# (the text is the last paragraph's, after its License line)
awk '/^License: Expat$/ { n = NR } { line[NR] = $0 } END { for (i = n + 1; i <= NR; i++) print line[i] }' \
  "$doc/copyright" | sed 's/^ //; s/^\.$//' > "$scratch/licence-in-copyright"
sed -n '/^Permission is hereby granted/,$p' "$licence" | cmp -s - "$scratch/licence-in-copyright" ||
  fail "the copyright file's licence text is not LICENSE's"
grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$licence")" "$doc/copyright" ||
  fail "the copyright file's holder is not LICENSE's"

# The changelog: its latest entry is this package's version.
reproducible_gzip "$doc/changelog.gz"
zcat "$doc/changelog.gz" > "$scratch/changelog"
version="$(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ] ||
  fail "the changelog's latest entry is not version $version"

for example in veltra.service veltra.timer veltra.path veltra-failed@.service crontab veltra.logrotate \
  veltra2.cfg.example veltra-task.xml; do
  [ -f "$doc/examples/$example" ] || fail "example missing: $example"
done

# Moves a tree with program $1 and checks it; $2 is the run's directory.
move_tree() {
  local program="$1" dir="$2"
  mkdir -p "$dir/in" "$dir/out" "$dir/sa/in" "$dir/sa/out"
  head -c 40000 /dev/urandom > "$dir/in/f"
  cp "$dir/in/f" "$dir/expected"
  printf 'in\r\nout\r\n' > "$dir/veltra2.cfg"
  (cd "$dir" && setsid "$program" > "$dir/log") || fail "$program: status $?"
  cmp -s "$dir/out/f" "$dir/expected" || fail "$program: copy differs"
  [ ! -e "$dir/in/f" ] || fail "$program: source left"
  echo x > "$dir/sa/in/g"
  printf 'sa/in,sa/out' > "$dir/veltra2.cfg"
  (cd "$dir" && setsid "$program" > "$dir/log") || fail "$program: rename status $?"
  grep -q "Moving sa/in/g to sa/out/g" "$dir/log" || fail "$program: no rename line"
  # --help and --version answer and touch nothing; an option it does not
  # know is refused (status 255, the usage on standard error); any other
  # tail is ignored, and the run is an ordinary one.
  echo y > "$dir/sa/in/h"
  local name
  name="$(basename "$program")"
  (cd "$dir" && setsid "$program" --help > "$dir/log") || fail "$program --help: status $?"
  head -n 1 "$dir/log" | grep -qx "Usage: $name" || fail "$program --help: $(head -n 1 "$dir/log")"
  (cd "$dir" && setsid "$program" --version > "$dir/log") || fail "$program --version: status $?"
  [ "$(cat "$dir/log")" = "$name (veltra) $(dpkg-deb -f "$deb" Version)" ] ||
    fail "$program --version: $(cat "$dir/log")"
  local status=0
  (cd "$dir" && setsid "$program" --frobnicate > "$dir/log" 2> "$dir/err") || status=$?
  [ "$status" -eq 255 ] && [ ! -s "$dir/log" ] && grep -q "^Usage: $name" "$dir/err" ||
    fail "$program --frobnicate: status $status, $(cat "$dir/log" "$dir/err")"
  [ -e "$dir/sa/in/h" ] && [ ! -e "$dir/FromPath.Dat" ] || fail "$program: an option started a run"
  (cd "$dir" && setsid "$program" now -- --help > "$dir/log") || fail "$program: with a tail, status $?"
  [ "$(cat "$dir/log")" = $'Moving sa/in/h to sa/out/h\r' ] || fail "$program: tail not ignored: $(cat -A "$dir/log")"
}

for program in veltra1 veltra2; do
  move_tree "$scratch/root/usr/bin/$program" "$scratch/run-$program"
done
echo "package test: $(basename "$deb") unpacked and run"

[ "$mode" = --system ] || exit 0
[ "$(id -u)" -eq 0 ] || fail "--system needs root"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
for program in veltra1 veltra2; do
  [ "$(command -v $program)" = "/usr/bin/$program" ] || fail "$program not installed in /usr/bin"
  move_tree "/usr/bin/$program" "$scratch/system-$program"
  man -w "$program" >/dev/null || fail "man cannot find $program"
done
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq veltra >/dev/null
[ ! -e /usr/bin/veltra1 ] || fail "veltra1 left after removal"
echo "package test: installed with apt-get, run, removed"
