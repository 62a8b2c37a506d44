# Sourced by scripts/board.sh: the flashing station (docs/station.md) on the systemd board.
#
# The board boots with the package's station rule and station.conf installed as the docs say,
# and no adapter. The host then plugs adapters into the root ports of the board's USB
# controller through qemu's monitor (chardev-add, device_add, device_del), each with a chip
# emulator of its own, and nobody types a command on the board:
#   a1  port 1: a chip that answers, paced (about 11 s);
#   b   port 2: plugged while a1 downloads; its own settings file names another image;
#   s   port 3: plugged with b; its chip stays silent, and a drop-in gives its instance 20 s;
#   a2  port 1 again, once a1 has completed and was unplugged: the next board on that port;
#   u   port 4: unplugged by its chip's --on-transfer halfway through the image.
# The board's report (station_report.sh) relays the journal's lines about the downloads; the
# host waits on them to go on, and the report prints the station's summary once all five
# downloads have their outcome line. Left in DIR beside boot_board's files: chip-NAME.log per
# adapter, NAME-plugged (the host's time of the plug), monitor.log.

STATION_ADAPTERS=(a1 b s a2 u)
declare -A STATION_PORT=([a1]=1 [b]=2 [s]=3 [a2]=1 [u]=4)
# qemu's xhci at a fixed PCI address, so that the ports' paths are known before the boot.
STATION_XHCI_ADDR=05
station_by_path() { echo "/dev/serial/by-path/platform-4010000000.pcie-pci-0000:00:$STATION_XHCI_ADDR.0-usb-0:$1:1.0-port0"; }
station_instance() { systemd-escape --path "${1#/dev}"; }

