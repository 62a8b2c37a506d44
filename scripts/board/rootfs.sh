# Sourced by scripts/board.sh: a minimal Debian arm64 system with systemd as init, for the cases
# that boot the package's unit for real. Made once from Debian's archive into a cache under
# build/, like the kernel: apt with a private state (scripts/arm64_apt.sh) resolves and downloads
# the packages and their dependencies, dpkg-deb unpacks each (no maintainer script runs), the
# directories are merged into /usr as on a Debian 12 system, and the tree is packed as a newc
# archive that the kernel unpacks as its root file system. Nothing is installed on the host.

ROOTFS_PACKAGES=(systemd udev base-files base-passwd dash coreutils grep sed)

# fetch_arm64_rootfs CACHE: sets ROOTFS_CPIO (the packed tree, kernel modules not included).
fetch_arm64_rootfs() {
  local cache
  mkdir -p "$1" && cache=$(cd "$1" && pwd)
  ROOTFS_CPIO="$cache/rootfs.cpio"
  if [ -f "$cache/.complete" ] && [ "${BOARD_REFRESH_ROOTFS:-0}" != 1 ]; then
    return
  fi
  local apt_dir="$cache/apt" tree="$cache/tree" debs
  echo "=== board: fetching an arm64 root file system (${ROOTFS_PACKAGES[*]} and what they need)"
  rm -rf "$tree" "$cache/.complete" "$ROOTFS_CPIO"
  arm64_apt "$apt_dir" update -qq
  arm64_apt "$apt_dir" install -qq --download-only --no-install-recommends -y "${ROOTFS_PACKAGES[@]}" >/dev/null
  debs=("$apt_dir"/cache/archives/*.deb)
  mkdir -p "$tree/usr/bin" "$tree/usr/sbin" "$tree/usr/lib"
  # Merged /usr: /bin, /sbin and /lib are links into /usr, made before anything is unpacked.
  ln -s usr/bin "$tree/bin"; ln -s usr/sbin "$tree/sbin"; ln -s usr/lib "$tree/lib"
  local deb unpacked="$cache/unpacked"
  for deb in "${debs[@]}"; do
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    local top
    for top in bin sbin lib; do
      if [ -d "$unpacked/$top" ] && [ ! -L "$unpacked/$top" ]; then
        mkdir -p "$unpacked/usr/$top"
        cp -a "$unpacked/$top/." "$unpacked/usr/$top/"
        rm -rf "${unpacked:?}/$top"
      fi
    done
    cp -a "$unpacked/." "$tree/"
  done
  rm -rf "$unpacked"
  echo "    $(echo "${debs[@]##*/}" | wc -w) packages: $(echo "${debs[@]##*/}" | tr ' ' '\n' | sed 's/_.*//' | paste -sd' ')"
  # What dpkg and the maintainer scripts would have made and the boot needs: users and groups
  # (dialout owns the serial ports), an empty machine id that systemd fills in.
  cp "$tree/usr/share/base-passwd/passwd.master" "$tree/etc/passwd"
  cp "$tree/usr/share/base-passwd/group.master" "$tree/etc/group"
  : > "$tree/etc/machine-id"
  echo board > "$tree/etc/hostname"
  # Nothing on the board reads documentation, translations or the hardware database's sources.
  rm -rf "$tree/usr/share/doc" "$tree/usr/share/man" "$tree/usr/share/locale" "$tree/usr/share/info" \
         "$tree/usr/lib/udev/hwdb.d" "$tree/usr/share/zsh" "$tree/usr/share/bash-completion"
  (cd "$tree" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$ROOTFS_CPIO.new"
  mv "$ROOTFS_CPIO.new" "$ROOTFS_CPIO"
  rm -f "$apt_dir"/cache/archives/*.deb
  touch "$cache/.complete"
  echo "    packed: $(( $(stat -c %s "$ROOTFS_CPIO") / 1048576 )) MiB"
}

# systemd_overlay DIR: the parts of the systemd board that every case shares, in DIR: the
# package's files from the arm64 .deb, the kernel modules of the FTDI adapter with their
# index, the unit enabled for ttyUSB0 by `systemctl enable`, a unit that needs the chip, and the
# report that the board prints on its console before it powers off.
systemd_overlay() {
  local dir=$1 deb=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  dpkg-deb -x "$deb" "$dir"
  local modules="$dir/usr/lib/modules/$KERNEL_VERSION" m ko
  mkdir -p "$modules/kernel"
  cp "$KERNEL_MODULES"/modules.order "$KERNEL_MODULES"/modules.builtin* "$modules/"
  for m in ${USB_MODULES//,/ }; do
    ko=$(cd "$KERNEL_MODULES" && find kernel -name "$m.ko")
    [ -n "$ko" ] || { echo "board: module $m not in the kernel package" >&2; return 1; }
    mkdir -p "$modules/$(dirname "$ko")"
    cp "$KERNEL_MODULES/$ko" "$modules/$ko"
  done
  depmod -b "$dir/usr" "$KERNEL_VERSION"
  local system="$dir/etc/systemd/system"
  mkdir -p "$system/multi-user.target.wants" "$dir/etc/tarnstep" "$dir/usr/local/sbin"
  # (The overlay has no targets of its own: the root file system beneath it brings them.)
  systemctl --root="$dir" enable tarnstep@ttyUSB0.service 2>&1 | grep -v 'non-existent unit' | sed 's/^/    /'
  [ -L "$system/multi-user.target.wants/tarnstep@ttyUSB0.service" ] ||
    { echo "board: systemctl enable did not enable tarnstep@ttyUSB0.service" >&2; return 1; }
  # No login prompt on the console, and none of the boot's work that a board in memory with no
  # disk does not need: the boot stays short under emulation.
  local unit
  for unit in serial-getty@.service getty@.service getty-static.service modprobe@.service dev-hugepages.mount dev-mqueue.mount \
              sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount \
              proc-sys-fs-binfmt_misc.automount systemd-random-seed.service systemd-update-utmp.service \
              systemd-journal-flush.service systemd-remount-fs.service systemd-sysctl.service \
              systemd-modules-load.service systemd-pstore.service systemd-binfmt.service systemd-firstboot.service \
              systemd-machine-id-commit.service systemd-journal-catalog-update.service systemd-update-done.service \
              systemd-hwdb-update.service ldconfig.service systemd-update-utmp-runlevel.service \
              systemd-user-sessions.service systemd-tmpfiles-clean.timer; do
    ln -s /dev/null "$system/$unit"
  done
  # Time enough for the slow emulated board to find the adapter (systemd's default: 90 s).
  mkdir -p "$dir/etc/systemd/system.conf.d"
  printf '[Manager]\nDefaultDeviceTimeoutSec=240\n' > "$dir/etc/systemd/system.conf.d/board.conf"
  cat > "$system/chip-user.service" <<'UNIT'
[Unit]
Description=A service that needs the chip on /dev/ttyUSB0
After=tarnstep@ttyUSB0.service
Requires=tarnstep@ttyUSB0.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/echo the chip is ready

[Install]
WantedBy=tarnstep@ttyUSB0.service
UNIT
  # Pulled in by the download's instance, as tarnstep(1) advises, so that the boot's target
  # does not wait for it.
  systemctl --root="$dir" enable chip-user.service 2>&1 | sed 's/^/    /'
  [ -L "$system/tarnstep@ttyUSB0.service.wants/chip-user.service" ] ||
    { echo "board: systemctl enable did not enable chip-user.service" >&2; return 1; }
  cat > "$system/board-report.service" <<'UNIT'
[Unit]
Description=The board's report on the console
DefaultDependencies=no
After=sysinit.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/board-report
StandardOutput=tty
TTYPath=/dev/console
UNIT
  ln -s ../board-report.service "$system/multi-user.target.wants/board-report.service"
  cp "$root/scripts/board/report.sh" "$dir/usr/local/sbin/board-report"
  chmod 755 "$dir/usr/local/sbin/board-report"
}
