#!/usr/bin/env bash
# Both programs on their target: an emulated 64-bit Arm board (qemu-system-aarch64, Debian's
# arm64 kernel) boots rampack's archive as its initramfs; the init in it (tools/boardinit) runs
# the aarch64 tarnstep on a real serial driver, an FTDI USB adapter (ttyUSB0, or two at once),
# a 16550 (ttyS0) or the board's PL011 (ttyAMA0), whose host end is the chip emulator's
# pseudo-terminal. Some cases boot an initramfs with no C library and the static tarnstep; three
# boot a minimal Debian system with systemd as init and the arm64 package's files, its unit
# enabled or a flashing station that adapters are plugged into. The inner workings: docs/board.md.
#   bash scripts/board.sh                     every case (two at a time)
#   bash scripts/board.sh --case usb-offset   some of them (--list names them)
#   bash scripts/board.sh --protocol offset --second 3000000 [--port usb|uart] [--rate N]
#                         [--flow N] [--fault NAMES] [--size BYTES]
#                                             one download of your own, shown in full
# Installs what it needs; the kernel package and the systemd root file system are fetched once
# into build/board-cache. The programs are the release builds that the packages ship
# (scripts/release.sh); BOARD_TARNSTEP (an aarch64 tarnstep) and BOARD_CHIPSIM run other builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/arm64_apt.sh"
. "$root/scripts/release.sh"
. "$root/scripts/board/kernel.sh"
. "$root/scripts/board/rootfs.sh"
. "$root/scripts/board/boot.sh"
. "$root/scripts/board/cases.sh"
. "$root/scripts/board/station.sh"

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

chosen=() custom=() jobs=2 size=""
while [ $# -gt 0 ]; do
  case "$1" in
    --case) chosen+=("$2"); shift ;;
    --list) for c in "${CASE_ORDER[@]}"; do printf '%-22s %s\n' "$c" "${CASE_DESC[$c]}"; done; exit 0 ;;
    --jobs) jobs=$2; shift ;;
    --port) custom+=("port=$2"); shift ;;
    --protocol) custom+=("protocol=$2"); shift ;;
    --rate) custom+=("rate=$2"); shift ;;
    --second) custom+=("second=$2"); shift ;;
    --flow) custom+=("flow=$2"); shift ;;
    --fault) custom+=("faults=$2"); shift ;;
    --size) size=$2; custom+=("image=fw-custom.bin"); shift ;;
    *) usage ;;
  esac
  shift
