# Sourced by scripts/package.sh after the artefacts are built: the checks of the packages, the
# source tarball and the reproducibility of every artefact. Uses root, out, scratch and fail.

# Runs a command with its output in a log, shown only when the command fails.
quietly() {
  local log=$1; shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    fail "$* (log: $log)"
  fi
}

check_deb() {
  local arch=$1 machine=$2 version=$3
  local deb="$out/tarnstep-rampack_${version}_$arch.deb"
  [ -f "$deb" ] || fail "$(basename "$deb") missing: $(ls "$out")"
  echo "=== package $arch: $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture is not $arch"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version is not $version"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ "$depends" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "$deb: Depends is not the C library at a version: $depends"
  local tree="$scratch/tree-$arch" doc=usr/share/doc/tarnstep-rampack
  dpkg-deb -x "$deb" "$tree"
  local f
  for f in usr/bin/tarnstep usr/bin/rampack usr/bin/chipsim \
           usr/share/man/man1/tarnstep.1.gz usr/share/man/man1/rampack.1.gz \
           usr/share/man/man1/chipsim.1.gz "$doc/copyright" "$doc/changelog.gz" \
           "usr/lib/systemd/system/tarnstep@.service" "$doc/examples/port.conf" \
           "$doc/examples/station.conf" "$doc/examples/70-tarnstep-station.rules" "$doc/docs/station.md" \
           "$doc"/examples/lava/tarnstep-{board.jinja2,board-01.jinja2,flash.yaml} \
           usr/share/bash-completion/completions/{tarnstep,rampack}; do
    [ -e "$tree/$f" ] || fail "$deb: $f missing"
  done
  check_completion_files "$tree/usr/share/bash-completion/completions" "$deb"
  # Depends is what Debian's tool computes from the programs as packaged, not a fixed version.
  local computed
  computed=$(shlib_depends "$arch" "$tree"/usr/bin/{tarnstep,rampack,chipsim})
  [ "$depends" = "$computed" ] || fail "$deb: Depends is '$depends', dpkg-shlibdeps computes '$computed'"
  for f in tarnstep rampack chipsim; do
    file -b "$tree/usr/bin/$f" | grep -q "$machine" || fail "$f is not built for $machine"
    local needed
    # The dynamic loader (ld-linux) is part of the C library, in the same package as libc.so.6.
    needed=$(readelf -d "$tree/usr/bin/$f" | grep NEEDED | grep -vE '\[(libc\.so\.6|ld-linux[^]]*)\]' || true)
    [ -z "$needed" ] || fail "$f needs more than the C library: $needed"
  done
  for f in tarnstep rampack chipsim; do
    local page="$tree/usr/share/man/man1/$f.1.gz" warnings locale
    # Every warning troff has, on the ASCII device of the C locale and on UTF-8: a character
    # that one of them lacks warns there only.
    for locale in C C.UTF-8; do
      warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null || true)
      [ -z "$warnings" ] || fail "man page $f.1 ($locale): $warnings"
    done
    # .TH TITLE SECTION DATE SOURCE: the source names the program and the package's version.
    zcat "$page" | head -n 1 | grep -qF "\"$f $version\"" ||
      fail "man page $f.1 does not name version $version: $(zcat "$page" | head -n 1)"
  done
  check_named_pages "$tree" "$deb"
  # rampack -v prints its program version, not the package's; the page must say which.
  zcat "$tree/usr/share/man/man1/rampack.1.gz" | grep -qF 'program version, 5.78' ||
    fail "rampack.1 does not give the text that rampack -v prints (5.78)"
  local entry
  entry=$(zcat "$tree/$doc/changelog.gz" | head -n 1)
  [[ "$entry" == "tarnstep-rampack ($version) "* ]] ||
    fail "the changelog's latest entry is not version $version: $entry"
  # The lowest glibc each program needs: its newest symbol version, and the symbols that ask for
  # it. The declared minimum covers them all. The unwinder's table lookup (_dl_find_object,
  # glibc 2.35) is answered inside the programs (compat/).
  local declared newest=0 program_newest symbols
  declared=$(sed -n 's/^libc6 (>= \(.*\))$/\1/p' <<< "$depends")
  for f in tarnstep rampack chipsim; do
    program_newest=$(readelf --dyn-syms -W "$tree/usr/bin/$f" | grep -o '@GLIBC_[0-9.]*' | sed 's/@GLIBC_//' |
                     sort -uV | tail -1)
    symbols=$(readelf --dyn-syms -W "$tree/usr/bin/$f" | grep -o "[^ ]*@GLIBC_$program_newest\b" |
              sed 's/@.*//' | sort -u | paste -sd' ')
    echo "    $f needs glibc $program_newest ($symbols)"
    ! readelf --dyn-syms -W "$tree/usr/bin/$f" | grep -q ' UND _dl_find_object@' ||
      fail "$f takes _dl_find_object from the C library, which asks for glibc 2.35"
    newest=$(printf '%s\n%s\n' "$newest" "$program_newest" | sort -V | tail -1)
  done
  [ "$(printf '%s\n%s\n' "$newest" "$declared" | sort -V | tail -1)" = "$declared" ] ||
    fail "$deb: programs use GLIBC_$newest but the package declares libc6 (>= $declared)"
  echo "    version $version (package, man pages, changelog), architecture $arch,"
  echo "    depends: $depends (dpkg-shlibdeps; newest symbol GLIBC_$newest), programs, man pages, unit, copyright"
}

