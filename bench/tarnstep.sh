#!/usr/bin/env bash
# Times tarnstep's downloads into the chip emulator, in both protocols, and prints medians over
# several runs with their spread (min..max: the machine's noise):
#   unpaced (the pseudo-terminal's own speed): MB/s, requests/s and loader CPU seconds per MB;
#   paced like a UART at 115200 baud and at 3000000 baud (the loader opens at 115200 and switches):
#     efficiency = wire time of every byte exchanged (bytes x 10 / rate, both directions summed:
#     the protocol takes turns) / time taken, and the time per request beyond the wire time.
# Each case runs twice: with tarnstep, and with bench/line_floor.cpp, a responder that does the
# least a loader can; its figures are what the pty and the emulator cost by themselves, and
# tarnstep's own share is the difference. bench/pty_rtt.cpp gives the round trip of one byte
# through a pty between two processes, the part of every request that neither of them can help.
# At 3000000 baud the line is also modelled behind a USB serial adapter (chipsim --adapter-latency):
# the chip's bytes reach the loader in 62-byte packets or when the adapter's latency timer runs
# out, 16 ms (an FTDI adapter's default) or 1 ms (with the driver's low-latency flag). A
# pseudo-terminal cannot carry the loader's low-latency request, so the 1 ms rows stand for what
# that request buys.
# Many boards at once: 8, 16 and 32 downloads at 3000000 baud side by side, each with its own
# chip emulator on its own pseudo-terminal, as a factory host drives one adapter per board. Here
# the chips sleep through their waits (chipsim --no-spin): spinning emulators would take the 2
# cores from the loaders, which real chips never do. Each download's efficiency is set against
# the median of the same download alone with the same chip; the goal is at least 0.90 of it for
# every one. The processor time per MiB downloaded is that of the loaders' whole processes
# (against the same alone) and that of every process of the round (loaders and chips). The same
# rows with line_floor in every loader's place show what the machine leaves the least responder:
# where the floor falls below 0.90 too, the chips, the kernel and the cores set the limit.
# Processor time of the whole process: tarnstep's from its start to its end, its CTS watch
# included, per MiB of image, set against line_floor's measured the same way in the same run
# (chipsim's "loader process" line); the goal is at most 1.5 times the floor's.
# Figures are taken by chipsim's stats line: from the chip's second answered request at the line's
# final rate to the answer to its last one.
#   bash bench/tarnstep.sh [runs]          (FLOOR=0: skip the line_floor runs; TARNSTEP=path: that
#                                           build; ONLY=lone, ONLY=parallel or ONLY=trace: only
#                                           those rows, lone being one download at a time)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/release.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

runs=${1:-5}
parallel_counts=${PARALLEL:-8 16 32}
floor=${FLOOR:-1}
only=${ONLY:-}
release_build release --target tarnstep --target chipsim_tool >/dev/null
build=$RELEASE_DIR
tarnstep=${TARNSTEP:-$build/loader/tarnstep}  # TARNSTEP=...: another build, for comparing
chipsim="$build/tools/chipsim/chipsim"

work=$(mktemp -d /tmp/tarnstep-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -o "$work/line_floor" "$root/bench/line_floor.cpp"
g++ -std=c++20 -O2 -o "$work/pty_rtt" "$root/bench/pty_rtt.cpp"
# Load blocks with payloads of 1 to 4096 bytes, as the image maker lays them out.
"$chipsim" --make-image "$work/1m.img" --size 1048576 --seed 7
"$chipsim" --make-image "$work/128k.img" --size 131072 --seed 7

# Runs chipsim with the given arguments once; prints the stats line's fields as
# "elapsed_ms chip_to_loader loader_to_chip requests loader_cpu_ms rate process_cpu_ms", the
# last being the CPU time of the loader's whole process.
run_once() {
  local out
  out=$("$chipsim" "$@" 2>&1) || true
  if ! grep -q '^chipsim: verdict ok ' <<<"$out" || ! grep -q '^chipsim: stats ' <<<"$out"; then
    echo "download failed: chipsim $*" >&2
    echo "$out" | tail -20 >&2
    exit 1
  fi
  grep -E '^chipsim: (stats|loader process) ' <<<"$out" | awk '{
    for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  } END {
    print v["elapsed_ms"], v["chip_to_loader"], v["loader_to_chip"], v["requests"], v["loader_cpu_ms"], v["rate"], v["cpu_ms"] }'
}

