# Sourced: the one release build of the programs, as the packages and tarballs ship them, the
# emulated board boots them and the benchmarks measure them. Needs root (the project's top
# directory) and scripts/deps.sh.
#
#   release_build NAME [--aarch64] [--static] [--define MACRO]... [--target TARGET]...
#
# Configures and builds build/NAME: Release, the tests off, Debian's hardening flags for the
# target's architecture; --aarch64 cross-builds for 64-bit Arm, --static links the programs fully
# static (C library inside), --define compiles with -DMACRO (a benchmark's variant of the
# programs; give it a NAME of its own). Without --target everything that a plain build makes is
# built. Sets RELEASE_DIR. Every script that asks for the same NAME shares one build, so a second
# call only builds what changed. With WARNINGS_AS_ERRORS=ON in the environment (our own suites
# set it) a warning fails the build.

# Debian's hardening flags as dpkg-buildflags gives them with every hardening feature on:
# stack protector, fortified calls, RELRO with BIND_NOW (PIE is the compiler's default). Its
# version in Debian 12 does not know stack-clash and control-flow protection yet; where it gives
# neither, they are added with the flags that its successor gives: -fstack-clash-protection on
# both architectures, -fcf-protection on amd64, -mbranch-protection=standard on arm64.
# Debug information and -O2 are left out, as a package's maintainer strips them: the programs
# ship stripped, and the Release build type optimises. Prints three lines: C flags, C++ flags,
# linker flags. -ffile-prefix-map is taken from the top directory, so that no build path ends
# up in a program.
release_flags() {
  local arch=$1 cflags cxxflags cppflags ldflags extra=""
  local -a query=(env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH="$arch"
                  DEB_CFLAGS_MAINT_STRIP="-g -O2" DEB_CXXFLAGS_MAINT_STRIP="-g -O2" dpkg-buildflags --get)
  cflags=$(cd "$root" && "${query[@]}" CFLAGS 2>/dev/null)
  cxxflags=$(cd "$root" && "${query[@]}" CXXFLAGS 2>/dev/null)
  cppflags=$(cd "$root" && "${query[@]}" CPPFLAGS 2>/dev/null)
  ldflags=$(cd "$root" && "${query[@]}" LDFLAGS 2>/dev/null)
  [[ " $cxxflags " == *" -fstack-clash-protection "* ]] || extra+=" -fstack-clash-protection"
  case "$arch" in
    amd64) [[ " $cxxflags " == *" -fcf-protection"* ]] || extra+=" -fcf-protection" ;;
    arm64) [[ " $cxxflags " == *" -mbranch-protection="* ]] || extra+=" -mbranch-protection=standard" ;;
  esac
  # CMake reads no CPPFLAGS: the preprocessor's flags go with the compilers'.
  printf '%s\n' "$cflags $cppflags$extra" "$cxxflags $cppflags$extra" "$ldflags"
}

release_build() {
  local name=$1; shift
  local arch=amd64 static=OFF targets=() names=() options=() defines=
  while [ $# -gt 0 ]; do
    case "$1" in
      --aarch64) arch=arm64; options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake") ;;
      --static) static=ON ;;
      --define) defines+=" -D$2"; shift ;;
      --target) targets+=(--target "$2"); names+=("$2"); shift ;;
      *) echo "release_build: unknown option $1" >&2; return 2 ;;
    esac
    shift
  done
  RELEASE_DIR="$root/build/$name"
  local flags log="$root/build/$name.log"
  mapfile -t flags < <(release_flags "$arch")
  [ ${#flags[@]} -eq 3 ] && [ -n "${flags[1]}" ] || { echo "release_build: dpkg-buildflags gave no flags" >&2; return 1; }
  mkdir -p "$RELEASE_DIR"
  # Installed and packaged programs are stripped as Debian's tools strip them: the compiler's
  # .comment and .note sections go too.
  local strip=strip
  [ "$arch" = arm64 ] && strip=aarch64-linux-gnu-strip
  printf '#!/bin/sh\nexec %s --remove-section=.comment --remove-section=.note "$@"\n' "$strip" > "$RELEASE_DIR/strip"
  chmod +x "$RELEASE_DIR/strip"
  echo "=== release build $name${names[*]:+ (${names[*]})}"
  if ! { cmake -S "$root" -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
           -DSTATIC_PROGRAMS="$static" -DWARNINGS_AS_ERRORS="${WARNINGS_AS_ERRORS:-OFF}" \
           -DCMAKE_C_FLAGS="${flags[0]}$defines" -DCMAKE_CXX_FLAGS="${flags[1]}$defines" \
           -DCMAKE_EXE_LINKER_FLAGS="${flags[2]}" -DCMAKE_STRIP="$RELEASE_DIR/strip" "${options[@]}" &&
         cmake --build "$RELEASE_DIR" -j "$(nproc)" "${targets[@]}"; } > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "release_build: $name failed (log: $log)" >&2
    return 1
  fi
}