# Every page that the README or a man page names is in the package, or says that it is read from
# the source tree only (its "*Read from: ...*" line, which every page has); a page that says so
# is not in the package either.
check_named_pages() {
  local tree=$1 deb=$2 doc=usr/share/doc/tarnstep-rampack named by where
  local pages=("$root/README.md" "$tree"/usr/share/man/man1/*.1.gz) count=0
  for named in $(for f in "${pages[@]}"; do zcat -f "$f"; done | grep -oE '\b(docs/[a-z]+|[A-Z]+)\.md\b' | sort -u); do
    by=$(for f in "${pages[@]}"; do
           if [ "$(zcat -f "$f" | grep -cF "$named")" -gt 0 ]; then basename "$f" .gz; fi
         done | paste -sd' ')
    [ -f "$root/$named" ] || fail "$by names $named, which the source tree lacks"
    where=$(grep -m 1 '^\*Read from: ' "$root/$named" || true)
    [ -n "$where" ] || fail "$named does not say where it is read from (a line '*Read from: ...*')"
    if [ -f "$tree/$doc/$named" ]; then
      [[ "$where" != *"source tree only"* ]] || fail "$named says it is read from the source tree only, but $deb has it"
    else
      [[ "$where" == *"source tree only"* ]] ||
        fail "$by names $named, which $deb lacks and which is not marked as read from the source tree only"
    fi
    count=$((count + 1))
  done
  [ "$count" -gt 0 ] || fail "no page found named in the README or the man pages"
  echo "    pages named by the README and the man pages: $count, each in the package or marked source-only"
}

# The bash completion as shipped: tarnstep's with the rates filled in.
check_completion_files() {
  local dir=$1 what=$2
  ! grep -q '@TARNSTEP_RATES@' "$dir/tarnstep" || fail "$what: the tarnstep completion has no rates"
  grep -q '^complete -F _tarnstep tarnstep$' "$dir/tarnstep" || fail "$what: the tarnstep completion registers nothing"
  grep -q '^complete -F _rampack rampack$' "$dir/rampack" || fail "$what: the rampack completion registers nothing"
}

# The boot-time unit as the package installs it, under systemd-analyze verify: in a root made of
# the package's files and the host's targets and shell, since no systemd runs here and nothing
# is installed. A unit that needs the chip, ordered after a download and requiring it, is
# verified with it. Any message fails. Then its sandbox under systemd-analyze security, and the
# maintainer scripts.
check_unit() {
  local arch=$1
  local tree="$scratch/tree-$arch" root="$scratch/unit-root"
  local unit="usr/lib/systemd/system/tarnstep@.service"
  echo "=== boot-time unit: systemd-analyze verify ($(systemd-analyze --version | head -1))"
  rm -rf "$root"
  mkdir -p "$root/usr/lib/systemd/system" "$root/bin" "$root/etc/tarnstep"
  cp -a "$tree/usr" "$root/"
  cp /bin/sh /bin/echo "$root/bin/"
  cp -a /lib/systemd/system/*.target "$root/usr/lib/systemd/system/"
  cp "$tree/usr/share/doc/tarnstep-rampack/examples/port.conf" "$root/etc/tarnstep/ttyUSB0.conf"
  cat > "$root/usr/lib/systemd/system/chip-user.service" <<'UNIT'
[Unit]
Description=A service that needs the chip on /dev/ttyUSB0
After=tarnstep@ttyUSB0.service
Requires=tarnstep@ttyUSB0.service

[Service]
ExecStart=/bin/sh -c 'echo the chip is ready'
UNIT
  local report status=0
  report=$(cd "$root" && MANPATH="$root/usr/share/man" \
             systemd-analyze verify --root="$root" "$unit" usr/lib/systemd/system/tarnstep@ttyUSB0.service \
             usr/lib/systemd/system/chip-user.service 2>&1) || status=$?
  [ -z "$report" ] || echo "$report" | sed 's/^/    /'
  [ "$status" -eq 0 ] && [ -z "$report" ] || fail "systemd-analyze verify: status $status"
  grep -qx "ExecStart=/usr/bin/tarnstep /dev/%I \${BAUDRATE} \${FLOWCONTROL} \${FILENAME} \$SECOND_BAUDRATE" \
    "$tree/$unit" || fail "$unit does not run /usr/bin/tarnstep on its own port with the port file's arguments"
  # Installed disabled: nothing links it into a target.
  [ -z "$(find "$tree" -path '*.wants/*')" ] || fail "the package enables a unit"
  echo "    tarnstep@.service, tarnstep@ttyUSB0.service and a unit requiring it: no messages; installed disabled"
  local exposure
  report=$(cd "$root/usr/lib/systemd/system" && systemd-analyze security --offline=true --threshold=10 \
             tarnstep@ttyUSB0.service 2>&1) || fail "systemd-analyze security: exposure above 1.0: $(tail -1 <<< "$report")"
  exposure=$(sed -n 's/^→ Overall exposure level for tarnstep@ttyUSB0.service: \([0-9.]*\) .*/\1/p' <<< "$report")
  [ -n "$exposure" ] || fail "systemd-analyze security printed no exposure: $report"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }' || fail "systemd-analyze security: exposure $exposure, above 1.0"
  echo "    systemd-analyze security: exposure $exposure ($(grep -c '^✗' <<< "$report") settings open:" \
       "$(sed -n 's/^✗ \([^ ]*\) .*/\1/p' <<< "$report" | paste -sd' '))"
  check_unit_shell "$tree/$unit"
  check_station_rule "$tree/usr/share/doc/tarnstep-rampack/examples/70-tarnstep-station.rules"
  check_maintainer_scripts "$arch"
}

