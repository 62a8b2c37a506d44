#!/usr/bin/env bash
# Times rampack on a 1 GiB trialdeck (in /tmp) against cat of the same file (one plain copy) and
# against GNU cpio and bsdtar writing a newc archive of it. The archives go to a memory file system
# (/dev/shm) when there is one, so that the virtual disk's write-back does not drown the figures;
# set OUT_DIR to choose another place. Prints the median of several runs of each
# and the ratios rampack/cat, rampack/cpio and rampack/bsdtar (below 1: rampack is faster).
#   bash bench/rampack.sh [runs] [size-MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" cpio libarchive-tools bc

runs=${1:-7}
size_mib=${2:-1024}
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target rampack >/dev/null
rampack="$build/imagebuilder/rampack"

work=$(mktemp -d /tmp/rampack-bench.XXXXXX)
out_dir=${OUT_DIR:-}
if [ -z "$out_dir" ] && [ -d /dev/shm ] &&
   [ "$(df --output=avail -k /dev/shm | tail -1)" -gt $(( 2 * size_mib * 1024 )) ]; then
  out_dir=$(mktemp -d /dev/shm/rampack-bench.XXXXXX)
fi
[ -n "$out_dir" ] || out_dir=$work
trap 'rm -rf "$work" "$out_dir"' EXIT
mkdir -p "$work/tools" "$work/src"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/tools/trialdeck"
ln "$work/tools/trialdeck" "$work/src/init"
cat "$work/tools/trialdeck" > /dev/null  # source in the page cache for every contender

# Wall-clock seconds of one run of "$@" in $work, writing $out_dir/out.img.
time_once() {
  rm -f "$out_dir/out.img"
  sync
  local start end
  start=$(date +%s%N)
  (cd "$work" && "$@")
  end=$(date +%s%N)
  echo "scale=4; ($end - $start) / 1000000000" | bc
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

measure() {
  local name=$1; shift
  local times=()
  time_once "$@" > /dev/null  # warm-up, not counted
  for _ in $(seq "$runs"); do times+=("$(time_once "$@")"); done
  local med
  med=$(printf '%s\n' "${times[@]}" | median)
  printf '%-8s median %7.3f s   runs: %s\n' "$name" "$med" "${times[*]}" >&2
  echo "$med"
}

out="$out_dir/out.img"
echo "source: ${size_mib} MiB in $work, $runs runs each, output to $out_dir ($(df --output=fstype "$out_dir" | tail -1))" >&2
t_rampack=$(measure rampack "$rampack" -o "$out")
t_cat=$(measure cat sh -c "cat tools/trialdeck > '$out'")
t_cpio=$(measure cpio sh -c "cd src && echo init | cpio -o -H newc --quiet > '$out'")
t_bsdtar=$(measure bsdtar sh -c "cd src && bsdtar --format newc -cf '$out' init")

printf 'ratio rampack/cat    %.3f\n' "$(echo "scale=6; $t_rampack / $t_cat" | bc)"
printf 'ratio rampack/cpio   %.3f\n' "$(echo "scale=6; $t_rampack / $t_cpio" | bc)"
printf 'ratio rampack/bsdtar %.3f\n' "$(echo "scale=6; $t_rampack / $t_bsdtar" | bc)"