done
if [ ${#custom[@]} -gt 0 ]; then
  define_case custom check_download "your download" "${custom[@]}"
  chosen=(custom)
fi
[ ${#chosen[@]} -eq 0 ] && chosen=("${CASE_ORDER[@]}")
for c in "${chosen[@]}"; do
  [ -n "${CASE_SPEC[$c]+set}" ] || { echo "board: no case $c (try --list)" >&2; exit 2; }
done

total_start=$EPOCHREALTIME
ensure_packages "${BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-system-arm cpio kmod systemd

systemd_cases=0
for c in "${chosen[@]}"; do
  load_case "$c"
  [ "$C_INIT" = systemd ] && systemd_cases=1
done

# The packages' own release builds: after the package suite there is nothing left to build.
echo "=== board: build (aarch64 tarnstep and init; native rampack and chipsim)"
release_build release-aarch64 --aarch64 --target tarnstep --target boardinit
cross=$RELEASE_DIR
release_build release-static-aarch64 --aarch64 --static --target tarnstep
cross_static=$RELEASE_DIR
release_build release --target rampack --target chipsim_tool
native=$RELEASE_DIR
CHIPSIM=${BOARD_CHIPSIM:-$native/tools/chipsim/chipsim}
tarnstep=${BOARD_TARNSTEP:-$cross/loader/tarnstep}
static_tarnstep=${BOARD_STATIC_TARNSTEP:-$cross_static/loader/tarnstep}

fetch_arm64_kernel "$root/build/board-cache/kernel"
echo "=== board: kernel $KERNEL_VERSION ($KERNEL_IMAGE)"
if [ "$systemd_cases" = 1 ]; then
  fetch_arm64_rootfs "$root/build/board-cache/rootfs"
  echo "=== board: systemd root file system $ROOTFS_CPIO ($(( $(stat -c %s "$ROOTFS_CPIO") / 1048576 )) MiB)"
  SYSTEMD_DEB=$(bash "$root/scripts/package.sh" --deb arm64 | tail -1)
  echo "=== board: $(basename "$SYSTEMD_DEB") on the systemd board"
fi

# The initramfs: rampack's archive (init alone: the board's init as tools/trialdeck), then a
# second archive appended with everything else and a manifest of its own entries.
WORK="$root/build/board"
rm -rf "$WORK"
mkdir -p "$WORK/first/tools" "$WORK/cases"
STAGE="$WORK/second"
mkdir -p "$STAGE/bin" "$STAGE/lib" "$STAGE/board" "$STAGE/modules"
TRIALDECK="$WORK/first/tools/trialdeck"
cp "$cross/tools/boardinit/boardinit" "$TRIALDECK"
(cd "$WORK/first" && "$native/imagebuilder/rampack" -o "$WORK/first.cpio")
cp "$tarnstep" "$STAGE/bin/tarnstep"
cp -L /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 /usr/aarch64-linux-gnu/lib/libc.so.6 "$STAGE/lib/"
for m in ${USB_MODULES//,/ }; do
  ko=$(find "$KERNEL_MODULES/kernel" -name "$m.ko")
  [ -n "$ko" ] || { echo "board: module $m not in the kernel package" >&2; exit 1; }
  cp "$ko" "$STAGE/modules/"
done
# Sizes: a 115200-baud line moves about 11.5 KB/s; the unplugged download must still be going
# a few seconds after half its image went out.
"$CHIPSIM" --make-image "$STAGE/board/fw-small.bin" --size 16384 --seed 9
"$CHIPSIM" --make-image "$STAGE/board/fw-fast.bin" --size 131072 --seed 10
"$CHIPSIM" --make-image "$STAGE/board/fw-big.bin" --size 65536 --seed 11
[ -n "$size" ] && "$CHIPSIM" --make-image "$STAGE/board/fw-custom.bin" --size "$size" --seed 12
# The second archive of a staged tree, with the manifest of its own entries.
pack_second() {
  (cd "$1" && { find . -mindepth 1 | sed 's|^\./||'; echo board/manifest; } | sort -u > "$WORK/manifest" &&
     mv "$WORK/manifest" board/manifest &&
     find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet > "$2")
}
pack_second "$STAGE" "$WORK/second.cpio"
INITRD="$WORK/initramfs.img"
cat "$WORK/first.cpio" "$WORK/second.cpio" > "$INITRD"
echo "=== board: initramfs $(stat -c %s "$WORK/first.cpio") bytes from rampack + $(stat -c %s "$WORK/second.cpio") appended"
# The same without any C library: the static tarnstep (its C library inside) in place of the
# dynamic one, and no /lib. The init is static too.
STAGE_NO_LIBC="$WORK/second-no-libc"
cp -a "$STAGE" "$STAGE_NO_LIBC"
rm -rf "$STAGE_NO_LIBC/lib" "$STAGE_NO_LIBC/board/manifest"
cp "$static_tarnstep" "$STAGE_NO_LIBC/bin/tarnstep"
pack_second "$STAGE_NO_LIBC" "$WORK/second-no-libc.cpio"
INITRD_NO_LIBC="$WORK/initramfs-no-libc.img"
cat "$WORK/first.cpio" "$WORK/second-no-libc.cpio" > "$INITRD_NO_LIBC"
# The systemd board: the cached root file system, then the package, the modules and the units
# shared by its cases; each case appends its own settings (boot.sh).
if [ "$systemd_cases" = 1 ]; then
  systemd_overlay "$WORK/systemd-overlay" "$SYSTEMD_DEB"
  # The image where the example port file names it (/lib/firmware is /usr/lib/firmware).
  mkdir -p "$WORK/systemd-overlay/usr/lib/firmware"
  cp "$STAGE/board/fw-big.bin" "$WORK/systemd-overlay/usr/lib/firmware/chip.bin"
  (cd "$WORK/systemd-overlay" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort |
     cpio -o -H newc -R 0:0 --quiet) > "$WORK/systemd-overlay.cpio"
  SYSTEMD_INITRD_BASE="$WORK/systemd-base.img"
  cat "$ROOTFS_CPIO" "$WORK/systemd-overlay.cpio" > "$SYSTEMD_INITRD_BASE"
fi

# The init sets this rate on the port just before tarnstep starts: the chip emulator stays
# silent until it sees it. tarnstep never uses it, and both qemu models pass it on.
MARKER_RATE=1200

run_case() {
  local name=$1 dir="$WORK/cases/$1" started=$EPOCHREALTIME
  load_case "$name"
  FAILURES=()
  echo "--- $name: ${CASE_DESC[$name]}"
  boot_board "$dir"
  if [ "$(fact "$dir" chip_started)" = 0 ]; then
    fail "chipsim did not start: $(head -3 "$dir/chip.log" | paste -sd' ')"
  else
    "${CASE_CHECK[$name]}" "$dir"
  fi
  local ms
  ms=$(ms_between "$started" "$EPOCHREALTIME")
  if [ ${#FAILURES[@]} -eq 0 ]; then
    echo "PASS $name $(printf '%d.%01d' $((ms / 1000)) $((ms % 1000 / 100))) s"
  else
    local f
    for f in "${FAILURES[@]}"; do echo "    FAILED: $f"; done
    echo "    files: $dir (console.log, chip.log, qemu.command)"
    echo "FAIL $name $(printf '%d.%01d' $((ms / 1000)) $((ms % 1000 / 100))) s"
  fi
  if [ "$name" = custom ]; then
    echo "    --- console"; cut -d' ' -f2- "$dir/console.log" | sed 's/^/    /'
    echo "    --- chip"; sed 's/^/    /' "$dir/chip.log"
  fi
}

# Prints the report of the case whose job ended; a case whose script stopped short fails.
case_ended() {
  local name=${running[$1]} report="$WORK/cases/${running[$1]}.report"
  unset "running[$1]"
  cat "$report"
  grep -qE "^(PASS|FAIL) $name " "$report" || echo "FAIL $name: its script stopped early" | tee -a "$report"
}

echo "=== board: ${#chosen[@]} cases, $jobs at a time"
declare -A running=()
for c in "${chosen[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    wait -n -p done_pid || true
    case_ended "$done_pid"
  done
  ( [ -n "${BOARD_TRACE:-}" ] && set -x; run_case "$c" ) > "$WORK/cases/$c.report" 2>&1 &
  running[$!]=$c
done
while [ ${#running[@]} -gt 0 ]; do
  wait -n -p done_pid || true
  case_ended "$done_pid"
done

passed=0 failed=0 names=()
for c in "${chosen[@]}"; do
  if grep -q "^PASS $c " "$WORK/cases/$c.report"; then passed=$((passed + 1)); else failed=$((failed + 1)); names+=("$c"); fi
done
echo "=== board: boot times (qemu start to init): $(for c in "${chosen[@]}"; do fact "$WORK/cases/$c" boot_ms; done | sort -n | paste -sd' ') ms"
total=$(ms_between "$total_start" "$EPOCHREALTIME")
echo "=== board: total $((total / 1000)) s"
echo "board: $passed passed, $failed failed"
[ "$failed" -eq 0 ] || { echo "=== board: FAILED: ${names[*]}" >&2; exit 1; }