# The unit's shell commands, as systemd runs them ($$ is $, %% is %, %I the instance's port under
# /dev) with the environment it gives them: the choice of the settings file (its directory
# /etc/tarnstep moved to a scratch one), the check of a PORT left in it, and the outcome lines.
check_unit_shell() {
  local unit=$1 dir="$scratch/unit-shell"
  local settings pre post started_post
  settings=$(sed -n 's/^ExecStartPre=+//p' "$unit")
  pre=$(sed -n 's/^ExecStartPre=\([^+]\)/\1/p' "$unit")
  started_post=$(sed -n 's/^ExecStartPost=//p' "$unit")
  post=$(sed -n 's/^ExecStopPost=//p' "$unit")
  [ -n "$settings" ] && [ -n "$pre" ] && [ -n "$started_post" ] && [ -n "$post" ] ||
    fail "$unit: no ExecStartPre=+, ExecStartPre=, ExecStartPost= or ExecStopPost="
  # As systemd hands them to the shell, for instance PORT (given as the port under /dev).
  as_run() { sed -e 's/\$\$/$/g; s/%%/%/g' -e "s|%I|$2|g; s|/etc/tarnstep/|$dir/etc/|g" <<< "$1"; }

  # The settings step: the files present (own, station, both, none, own-dir: the own file a
  # directory), the port, then its status and the file it must have copied, or its message.
  local by_path='serial/by-path/pci-0:1.0-usb-0:2:1.0-port0'
  local by_path_file='serial-by\x2dpath-pci\x2d0:1.0\x2dusb\x2d0:2:1.0\x2dport0.conf'
  local cases=(
    "own|ttyUSB0|0|ttyUSB0.conf"
    "both|ttyUSB0|0|ttyUSB0.conf"
    "station|ttyUSB0|0|station.conf"
    "both|$by_path|0|$by_path_file"
    "station|$by_path|0|station.conf"
    "none|ttyUSB0|1|tarnstep: no settings for /dev/ttyUSB0: neither $dir/etc/ttyUSB0.conf nor $dir/etc/station.conf exists"
    "own-dir|ttyUSB0|1|tarnstep: cannot read the settings for /dev/ttyUSB0 from $dir/etc/ttyUSB0.conf"
  ) entry files port expected want got status command own
  for entry in "${cases[@]}"; do
    IFS='|' read -r files port expected want <<< "$entry"
    rm -rf "$dir" && mkdir -p "$dir/etc" "$dir/run"
    own="$dir/etc/$(systemd-escape --path "/$port").conf"
    case "$files" in
      own|both) printf 'BAUDRATE=1\nFILENAME=/own\n' > "$own" ;;&
      station|both) printf 'BAUDRATE=2\nFILENAME=/station\n' > "$dir/etc/station.conf" ;;
      own-dir) mkdir "$own"; printf 'BAUDRATE=2\n' > "$dir/etc/station.conf" ;;
    esac
    command=$(as_run "$settings" "$port")
    got=$(eval "env -i PATH=/usr/bin:/bin RUNTIME_DIRECTORY=$dir/run $command" 2>&1) && status=0 || status=$?
    if [ "$expected" = 0 ]; then
      # The chosen file whole, then its name and the start time as systemd's parser reads them.
      [ "$status" = 0 ] && [ -z "$got" ] && [ -f "$dir/run/settings" ] ||
        fail "$unit: the settings step for $files, /dev/$port: status $status, '$got'"
      [ "$(head -n -3 "$dir/run/settings")" = "$(cat "$dir/etc/$want")" ] ||
        fail "$unit: the settings step for $files, /dev/$port did not copy $want: $(head -2 "$dir/run/settings" | paste -sd' ')"
      [ "$(sed -n '$!d; /^TARNSTEP_STARTED=[0-9]\{19\}$/p' "$dir/run/settings")" ] ||
        fail "$unit: the settings step for $files, /dev/$port wrote no start time"
      [ "$(tail -n 2 "$dir/run/settings" | head -1)" = "TARNSTEP_SETTINGS='$dir/etc/$want'" ] ||
        fail "$unit: the settings step for $files, /dev/$port names '$(tail -n 2 "$dir/run/settings" | head -1)'"
    else
      [ "$status" = "$expected" ] && [ "$(tail -1 <<< "$got")" = "$want" ] && [ ! -e "$dir/run/settings" ] ||
        fail "$unit: the settings step for $files, /dev/$port: status $status, '$got', not '$want'"
    fi
  done
  local settings_cases=${#cases[@]}

  # The PORT check and the outcome lines, for tarnstep@ttyUSB0: which command, its environment,
  # the status and the line it must print. TARNSTEP_STARTED is set 2.5 s back by the loop.
  local from="TARNSTEP_SETTINGS=/etc/tarnstep/station.conf"
  cases=(
    "pre|$from|0|"
    "pre|PORT=/dev/ttyUSB0 $from|0|"
    "pre|PORT=/dev/ttyUSB1 $from|1|tarnstep: PORT=/dev/ttyUSB1 in /etc/tarnstep/station.conf is not /dev/ttyUSB0, the port of this unit: remove the line"
    "started|$from|0|tarnstep on /dev/ttyUSB0: exit status 0, download complete, D s, settings /etc/tarnstep/station.conf"
    "post|SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 $from|0|"
    "post|SERVICE_RESULT=exit-code EXIT_CODE=exited EXIT_STATUS=7 $from|0|tarnstep on /dev/ttyUSB0: exit status 7 (exit-code), D s, settings /etc/tarnstep/station.conf"
    "post|SERVICE_RESULT=timeout EXIT_CODE=killed EXIT_STATUS=TERM $from|0|tarnstep on /dev/ttyUSB0: ended by signal TERM (timeout), D s, settings /etc/tarnstep/station.conf"
    "post|SERVICE_RESULT=success EXIT_CODE=killed EXIT_STATUS=TERM $from|0|tarnstep on /dev/ttyUSB0: ended by signal TERM (stopped), D s, settings /etc/tarnstep/station.conf"
    "post|SERVICE_RESULT=signal EXIT_CODE=dumped EXIT_STATUS=SEGV $from|0|tarnstep on /dev/ttyUSB0: ended by signal SEGV (signal), D s, settings /etc/tarnstep/station.conf"
    "post|SERVICE_RESULT=resources|0|tarnstep on /dev/ttyUSB0: did not run (resources)"
    "post|SERVICE_RESULT=exit-code|0|tarnstep on /dev/ttyUSB0: did not run (exit-code)"
  )
  local which env started duration
  for entry in "${cases[@]}"; do
    IFS='|' read -r which env expected want <<< "$entry"
    case "$which" in
      pre) command=$pre ;; started) command=$started_post ;; post) command=$post ;;
    esac
    command=$(as_run "$command" ttyUSB0)
    started=""
    [[ "$env" == *TARNSTEP_SETTINGS=* ]] && started="TARNSTEP_STARTED=$(( $(date +%s%N) - 2500000000 ))"
    got=$(eval "env -i PATH=/usr/bin:/bin $env $started $command" 2>&1) && status=0 || status=$?
    # The time taken: 2.5 s, and what the command itself took on a loaded machine.
    duration=$(sed -nE 's/.*, ([0-9]+\.[0-9]) s, settings .*/\1/p' <<< "$got")
    if [ -n "$duration" ]; then
      awk -v d="$duration" 'BEGIN { exit !(d >= 2.5 && d < 5) }' || fail "$unit: $which with '$env' took '$duration s', not 2.5"
      got=${got/, $duration s,/, D s,}
    fi
    [ "$got" = "$want" ] && [ "$status" = "$expected" ] ||
      fail "$unit: $which with '$env' printed '$got' (status $status), not '$want' (status $expected)"
  done
  echo "    its shell commands: the settings file chosen ($settings_cases cases), a PORT left in it, and the outcome lines (${#cases[@]} cases)"
}

