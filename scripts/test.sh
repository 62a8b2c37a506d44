#!/usr/bin/env bash
# Builds everything and runs every test three times: natively, under AddressSanitizer +
# UndefinedBehaviorSanitizer, and cross-built for aarch64 under qemu-user; then fuzzes the loader
# for a minute, runs a short soak of downloads with random chip faults, and builds and checks the
# Debian packages for amd64 and arm64, and boots an emulated arm64 board that runs both programs
# on real serial drivers (scripts/board.sh); last, LAVA runs flashing jobs (scripts/farm.sh).
#   bash scripts/test.sh                all suites
#   bash scripts/test.sh native fuzz    some of: native sanitize aarch64 fuzz soak package board farm
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(native sanitize aarch64 fuzz soak package board farm)

packages=("${BUILD_PACKAGES[@]}" cpio libarchive-tools)
for s in "${suites[@]}"; do
  case "$s" in
    native)  packages+=(valgrind) ;;
    aarch64) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
  esac
done
ensure_packages "${packages[@]}"

jobs=$(nproc)
run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name: configure and build ($dir)"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

for s in "${suites[@]}"; do
  case "$s" in
    native)   run_suite native -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    sanitize) run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON ;;
    aarch64)  run_suite aarch64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" ;;
    fuzz)     bash "$root/scripts/fuzz.sh" 60 ;;
    soak)     # the native suite's programs when it ran, otherwise the soak builds its own
              if [ -x "$root/build/native/loader/tarnstep" ]; then
                export TARNSTEP="$root/build/native/loader/tarnstep"
                export CHIPSIM="$root/build/native/tools/chipsim/chipsim"
              fi
              echo "=== soak: 20 downloads with random chip faults"
              bash "$root/bench/soak.sh" 20 ;;
    package)  bash "$root/scripts/package.sh" ;;
    board)    bash "$root/scripts/board.sh" ;;
    farm)     bash "$root/scripts/farm.sh" ;;
    *) echo "unknown suite: $s (native, sanitize, aarch64, fuzz, soak, package, board, farm)" >&2; exit 2 ;;
  esac
done
echo "=== all suites passed: ${suites[*]}"
