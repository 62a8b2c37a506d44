#!/usr/bin/env bash
# Fuzzes the loader, and the replay's reader of its traces, with libFuzzer: builds the harnesses of tests/fuzz in build/fuzz (clang,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each on a copy of its seed corpus.
#   bash scripts/fuzz.sh            about 60 s in all, split across the harnesses
#   bash scripts/fuzz.sh 600        600 s in all
# Fails on any crash, sanitizer report, leak or time-out; prints each harness's executions and
# coverage. Findings are left in build/fuzz/findings/<harness>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

total=${1:-60}
case "$total" in
  ''|*[!0-9]*) echo "usage: $0 [total seconds]" >&2; exit 2 ;;
esac

# llvm-14 brings the symbolizer, so sanitizer reports name files and lines.
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev llvm-14
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

build="$root/build/fuzz"
echo "=== fuzz: configure and build ($build)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DENABLE_FUZZING=ON -DENABLE_SANITIZERS=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_harnesses

harnesses=(download length_request offset_request await_header trace_reader)
# The driver harness reaches the most code, so it gets a double share.
shares=(2 1 1 1 1)
share_sum=6
failed=()
for i in "${!harnesses[@]}"; do
  h=${harnesses[$i]}
  seconds=$(( total * shares[i] / share_sum ))
  [ "$seconds" -lt 1 ] && seconds=1
  corpus="$build/corpus/$h"
  findings="$build/findings/$h"
  log="$build/fuzz_$h.log"
  # The seeds are copied: the fuzzer adds to its corpus, and the repository's stays as committed.
  rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings"
  cp -r "$root/tests/fuzz/corpus/$h/." "$corpus/"
  echo "=== fuzz: $h for ${seconds}s"
  status=0
  "$build/tests/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || status=$?
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  last=$(grep -E '^#[0-9]+.*(cov|DONE)' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' || true)
  echo "    executions: ${execs:-?}   ${last:-no coverage line}"
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: |fuzz property violated' "$log"; then
    echo "    FAILED (exit $status); log: $log" >&2
    grep -E 'ERROR:|runtime error:|SUMMARY:|fuzz property violated|Test unit written' "$log" | head -5 >&2 || true
    failed+=("$h")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "=== fuzz: FAILED: ${failed[*]} (reproducers in $build/findings/)" >&2
  exit 1
fi
echo "=== fuzz: all harnesses clean"