# The wire time of a stats line in ms: every byte exchanged, bytes x 10 / rate, both directions
# summed (the protocol takes turns).
wire_ms='function wire_ms() { return ($2 + $3) * 10 / $6 * 1000 }'

# The efficiency of each run in file $1, one a line: the wire time over the time taken.
efficiencies() {
  awk "$wire_ms"' { print wire_ms() / $1 }' "$1"
}

# "median [min..max]" of the numbers on standard input, with printf format $1.
spread() {
  sort -g | awk -v f="$1" '{ a[NR] = $1 } END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf(f " [" f ".." f "]", m, a[1], a[NR]) }'
}

# Runs a case $runs times; the stats lines go to $work/$1.
measure() {
  local name=$1; shift
  : > "$work/$name"
  for _ in $(seq "$runs"); do run_once "$@" >> "$work/$name"; done
}

# Runs $1 downloads at once, $runs rounds; the stats lines go to $work/$2 and the CPU
# seconds (user + system) of each round's processes to $work/$2.cpu.
measure_parallel() {
  local parallel=$1 name=$2; shift 2
  : > "$work/$name"
  : > "$work/$name.cpu"
  local i pids status TIMEFORMAT='%U %S'
  for _ in $(seq "$runs"); do
    { time {
        pids=()
        for i in $(seq "$parallel"); do
          run_once "$@" > "$work/$name.$i" &
          pids+=($!)
        done
        status=0
        for i in "${pids[@]}"; do wait "$i" || status=1; done
        [ "$status" = 0 ] || exit 1
      }; } 2>> "$work/$name.cpu"
    cat "$work/$name".[0-9]* >> "$work/$name"
  done
}

# Prints the figures of the simultaneous runs in file $1 against the lone runs in file $2.
parallel_figures() {
  local f="$work/$1" alone
  alone=$(efficiencies "$work/$2" | spread %.4f | cut -d' ' -f1)
  printf '%-38s efficiency %s  (alone: %s)\n' "$3" "$(efficiencies "$f" | spread %.4f)" "$alone"
  efficiencies "$f" | awk -v alone="$alone" '{ r = $1 / alone; n++; s += r; if (r >= 0.90) k++; if (n == 1 || r < low) low = r }
    END { printf "%-38s %d of %d downloads keep >= 0.90 of their efficiency alone (lowest %.4f, mean %.4f)\n", "", k, n, low, s / n }'
  local cpu_all
  # Every process of every round, over every MiB of image downloaded (1 MiB a download).
  cpu_all=$(awk -v n="$(wc -l < "$f")" '{ c += $1 + $2 } END { printf "%.1f", c * 1000 / n }' "$f.cpu")
  printf '%-38s CPU per MiB downloaded: loaders, whole process %s ms (alone %s ms), all processes %s ms\n' "" \
    "$(process_cpu_per_mib "$f")" "$(process_cpu_per_mib "$work/$2")" "$cpu_all"
}

# Processor time of the loader's whole process per MiB of image, over the runs in file $1 (of
# the 1 MiB image).
process_cpu_per_mib() {
  awk '{ c += $7 } END { printf "%.1f", c / NR }' "$1"
}

# Prints the whole-process CPU per MiB of tarnstep's runs in file $1 against the floor's in $2.
process_cpu_figures() {
  local own floor
  own=$(awk '{ print $7 }' "$work/$1" | spread %.1f)
  floor=$(awk '{ print $7 }' "$work/$2" | spread %.1f)
  printf '%-38s whole process CPU per MiB: tarnstep %s ms, floor %s ms, ratio of medians %s\n' "$3" "$own" "$floor" \
    "$(awk -v a="${own%% *}" -v b="${floor%% *}" 'BEGIN { printf "%.2f", a / b }')"
}