# The station's udev rule under `udevadm verify`, where udevadm has it (systemd 254 and later).
# Debian 12's has not: there the board's station case has udevd load the rule and reads its log.
check_station_rule() {
  local rule=$1 report
  if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
    report=$(udevadm verify --resolve-names=never "$rule" 2>&1) || fail "udevadm verify $(basename "$rule"): $report"
    echo "    udevadm verify $(basename "$rule"): no messages"
  else
    echo "    udevadm verify: not in this system's udevadm; the board's station case loads $(basename "$rule") in udevd"
  fi
}

# The maintainer scripts do what Debian's tools do for a unit that is not enabled: systemd
# reloads its units on install, upgrade and removal, when it runs and the package goes into the
# running system; nothing is enabled, started or stopped. Each script runs with a stand-in
# systemctl that notes its arguments, in a mount namespace where /run/systemd/system is there or
# not, as the case says.
check_maintainer_scripts() {
  local arch=$1 deb="$out/tarnstep-rampack_${version}_$arch.deb" dir="$scratch/maintainer-$arch"
  rm -rf "$dir"
  mkdir -p "$dir/control" "$dir/bin"
  dpkg-deb -e "$deb" "$dir/control"
  local listed
  listed=$(cd "$dir/control" && ls | grep -vE '^(control|md5sums)$' | paste -sd' ')
  [ "$listed" = "postinst postrm" ] || fail "$deb: maintainer scripts are '$listed', not postinst and postrm"
  if [ "$(id -u)" -ne 0 ]; then
    echo "    maintainer scripts: postinst, postrm (not run: their cases need root for a mount namespace)"
    return
  fi
  printf '#!/bin/sh\necho "$*" >> "%s"\n' "$dir/calls" > "$dir/bin/systemctl"
  chmod +x "$dir/bin/systemctl"
  # script, its arguments, systemd running (1/0), DPKG_ROOT, the calls expected
  local cases=(
    "postinst|configure|1||--system daemon-reload"
    "postinst|configure 1.0|1||--system daemon-reload"
    "postinst|abort-upgrade 1.0|1||--system daemon-reload"
    "postinst|configure|0||"
    "postinst|configure|1|/target|"
    "postrm|remove|1||--system daemon-reload"
    "postrm|remove|0||"
    "postrm|purge|1||"
    "postrm|upgrade 1.2|1||"
  ) entry script args running dpkg_root want got
  for entry in "${cases[@]}"; do
    IFS='|' read -r script args running dpkg_root want <<< "$entry"
    : > "$dir/calls"
    # shellcheck disable=SC2086
    unshare --mount --propagation private sh -c '
      mount -t tmpfs none /run && { [ "$1" = 0 ] || mkdir -p /run/systemd/system; } && shift &&
      exec env PATH="$0:$PATH" DPKG_ROOT="$1" sh "$2" $3' \
      "$dir/bin" "$running" "$dpkg_root" "$dir/control/$script" "$args" ||
      fail "$script $args (systemd running: $running) failed"
    got=$(paste -sd';' "$dir/calls")
    [ "$got" = "$want" ] || fail "$script $args (systemd running: $running, DPKG_ROOT '$dpkg_root'): systemctl '$got', not '$want'"
  done
  echo "    maintainer scripts: daemon-reload on install, upgrade and removal with systemd running, nothing else (${#cases[@]} cases)"
}

