#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the item-reader fuzzer with clang (AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it for SECONDS (default 30) on a
# corpus seeded with configurations and listings; prints executions, crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
./tools/deps.sh fuzz
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DVELTRA_FUZZ=ON -DVELTRA_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target items_fuzz >/dev/null
corpus=build-fuzz/corpus
mkdir -p "$corpus"
printf 'in\r\nout\r\n' > "$corpus/two-lines"
printf ' "a, b" , c\r\n' > "$corpus/quoted"
printf 'a\r\n"b,c"\r\n d\r\n\x1a' > "$corpus/listing"
printf 'in\nout\n' > "$corpus/lf"
log=build-fuzz/fuzz.log
status=0
build-fuzz/items_fuzz -max_total_time="$seconds" -timeout=5 -max_len=4096 "$corpus" >"$log" 2>&1 || status=$?
execs=$(grep -oE 'Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' || echo "?")
crashes=$(find build-fuzz . -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'leak-*' | wc -l)
echo "fuzz: ${seconds} s, ${execs} executions, ${crashes} crashes or hangs, status $status"
[ "$status" -eq 0 ] || { tail -30 "$log"; exit 1; }