# The case's initramfs: the systemd board's, then the station as docs/station.md sets it up
# from the package's examples, b's own file, s's limit, and the station's report in place of
# the board's. The boot's own instance, tarnstep@ttyUSB0, is masked: its adapter would be a1.
station_case_initrd() {
  local dir=$1 initrd=$2 own="$1/overlay" examples="$WORK/systemd-overlay/usr/share/doc/tarnstep-rampack/examples"
  rm -rf "$own"
  mkdir -p "$own/etc/tarnstep" "$own/etc/udev/rules.d" "$own/etc/systemd/system" "$own/usr/lib/firmware" "$own/usr/local/sbin"
  install -m 644 "$examples/70-tarnstep-station.rules" "$own/etc/udev/rules.d/"
  sed "s|^FILENAME=.*|FILENAME=/lib/firmware/station.bin|" "$examples/station.conf" > "$own/etc/tarnstep/station.conf"
  cp "$STAGE/board/fw-fast.bin" "$own/usr/lib/firmware/station.bin"
  # b's own file names the image that the systemd board already has (fw-big.bin as chip.bin).
  sed "s|^FILENAME=.*|FILENAME=/lib/firmware/chip.bin|" "$examples/station.conf" \
    > "$own/etc/tarnstep/$(station_instance "$(station_by_path "${STATION_PORT[b]}")").conf"
  local dropin
  dropin="$own/etc/systemd/system/tarnstep@$(station_instance "$(station_by_path "${STATION_PORT[s]}")").service.d"
  mkdir -p "$dropin"
  printf '[Service]\nTimeoutStartSec=20s\n' > "$dropin/limit.conf"
  ln -s /dev/null "$own/etc/systemd/system/tarnstep@ttyUSB0.service"
  install -m 755 "$root/scripts/board/station_report.sh" "$own/usr/local/sbin/board-report"
  (cd "$own" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$dir/overlay.cpio"
  cat "$SYSTEMD_INITRD_BASE" "$dir/overlay.cpio" > "$initrd"
}

# Waits up to $3 seconds for a console line of DIR matching the extended pattern $2.
station_await() {
  local dir=$1 pattern=$2 limit=$3 waited=0
  while ! grep -qE "$pattern" "$dir/console.log" 2>/dev/null; do
    [ "$waited" -lt $((limit * 10)) ] && kill -0 "$STATION_QEMU" 2>/dev/null || return 1
    sleep 0.1; waited=$((waited + 1))
  done
}

# Waits up to $2 seconds for a process to end.
station_await_exit() {
  local waited=0
  while kill -0 "$1" 2>/dev/null; do
    [ "$waited" -lt $(($2 * 10)) ] || return 1
    sleep 0.1; waited=$((waited + 1))
  done
}

# One monitor command; qemu holds the pipe open, and a qemu that is gone does not hold the host.
station_monitor() { timeout 5 sh -c 'printf "%s\n" "$1" > "$2"' sh "$*" "$STATION_DIR/monitor.in"; }

# station_plug NAME PROTOCOL IMAGE MARKER [CHIP ARGS...]: a chip emulator, then its adapter in
# the root port of NAME. Sets STATION_CHIP[NAME]. The chip repeats a request only after 2 s
# without an answer: the emulated board, with several downloads at once on one slow processor,
# can take longer than the default 250 ms, and the answer to a repeated request would then
# arrive twice.
station_plug() {
  local name=$1 protocol=$2 image=$3 marker=$4; shift 4
  C_MARKER=$marker start_chip "$STATION_DIR/chip-$name.log" "$protocol" "$image" 0 --retry-ms 2000 "$@"
  [ -n "$CHIP_PTY" ] || { station_note "chip $name did not start"; return 1; }
  STATION_CHIP[$name]=$CHIP_PID
  station_monitor "chardev-add serial,id=chip-$name,path=$CHIP_PTY"
  station_monitor "device_add usb-serial,id=adapter-$name,chardev=chip-$name,bus=xhci.0,port=${STATION_PORT[$name]},always-plugged=on"
  echo "$EPOCHREALTIME" > "$STATION_DIR/$name-plugged"
}

station_note() { echo "$*" >> "$STATION_DIR/steps"; }

# A console line's pattern for the outcome line of the adapter in root port $1.
station_outcome() { echo "board: follow\\| .*tarnstep on $(station_by_path "$1"): "; }

boot_station() {
  local dir=$1
  STATION_DIR=$dir
  declare -gA STATION_CHIP=()
  mkdir -p "$dir"
  : > "$dir/facts"; : > "$dir/steps"
  local initrd="$dir/initrd.img"
  station_case_initrd "$dir" "$initrd"
  mkfifo "$dir/monitor.in" "$dir/monitor.out"
  local append="console=ttyAMA0 loglevel=4 panic=-1 board_limit_s=$((C_LIMIT - 15)) rdinit=/lib/systemd/systemd"
  append+=" systemd.show_status=error board_station_outcomes=${#STATION_ADAPTERS[@]}"
  local qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 1 -m 768 -display none -nic none -no-reboot
              -kernel "$KERNEL_IMAGE" -initrd "$initrd" -serial stdio
              -device "qemu-xhci,id=xhci,addr=$STATION_XHCI_ADDR" -monitor "pipe:$dir/monitor")
  printf '%q ' "${qemu[@]}" -append "$append" > "$dir/qemu.command"
  local started=$EPOCHREALTIME
  { local status=0
    timeout -k 5 "$C_LIMIT" "${qemu[@]}" -append "$append" < /dev/null 2> "$dir/qemu.err" || status=$?
    echo "$status" > "$dir/qemu.status"; } | stamp_lines > "$dir/console.log" &
  STATION_QEMU=$!
  cat "$dir/monitor.out" > "$dir/monitor.log" &
  local drain=$!

  # A step that waited in vain ends the board at once; its console so far tells the rest.
  station_steps "$dir" || station_monitor quit || true
  wait "$STATION_QEMU" || true
  local ended=$EPOCHREALTIME name
  for name in "${!STATION_CHIP[@]}"; do
    stop_chip "${STATION_CHIP[$name]}"
    echo "chip_status_$name=$CHIP_STATUS" >> "$dir/facts"
  done
  kill "$drain" 2>/dev/null || true
  local init_at
  init_at=$(board_time "$dir" "init started")
  {
    echo "chip_started=1"
    echo "qemu_status=$(cat "$dir/qemu.status")"
    echo "run_ms=$(ms_between "$started" "$ended")"
    [ -n "$init_at" ] && echo "boot_ms=$(ms_between "$started" "$init_at")"
    echo "uptime_at_init=$(board_line "$dir" "init started" | sed -n 's/.*uptime=\([0-9.]*\).*/\1/p')"
    echo "powered_off=$([ -n "$(board_line "$dir" "done status=")" ] && echo 1 || echo 0)"
  } >> "$dir/facts"
}

