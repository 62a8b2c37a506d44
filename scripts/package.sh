#!/usr/bin/env bash
# Builds the release artefacts into build/packages/ and checks them:
#  - the Debian packages for amd64 (native) and arm64 (cross build): the architecture, Depends
#    as dpkg-shlibdeps computes it (the C library alone) and the lowest glibc each program
#    needs, the files inside, the programs' own architecture and needed libraries, man pages
#    that render without warnings, one version everywhere, the boot-time unit under
#    systemd-analyze verify and security, the maintainer scripts, and lintian --pedantic with
#    no tag but those kept on purpose;
#  - the static tarballs for aarch64 and x86-64: programs with no interpreter and no needed
#    library that run (aarch64 under qemu-user, with no C library to find), the man pages, and
#    no entry for a directory that other software shares;
#  - the hardening of every program in the packages and the tarballs (Debian's flags);
#  - the source tarball: it builds as a user builds from source (Release, the tests on, no
#    -Werror) and passes the unit tests, in a directory outside git;
#  - reproducibility: a second build from a clone in another directory, minutes later, gives
#    every artefact byte for byte the same.
# Every file in build/packages/ is an artefact and is compared; a new kind of artefact only
# needs its build step in build_artefacts (tarballs: reproducible_tar_gz).
#   bash scripts/package.sh               build and check
#   bash scripts/package.sh --build-only  build the artefacts, check nothing
#   bash scripts/package.sh --deb ARCH    build the package for ARCH (amd64, arm64) alone
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/arm64_apt.sh"
. "$root/scripts/release.sh"

mode=check deb_only=""
case "${1:-}" in
  "") ;;
  --build-only) mode=build ;;
  --deb) mode=build deb_only=${2:-}
         [[ "$deb_only" =~ ^(amd64|arm64)$ ]] || { echo "usage: bash scripts/package.sh --deb amd64|arm64" >&2; exit 2; } ;;
  *) echo "usage: bash scripts/package.sh [--build-only | --deb ARCH]" >&2; exit 2 ;;
esac
ensure_packages "${BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu gzip tar dpkg-dev
[ "$mode" = build ] || ensure_packages man-db groff-base file lintian git qemu-user systemd util-linux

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

# The release build of each artefact (scripts/release.sh), shared with the board and the benches.
release_name() {
  case "$1" in
    amd64) echo release ;;                 arm64) echo release-aarch64 ;;
    static-x86_64) echo release-static-x86_64 ;;  static-aarch64) echo release-static-aarch64 ;;
  esac
}

build_deb() {
  local arch=$1 options=()
  [ "$arch" = arm64 ] && options=(--aarch64)
  release_build "$(release_name "$arch")" "${options[@]}"
  local dir=$RELEASE_DIR
  echo "=== package $arch: $dir"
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
# installed. Named with the version and the architecture as `uname -m` gives it. It holds the
# files and the project's own directories only (those at or below one named after the package),
# never bin/, share/man/ and the like: tar would give an existing one the archive's owner and
# mode, and other software shares them.
build_static_tarball() {
  local machine=$1 version=$2 options=(--static)
  local stage="$scratch/static-$machine"
  local name="tarnstep-rampack-$version-static-$machine"
  [ "$machine" = aarch64 ] && options+=(--aarch64)
  release_build "$(release_name "static-$machine")" "${options[@]}"
  local dir=$RELEASE_DIR
  echo "=== static tarball $machine: $dir"
  rm -rf "$stage"
  DESTDIR="$stage" cmake --install "$dir" --prefix /usr/local --strip >/dev/null
  (cd "$stage/usr/local" &&
     find . -mindepth 1 ! \( -type d ! -name "$package" ! -path "*/$package/*" \) -printf '%P\0' |
     LC_ALL=C sort -z) > "$scratch/static-$machine.files"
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
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/build/$(release_name "${deb_only:-amd64}")/CMakeCache.txt"
}

build_artefacts() {
  rm -rf "$out" "$scratch"
  mkdir -p "$out" "$scratch"
  build_deb amd64
  build_deb arm64
  build_static_tarball x86_64 "$(project_version)"
  build_static_tarball aarch64 "$(project_version)"
  build_source_tarball "tarnstep-rampack-$(project_version)"
}

package=tarnstep-rampack
if [ -n "$deb_only" ]; then
  # One package, beside the other artefacts of an earlier run, which stay.
  mkdir -p "$out" "$scratch"
  rm -f "$out"/*_"$deb_only".deb
  build_deb "$deb_only"
  ls "$out"/*_"$deb_only".deb
  exit 0
fi
first_build_time=$(date -u +%H:%M:%S)
build_artefacts
if [ "$mode" = build ]; then
  echo "=== artefacts built: $(cd "$out" && ls | tr '\n' ' ')"
  exit 0
fi

# --- checks

. "$root/scripts/package_checks.sh"

# Every program of both packages and both tarballs, against its release build.
check_hardening_everywhere() {
  local version=$1 kind arch build shipped f
  echo "=== hardening: every program of the packages and the tarballs"
  declare -A twin=([tarnstep]=loader/tarnstep [rampack]=imagebuilder/rampack [chipsim]=tools/chipsim/chipsim)
  for kind in amd64 arm64 static-x86_64 static-aarch64; do
    build="$root/build/$(release_name "$kind")"
    case "$kind" in
      amd64|arm64) arch=$kind shipped="$scratch/tree-$kind/usr/bin" ;;
      static-*) arch=amd64; [ "$kind" = static-aarch64 ] && arch=arm64
                shipped="$scratch/static-check-${kind#static-}/tarnstep-rampack-$version-$kind/bin" ;;
    esac
    check_build_flags "$arch" "$build"
    for f in tarnstep rampack chipsim; do
      check_hardening "$arch" "$shipped/$f" "$build/${twin[$f]}" "$build"
    done
  done
}

version=$(project_version)
check_deb amd64 "x86-64" "$version"
check_deb arm64 "ARM aarch64" "$version"
check_unit amd64
check_lintian "$out"/*.deb
check_static_tarball x86_64 "x86-64" "$version"
check_static_tarball aarch64 "ARM aarch64" "$version"
check_hardening_everywhere "$version"
check_install_tree
check_source_tarball "tarnstep-rampack-$version"
check_reproducible
echo "=== artefacts checked: $(cd "$out" && ls | tr '\n' ' ')"
