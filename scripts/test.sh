#!/usr/bin/env bash
# Builds everything and runs every test three times: natively, under AddressSanitizer +
# UndefinedBehaviorSanitizer, and cross-built for aarch64 under qemu-user; builds everything with
# clang and runs the unit tests; builds as a user would (Release, the tests on, warnings not
# fatal) and runs the unit tests; then fuzzes the loader for a minute, runs a short soak of
# downloads with random chip faults, and builds and checks the Debian packages for amd64 and
# arm64, and boots an emulated arm64 board that runs both programs on real serial drivers
# (scripts/board.sh); last, LAVA runs flashing jobs (scripts/farm.sh).
# Our own suites make every warning an error (WARNINGS_AS_ERRORS), except the user's build.
#   bash scripts/test.sh                all suites
#   bash scripts/test.sh native fuzz    some of: native sanitize aarch64 clang release fuzz soak
#                                       package board farm
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"

suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(native sanitize aarch64 clang release fuzz soak package board farm)

# bash-completion: the completion test of every suite that runs the tests (it skips without it).
packages=("${BUILD_PACKAGES[@]}" cpio libarchive-tools bash-completion)
for s in "${suites[@]}"; do
  case "$s" in
    native)  packages+=(valgrind) ;;
    aarch64) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
    clang)   packages+=(clang) ;;
  esac
done
ensure_packages "${packages[@]}"

jobs=$(nproc)
# run_suite NAME [--unit] CMAKE_ARGS...: builds build/NAME and runs its tests (--unit: those
# labelled unit).
run_suite() {
  local name=$1; shift
  local dir="$root/build/$name" select=()
  [ "$1" = --unit ] && { select=(-L unit); shift; }
  echo "=== $name: configure and build ($dir)"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests${select[*]:+ (${select[*]})}"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "${select[@]}"
}
# The release builds of the package and board suites (scripts/release.sh) read it too.
export WARNINGS_AS_ERRORS=ON
werror=-DWARNINGS_AS_ERRORS=ON

for s in "${suites[@]}"; do
  case "$s" in
    native)   run_suite native -DCMAKE_BUILD_TYPE=RelWithDebInfo $werror ;;
    sanitize) run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON $werror ;;
    aarch64)  run_suite aarch64 -DCMAKE_BUILD_TYPE=RelWithDebInfo $werror \
                -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" ;;
    clang)    run_suite clang --unit -DCMAKE_BUILD_TYPE=RelWithDebInfo $werror \
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
    # The README's build from source, with the tests: the compiler's defaults and nothing of ours.
    # The package suite's source tarball check makes the same build and runs the same tests.
    release)  if [[ " ${suites[*]} " == *" package "* ]]; then
                echo "=== release: made by the package suite, from the source tarball"
              else
                run_suite release-tests --unit -DCMAKE_BUILD_TYPE=Release
              fi ;;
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
    *) echo "unknown suite: $s (native, sanitize, aarch64, clang, release, fuzz, soak, package, board, farm)" >&2; exit 2 ;;
  esac
done
echo "=== all suites passed: ${suites[*]}"
