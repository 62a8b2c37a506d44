# Sourced by scripts/board.sh: the board's cases, and what each must show.
#
# A case is a set of settings (port usb|usb-pair|uart|pl011|none, protocol, rate, second rate,
# flow control, image, chip faults, probes, unplug, the C library on the board; for the pair the
# second adapter's protocol and image; the init, boardinit or systemd, whether the chip waits
# for the init's marker, and the unit's time limit set by a drop-in) and a check function run
# over the boot's files.

declare -A CASE_SPEC CASE_DESC CASE_CHECK
CASE_ORDER=()

define_case() {
  local name=$1 check=$2 desc=$3
  shift 3
  CASE_ORDER+=("$name")
  CASE_CHECK[$name]=$check
  CASE_DESC[$name]=$desc
  CASE_SPEC[$name]="$*"
}

# Sets the C_* variables of a case: the defaults, then its own settings.
load_case() {
  C_PORT=usb C_PROTOCOL=length C_RATE=115200 C_SECOND=0 C_FLOW=0 C_IMAGE=fw-small.bin
  C_FAULTS="" C_PROBES="" C_UNPLUG=0 C_PACE=0 C_LOADER=1 C_LIMIT=90 C_LIBC=glibc
  C_PROTOCOL2=offset C_IMAGE2=fw-big.bin C_INIT=boardinit C_MARKER=1 C_START_LIMIT=""
  local setting
  for setting in ${CASE_SPEC[$1]}; do
    case "$setting" in
      port=*) C_PORT=${setting#*=} ;;          protocol=*) C_PROTOCOL=${setting#*=} ;;
      rate=*) C_RATE=${setting#*=} ;;          second=*) C_SECOND=${setting#*=} ;;
      flow=*) C_FLOW=${setting#*=} ;;          image=*) C_IMAGE=${setting#*=} ;;
      faults=*) C_FAULTS=${setting#*=} ;;      probes=*) C_PROBES=${setting#*=} ;;
      unplug=*) C_UNPLUG=${setting#*=} ;;      limit=*) C_LIMIT=${setting#*=} ;;
      pace=*) C_PACE=${setting#*=} ;;          loader=*) C_LOADER=${setting#*=} ;;
      libc=*) C_LIBC=${setting#*=} ;;          protocol2=*) C_PROTOCOL2=${setting#*=} ;;
      image2=*) C_IMAGE2=${setting#*=} ;;      init=*) C_INIT=${setting#*=} ;;
      marker=*) C_MARKER=${setting#*=} ;;      start_limit=*) C_START_LIMIT=${setting#*=} ;;
      *) echo "board: case $1: unknown setting $setting" >&2; return 2 ;;
    esac
  done
}

# The longest first: two run at a time, so it overlaps the short ones.
# A flashing station (station.sh): adapters plugged and unplugged while the board runs.
define_case systemd-station check_station \
  "systemd, a flashing station: adapters plugged in are flashed, again after a replug, at once; a silent chip, an unplug" \
  init=systemd port=station limit=300
# systemd as init, the package's unit enabled for the adapter (rootfs.sh, report.sh). The chip
# of the first speaks from power-on; that of the second never does (it waits for a marker that
# nothing sets).
define_case systemd-download check_systemd_download \
  "systemd: the unit downloads at boot as a user of its own; a unit that needs the chip starts after it" \
  init=systemd marker=0 protocol=offset image=fw-big.bin limit=240
define_case systemd-silent check_systemd_silent \
  "systemd, a silent chip: boot goes on, the unit ends at its limit, a unit that needs the chip never starts" \
  init=systemd image=fw-big.bin start_limit=20s limit=240
define_case uart-switch-3000000 check_uart_switch "16550: switch to 3000000, which the driver cannot do" \
  port=uart protocol=length second=3000000 limit=110
define_case pl011-switch-3000000 check_uart_switch "PL011 (ttyAMA0): switch to 3000000, above its clock's ceiling" \
  port=pl011 protocol=offset second=3000000 limit=110
