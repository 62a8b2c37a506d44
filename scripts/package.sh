#!/usr/bin/env bash
# Builds the release artefacts into build/packages/ and checks them:
#  - the Debian packages for amd64 (native) and arm64 (cross build): the architecture, Depends
#    as dpkg-shlibdeps computes it (the C library alone) and the lowest glibc each program
#    needs, the files inside, the programs' own architecture and needed libraries, man pages
#    that render without warnings, one version everywhere, the boot-time unit under
#    systemd-analyze verify, and lintian with no error and no warning;
#  - the static tarballs for aarch64 and x86-64: programs with no interpreter and no needed
#    library that run (aarch64 under qemu-user, with no C library to find), and the man pages;
#  - the source tarball: it builds and passes the unit tests in a directory outside git;
#  - reproducibility: a second build from a clone in another directory, minutes later, gives
#    every artefact byte for byte the same.
# Every file in build/packages/ is an artefact and is compared; a new kind of artefact only
# needs its build step in build_artefacts (tarballs: reproducible_tar_gz).
#   bash scripts/package.sh               build and check
#   bash scripts/package.sh --build-only  build the artefacts, check nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/arm64_apt.sh"

mode=check
case "${1:-}" in
  "") ;;
  --build-only) mode=build ;;
  *) echo "usage: bash scripts/package.sh [--build-only]" >&2; exit 2 ;;
esac
ensure_packages "${BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu gzip tar dpkg-dev
[ "$mode" = build ] || ensure_packages man-db groff-base file lintian git qemu-user systemd

out="$root/build/packages"
scratch="$root/build/package-check"
epoch_file=packaging/source-date-epoch

fail() { echo "package check failed: $*" >&2; exit 1; }