# A static tarball: the files, programs with no interpreter and no needed library, for the
# right machine, that run: x86-64 here, aarch64 under qemu-user with no C library to find; a
# download into the chip emulator in each.
check_static_tarball() {
  local machine=$1 description=$2 version=$3
  local name="tarnstep-rampack-$version-static-$machine"
  local tarball="$out/$name.tar.gz" dir="$scratch/static-check-$machine"
  [ -f "$tarball" ] || fail "$name.tar.gz missing: $(ls "$out")"
  echo "=== static tarball $machine: $name.tar.gz"
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xzf "$tarball" -C "$dir"
  local top="$dir/$name" f
  for f in bin/tarnstep bin/rampack bin/chipsim share/man/man1/tarnstep.1.gz share/man/man1/rampack.1.gz \
           share/man/man1/chipsim.1.gz share/doc/tarnstep-rampack/copyright "lib/systemd/system/tarnstep@.service" \
           share/bash-completion/completions/tarnstep share/bash-completion/completions/rampack; do
    [ -e "$top/$f" ] || fail "$name.tar.gz: $f missing"
  done
  check_completion_files "$top/share/bash-completion/completions" "$name.tar.gz"
  for f in tarnstep rampack chipsim; do
    local program="$top/bin/$f"
    file -b "$program" | grep -q "$description" || fail "static $f is not built for $description: $(file -b "$program")"
    ! readelf -lW "$program" | grep -q 'INTERP' || fail "static $f has a program interpreter"
    ! readelf -dW "$program" | grep -q '(NEEDED)' || fail "static $f needs a shared library"
  done
  local run=()
  # No -L: qemu-user finds no C library for the programs, so they run only if they need none.
  [ "$machine" = x86_64 ] || run=(qemu-aarch64 -L "$dir/no-libraries")
  mkdir -p "$dir/no-libraries"
  [ "$("${run[@]}" "$top/bin/rampack" -v)" = 5.78 ] || fail "static rampack -v does not print 5.78"
  "${run[@]}" "$top/bin/chipsim" --make-image "$dir/fw.bin" --size 65536 --seed 3 >/dev/null
  local verdict
  verdict=$("${run[@]}" "$top/bin/chipsim" --no-speed-check --protocol offset --image "$dir/fw.bin" -- \
              "${run[@]}" "$top/bin/tarnstep" {} 115200 0 "$dir/fw.bin" 2>&1 | grep '^chipsim: verdict' || true)
  [[ "$verdict" == "chipsim: verdict ok "*"completed=1 match=1"* ]] || fail "static download on $machine: ${verdict:-no verdict}"
  echo "    static-pie, no interpreter, no needed library; rampack -v, and a download: ${verdict#chipsim: }"
  check_tarball_directories "$tarball" "$name"
}