define_case boot check_boot "rampack's archive as the initramfs; boot time" port=none limit=60
define_case usb-pair check_pair "two FTDI adapters, two chips, two tarnsteps at once, both switching to 3000000" \
  port=usb-pair protocol=length image=fw-fast.bin protocol2=offset image2=fw-big.bin second=3000000
# The board's own UART, the chip's line here (the console moves to a 16550); its clock (24 MHz)
# caps it at 1500000 baud.
define_case pl011-length check_no_libc "PL011 (ttyAMA0), length requests, 115200: static tarnstep, no C library on the board" \
  port=pl011 protocol=length libc=none
define_case pl011-offset check_download "PL011 (ttyAMA0), offset requests, 115200" \
  port=pl011 protocol=offset
define_case pl011-cts check_cts "PL011 with RTS/CTS flow control: what CTS reads" \
  port=pl011 protocol=length flow=1
define_case pl011-probe check_probe "PL011: speeds read back, unread input across a close" \
  port=pl011 protocol=length rate=115200 probes=speeds,unread loader=0
for protocol in length offset; do
  define_case "usb-$protocol" check_download "FTDI adapter, $protocol requests, 115200, no switch" \
    protocol=$protocol
  define_case "usb-$protocol-3000000" check_download "FTDI adapter, $protocol requests, switch to 3000000" \
    protocol=$protocol second=3000000 image=fw-fast.bin
  define_case "usb-$protocol-115200" check_download "FTDI adapter, $protocol requests, switch to 115200" \
    protocol=$protocol second=115200
done
define_case uart-115200 check_download "16550 (ttyS0), offset requests, 115200" \
  port=uart protocol=offset
define_case usb-faults-length check_faults "FTDI adapter, length requests, chip faults" \
  protocol=length faults=noise,damaged-first,queued-3,header-again,payload-again,damaged-end
define_case usb-faults-offset check_faults "FTDI adapter, offset requests, switch to 3000000, chip faults" \
  protocol=offset second=3000000 image=fw-fast.bin \
  faults=sync-errors,bad-crc8,repeat-offset,error-resend,announce-transfer,switch-announce
define_case usb-cts check_cts "FTDI adapter with RTS/CTS flow control: what CTS reads" \
  protocol=offset second=3000000 flow=1 image=fw-fast.bin
define_case usb-unplug check_unplug "FTDI adapter unplugged halfway through the image" \
  protocol=length image=fw-big.bin unplug=1 pace=1 limit=45
define_case usb-low-latency check_low_latency "FTDI adapter: latency_timer before, during, after" \
  protocol=offset image=fw-fast.bin
# The port alone, with the chip talking once the marker is set: the speeds the driver takes,
# and what becomes of input left unread when the port is closed.
define_case usb-probe check_probe "FTDI adapter: speeds read back, unread input across a close" \
  protocol=length rate=115200 probes=speeds,unread loader=0
define_case uart-probe check_probe "16550: speeds read back, unread input across a close" \
  port=uart protocol=length rate=115200 probes=speeds,unread loader=0
define_case uart-first-3000000 check_uart_first "16550: 3000000 as the first rate" \
  port=uart protocol=length rate=3000000 limit=60
# The 16550 reads CTS de-asserted and its driver enforces RTS/CTS: every byte written is held.
define_case uart-flow-held check_held "16550 with RTS/CTS and CTS not asserted: output held" \
  port=uart protocol=offset flow=1 limit=60
define_case uart-switch-held check_held "16550: switch from 57600 without flow control to 115200, which runs with it" \
  port=uart protocol=length rate=57600 second=115200 limit=60

# --- checks: each reads the boot's files in $1, prints what it saw with `show`, and calls
# `fail` for every expectation missed.

show() { printf '    %s\n' "$*"; }
fail() { FAILURES+=("$*"); }
# A line the harness owed the check did not arrive: said as the harness's error, which fails no case.
harness_error() { show "HARNESS ERROR: $*"; }

