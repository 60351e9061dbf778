#!/usr/bin/env bash
# package-test.sh BUILD_DIR [--system]: builds the Debian package, checks its
# metadata and manual pages, unpacks it into a scratch root and moves a small
# tree with both programs from there. With --system (as root) it also
# installs the package with apt-get, runs both programs from /usr/bin, reads
# the manual pages through man, and removes the package again.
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
for page in veltra1 veltra2; do
  [ -f "$scratch/root/usr/share/man/man1/$page.1" ] || fail "no manual page $page"
done
warnings="$(cd "$scratch/root/usr/share/man" && man --warnings -l man1/veltra1.1 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "manual page warnings: $warnings"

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