# The host's part, each step once the board shows that the one before it is done. A step that
# waits in vain is noted and ends the steps.
station_steps() {
  local dir=$1
  station_await "$dir" "board: station ready" "$((C_LIMIT - 30))" || { station_note "the station never became ready"; return 1; }
  station_plug a1 offset fw-fast.bin 0 --pace --on-transfer "date +%s.%N > '$dir/a1-half'" || return 1
  local waited=0
  while [ ! -s "$dir/a1-half" ]; do
    [ "$waited" -lt 1200 ] || { station_note "a1 never reached half its image"; return 1; }
    sleep 0.1; waited=$((waited + 1))
  done
  station_plug b length fw-big.bin 0 || return 1
  station_plug s offset fw-fast.bin 1 || return 1
  station_await_exit "${STATION_CHIP[a1]}" 120 || { station_note "a1's chip did not end"; return 1; }
  station_await_exit "${STATION_CHIP[b]}" 120 || { station_note "b's chip did not end"; return 1; }
  station_await "$dir" "$(station_outcome 1)" 60 || { station_note "no outcome line for a1"; return 1; }
  station_monitor "device_del adapter-a1"
  # The instance ends with its adapter; only then is the port's next board a new start.
  station_await "$dir" "board: follow\\| .*(Stopped tarnstep@.*usb.x2d0:1:1\\.0|usb.x2d0:1:1\\.0.x2dport0\\.service: Deactivated successfully)" 60 ||
    { station_note "a1's instance did not end when its adapter went"; return 1; }
  station_plug a2 offset fw-fast.bin 0 || return 1
  station_await_exit "${STATION_CHIP[a2]}" 120 || { station_note "a2's chip did not end"; return 1; }
  station_plug u length fw-fast.bin 0 --pace \
    --on-transfer "date +%s.%N > '$dir/u-unplugged'; printf 'device_del adapter-u\\n' > '$dir/monitor.in'" || return 1
  station_await "$dir" "$(station_outcome 4)" 120 || { station_note "no outcome line for u"; return 1; }
  station_note "all plugged"
}

# --- the check

# The outcome line of a download in the station's summary: the Nth (1 or 2) for the port.
station_summary_line() {
  grep -E "^[0-9.]+ board: summary\\| tarnstep on $(station_by_path "$2"): " "$1/console.log" |
    sed -n "${3:-1}p" | sed -E 's/^[0-9.]+ board: summary\| //' || true
}

