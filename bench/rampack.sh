#!/usr/bin/env bash
# Times rampack packing a trialdeck (1 GiB by default) against cat of the same file (one plain
# copy) and against GNU cpio and bsdtar writing a newc archive of it. Two tables: first with the
# source and the archives on the file system of the working directory (set BENCH_DIR to measure
# elsewhere), where users write their initramfs; then both on a memory file system (/dev/shm),
# when it has room. Each table gives the medians and the ratios rampack/cat, rampack/bsdtar and
# rampack/cpio (below 1: rampack is faster), and a verdict line for the goal, rampack within 1.05
# of cat@116 by the wall clock's median, repeated for both tables at the end. "cat@116" is cat
# writing behind 116 bytes, where init's data starts in the archive: the same kernel copy at the
# archive's own offset. It costs the kernel more than cat's copy to offset 0: every page of the
# source lands across two pages of the archive. (Copying a first piece up to a 64 KiB or 2 MiB
# boundary of the archive, so that the rest is written in aligned steps, does not help; the
# source then straddles instead.)
#
# rampack syncs its new file before the rename, so that a crash leaves the old archive or the new
# one under the output's name on any file system. What that costs shows beside it: "rampack-ns"
# is rampack built without the sync, "cat@116+s" is cat@116 followed by sync(1) of the file it
# wrote. The verdicts compare rampack with cat@116 (the goal as it stands) and with cat@116+s (the
# same promise to the disk), and rampack-ns with cat@116.
#
# "rampack|" writes the archive into a pipe (-o /dev/stdout), which the kernel does not copy into:
# the data travels the way every output that the kernel cannot copy to takes (a pipe, a device,
# another file system). "cat@116|" is cat@116 into the same pipe, the same reader behind it.
#   bash bench/rampack.sh [rounds] [size-MiB]
#
# To keep the figures fair and repeatable on a small, busy machine: the source is the same file
# for every contender and sits in the page cache; every contender runs once before the timed
# rounds; a round runs each contender once, in an order that rotates from round to round, so that
# a slow spell of the machine falls on all of them alike; before every run the previous archive is
# removed and the file system synced, so that no run pays for another's write-back; the medians
# are reported, with the fastest and slowest run beside them, and the median processor time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/release.sh"
ensure_packages "${BUILD_PACKAGES[@]}" cpio libarchive-tools bc

rounds=${1:-7}
size_mib=${2:-1024}
disk_base=${BENCH_DIR:-$PWD}
release_build release --target rampack >/dev/null
build=$RELEASE_DIR
rampack="$build/imagebuilder/rampack"
release_build release-nosync --define RAMPACK_BENCH_NO_SYNC --target rampack >/dev/null
build_ns=$RELEASE_DIR
rampack_ns="$build_ns/imagebuilder/rampack"

work_dirs=()
trap 'rm -rf "${work_dirs[@]}"' EXIT

# Room for the source, one archive and a margin, in KiB.
has_room() { [ "$(df --output=avail -k "$1" | tail -1)" -gt $(( 2 * size_mib * 1024 + 65536 )) ]; }

names=(rampack cat cpio bsdtar cat@116 rampack-ns cat@116+s 'rampack|' 'cat@116|')
goal=1.05     # rampack's wall-clock median over cat@116's, at most
verdicts=()
commands=(
  "exec '$rampack' -o out.img"
  "exec cat tools/trialdeck > out.img"
  "cd src && echo init | exec cpio -o -H newc --quiet > ../out.img"
  "cd src && exec bsdtar --format newc -cf ../out.img init"
  "{ head -c 116 /dev/zero; exec cat tools/trialdeck; } > out.img"
  "exec '$rampack_ns' -o out.img"
  "{ head -c 116 /dev/zero; cat tools/trialdeck; } > out.img && exec sync out.img"
  "'$rampack' -o /dev/stdout | exec cat > out.img"
  "{ head -c 116 /dev/zero; exec cat tools/trialdeck; } | exec cat > out.img"
)

# One run of contender $2 in directory $1: "wall-seconds cpu-seconds". The processor time (user
# and system, the copy's own work) is steadier than the wall clock when other jobs share the
# cores; the wall clock is what a user waits.
time_once() {
  rm -f "$1/out.img"
  sync
  local TIMEFORMAT='%3R %3U %3S' timing
  # bash's own timer goes to the group's stderr; the contender's messages still reach ours.
  timing=$({ time (cd "$1" && sh -c "${commands[$2]}" 2>&4); } 4>&2 2>&1)
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<< "$timing"
}