# Prints the unpaced figures of the runs in file $1.
unpaced_figures() {
  local f="$work/$1"
  printf '%-38s %s MB/s  %s requests/s  %s CPU s/MB\n' "$2" \
    "$(awk '{ print $3 / $1 / 1000 }' "$f" | spread %.2f)" \
    "$(awk '{ print $4 / $1 * 1000 }' "$f" | spread %.0f)" \
    "$(awk '$5 != "-" { print $5 / 1000 / ($3 / 1e6) }' "$f" | spread %.4f)"
}

# Prints the paced figures of the runs in file $1: efficiency and microseconds per request
# beyond the wire time.
paced_figures() {
  local f="$work/$1"
  printf '%-38s efficiency %s  beyond the wire %s us/request  loader CPU %s s/MB\n' "$2" \
    "$(efficiencies "$f" | spread %.4f)" \
    "$(awk "$wire_ms"' { print ($1 - wire_ms()) * 1000 / $4 }' "$f" | spread %.0f)" \
    "$(awk '$5 != "-" { print $5 / 1000 / ($3 / 1e6) }' "$f" | spread %.4f)"
}

echo "tarnstep bench: $runs runs a case; median [min..max]; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
read -r rtt_median rtt_mean rtt_p90 rtt_max < <("$work/pty_rtt" 5000)
echo "pty round trip of one byte: median $rtt_median us, mean $rtt_mean us, p90 $rtt_p90 us, max $rtt_max us"
# The rows of one download at a time, with the floor beside each.
lone_rows() {
  local protocol=$1
  measure "$protocol-unpaced" --protocol "$protocol" -- "$tarnstep" 115200 0 "$work/1m.img"
  unpaced_figures "$protocol-unpaced" "unpaced"
  if [ "$floor" = 1 ]; then
    measure "$protocol-unpaced-floor" --protocol "$protocol" -- "$work/line_floor" {} 115200 "$protocol" "$work/1m.img"
    unpaced_figures "$protocol-unpaced-floor" "  floor"
  fi

  measure "$protocol-115200" --pace --protocol "$protocol" -- "$tarnstep" 115200 0 "$work/128k.img"
  paced_figures "$protocol-115200" "115200"
  if [ "$floor" = 1 ]; then
    measure "$protocol-115200-floor" --pace --protocol "$protocol" -- "$work/line_floor" {} 115200 "$protocol" "$work/128k.img"
    paced_figures "$protocol-115200-floor" "  floor"
  fi

  measure "$protocol-3000000" --pace --protocol "$protocol" -- "$tarnstep" 115200 0 "$work/1m.img" 3000000
  paced_figures "$protocol-3000000" "3000000"
  if [ "$floor" = 1 ]; then
    measure "$protocol-3000000-floor" --pace --rate 3000000 --protocol "$protocol" -- \
      "$work/line_floor" {} 3000000 "$protocol" "$work/1m.img"
    paced_figures "$protocol-3000000-floor" "  floor"
    process_cpu_figures "$protocol-3000000" "$protocol-3000000-floor" "3000000"
  fi
}