# Every time stamp in the artefacts is the last commit's time. A source tarball has no git; it
# carries that time in a file of its own.
if [ -e "$root/.git" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
elif [ -f "$root/$epoch_file" ]; then
  SOURCE_DATE_EPOCH=$(cat "$root/$epoch_file")
else
  fail "neither a git checkout nor a source tarball with $epoch_file"
fi
export SOURCE_DATE_EPOCH
# Files the build writes get the same modes whatever the caller's umask.
umask 022

# --- building

# The target's C library package from Debian's archive, unpacked with its control files: its
# symbols file says which glibc version brought each symbol. The cross toolchain's copy of the
# library comes without one. Fetched once into build/package-cache.
arm64_libc_package() {
  local cache="$root/build/package-cache/libc6-arm64"
  if [ ! -f "$cache/tree/.complete" ]; then
    rm -rf "$cache/tree" "$cache/debs"
    mkdir -p "$cache/debs"
    arm64_apt "$cache/apt" update -qq >&2
    (cd "$cache/debs" && arm64_apt "$cache/apt" download -qq libc6 >&2)
    dpkg-deb -R "$cache"/debs/libc6_*_arm64.deb "$cache/tree"
    touch "$cache/tree/.complete"
  fi
  echo "$cache/tree"
}

# Prints Depends as dpkg-shlibdeps computes it from the symbols that the given programs use.
shlib_depends() {
  local arch=$1; shift
  local work="$scratch/shlibdeps-$arch" options=()
  rm -rf "$work"
  mkdir -p "$work/debian/tarnstep-rampack/usr/bin" "$work/debian/tarnstep-rampack/DEBIAN"
  : > "$work/debian/control"
  cp "$@" "$work/debian/tarnstep-rampack/usr/bin/"
  [ "$arch" = amd64 ] || options=(-S"$(arm64_libc_package)")
  (cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${options[@]}" debian/tarnstep-rampack/usr/bin/*) |
    sed -n 's/^shlibs:Depends=//p'
}

build_deb() {
  local arch=$1; shift
  local dir="$root/build/pkg-$arch"
  echo "=== package $arch: build ($dir)"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
  local depends
  depends=$(shlib_depends "$arch" "$dir/loader/tarnstep" "$dir/imagebuilder/rampack" "$dir/tools/chipsim/chipsim")
  [ -n "$depends" ] || fail "dpkg-shlibdeps computed no Depends for $arch"
  echo "    Depends: $depends (dpkg-shlibdeps)"
  rm -rf "$dir/cpack"
  (cd "$dir" && cpack -B "$dir/cpack" -D "CPACK_DEBIAN_PACKAGE_DEPENDS=$depends" >/dev/null)
  mv "$dir"/cpack/*.deb "$out/"
}

# A tarball of fully static programs (C library inside), the man pages, the boot-time unit and
# the documents, laid out under /usr/local: unpacked there with --strip-components=1 it is
# installed. Named with the version and the architecture as `uname -m` gives it.
build_static_tarball() {
  local machine=$1 version=$2; shift 2
  local dir="$root/build/static-$machine" stage="$scratch/static-$machine"
  local name="tarnstep-rampack-$version-static-$machine"
  echo "=== static tarball $machine: build ($dir)"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSTATIC_PROGRAMS=ON \
    "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" >/dev/null
  rm -rf "$stage"
  DESTDIR="$stage" cmake --install "$dir" --prefix /usr/local --strip >/dev/null
  (cd "$stage/usr/local" && find . -mindepth 1 -printf '%P\0' | LC_ALL=C sort -z) > "$scratch/static-$machine.files"
  reproducible_tar_gz "$out/$name.tar.gz" "$name" -C "$stage/usr/local" --files-from="$scratch/static-$machine.files"
}

# The files of the source tree: git's list in a checkout, otherwise everything but what git
# would ignore (.gitignore) and the time stamp file, which the tarball gets afresh.
source_files() {
  if [ -e "$root/.git" ]; then
    git -C "$root" ls-files -z
  else
    (cd "$root" && find . \( -path './build*' -o -path ./tools/trialdeck -o -name '*.img' \
                            -o -path "./$epoch_file" \) -prune -o -type f -printf '%P\0')
  fi
}

# Writes a .tar.gz whose bytes depend on the files' contents alone: each name under PREFIX/,
# one owner, the commit's time, modes without the umask's traces, gzip without a name or time.
# The remaining arguments name the files as tar takes them (-C DIR, names, --files-from with
# NUL-separated names); list them sorted, as nothing is added by recursion.
reproducible_tar_gz() {
  local output=$1 prefix=$2; shift 2
  tar --create --format=gnu --no-recursion --null \
      --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --mode='a+rX,u+w,go-w' \
      --transform="flags=rSH;s,^,$prefix/," "$@" |
    gzip -9 -n > "$output"
}

build_source_tarball() {
  local name=$1
  echo "=== source tarball: $name.tar.gz"
  local stage="$scratch/source-stage"
  rm -rf "$stage"
  mkdir -p "$stage/$(dirname "$epoch_file")"
  echo "$SOURCE_DATE_EPOCH" > "$stage/$epoch_file"
  source_files | LC_ALL=C sort -z > "$stage/files"
  reproducible_tar_gz "$out/$name.tar.gz" "$name" \
    -C "$root" --files-from="$stage/files" -C "$stage" "$epoch_file"
}

project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/pkg-amd64/CMakeCache.txt"
}

build_artefacts() {
  rm -rf "$out" "$scratch"
  mkdir -p "$out" "$scratch"
  build_deb amd64
  build_deb arm64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
  build_static_tarball x86_64 "$(project_version)"
  build_static_tarball aarch64 "$(project_version)" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
  build_source_tarball "tarnstep-rampack-$(project_version)"
}

first_build_time=$(date -u +%H:%M:%S)
build_artefacts
if [ "$mode" = build ]; then
  echo "=== artefacts built: $(cd "$out" && ls | tr '\n' ' ')"
  exit 0
fi

# --- checks

. "$root/scripts/package_checks.sh"

version=$(project_version)
check_deb amd64 "x86-64" "$version"
check_deb arm64 "ARM aarch64" "$version"
check_unit amd64
check_lintian "$out"/*.deb
check_static_tarball x86_64 "x86-64" "$version"
check_static_tarball aarch64 "ARM aarch64" "$version"
check_install_tree
check_source_tarball "tarnstep-rampack-$version"
check_reproducible
echo "=== artefacts checked: $(cd "$out" && ls | tr '\n' ' ')"