# Median, fastest and slowest of the numbers on standard input.
stats() { sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; print m, a[1], a[NR]}'; }

# One table: every contender over $rounds interleaved rounds in directory $2 (which holds
# tools/trialdeck, hard-linked as src/init for cpio and bsdtar).
table() {
  local title=$1 dir=$2
  local -a wall=() cpu=()
  cat "$dir/tools/trialdeck" > /dev/null  # in the page cache for every contender
  for i in "${!names[@]}"; do time_once "$dir" "$i" > /dev/null; done  # warm-up, not counted
  local r k i w c
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#names[@]}; k++)); do
      i=$(( (r + k) % ${#names[@]} ))
      read -r w c < <(time_once "$dir" "$i")
      wall[i]+="$w "
      cpu[i]+="$c "
    done
  done

  # The timed archive must be right: init's data is the source, byte for byte.
  (cd "$dir" && "$rampack" -o out.img)
  cmp -s -i 116:0 -n "$((size_mib * 1024 * 1024))" "$dir/out.img" "$dir/tools/trialdeck" ||
    { echo "rampack's archive does not hold the source" >&2; exit 1; }
  rm -f "$dir/out.img"

  echo
  echo "$title: $(df --output=fstype "$dir" | tail -1) at $dir, ${size_mib} MiB, $rounds rounds"
  printf '%-10s %11s %8s %8s %12s\n' "" "wall median" fastest slowest "cpu median"
  local -a wall_med cpu_med
  local fastest slowest
  for i in "${!names[@]}"; do
    read -r 'wall_med[i]' fastest slowest < <(printf '%s\n' ${wall[i]} | stats)
    read -r 'cpu_med[i]' _ _ < <(printf '%s\n' ${cpu[i]} | stats)
    printf '%-10s %11.3f %8.3f %8.3f %12.3f s\n' "${names[i]}" "${wall_med[i]}" "$fastest" "$slowest" \
      "${cpu_med[i]}"
  done
  printf 'ratio of the medians %16s %12s\n' wall cpu
  local pair a b
  for pair in 0/1 0/3 0/2 0/4 0/6 5/4 7/8; do
    a=${pair%/*} b=${pair#*/}
    printf '%-26s %10.3f %12.3f\n' "${names[a]}/${names[b]}" \
      "$(echo "scale=6; ${wall_med[a]} / ${wall_med[b]}" | bc)" \
      "$(echo "scale=6; ${cpu_med[a]} / ${cpu_med[b]}" | bc)"
  done
  # The goal: within 1.05 by the wall clock's median.
  local ratio verdict
  for pair in 0/4 0/6 5/4; do
    a=${pair%/*} b=${pair#*/}
    ratio=$(echo "scale=6; ${wall_med[a]} / ${wall_med[b]}" | bc)
    if [ "$(echo "$ratio <= $goal" | bc)" = 1 ]; then verdict=within; else verdict=OVER; fi
    printf 'verdict: %s/%s %.3f (wall), %s %s\n' "${names[a]}" "${names[b]}" "$ratio" "$verdict" "$goal"
    verdicts+=("$title: ${names[a]}/${names[b]} $(printf %.3f "$ratio") $verdict $goal")
  done
}

# Lays out a working directory under $1 with the source in it (copied from $2 when given).
make_work() {
  local dir
  dir=$(mktemp -d "$1/rampack-bench.XXXXXX")
  mkdir -p "$dir/tools" "$dir/src"
  if [ -n "${2:-}" ]; then
    cp "$2" "$dir/tools/trialdeck"
  else
    head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$dir/tools/trialdeck"
  fi
  ln "$dir/tools/trialdeck" "$dir/src/init"
  echo "$dir"
}

has_room "$disk_base" || { echo "not enough room in $disk_base for $((2 * size_mib)) MiB" >&2; exit 1; }
disk=$(make_work "$disk_base")
work_dirs+=("$disk")
table "working directory's file system" "$disk"

if [ -d /dev/shm ] && has_room /dev/shm; then
  mem=$(make_work /dev/shm "$disk/tools/trialdeck")
  work_dirs+=("$mem")
  rm -rf "$disk"  # room and page cache back before the second table
  table "memory file system" "$mem"
else
  echo; echo "memory file system: no /dev/shm with room for $((2 * size_mib)) MiB; skipped"
fi

echo
printf 'verdicts (goal: within %s)\n' "$goal"
printf '  %s\n' "${verdicts[@]}"