check_station() {
  local dir=$1 line
  common_report "$dir"
  while IFS= read -r line; do show "host: $line"; done < "$dir/steps"
  [ "$(tail -1 "$dir/steps")" = "all plugged" ] || fail "the host's steps stopped: $(tail -1 "$dir/steps")"
  line=$(board_line "$dir" "station ready")
  show "${line#board: }"
  [[ "$line" == *"instances=[] usb-ttys=[] loaders=[]"* ]] || fail "the board did not boot with no adapter and no download"
  while IFS= read -r line; do show "summary: $line"; done < <(grep -E '^[0-9.]+ board: summary\| ' "$dir/console.log" | sed -E 's/^[0-9.]+ board: summary\| //')
  while IFS= read -r line; do show "${line#board: }"; done < <(grep -E '^[0-9.]+ board: (instance|loaders|udevd)' "$dir/console.log" | cut -d' ' -f2-)

  # Each download: its outcome line (the Nth of its port), what it must say, its chip's verdict.
  local station=/etc/tarnstep/station.conf own
  own="/etc/tarnstep/$(station_instance "$(station_by_path "${STATION_PORT[b]}")").conf"
  own=${own//\\/\\\\}
  local complete="exit status 0, download complete, [0-9]+\\.[0-9] s, settings"
  local expected=(
    "a1|1|$complete $station|complete"
    "b|1|$complete $own|complete"
    "a2|2|$complete $station|complete"
    "s|1|ended by signal TERM \\(timeout\\), [0-9]+\\.[0-9] s, settings $station|silent"
    "u|1|exit status 7 \\(exit-code\\), [0-9]+\\.[0-9] s, settings $station|unplugged"
  ) entry name nth want chip verdict log
  for entry in "${expected[@]}"; do
    IFS='|' read -r name nth want chip <<< "$entry"
    line=$(station_summary_line "$dir" "${STATION_PORT[$name]}" "$nth")
    log="$dir/chip-$name.log"
    verdict=$(grep -m1 '^chipsim: verdict' "$log" 2>/dev/null | sed 's/^chipsim: //' || true)
    show "$name (port ${STATION_PORT[$name]}): ${line#tarnstep on /dev/serial/by-path/*-port0: }; chip: ${verdict:-no verdict} (exit $(fact "$dir" "chip_status_$name"))"
    [[ "$line" =~ ^tarnstep\ on\ [^\ ]+:\ $want$ ]] || fail "$name: the outcome line is '${line:-missing}', not '... $want'"
    case "$chip" in
      complete)
        [[ "$verdict" == *" completed=1 match=1 "* ]] && [ "$(fact "$dir" "chip_status_$name")" = 0 ] ||
          fail "$name: the chip did not get its image whole (${verdict:-no verdict})" ;;
      silent|unplugged)
        [[ "$verdict" == *" completed=0 "* ]] || fail "$name: the chip's verdict is '${verdict:-none}', not an incomplete download" ;;&
      silent)
        [[ "$verdict" == *" bytes=0 "* ]] || fail "$name: the silent chip got image bytes" ;;
      unplugged)
        [ -s "$dir/u-unplugged" ] || fail "u: the adapter was never unplugged by its chip" ;;
    esac
  done
  # Exactly those downloads, and no instance left running.
  local count
  count=$(grep -cE '^[0-9.]+ board: summary\| ' "$dir/console.log" || true)
  [ "$count" = "${#expected[@]}" ] || fail "the summary lists $count downloads, not ${#expected[@]}"
  [ -n "$(board_line "$dir" "loaders left=\\[\\]")" ] || fail "tarnstep processes are left: $(board_line "$dir" "loaders left")"
  ! grep -qE '^[0-9.]+ board: instance .*ActiveState=(activating|deactivating)' "$dir/console.log" || fail "an instance is still running"
  ! grep -qE '^[0-9.]+ board: udevd\| ' "$dir/console.log" || fail "udevd has something to say about the station's rule"

  # b was plugged while a1 downloaded, and its download started before a1's ended.
  local a1_done b_start b_plugged
  a1_done=$(grep -m1 -E "$(station_outcome 1)" "$dir/console.log" | cut -d' ' -f1 || true)
  b_start=$(grep -m1 -E "board: follow\\| .*Starting tarnstep@.*usb.x2d0:2:1\\.0" "$dir/console.log" | cut -d' ' -f1 || true)
  b_plugged=$(cat "$dir/b-plugged" 2>/dev/null || true)
  show "b plugged $(ms_between "${b_plugged:-0}" "${a1_done:-0}") ms and its instance started $(ms_between "${b_start:-0}" "${a1_done:-0}") ms before a1's outcome"
  [ -n "$a1_done" ] && [ -n "$b_start" ] && awk -v a="$a1_done" -v b="$b_start" 'BEGIN { exit !(b < a) }' ||
    fail "b's download did not start while a1's ran"
}
