#!/usr/bin/env bash
# lint-package.sh BUILD_DIR: builds the Debian package into a scratch
# directory and runs lintian on it. Fails on any error or warning tag;
# informational and pedantic tags are shown and pass. Status 77 (skipped)
# when lintian is not installed.
set -euo pipefail
build="$(cd "$1" && pwd)"
command -v lintian >/dev/null || { echo "lintian not installed: skipped"; exit 77; }
scratch="$(mktemp -d /tmp/veltra-lint-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch" >/dev/null)
deb="$(ls "$scratch"/veltra_*.deb)"
# lintian's notice about running as root goes to standard error and is no tag.
status=0
tags="$(lintian --info --display-info --pedantic "$deb" 2>"$scratch/lintian.err")" || status=$?
[ -z "$tags" ] || printf '%s\n' "$tags"
bad="$(grep -E '^[EW]: ' <<<"$tags" || true)"
if [ -n "$bad" ]; then
  echo "lint: $(grep -c . <<<"$bad") error or warning tags on $(basename "$deb")" >&2
  exit 1
fi
# A lintian that could not look at the package at all is no pass either.
if [ "$status" -ne 0 ] && [ -z "$tags" ]; then
  cat "$scratch/lintian.err" >&2
  exit 1
fi
echo "lint: $(basename "$deb"): no error or warning tags"
