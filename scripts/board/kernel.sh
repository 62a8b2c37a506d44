# Sourced by scripts/board.sh: fetches Debian's arm64 kernel package into a cache under build/.
#
# apt with a private state under the cache (scripts/arm64_apt.sh) downloads the meta package
# linux-image-arm64 and the image package it depends on, and dpkg-deb unpacks the latter there.
# Nothing is installed.

# Sets KERNEL_TREE (the unpacked package), KERNEL_VERSION, KERNEL_IMAGE and KERNEL_MODULES.
fetch_arm64_kernel() {
  local cache
  mkdir -p "$1" && cache=$(cd "$1" && pwd)
  local apt_dir="$cache/apt"
  local tree_link="$cache/current"
  if [ -L "$tree_link" ] && [ -f "$tree_link/.complete" ] && [ "${BOARD_REFRESH_KERNEL:-0}" != 1 ]; then
    _kernel_from_tree "$(readlink -f "$tree_link")"
    return
  fi
  mkdir -p "$apt_dir/debs"
  echo "=== board: fetching the arm64 kernel package (private apt state in $apt_dir)"
  arm64_apt "$apt_dir" update -qq
  local meta_deb image_pkg image_deb
  (cd "$apt_dir/debs" && rm -f ./*.deb && arm64_apt "$apt_dir" download -qq linux-image-arm64)
  meta_deb=$(ls "$apt_dir"/debs/linux-image-arm64_*.deb)
  # The meta package depends on exactly one versioned image package (signed in bookworm).
  image_pkg=$(dpkg-deb -f "$meta_deb" Depends | tr ',' '\n' | sed 's/[ (].*//;s/^ *//' |
              grep -E '^linux-image-[0-9]' | head -1)
  [ -n "$image_pkg" ] || { echo "board: linux-image-arm64 names no image package" >&2; return 1; }
  (cd "$apt_dir/debs" && arm64_apt "$apt_dir" download -qq "$image_pkg")
  image_deb=$(ls "$apt_dir"/debs/"${image_pkg}"_*.deb)
  local tree="$cache/$image_pkg"
  rm -rf "$tree"
  dpkg-deb -x "$image_deb" "$tree"
  touch "$tree/.complete"
  ln -sfn "$image_pkg" "$tree_link"
  echo "    $(dpkg-deb -f "$meta_deb" Package Version | paste -sd' ') -> $image_pkg"
  # Only the unpacked tree is kept.
  rm -f "$apt_dir"/debs/*.deb "$apt_dir"/cache/archives/*.deb
  _kernel_from_tree "$tree"
}

_kernel_from_tree() {
  KERNEL_TREE=$1
  KERNEL_IMAGE=$(ls "$KERNEL_TREE"/boot/vmlinuz-* | head -1)
  KERNEL_VERSION=${KERNEL_IMAGE##*/vmlinuz-}
  KERNEL_MODULES="$KERNEL_TREE/lib/modules/$KERNEL_VERSION"
  [ -f "$KERNEL_IMAGE" ] && [ -d "$KERNEL_MODULES" ] ||
    { echo "board: no kernel or modules in $KERNEL_TREE" >&2; return 1; }
}
