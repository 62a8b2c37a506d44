#!/usr/bin/env bash
# Builds both programs and runs each once on a built-in default:
#  - rampack packs the sample init (tools/trialdeck_sample) into an initramfs, listed with cpio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" cpio

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/tools"
cp "$build/tools/trialdeck_sample/trialdeck" "$demo/tools/trialdeck"

echo
echo "=== rampack: packing tools/trialdeck as init into $demo/initramfs.img"
(cd "$demo" && "$build/imagebuilder/rampack" -o initramfs.img)
ls -l "$demo/initramfs.img"
cpio -itv < "$demo/initramfs.img"
