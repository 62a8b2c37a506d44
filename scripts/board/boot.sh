# Sourced by scripts/board.sh: one boot of the emulated arm64 board against the chip emulator.
#
# boot_board DIR: chipsim waits on a pseudo-terminal on the host; qemu connects the board's
# serial device (an FTDI adapter, two of them, a 16550 or the board's PL011) to it and boots the
# kernel with the initramfs; the init runs tarnstep and powers off. Every console line is
# stamped with the host's clock on arrival. Left in DIR: chip.log (chip1.log: the pair's second
# chip), console.log ("SECONDS.MICROS LINE"), qemu.err, pl011.rates (the PL011's rates as the
# host end got them) and facts, a file of NAME=VALUE lines for the checks. Reads the case's
# settings from the C_* variables.

# Stamps each line read with the host's clock; the console's carriage returns are dropped.
stamp_lines() {
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"
  done
}

# The first console line matching a pattern, without its stamp; empty when there is none.
board_line() { grep -m1 -E "^[0-9.]+ board: $2" "$1/console.log" | cut -d' ' -f2- || true; }
# The host's time at which that line arrived.
board_time() { grep -m1 -E "^[0-9.]+ board: $2" "$1/console.log" | cut -d' ' -f1 || true; }
# The loader's output as the init relayed it (stream out or err), one line each.
loader_output() { grep -E "^[0-9.]+ board: $2\| " "$1/console.log" | sed -E "s/^[0-9.]+ board: $2\| //" || true; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }

# qemu's PL011 model keeps the line's rate to itself, where its 16550 and FTDI models pass it on
# to the host end. Its trace of the divisor registers tells the rate the driver programmed
# (UARTCLK / (16 x divisor); the virt board's clock is 24 MHz, and the divisor is IBRD + FBRD/64),
# and this sets it on the host end, so that the chip hears only what a chip at its own rate would.
# The driver writes FBRD, then IBRD: a line where only FBRD changed is half a setting.
follow_pl011_rate() {
  local trace=$1 pty=$2 watch_pid=$3 line ibrd=-1 fbrd=-1 i f rate near best
  local rates=(1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 500000 576000 921600
               1000000 1152000 1500000)
  tail -s 0.05 --pid="$watch_pid" -F -n +1 "$trace" 2>/dev/null | while IFS= read -r line; do
    [[ $line =~ ibrd:\ ([0-9]+),\ fbrd:\ ([0-9]+) ]] || continue
    i=${BASH_REMATCH[1]} f=${BASH_REMATCH[2]}
    if [ "$i" = "$ibrd" ] && [ "$f" != "$fbrd" ]; then fbrd=$f; continue; fi
    ibrd=$i fbrd=$f
    [ "$ibrd" -gt 0 ] || continue
    rate=$((96000000 / (64 * ibrd + fbrd))) best=""
    # The nearest standard rate within 3 %, as a UART at the other end would still read it.
    for near in "${rates[@]}"; do
      if [ $((rate * 100)) -ge $((near * 97)) ] && [ $((rate * 100)) -le $((near * 103)) ]; then best=$near; fi
    done
    [ -n "$best" ] && stty -F "$pty" "$best" 2>/dev/null
    echo "$(date +%s.%N) ibrd=$ibrd fbrd=$fbrd rate=$rate host=${best:-unchanged}"
  done
}

USB_MODULES=usb-common,usbcore,xhci-hcd,xhci-pci,usbserial,ftdi_sio

# The board's device node of the case's port (empty for none; the pair's first adapter).
case_device() {
  case "$C_PORT" in
    usb|usb-pair) echo /dev/ttyUSB0 ;;
    uart)         echo /dev/ttyS0 ;;
    pl011)        echo /dev/ttyAMA0 ;;
  esac
}

# start_chip LOG PROTOCOL IMAGE SECOND [ARGS...]: a chip emulator behind a UART, in the
# background. It takes the line's rate from the host end's settings and stays silent until the
# init's marker says that tarnstep is about to start (without the marker, marker=0, it speaks
# from the start, repeating its header as a powered chip does). Sets CHIP_PID and CHIP_PTY
# (empty when it did not start).
start_chip() {
  local log=$1 protocol=$2 image=$3 second=$4; shift 4
  local chip=("$CHIPSIM" --uart --protocol "$protocol" --rate "$C_RATE"
              --image "$STAGE/board/$image" --timeout-s "$C_LIMIT" "$@")
  [ "$C_MARKER" = 1 ] && chip+=(--start-marker "$MARKER_RATE")
  [ "$second" != 0 ] && chip+=(--second-rate "$second")
  : > "$log"
  "${chip[@]}" >> "$log" 2>&1 &
  CHIP_PID=$! CHIP_PTY=""
  local waited
  for waited in $(seq 100); do
    CHIP_PTY=$(sed -n 's/^chipsim: chip waiting on \([^ ]*\).*/\1/p' "$log" || true)
    [ -n "$CHIP_PTY" ] && return
    kill -0 "$CHIP_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill "$CHIP_PID" 2>/dev/null || true
  wait "$CHIP_PID" 2>/dev/null || true
}