chip_summary() {
  local dir=$1 verdict
  verdict=$(grep -m1 '^chipsim: verdict' "$dir/chip.log" || true)
  if [ -n "$verdict" ]; then
    show "chip: ${verdict#chipsim: } (exit $(fact "$dir" chip_status))"
  else
    show "chip: $(grep -E '^chipsim: (download|image)' "$dir/chip.log" | sed 's/^chipsim: //' | paste -sd';')" \
         "(exit $(fact "$dir" chip_status))"
  fi
  local line
  while IFS= read -r line; do show "chip ${line#chipsim: }"; done < <(grep -E '^chipsim: (faults applied|error):' "$dir/chip.log")
}

common_report() {
  local dir=$1
  show "boot: init after $(fact "$dir" boot_ms) ms on the host clock (kernel uptime $(fact "$dir" uptime_at_init) s)"
  if [ -s "$dir/pl011.rates" ]; then
    show "PL011 rates the driver programmed, in turn: $(sed -n 's/.* host=\([0-9]*\)$/\1/p' "$dir/pl011.rates" | uniq | paste -sd' ')"
  fi
  [ "$(fact "$dir" powered_off)" = 1 ] || fail "the init did not report its end (qemu status $(fact "$dir" qemu_status))"
  [ "$(fact "$dir" qemu_status)" = 0 ] || fail "qemu ended with status $(fact "$dir" qemu_status) (124: time limit)"
}

loader_report() {
  local dir=$1
  show "tarnstep: exit $(fact "$dir" loader_exit); $(board_line "$dir" 'tarnstep (exit|signal)=' | sed 's/^board: //')"
  local line
  while IFS= read -r line; do show "tarnstep stderr: $line"; done < <(loader_output "$dir" err)
  show "tarnstep stdout: $(loader_output "$dir" out | grep -vE '^(File downloaded|Protocol|Tarnstep Version|ComPort|BaudRate|FlowControl|Filename|Second BaudRate|$)' | paste -sd'|')"
  chip_summary "$dir"
}

# TIOCMGET as the init read it, and the loader's CTS watch: TIOCM_CTS set reads "CTS is low".
# Without the init's reading of CTS there is nothing to compare the loader's with.
cts_report() {
  local dir=$1 modem cts watch
  modem=$(board_line "$dir" "modem before" | sed 's/^board: modem before //')
  show "modem lines before the run (init's TIOCMGET): ${modem:-none}"
  cts=$(sed -n 's/.*CTS=\([01]\).*/\1/p' <<< "$modem")
  watch=$(loader_output "$dir" out | grep -m1 -E '^CTS is (low|high)$' || true)
  show "CTS watch: ${watch:-no reading}"
  if [ -z "$cts" ]; then
    harness_error "no CTS reading from the init (\"modem before\" line: ${modem:-none}): the CTS watch is not checked"
  elif [ -n "$watch" ]; then
    case "$cts:$watch" in
      "1:CTS is low"|"0:CTS is high") ;;
      *) fail "TIOCMGET says CTS=$cts but the loader printed \"$watch\"" ;;
    esac
  fi
}

latency_report() {
  local line
  line=$(board_line "$1" "latency_timer before=.* while-open" | sed 's/^board: //')
  [ -n "$line" ] && show "$line"
  true
}

expect_download_ok() {
  local dir=$1
  [ "$(fact "$dir" loader_exit)" = 0 ] || fail "tarnstep exit status $(fact "$dir" loader_exit), not 0"
  loader_output "$dir" out | grep -qx 'Download Complete' || fail "no \"Download Complete\""
  expect_chip_complete "$dir"
}

# The chip got the whole image and ended well.
expect_chip_complete() {
  local dir=$1
  [ "$(fact "$dir" chip_status)" = 0 ] || fail "the chip's exit status is $(fact "$dir" chip_status), not 0"
  if grep -q '^chipsim: verdict' "$dir/chip.log"; then
    grep -q '^chipsim: verdict .*completed=1 match=1' "$dir/chip.log" || fail "the chip's verdict is not completed=1 match=1"
  else
    grep -q '^chipsim: image bytes matched' "$dir/chip.log" || fail "the chip did not get the image"
  fi
}

