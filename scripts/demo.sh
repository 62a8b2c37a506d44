#!/usr/bin/env bash
# Builds both programs and runs each once on a built-in default:
#  - tarnstep downloads a 256 KiB sample image into the chip emulator (chipsim) over a
#    pseudo-terminal, once in each protocol, the second time switching to 3000000 baud;
#  - rampack packs the sample init (tools/trialdeck_sample) into an initramfs, listed with cpio.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/release.sh"
ensure_packages "${BUILD_PACKAGES[@]}" cpio

release_build release
build=$RELEASE_DIR

demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/tools"
cp "$build/tools/trialdeck_sample/trialdeck" "$demo/tools/trialdeck"

chipsim="$build/tools/chipsim/chipsim"
tarnstep="$build/loader/tarnstep"
"$chipsim" --make-image "$demo/firmware.bin" --size 262144 --seed 1

echo
echo "=== tarnstep: length-request protocol at 115200 baud (chip emulated on a pseudo-terminal)"
"$chipsim" --protocol length --image "$demo/firmware.bin" -- "$tarnstep" 115200 0 "$demo/firmware.bin"

echo
echo "=== tarnstep: offset-request protocol, switching from 115200 to 3000000 baud"
"$chipsim" --protocol offset --second-rate 3000000 --image "$demo/firmware.bin" \
  -- "$tarnstep" 115200 0 "$demo/firmware.bin" 3000000

echo
echo "=== rampack: packing tools/trialdeck as init into $demo/initramfs.img"
(cd "$demo" && "$build/imagebuilder/rampack" -o initramfs.img)
ls -l "$demo/initramfs.img"
cpio -itv < "$demo/initramfs.img"
