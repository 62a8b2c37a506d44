#!/usr/bin/env bash
# Times rampack on a 1 GiB trialdeck against cat of the same file (one plain copy) and against
# GNU cpio and bsdtar writing a newc archive of it. Prints the median of several runs of each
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
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tools" "$work/src"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/tools/trialdeck"
ln "$work/tools/trialdeck" "$work/src/init"
cat "$work/tools/trialdeck" > /dev/null  # source in the page cache for every contender

# Wall-clock seconds of one run of "$@" in $work, writing $work/out.img.
time_once() {
  rm -f "$work/out.img"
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

echo "source: ${size_mib} MiB, $runs runs each, output on $(df --output=source "$work" | tail -1)" >&2
t_rampack=$(measure rampack "$rampack" -o out.img)
t_cat=$(measure cat sh -c 'cat tools/trialdeck > out.img')
t_cpio=$(measure cpio sh -c 'cd src && echo init | cpio -o -H newc --quiet > ../out.img')
t_bsdtar=$(measure bsdtar sh -c 'cd src && bsdtar --format newc -cf ../out.img init')

printf 'ratio rampack/cat    %.3f\n' "$(echo "scale=6; $t_rampack / $t_cat" | bc)"
printf 'ratio rampack/cpio   %.3f\n' "$(echo "scale=6; $t_rampack / $t_cpio" | bc)"
printf 'ratio rampack/bsdtar %.3f\n' "$(echo "scale=6; $t_rampack / $t_bsdtar" | bc)"