# Ends a chip emulator; sets CHIP_STATUS to its exit status.
stop_chip() {
  CHIP_STATUS=0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" || CHIP_STATUS=$?
}

boot_board() {
  local dir=$1
  # The flashing station drives its adapters while the board runs (station.sh).
  if [ "$C_PORT" = station ]; then boot_station "$dir"; return; fi
  mkdir -p "$dir"
  local facts="$dir/facts"
  : > "$facts"

  local device chip_pid="" pty="" chip1_pid="" pty1=""
  device=$(case_device)
  device=${device#/dev/}

  if [ -n "$device" ]; then
    local extra=()
    [ -n "$C_FAULTS" ] && extra+=(--fault "$C_FAULTS")
    [ "$C_PACE" = 1 ] && extra+=(--pace)
    if [ "$C_UNPLUG" = 1 ]; then
      mkfifo "$dir/monitor.in" "$dir/monitor.out"
      # Half the image has reached the chip: the adapter goes, and the host notes when.
      extra+=(--on-transfer "date +%s.%N > '$dir/unplugged-at'; printf 'device_del adapter\n' > '$dir/monitor.in'")
    fi
    start_chip "$dir/chip.log" "$C_PROTOCOL" "$C_IMAGE" "$C_SECOND" "${extra[@]}"
    chip_pid=$CHIP_PID pty=$CHIP_PTY
    if [ -n "$pty" ] && [ "$C_PORT" = usb-pair ]; then
      start_chip "$dir/chip1.log" "$C_PROTOCOL2" "$C_IMAGE2" "$C_SECOND"
      chip1_pid=$CHIP_PID pty1=$CHIP_PTY
      [ -n "$pty1" ] || { stop_chip "$chip_pid"; pty=""; }
    fi
    if [ -z "$pty" ]; then
      echo "chip_started=0" >> "$facts"
      return
    fi
  fi

  # The console is the board's own PL011 (ttyAMA0), except where the chip's line is: then a
  # 16550 on PCI (ttyS0) takes the console.
  local console=ttyAMA0 console_device=(-serial stdio) initrd=$INITRD
  if [ "$C_PORT" = pl011 ]; then
    console=ttyS0 console_device=(-chardev stdio,id=console -device pci-serial,chardev=console)
  fi
  [ "$C_LIBC" = none ] && initrd=$INITRD_NO_LIBC
  local append="console=$console loglevel=4 panic=-1 board_limit_s=$((C_LIMIT - 15))" memory=256
  if [ "$C_INIT" = systemd ]; then
    initrd="$dir/initrd.img" memory=768
    systemd_case_initrd "$dir" "$initrd"
    append+=" rdinit=/lib/systemd/systemd systemd.show_status=error"
  fi
  local qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 1 -m "$memory" -display none -nic none -no-reboot
              -kernel "$KERNEL_IMAGE" -initrd "$initrd" "${console_device[@]}")
  if [ -n "$device" ] && [ "$C_INIT" = systemd ]; then
    # The unit runs tarnstep on the adapter with the port file's arguments; the board needs
    # nothing but the adapter (its modules load as udev finds it).
    qemu+=(-chardev "serial,id=chip,path=$pty" -device qemu-xhci,id=xhci
           -device usb-serial,id=adapter,chardev=chip,always-plugged=on)
  elif [ -n "$device" ]; then
    append+=" board_port=$device board_marker=$MARKER_RATE"
    [ -n "$C_PROBES" ] && append+=" board_probe=$C_PROBES"
    qemu+=(-chardev "serial,id=chip,path=$pty")
    case "$C_PORT" in
      usb)
        append+=" board_modules=$USB_MODULES"
        # Plugged in whatever the chip's end of the line does: only device_del unplugs it.
        qemu+=(-device qemu-xhci,id=xhci -device usb-serial,id=adapter,chardev=chip,always-plugged=on) ;;
      usb-pair)
        # Two adapters on root ports 1 and 2; the init finds each one's ttyUSB by its USB path.
        append="${append/board_port=$device/board_port=usb:1-1,usb:1-2} board_modules=$USB_MODULES"
        qemu+=(-chardev "serial,id=chip1,path=$pty1" -device qemu-xhci,id=xhci
               -device usb-serial,id=adapter,chardev=chip,bus=xhci.0,port=1,always-plugged=on
               -device usb-serial,id=adapter1,chardev=chip1,bus=xhci.0,port=2,always-plugged=on) ;;
      pl011)
        qemu+=(-serial chardev:chip -trace pl011_baudrate_change -D "$dir/pl011.trace") ;;
      uart)
        qemu+=(-device pci-serial,id=uart,chardev=chip) ;;
    esac
    if [ "$C_LOADER" = 1 ]; then
      append+=" -- $C_RATE $C_FLOW /board/$C_IMAGE"
      [ "$C_SECOND" != 0 ] && append+=" $C_SECOND"
      if [ "$C_PORT" = usb-pair ]; then
        append+=" + $C_RATE $C_FLOW /board/$C_IMAGE2"
        [ "$C_SECOND" != 0 ] && append+=" $C_SECOND"
      fi
    fi
  fi
  if [ "$C_UNPLUG" = 1 ]; then
    qemu+=(-monitor "pipe:$dir/monitor")
  else
    qemu+=(-monitor none)
  fi
  printf '%q ' "${qemu[@]}" -append "$append" > "$dir/qemu.command"

  local relay_pid=""
  if [ "$C_PORT" = pl011 ]; then
    follow_pl011_rate "$dir/pl011.trace" "$pty" "$chip_pid" > "$dir/pl011.rates" &
    relay_pid=$!
  fi
  local started=$EPOCHREALTIME
  { local status=0
    timeout -k 5 "$C_LIMIT" "${qemu[@]}" -append "$append" < /dev/null 2> "$dir/qemu.err" || status=$?
    echo "$status" > "$dir/qemu.status"; } | stamp_lines > "$dir/console.log"
  local ended=$EPOCHREALTIME

  local chip_status=none chip1_status=none
  [ -z "$chip_pid" ] || { stop_chip "$chip_pid"; chip_status=$CHIP_STATUS; }
  [ -z "$chip1_pid" ] || { stop_chip "$chip1_pid"; chip1_status=$CHIP_STATUS; }
  [ -z "$relay_pid" ] || wait "$relay_pid" || true

  local init_at
  init_at=$(board_time "$dir" "init started")
  {
    echo "chip_started=1"
    echo "qemu_status=$(cat "$dir/qemu.status")"
    echo "chip_status=$chip_status"
    echo "chip1_status=$chip1_status"
    echo "run_ms=$(ms_between "$started" "$ended")"
    [ -n "$init_at" ] && echo "boot_ms=$(ms_between "$started" "$init_at")"
    echo "uptime_at_init=$(board_line "$dir" "init started" | sed -n 's/.*uptime=\([0-9.]*\).*/\1/p')"
    echo "loader_exit=$(board_line "$dir" "tarnstep exit=" | sed -n 's/.*exit=\([0-9]*\).*/\1/p')"
    echo "powered_off=$([ -n "$(board_line "$dir" "done status=")" ] && echo 1 || echo 0)"
  } >> "$facts"
}