# The wire trace's cost: runs with and without it taken in turn, so the machine's noise falls on
# both alike; the ratio of the median efficiencies should stay at 0.98 or more. A third run in each
# turn traces into a FIFO whose reader takes 4 KiB a second: the download must not wait for it.
trace_rows() {
  local protocol=$1 fifo="$work/trace.fifo" reader
  : > "$work/$protocol-3000000-off"
  : > "$work/$protocol-3000000-trace"
  : > "$work/$protocol-3000000-slow"
  rm -f "$fifo"
  mkfifo "$fifo"
  for _ in $(seq "$runs"); do
    run_once --pace --protocol "$protocol" -- "$tarnstep" 115200 0 "$work/1m.img" 3000000 >> "$work/$protocol-3000000-off"
    TARNSTEP_TRACE="$work/trace.txt" run_once --pace --protocol "$protocol" -- "$tarnstep" 115200 0 "$work/1m.img" 3000000 \
      >> "$work/$protocol-3000000-trace"
    # Its open waits for tarnstep's, which finds it there.
    ( exec 3<"$fifo"; while [ "$(head -c 4096 <&3 | wc -c)" -gt 0 ]; do sleep 1; done ) &
    reader=$!
    sleep 0.2
    TARNSTEP_TRACE="$fifo" run_once --pace --protocol "$protocol" -- "$tarnstep" 115200 0 "$work/1m.img" 3000000 \
      >> "$work/$protocol-3000000-slow"
    wait "$reader"
  done
  paced_figures "$protocol-3000000-trace" "3000000, trace on"
  paced_figures "$protocol-3000000-slow" "3000000, trace to a 4 KiB/s reader"
  local kind
  for kind in trace slow; do
    echo "  $kind / off (same turns): $(paste -d' ' \
      <(efficiencies "$work/$protocol-3000000-$kind" | sort -g) \
      <(efficiencies "$work/$protocol-3000000-off" | sort -g) |
      awk '{ on[NR] = $1; off[NR] = $2 } END { m = (NR % 2) ? (NR + 1) / 2 : NR / 2; printf("%.4f", on[m] / off[m]) }')"
  done
  echo "  trace $(wc -l < "$work/trace.txt") lines, $(( $(stat -c %s "$work/trace.txt") / 1024 )) KiB a download"
}

# 8, 16 and 32 at once against the same download alone, the chips sleeping in both.
parallel_rows() {
  local protocol=$1 parallel
  measure "$protocol-3000000-sleeping" --pace --no-spin --protocol "$protocol" -- "$tarnstep" 115200 0 "$work/1m.img" 3000000
  paced_figures "$protocol-3000000-sleeping" "3000000, chip sleeping, alone"
  for parallel in $parallel_counts; do
    measure_parallel "$parallel" "$protocol-3000000-x$parallel" --pace --no-spin --protocol "$protocol" -- \
      "$tarnstep" 115200 0 "$work/1m.img" 3000000
    parallel_figures "$protocol-3000000-x$parallel" "$protocol-3000000-sleeping" "3000000, chip sleeping, $parallel at once"
  done
  [ "$floor" = 1 ] || return 0
  # The same with line_floor as every loader: what this machine leaves the least responder.
  local floor_run=(--pace --no-spin --rate 3000000 --protocol "$protocol" -- "$work/line_floor" {} 3000000 "$protocol"
    "$work/1m.img")
  measure "$protocol-3000000-sleeping-floor" "${floor_run[@]}"
  paced_figures "$protocol-3000000-sleeping-floor" "  floor, alone"
  for parallel in $parallel_counts; do
    measure_parallel "$parallel" "$protocol-3000000-x$parallel-floor" "${floor_run[@]}"
    parallel_figures "$protocol-3000000-x$parallel-floor" "$protocol-3000000-sleeping-floor" "  floor, $parallel at once"
  done
}

adapter_rows() {
  local protocol=$1 latency
  for latency in 16 1; do
    measure "$protocol-3000000-adapter$latency" --pace --adapter-latency "$latency" --protocol "$protocol" -- \
      "$tarnstep" 115200 0 "$work/1m.img" 3000000
    paced_figures "$protocol-3000000-adapter$latency" "3000000 via USB adapter, model: ${latency} ms"
    if [ "$floor" = 1 ]; then
      measure "$protocol-3000000-adapter$latency-floor" --pace --adapter-latency "$latency" --rate 3000000 \
        --protocol "$protocol" -- "$work/line_floor" {} 3000000 "$protocol" "$work/1m.img"
      paced_figures "$protocol-3000000-adapter$latency-floor" "  floor"
    fi
  done
}

for protocol in length offset; do
  echo "== $protocol requests"
  [ -n "$only" ] && [ "$only" != lone ] || lone_rows "$protocol"
  [ -n "$only" ] && [ "$only" != trace ] || trace_rows "$protocol"
  [ -n "$only" ] && [ "$only" != parallel ] || parallel_rows "$protocol"
  [ -n "$only" ] || adapter_rows "$protocol"
done