# A static tarball holds no entry for a directory that is not the project's own, and unpacked
# as root over a prefix like Debian's /usr/local (root:staff, mode 2775) leaves its directories'
# owners and modes as they were.
check_tarball_directories() {
  local tarball=$1 name=$2 prefix="$scratch/prefix" shared
  shared=$(tar -tzf "$tarball" | grep '/$' | grep -v "/$package/" || true)
  [ -z "$shared" ] || fail "$name.tar.gz has entries for shared directories: $(paste -sd' ' <<< "$shared")"
  if [ "$(id -u)" -ne 0 ]; then
    echo "    no shared directory entries (unpacking over a prefix owned by another group needs root)"
    return
  fi
  local dirs=(bin etc include lib lib/systemd lib/systemd/system sbin share share/doc share/man share/man/man1 src
              share/bash-completion share/bash-completion/completions)
  rm -rf "$prefix"
  mkdir -p "$prefix"
  (cd "$prefix" && mkdir -p "${dirs[@]}" && chown root:staff . "${dirs[@]}" && chmod 2775 . "${dirs[@]}")
  local before after
  before=$(cd "$prefix" && stat -c '%n %U:%G %a' . "${dirs[@]}")
  tar -xzf "$tarball" -C "$prefix" --strip-components=1
  after=$(cd "$prefix" && stat -c '%n %U:%G %a' . "${dirs[@]}")
  [ "$before" = "$after" ] || fail "unpacking $name.tar.gz over a prefix changed its directories: $(diff <(echo "$before") <(echo "$after") | grep '^>' | paste -sd' ')"
  [ -x "$prefix/bin/tarnstep" ] || fail "unpacking $name.tar.gz over a prefix gave no bin/tarnstep"
  echo "    directory entries: $(tar -tzf "$tarball" | grep -c '/$') (own: share/doc/$package...); unpacked over a" \
       "root:staff 2775 prefix, its directories stay as they were"
}

