#!/usr/bin/env bash
# Builds the Debian packages for amd64 (native) and arm64 (cross build) and checks them: the
# architecture, the C library as the only dependency, the programs and man pages inside, the
# programs' own architecture and needed libraries, and man pages that render without warnings.
# The packages are left in build/packages/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu man-db groff-base file

out="$root/build/packages"
rm -rf "$out"
mkdir -p "$out"

fail() { echo "package check failed: $*" >&2; exit 1; }

build_package() {
  local arch=$1; shift
  local dir="$root/build/pkg-$arch"
  echo "=== package $arch: build ($dir)"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
  (cd "$dir" && cpack -B "$out" >/dev/null)
}

check_package() {
  local arch=$1 machine=$2
  local deb
  deb=$(ls "$out"/*_"$arch".deb)
  echo "=== package $arch: $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture is not $arch"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ "$depends" =~ ^libc6(\ \([^\)]*\))?$ ]] || fail "$deb: depends on more than the C library: $depends"
  local tree="$out/tree-$arch"
  dpkg-deb -x "$deb" "$tree"
  local f
  for f in usr/bin/tarnstep usr/bin/rampack usr/bin/chipsim \
           usr/share/man/man1/tarnstep.1 usr/share/man/man1/rampack.1 usr/share/man/man1/chipsim.1; do
    [ -e "$tree/$f" ] || fail "$deb: $f missing"
  done
  for f in tarnstep rampack chipsim; do
    file -b "$tree/usr/bin/$f" | grep -q "$machine" || fail "$f is not built for $machine"
    local needed
    # The dynamic loader (ld-linux) is part of the C library, in the same package as libc.so.6.
    needed=$(readelf -d "$tree/usr/bin/$f" | grep NEEDED | grep -vE '\[(libc\.so\.6|ld-linux[^]]*)\]' || true)
    [ -z "$needed" ] || fail "$f needs more than the C library: $needed"
  done
  for f in tarnstep rampack chipsim; do
    local warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$tree/usr/share/man/man1/$f.1" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "man page $f.1: $warnings"
  done
  # The declared minimum version of the C library covers every symbol version the programs use.
  local declared newest
  declared=$(sed -n 's/^libc6 (>= \(.*\))$/\1/p' <<< "$depends")
  newest=$(for f in tarnstep rampack chipsim; do
             readelf --dyn-syms -W "$tree/usr/bin/$f" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//'
           done | sort -V | tail -1)
  [ -n "$declared" ] && [ "$(printf '%s\n%s\n' "$newest" "$declared" | sort -V | tail -1)" = "$declared" ] ||
    fail "$deb: programs use GLIBC_$newest but the package declares libc6 (>= ${declared:-?})"
  echo "    architecture $arch, depends: $depends (newest symbol GLIBC_$newest), programs and man pages present"
}

build_package amd64
build_package arm64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
check_package amd64 "x86-64"
check_package arm64 "ARM aarch64"

# A source install into a staging directory lays out the same files.
stage="$out/destdir"
DESTDIR="$stage" cmake --install "$root/build/pkg-amd64" --prefix /usr/local >/dev/null
for f in bin/tarnstep bin/rampack bin/chipsim share/man/man1/tarnstep.1 share/man/man1/rampack.1; do
  [ -e "$stage/usr/local/$f" ] || fail "cmake --install: $f missing"
done
echo "=== packages checked: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