# The systemd board's initramfs for one case: the shared root file system and package (board.sh),
# then the case's own files: the port file made from the package's example, and for a case with
# start_limit=N a drop-in that sets the unit's time limit, as tarnstep(1) says to.
systemd_case_initrd() {
  local dir=$1 initrd=$2 own="$1/overlay"
  rm -rf "$own"
  mkdir -p "$own/etc/tarnstep"
  sed -e "s/^BAUDRATE=.*/BAUDRATE=$C_RATE/" -e "s/^FLOWCONTROL=.*/FLOWCONTROL=$C_FLOW/" \
    "$WORK/systemd-overlay/usr/share/doc/tarnstep-rampack/examples/port.conf" > "$own/etc/tarnstep/ttyUSB0.conf"
  if [ -n "$C_START_LIMIT" ]; then
    mkdir -p "$own/etc/systemd/system/tarnstep@ttyUSB0.service.d"
    printf '[Service]\nTimeoutStartSec=%s\n' "$C_START_LIMIT" > "$own/etc/systemd/system/tarnstep@ttyUSB0.service.d/limit.conf"
  fi
  (cd "$own" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$dir/overlay.cpio"
  cat "$SYSTEMD_INITRD_BASE" "$dir/overlay.cpio" > "$initrd"
}

# A fact from DIR/facts.
fact() { sed -n "s/^$2=//p" "$1/facts" | tail -1; }