# Debian's hardening in a program as shipped and in its build's twin (the same file before it
# was stripped; checked to strip to the shipped bytes): PIE, RELRO with BIND_NOW (the shipped
# file); calls to __stack_chk_fail (stack protector) and to fortified __*_chk functions from the
# project's own functions, and at the start of each of its global functions the landing pad of
# the architecture's control-flow protection (endbr64 on x86-64, bti c or paciasp on aarch64;
# the twin's disassembly). Stack-clash protection leaves no mark in code without large frames:
# the build's compile commands must carry every hardening flag (release_flags) instead.
check_hardening() {
  local arch=$1 shipped=$2 twin=$3 build=$4 prefix=""
  local name
  name="$arch $(basename "$shipped")"
  [ "$arch" = arm64 ] && prefix=aarch64-linux-gnu-
  local stripped="$scratch/hardening.stripped"
  "$build/strip" -o "$stripped" "$twin"
  cmp -s "$stripped" "$shipped" || fail "$name: the build's $twin does not strip to the shipped program"
  readelf -hW "$shipped" | grep -qE 'Type: +DYN' || fail "$name: not position independent (not ELF DYN)"
  readelf -lW "$shipped" | grep -q GNU_RELRO || fail "$name: no RELRO segment"
  readelf -dW "$shipped" | grep -qE '\((FLAGS|FLAGS_1)\) .*\bNOW\b' || fail "$name: no BIND_NOW"
  # The project's own global functions: those its objects define.
  local own disassembly
  own=$(find "$build" -name '*.o' ! -path '*/googletest/*' -print0 | xargs -0 nm --defined-only 2>/dev/null |
        awk '$2 == "T" { print $3 }' | sort -u)
  disassembly=$("${prefix}objdump" -d --no-show-raw-insn "$twin" | awk -v list=<(echo "$own") '
    BEGIN { while ((getline s < list) > 0) mine[s] = 1 }
    /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3); inside = (name in mine); first = 1; next }
    inside && /^ +[0-9a-f]+:/ {
      if (first) { sub(/^ +[0-9a-f]+:\t/, ""); print "entry " name " " $0; first = 0 }
      if ($0 ~ /<__stack_chk_fail(@plt)?>/) print "canary " name
      if ($0 ~ /<__[a-z_]+_chk(@plt)?>/ && $0 !~ /__stack_chk_fail/) print "fortified " name
    }')
  local canaries fortified entries unguarded pad
  canaries=$(grep -c '^canary ' <<< "$disassembly" || true)
  fortified=$(grep -c '^fortified ' <<< "$disassembly" || true)
  entries=$(grep -c '^entry ' <<< "$disassembly" || true)
  [ "$entries" -gt 0 ] || fail "$name: none of the project's functions found in $twin"
  [ "$canaries" -gt 0 ] || fail "$name: no function of the project calls __stack_chk_fail (stack protector)"
  [ "$fortified" -gt 0 ] || fail "$name: no function of the project calls a fortified __*_chk function"
  case "$arch" in
    amd64) pad='^entry [^ ]+ endbr64' ;;
    arm64) pad='^entry [^ ]+ (bti\s+c|paciasp)' ;;
  esac
  unguarded=$(grep '^entry ' <<< "$disassembly" | grep -cvE "$pad" || true)
  [ "$unguarded" = 0 ] || fail "$name: $unguarded of $entries functions start without a control-flow landing pad: $(grep '^entry ' <<< "$disassembly" | grep -vE "$pad" | head -3 | cut -d' ' -f2- | paste -sd';')"
  echo "    $name: PIE, RELRO, BIND_NOW; $canaries stack checks, $fortified fortified calls; $entries functions with a landing pad"
}

# Every compile command of a release build carries the hardening flags of release_flags.
check_build_flags() {
  local arch=$1 build=$2 flag missing
  local -a wanted
  mapfile -t wanted < <(release_flags "$arch" | sed -n 2p | tr ' ' '\n' | grep -E '^-(fstack|fcf|mbranch|D_FORTIFY|Wformat|Werror=format)')
  for flag in "${wanted[@]}"; do
    missing=$(grep '"command"' "$build/compile_commands.json" | grep -vcF -- " $flag " || true)
    [ "$missing" = 0 ] || fail "$build: $missing compile commands without $flag"
  done
  grep -q -- '-Wl,-z,now' "$build/CMakeCache.txt" || fail "$build: the linker flags lack -z now"
  echo "    $(basename "$build"): every compile command with ${wanted[*]}"
}

# Debian's package checker with every tag it has, the pedantic and the informational ones too.
# A tag that is kept on purpose is named here with the reason; any other fails.
LINTIAN_KEPT=(
)
check_lintian() {
  echo "=== lintian $(lintian --version | sed 's/^Lintian v//') --pedantic -I: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
  local report status=0 tags unexpected
  report=$(lintian --pedantic -I --fail-on error,warning "$@" 2>&1) || status=$?
  report=$(grep -v '^running with root privileges' <<< "$report" || true)
  [ -z "$report" ] || echo "$report" | sed 's/^/    /'
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings (status $status)"
  tags=$(sed -n 's/^[EWIPXO]: [^:]*: \([^ ]*\).*/\1/p' <<< "$report" | sort -u)
  unexpected=$(comm -23 <(echo "$tags" | sed '/^$/d') <(printf '%s\n' "${LINTIAN_KEPT[@]}" | sort -u))
  [ -z "$unexpected" ] || fail "lintian tags that are not kept on purpose: $(paste -sd' ' <<< "$unexpected")"
  echo "    no tag but those kept on purpose: ${tags:-none}"
}

