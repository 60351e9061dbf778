#!/usr/bin/env bash
# sanitize.sh: builds everything with AddressSanitizer and UndefinedBehavior-
# Sanitizer into build-asan/ and runs the tests there (the whole runs use the
# sanitized programs too). Left out, and said so when it starts: the package
# tests (package, package_lint: they build and lint the Debian package, not
# the code) and the reliability suite (it traces the programs with strace
# and runs them as root).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined" \
  -DCMAKE_C_FLAGS="-fsanitize=address" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-asan -j "$(nproc)"
cd build-asan
echo "sanitize: every test but package, package_lint and reliability"
ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$(nproc)" -E "reliability|package"