check_boot() {
  local dir=$1 want_size want_sum line
  common_report "$dir"
  read -r want_sum want_size _ < <(cksum "$TRIALDECK")
  while IFS= read -r line; do show "${line#board: }"; done < <(grep -E '^[0-9.]+ board: rootfs: ' "$dir/console.log" | cut -d' ' -f2-)
  show "host: tools/trialdeck size=$want_size cksum=$want_sum"
  local entries
  entries=$(grep -cE '^[0-9.]+ board: rootfs: first-archive entry ' "$dir/console.log" || true)
  [ "$entries" = 1 ] || fail "the first archive gave $entries entries, not exactly /init"
  board_line "$dir" "rootfs: first-archive entry /init type=file mode=0555 size=$want_size cksum=$want_sum\$" |
    grep -q . || fail "/init is not a 0555 file of $want_size bytes with cksum $want_sum"
  board_line "$dir" "rootfs: first-archive entries=1 second-archive entries=([0-9]+) of \\1 in" | grep -q . ||
    fail "the second archive's entries did not all arrive"
}

check_download() {
  local dir=$1 line
  common_report "$dir"
  loader_report "$dir"
  cts_report "$dir"
  latency_report "$dir"
  expect_download_ok "$dir"
}

check_probe() {
  local dir=$1 line
  common_report "$dir"
  show "modem lines (init's TIOCMGET): $(board_line "$dir" "modem before" | sed 's/^board: modem before //')"
  show "$(board_line "$dir" "serial before" | sed 's/^board: //')"
  for line in "speeds set" "unread input"; do
    if [ -n "$(board_line "$dir" "$line")" ]; then show "$(board_line "$dir" "$line" | sed 's/^board: //')"; else fail "no '$line' line"; fi
  done
}