# A source install into a staging directory lays out the same files.
check_install_tree() {
  local stage="$scratch/destdir"
  DESTDIR="$stage" cmake --install "$root/build/release" --prefix /usr/local >/dev/null
  local f
  for f in bin/tarnstep bin/rampack bin/chipsim share/man/man1/tarnstep.1.gz \
           share/man/man1/rampack.1.gz share/doc/tarnstep-rampack/copyright "lib/systemd/system/tarnstep@.service" \
           share/bash-completion/completions/tarnstep share/bash-completion/completions/rampack; do
    [ -e "$stage/usr/local/$f" ] || fail "cmake --install: $f missing"
  done
  grep -q '^ExecStart=/usr/local/bin/tarnstep ' "$stage/usr/local/lib/systemd/system/tarnstep@.service" ||
    fail "cmake --install --prefix /usr/local: the unit does not run /usr/local/bin/tarnstep"
  echo "=== cmake --install into a staging directory: programs, man pages, unit, copyright"
}

# The source tarball built as a user builds from source (Release, the tests on, nothing of ours,
# not even -Werror) and its unit tests run, in a directory that no git checkout holds.
check_source_tarball() {
  local name=$1
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnstep-source.XXXXXX")
  echo "=== source tarball: build and unit tests in $dir/$name"
  tar -xzf "$out/$name.tar.gz" -C "$dir"
  local src="$dir/$name"
  ! git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || fail "$src is inside a git checkout"
  local started=$SECONDS
  (
    cd "$src"
    quietly "$dir/configure.log" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
    quietly "$dir/build.log" cmake --build build/release -j "$(nproc)"
    quietly "$dir/test.log" ctest --test-dir build/release -L unit -j "$(nproc)" --output-on-failure
    grep -E '^[0-9]+% tests passed' "$dir/test.log" | sed 's/^/    /'
  )
  echo "    built and tested in $((SECONDS - started)) s"
  rm -rf "$dir"
}

# Why two artefacts differ, in terms of their members.
describe_difference() {
  local a=$1 b=$2
  case "$a" in
    *.deb)    diff <(dpkg-deb -c "$a"; ar tv "$a") <(dpkg-deb -c "$b"; ar tv "$b") | head -n 20 ;;
    *.tar.gz) diff <(tar -tvzf "$a") <(tar -tvzf "$b") | head -n 20 ;;
  esac
}

# Every artefact from a second build, from a clone in another directory and minutes later, is
# byte for byte the same.
check_reproducible() {
  local dir="$root/build/reproduce" version
  version=$(project_version)
  local src="$dir/second-clone"
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -e "$root/.git" ]; then
    [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
      echo "    note: uncommitted changes are not in the clone and will show as differences"
    git clone -q --no-hardlinks "$root" "$src"
    git -C "$src" checkout -q --detach "$(git -C "$root" rev-parse HEAD)"
  else
    mkdir -p "$src"
    tar -xzf "$out/tarnstep-rampack-$version.tar.gz" -C "$src" --strip-components=1
  fi
  echo "=== reproducibility: second build from $src ($(date -u +%H:%M:%S), first at $first_build_time)"
  quietly "$dir/build.log" bash "$src/scripts/package.sh" --build-only
  local theirs="$src/build/packages" ours_list theirs_list
  ours_list=$(cd "$out" && find . -type f | LC_ALL=C sort)
  theirs_list=$(cd "$theirs" && find . -type f | LC_ALL=C sort)
  [ "$ours_list" = "$theirs_list" ] ||
    fail "the two builds made different artefacts: $(diff <(echo "$ours_list") <(echo "$theirs_list"))"
  local f differ=0
  while read -r f; do
    if cmp -s "$out/$f" "$theirs/$f"; then
      echo "    identical: ${f#./} (sha256 $(sha256sum < "$out/$f" | cut -c1-16))"
    else
      echo "    DIFFERENT: ${f#./}"
      describe_difference "$out/$f" "$theirs/$f" | sed 's/^/      /' || true
      differ=1
    fi
  done <<< "$ours_list"
  [ "$differ" -eq 0 ] || fail "the second build's artefacts differ (both kept: $out, $theirs)"
}
