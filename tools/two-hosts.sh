#!/bin/bash
# two-hosts.sh [BUILD_DIR]: two hosts moving from one shared drop at once,
# played on one machine (which has no NFS client): each "host" runs
# veltra1 in a mount and PID namespace of its own, with a /run (so a
# /run/veltra, its locks) of its own and its own bindfs view of the
# shared directories, so that neither sees the other's lock, as two NFS
# clients would not. Both roads, a few rounds each: every file must end
# whole in the destination, and the run that loses a file to the other
# must stop with status 255 and the report of a source that is gone.
# Needs root and bindfs (installed when missing). Not part of CI: a
# minute.
#
# What the stand-in cannot show of NFS: attribute and directory caching
# (a client may list a name another has already moved, for up to acregmax
# seconds), the no-replace rename that an NFS server does as a link and
# an unlink, leases and locks that do not cross hosts, and a server that
# goes away.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
veltra="$(realpath "$build/veltra1")"
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
command -v bindfs >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq bindfs >/dev/null
top="$(mktemp -d /tmp/veltra-two-hosts.XXXXXX)"
trap 'rm -rf "$top"' EXIT

host() {  # host NAME ROAD: one run of one host over its view
  local name=$1 road=$2 src
  mkdir -p "$top/view-$name" "$top/work-$name"
  src="$top/view-$name/in"
  [ "$road" = copy ] && src="/$src"   # //…: another drive field, the copy road
  printf '%s\r\n%s\r\n' "$src" "$top/view-$name/out" > "$top/work-$name/veltra2.cfg"
  unshare -mpf --propagation private sh -c '
    mount -t tmpfs none /run && bindfs "$1/shared" "$1/view-$2" && cd "$1/work-$2" || exit 99
    "$3" > "$1/$2.log" 2>&1; status=$?
    umount "$1/view-$2"; exit $status' - "$top" "$name" "$veltra"
}

bad=0
for road in rename copy; do
  for round in 1 2 3; do
    rm -rf "$top/shared" && mkdir -p "$top/shared/in" "$top/shared/out"
    count=$([ "$road" = rename ] && echo 3000 || echo 12)
    size=$([ "$road" = rename ] && echo 8 || echo 30000)
    for i in $(seq -w 1 "$count"); do head -c "$size" /dev/urandom > "$top/shared/in/f$i"; done
    (cd "$top/shared/in" && sha256sum f* > "$top/sums")
    sa=0; sb=0
    host a "$road" & pa=$!
    host b "$road" & pb=$!
    wait $pa || sa=$?
    wait $pb || sb=$?
    whole=$(cd "$top/shared/out" && sha256sum -c --quiet "$top/sums" >/dev/null 2>&1 && echo yes || echo no)
    left=$(ls -A "$top/shared/in" | wc -l)
    for h in a b; do
      report=$(tr '\r' '\n' < "$top/$h.log" | grep -v '^$' | tail -n 1)
      s=$([ $h = a ] && echo $sa || echo $sb)
      echo "$road round $round host $h: status $s${report:+, last line: $report}"
      if [ "$s" != 0 ] && ! [[ "$report" =~ ^File\ not\ found.*address\ 0(2|3)0[0-9]:0002$ ]]; then bad=1; fi
    done
    echo "$road round $round: every file whole in the destination: $whole; left in the source: $left"
    [ "$whole" = yes ] && [ "$left" = 0 ] || bad=1
  done
done
[ "$bad" = 0 ] && echo "two hosts: nothing lost" || { echo "two hosts: FAILED"; exit 1; }