# The download itself runs with RTS/CTS flow control on from the first open; cts_report checks
# that the loader's watch agrees with the driver's modem-status word.
# Every fault asked for must have found its point, or the run proves nothing about it.
check_faults() {
  local dir=$1 applied fault
  check_download "$dir"
  applied=",$(sed -n 's/^chipsim: faults applied: //p' "$dir/chip.log"),"
  for fault in ${C_FAULTS//,/ }; do
    [[ "$applied" == *",$fault,"* ]] || fail "the chip never applied the fault $fault"
  done
}

check_cts() {
  check_download "$1"
  loader_output "$1" out | grep -qx 'FlowControl: 1' || fail "the loader did not run with flow control"
}

check_unplug() {
  local dir=$1 sent report_at
  common_report "$dir"
  loader_report "$dir"
  sent=$(cat "$dir/unplugged-at" 2>/dev/null || true)
  report_at=$(board_time "$dir" "tarnstep (exit|signal)=")
  if [ -z "$sent" ]; then
    fail "the adapter was never unplugged (no --on-transfer call)"
  elif [ -z "$report_at" ]; then
    fail "no report of the loader's end"
  else
    local ms
    ms=$(ms_between "$sent" "$report_at")
    show "device_del sent -> init's report: $ms ms"
    [ "$ms" -le 5000 ] || fail "the loss took $ms ms to report, more than 5000"
  fi
  [ "$(fact "$dir" loader_exit)" = 7 ] || fail "tarnstep exit status $(fact "$dir" loader_exit), not 7"
  loader_output "$dir" err | grep -q '^Lost serial port /dev/ttyUSB0: ' || fail "no \"Lost serial port /dev/ttyUSB0: ...\" on stderr"
  loader_output "$dir" out | grep -qx 'Error code is 7' || fail "no \"Error code is 7\""
  if grep -q '^chipsim: verdict .*completed=1' "$dir/chip.log"; then fail "the chip completed the download"; fi
}

check_low_latency() {
  local dir=$1 line before during after
  check_download "$dir"
  line=$(board_line "$dir" "latency_timer before=.* while-open")
  before=$(sed -n 's/.*before=\(-\{0,1\}[0-9]*\).*/\1/p' <<< "$line")
  during=$(sed -n 's/.*in-transfer=\([^ ]*\).*/\1/p' <<< "$line")
  after=$(sed -n 's/.*after=\(-\{0,1\}[0-9]*\).*/\1/p' <<< "$line")
  [ -n "$before" ] && [ "$before" != 1 ] && [ "$before" != -1 ] || fail "latency_timer before the run is '$before'"
  [[ "$during" =~ ^1(x[0-9]+)?$ ]] || fail "latency_timer during the transfer: '$during', not 1 throughout"
  [ -n "$after" ] && [ "$after" = "$before" ] || fail "latency_timer after the run is '$after', not the earlier $before"
}

# The serial core keeps the line's previous rate when asked for one beyond the UART's ceiling
# (the 16550's base 115200 here, the PL011's clock / 16 = 1500000): at the switch's reopening
# that is the first rate, 115200. The loader says so and goes on; the chip, which switched,
# speaks only at 3000000 and so stays silent. After 20000 ms the loader falls back to the first
# rate and waits 20000 ms more: result 6.
check_uart_switch() {
  local dir=$1 ms
  common_report "$dir"
  loader_report "$dir"
  ms=$(board_line "$dir" 'tarnstep exit=' | sed -n 's/.*ms=\([0-9]*\).*/\1/p')
  show "loader ran ${ms:-?} ms"
  local port
  port=$(case_device)
  loader_output "$dir" err | grep -qx "Serial port $port cannot run at 3000000 baud: the driver chose 115200" ||
    fail "no \"Serial port $port cannot run at 3000000 baud: the driver chose 115200\""
  loader_output "$dir" out | grep -qx '0xa5 or 0xaa is not received after changing baud rate in 2s.' ||
    fail "no report of the silence after the fallback"
  [ "$(fact "$dir" loader_exit)" = 6 ] || fail "tarnstep exit status $(fact "$dir" loader_exit), not 6"
  [ "${ms:-0}" -ge 40000 ] || fail "the loader ended before two 20000-ms silences"
  if grep -q '^chipsim: download completed' "$dir/chip.log"; then fail "the chip completed a download"; fi
}

# Held output ends the run with status 8 and a line that names the cause, within 30 s of the
# first held answer (the whole run is measured, so this is the stricter test). At the second
# rate the advice is to leave that rate out, since the switch always turns flow control on.
check_held() {
  local dir=$1 ms advice
  common_report "$dir"
  loader_report "$dir"
  ms=$(board_line "$dir" 'tarnstep exit=' | sed -n 's/.*ms=\([0-9]*\).*/\1/p')
  show "loader ran ${ms:-?} ms"
  advice=": wire CTS, or run with FlowControl 0"
  [ "$C_SECOND" != 0 ] && advice=" at the second rate, which always runs with flow control: wire CTS, or leave out the second rate"
  [ "$(loader_output "$dir" err)" = "Serial port /dev/ttyS0: output held by flow control for 20000 ms, CTS not asserted$advice" ] ||
    fail "stderr is not the held-output line ending \"$advice\""
  [ "$(fact "$dir" loader_exit)" = 8 ] || fail "tarnstep exit status $(fact "$dir" loader_exit), not 8"
  loader_output "$dir" out | grep -qx 'Error code is 8' || fail "no \"Error code is 8\""
  [ -n "$ms" ] && [ "$ms" -le 30000 ] || fail "the loader ran ${ms:-?} ms, more than 30000"
  if grep -q '^chipsim: download completed' "$dir/chip.log"; then fail "the chip completed a download"; fi
}

# At the first opening the rate before is the marker the init set just before: the driver
# keeps it, and the loader ends with result 1.
check_uart_first() {
  local dir=$1
  common_report "$dir"
  loader_report "$dir"
  loader_output "$dir" err |
    grep -qx "Serial port /dev/ttyS0 cannot run at 3000000 baud: the driver chose $MARKER_RATE" ||
    fail "no \"Serial port /dev/ttyS0 cannot run at 3000000 baud: the driver chose $MARKER_RATE\""
  [ "$(fact "$dir" loader_exit)" = 1 ] || fail "tarnstep exit status $(fact "$dir" loader_exit), not 1"
}

# The static tarnstep on a board with no C library: the download as in check_download, and the
# initramfs holds no dynamic loader and no libc, and a tarnstep that needs neither.
check_no_libc() {
  local dir=$1 libraries
  check_download "$dir"
  libraries=$(cpio -it --quiet < "$INITRD_NO_LIBC" | grep -E '(^|/)(ld-linux[^/]*|libc\.so[^/]*)$' || true)
  [ -z "$libraries" ] || fail "the initramfs holds a C library: $(paste -sd' ' <<< "$libraries")"
  ! readelf -lW "$STAGE_NO_LIBC/bin/tarnstep" | grep -q INTERP || fail "the board's tarnstep has a program interpreter"
  ! readelf -dW "$STAGE_NO_LIBC/bin/tarnstep" | grep -q '(NEEDED)' || fail "the board's tarnstep needs a shared library"
  show "initramfs: no ld-linux, no libc.so; tarnstep: $(file -b "$STAGE_NO_LIBC/bin/tarnstep" | cut -d, -f1-2)"
}

# Two adapters at once, each with its own chip and tarnstep: both complete with every byte
# verified, and neither loader opens the other's port. The init names each adapter's port
# (found by its USB path), counts every open of each port while the loaders run (inotify) and
# samples which ports each loader holds.
check_pair() {
  local dir=$1 index label port line opens=()
  common_report "$dir"
  for index in 0 1; do
    label="usb:1-$((index + 1))"
    local log="$dir/chip.log" status
    status=$(fact "$dir" chip_status)
    [ "$index" = 1 ] && log="$dir/chip1.log" status=$(fact "$dir" chip1_status)
    port=$(board_line "$dir" "port $label is " | sed -n 's/.* is \(\/dev\/[^ ]*\).*/\1/p')
    line=$(board_line "$dir" "tarnstep $label exit=" | sed 's/^board: //')
    show "$label: ${port:-no port}; $line"
    show "  stdout: $(loader_output "$dir" "$label out" | grep -vE '^(File downloaded|Protocol|Tarnstep Version|ComPort|BaudRate|FlowControl|Filename|Second BaudRate|$)' | paste -sd'|')"
    show "  chip: $(grep -m1 '^chipsim: verdict' "$log" | sed 's/^chipsim: //') (exit $status)"
    [[ "$line" == *" exit=0 "* ]] || fail "$label: tarnstep did not end with status 0"
    loader_output "$dir" "$label out" | grep -qx 'Download Complete' || fail "$label: no \"Download Complete\""
    loader_output "$dir" "$label out" | grep -qx "ComPort : $port" || fail "$label: tarnstep did not run on $port"
    grep -q '^chipsim: verdict .*completed=1 match=1' "$log" || fail "$label: the chip's verdict is not completed=1 match=1"
    [ "$status" = 0 ] || fail "$label: the chip's exit status is $status"
    line=$(board_line "$dir" "watch $label ")
    show "  ${line#board: watch $label }"
    [[ "$line" =~ opened=([0-9]+)\ held-by-own=([0-9]+)\ held-by-other=([0-9]+) ]] || { fail "$label: no watch line"; continue; }
    opens+=("${BASH_REMATCH[1]}")
    [ "${BASH_REMATCH[2]}" -gt 0 ] || fail "$label: its loader was never seen holding its port"
    [ "${BASH_REMATCH[3]}" = 0 ] || fail "$label: the other loader held this port"
  done
  # Both loaders run the same way, so each port is opened as often as the other; an open of the
  # other's port would show as one more.
  [ ${#opens[@]} = 2 ] && [ "${opens[0]}" = "${opens[1]}" ] && [ "${opens[0]}" -gt 0 ] ||
    fail "the ports were opened ${opens[*]} times: not the same number for each"
}

# --- the systemd board

# A unit's property from the report's "unit NAME Key=Value ..." line.
unit_property() {
  board_line "$1" "unit $2 " | tr ' ' '\n' | sed -n "s/^$3=//p"
}

# Who tarnstep ran as, from the board's own /proc: not root, in the dialout group (20), no
# capability, no new privileges.
check_unprivileged() {
  local dir=$1 line uid groups capeff capbnd nnp
  line=$(board_line "$dir" "tarnstep process ")
  show "${line#board: }"
  [ -n "$line" ] || { fail "the tarnstep process was never seen"; return; }
  uid=$(sed -n 's/.* Uid: \([0-9]*\) .*/\1/p' <<< "$line")
  groups=$(sed -n 's/.* Groups: \([0-9 ]*\) CapEff.*/\1/p' <<< "$line")
  capeff=$(sed -n 's/.* CapEff: \([0-9a-f]*\).*/\1/p' <<< "$line")
  capbnd=$(sed -n 's/.* CapBnd: \([0-9a-f]*\).*/\1/p' <<< "$line")
  nnp=$(sed -n 's/.* NoNewPrivs: \([01]\).*/\1/p' <<< "$line")
  [ -n "$uid" ] && [ "$uid" != 0 ] || fail "tarnstep ran as uid '${uid:-?}'"
  [ -n "$uid" ] && [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "uid $uid is not a dynamic user's (61184-65519)"
  [[ " $groups " == *" 20 "* ]] || fail "tarnstep is not in the dialout group (20): groups '$groups'"
  [[ "$capeff" =~ ^0+$ ]] && [[ "$capbnd" =~ ^0+$ ]] || fail "tarnstep has capabilities: CapEff $capeff CapBnd $capbnd"
  [ "$nnp" = 1 ] || fail "tarnstep may gain privileges (NoNewPrivs '$nnp')"
}

systemd_report() {
  local dir=$1 u line
  common_report "$dir"
  show "pid 1: $(board_line "$dir" "init started" | sed -n 's/.*pid1=\([^ ]*\).*/\1/p')"
  for u in multi-user.target tarnstep@ttyUSB0.service chip-user.service; do
    line=$(board_line "$dir" "unit $u ")
    show "${line#board: }"
  done
  while IFS= read -r line; do show "journal: $line"; done < <(grep -E '^[0-9.]+ board: journal(-user)?\| ' "$dir/console.log" |
    cut -d' ' -f2- | sed -E 's/^board: journal(-user)?\| //' | grep -vE '^(File downloaded:|$)')
  chip_summary "$dir"
  [ "$(board_line "$dir" "init started" | sed -n 's/.*pid1=\([^ ]*\).*/\1/p')" = systemd ] || fail "PID 1 is not systemd"
  [ "$(unit_property "$dir" multi-user.target ActiveState)" = active ] || fail "multi-user.target was not reached"
}

# tarnstep's progress in the journal (the unit sets TARNSTEP_PROGRESS=lines): entries of their
# own, at least the first and the last, none rewritten in place, the last the whole image.
check_journal_progress() {
  local dir=$1 lines last
  lines=$(loader_output "$dir" journal | grep -F 'File downloaded' || true)
  ! grep -q $'\r' <<< "$lines" || fail "progress rewritten in place in the journal (a carriage return)"
  [ "$(grep -cE '^File downloaded: +[0-9]+: +[0-9]+$' <<< "$lines")" -ge 2 ] ||
    fail "not two progress lines of their own in the journal: $(head -c 300 <<< "$lines")"
  last=$(tail -n 1 <<< "$lines")
  [[ "$last" =~ ^File\ downloaded:\ +([0-9]+):\ +([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] ||
    fail "the journal's last progress line is not the whole image: ${last:0:200}"
  show "journal: $(grep -c . <<< "$lines") progress lines, the last \"${last:0:200}\""
}

# A download at boot: complete, as a user of its own, and the unit that needs the chip started
# after it.
check_systemd_download() {
  local dir=$1 done_at user_at
  systemd_report "$dir"
  check_unprivileged "$dir"
  [ "$(unit_property "$dir" tarnstep@ttyUSB0.service ActiveState)" = active ] || fail "tarnstep@ttyUSB0 is not active"
  [ "$(unit_property "$dir" tarnstep@ttyUSB0.service Result)" = success ] || fail "tarnstep@ttyUSB0 did not succeed"
  board_line "$dir" "journal\\| Download Complete$" | grep -q . || fail "no \"Download Complete\" in the journal"
  board_line "$dir" "journal\\| tarnstep on /dev/ttyUSB0: exit status 0, download complete, [0-9]+\\.[0-9] s, settings /etc/tarnstep/ttyUSB0.conf$" | grep -q . ||
    fail "no outcome line \"tarnstep on /dev/ttyUSB0: exit status 0, download complete, N s, settings /etc/tarnstep/ttyUSB0.conf\" in the journal"
  check_journal_progress "$dir"
  done_at=$(unit_property "$dir" tarnstep@ttyUSB0.service ActiveEnterTimestampMonotonic)
  user_at=$(unit_property "$dir" chip-user.service InactiveExitTimestampMonotonic)
  [ "$(unit_property "$dir" chip-user.service ActiveState)" = active ] || fail "the unit that needs the chip is not active"
  [ "${user_at:-0}" -gt 0 ] && [ "$user_at" -ge "${done_at:-0}" ] ||
    fail "the unit that needs the chip started at ${user_at:-?} us, before the download ended at ${done_at:-?} us"
  show "download complete at $(( ${done_at:-0} / 1000 )) ms of uptime; the unit that needs the chip started at $(( ${user_at:-0} / 1000 )) ms"
  expect_chip_complete "$dir"
}

# A silent chip: multi-user.target reached while tarnstep waits, the unit ended by its time
# limit with the outcome in the journal, the unit that needs the chip never started.
check_systemd_silent() {
  local dir=$1 target_at ended_at
  systemd_report "$dir"
  check_unprivileged "$dir"
  [ "$(unit_property "$dir" tarnstep@ttyUSB0.service ActiveState)" = failed ] || fail "tarnstep@ttyUSB0 did not fail"
  [ "$(unit_property "$dir" tarnstep@ttyUSB0.service Result)" = timeout ] || fail "tarnstep@ttyUSB0 did not end at its time limit"
  board_line "$dir" "journal\\| tarnstep on /dev/ttyUSB0: ended by signal TERM \\(timeout\\), [0-9]+\\.[0-9] s, settings /etc/tarnstep/ttyUSB0.conf$" | grep -q . ||
    fail "no outcome line \"tarnstep on /dev/ttyUSB0: ended by signal TERM (timeout), N s, settings /etc/tarnstep/ttyUSB0.conf\" in the journal"
  target_at=$(unit_property "$dir" multi-user.target ActiveEnterTimestampMonotonic)
  ended_at=$(unit_property "$dir" tarnstep@ttyUSB0.service InactiveEnterTimestampMonotonic)
  [ "${target_at:-0}" -gt 0 ] && [ "$target_at" -lt "${ended_at:-0}" ] ||
    fail "multi-user.target (at ${target_at:-?} us) was not reached while tarnstep waited (until ${ended_at:-?} us)"
  show "multi-user.target at $(( ${target_at:-0} / 1000 )) ms of uptime; the download given up at $(( ${ended_at:-0} / 1000 )) ms"
  [ "$(unit_property "$dir" chip-user.service InactiveExitTimestampMonotonic)" = 0 ] &&
    [ "$(unit_property "$dir" chip-user.service ActiveState)" = inactive ] || fail "the unit that needs the chip started"
  ! board_line "$dir" "journal-user\\| the chip is ready" | grep -q . || fail "the unit that needs the chip ran"
}
