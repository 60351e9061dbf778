#!/usr/bin/env bash
# deps.sh [windows|bench|fuzz]: installs the Debian packages the build and
# the tests need, when any is missing; with "windows" also Wine, which runs
# the Windows build's tests (tools/test-windows.sh); with "bench" what the
# benchmarks measure against (btrfs for a file system that shares extents);
# with "fuzz" clang and its sanitizer run-time (tools/fuzz.sh). Uses sudo
# when not run as root.
set -euo pipefail
packages=(cmake gcc g++ make libgtest-dev libgmock-dev libvterm-dev dpkg-dev man-db
          python3 strace xfsprogs e2fsprogs util-linux g++-mingw-w64-x86-64
          pkg-config libfuse3-dev fuse3)
# The package's lint checks (lintian, and mandoc for the manual page), and
# the check of the logrotate example.
packages+=(lintian mandoc logrotate)
if [ "${1:-}" = windows ]; then
  packages+=(wine64 wine)
fi
if [ "${1:-}" = bench ]; then
  packages+=(btrfs-progs)
fi
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
