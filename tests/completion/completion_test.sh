#!/usr/bin/env bash
# The candidates bash-completion offers at each position of tarnstep's and rampack's command
# lines, against a fake /dev tree and a directory of files. The completion files are loaded as
# bash-completion loads them, from SHARE/bash-completion/completions/<program>.
#   bash completion_test.sh SHARE SPEED_CODES_H
set -u
share=$1 speed_codes=$2
library=/usr/share/bash-completion/bash_completion
if [ ! -r "$library" ]; then
  echo "Debian's bash-completion is not installed ($library): skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dev=$work/dev
mkdir -p "$dev/serial/by-id" "$dev/serial/by-path" "$dev/pts" "$work/files/fixtures"
for f in ttyUSB1 ttyUSB0 ttyACM0 ttyS10 ttyS2 ttyS1 ttyS0 ttyAMA0 \
         tty0 ttyUSB ttyprintk console null sda pts/0; do
  : > "$dev/$f"
done
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5X7R-if00-port0"
ln -s ../../ttyACM0 "$dev/serial/by-id/usb-Arduino_Uno_75830-if00"
ln -s ../../ttyUSB1 "$dev/serial/by-path/pci-0000:00:14.0-usb-0:2.1:1.0-port0"
: > "$work/files/firmware.bin"
: > "$work/files/other.bin"
by_id=("$dev/serial/by-id/usb-Arduino_Uno_75830-if00" "$dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5X7R-if00-port0")
by_path=("$dev/serial/by-path/pci-0000:00:14.0-usb-0:2.1:1.0-port0")
ports=("${by_id[@]}" "${by_path[@]}" "$dev"/ttyUSB{0,1} "$dev/ttyACM0" "$dev"/ttyS{0,1,2,10} "$dev/ttyAMA0")
# The loader's table of rates, read here on its own.
mapfile -t rates < <(sed -n '/kBaudCodes\[\] = {/,/};/p' "$speed_codes" | grep -oE '\{[0-9]+, B[0-9]+\}' |
                     sed -E 's/\{([0-9]+),.*/\1/')

export XDG_DATA_DIRS=$share BASH_COMPLETION_USER_DIR=$work/no-user-completions
# shellcheck disable=SC1090
. "$library"
_tarnstep_dev_for_tests=$dev
# compopt works only while bash completes; here it notes what the functions asked for.
compopt() { local IFS=' '; asked+=" $*"; }

passed=0 failed=0
# check LINE SORTED EXPECTED...: completes LINE (the cursor at its end) as bash would, splitting
# words at blanks and at the word breaks : and =; compares the candidates with EXPECTED, in
# order (SORTED: as sets) and whether nosort was asked for where the order is the program's.
check() {
  local line=$1 sorted=$2; shift 2
  local -a expected=("$@") words=() got
  local piece rest
  read -ra words <<< "$line"
  [[ $line == *' ' ]] && words+=("")
  local -a split=()
  for piece in "${words[@]}"; do
    rest=$piece
    while [[ $rest =~ ^([^:=]*)([:=])(.*)$ ]]; do
      [ -z "${BASH_REMATCH[1]}" ] || split+=("${BASH_REMATCH[1]}")
      split+=("${BASH_REMATCH[2]}")
      rest=${BASH_REMATCH[3]}
    done
    [ -z "$rest" ] && [ -n "$piece" ] || split+=("$rest")
  done
  COMP_WORDS=("${split[@]}") COMP_CWORD=$((${#split[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
  local registration function
  complete -p "${COMP_WORDS[0]}" >/dev/null 2>&1 || __load_completion "${COMP_WORDS[0]}"
  registration=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null)
  function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<< "$registration")
  if [ -z "$function" ]; then
    echo "FAIL: no completion for ${COMP_WORDS[0]} loaded from $share/bash-completion/completions"
    failed=$((failed + 1))
    return
  fi
  asked="" COMPREPLY=()
  (cd "$work/files" || exit
   "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
   printf '%s\n' "${COMPREPLY[@]}"
   echo "asked:$asked") > "$work/reply"
  mapfile -t got < <(grep -v '^asked:' "$work/reply")
  local was_asked
  was_asked=$(sed -n 's/^asked://p' "$work/reply")
  if [ "$sorted" = sorted ]; then
    mapfile -t got < <(printf '%s\n' "${got[@]}" | LC_ALL=C sort)
    mapfile -t expected < <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
  fi
  local problem=""
  [ "${got[*]}" = "${expected[*]}" ] || problem="offered '${got[*]}', not '${expected[*]}'"
  if [ -z "$problem" ] && [ "$sorted" = ordered ] && [ ${#got[@]} -gt 1 ] && [[ $was_asked != *"-o nosort"* ]]; then
    problem="its order is left to the shell (no nosort)"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL: '$line': $problem"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
}

# tarnstep: the port (names that stay put first, then existing devices in number order; any
# file when no port matches), the rates, FlowControl, the image, the second rates.
check "tarnstep " ordered "${ports[@]}"
check "tarnstep $dev/ttyS" ordered "$dev"/ttyS{0,1,2,10}
check "tarnstep $dev/serial/by-path/pci-0000:00" ordered "00:14.0-usb-0:2.1:1.0-port0"
check "tarnstep $dev/pt" sorted "$dev/pts"
check "tarnstep -" ordered --help --version
check "tarnstep --v" ordered --version
check "tarnstep --help " ordered ""
check "tarnstep $dev/ttyUSB0 " ordered "${rates[@]}"
check "tarnstep $dev/ttyUSB0 11" ordered 115200 1152000
check "tarnstep $dev/ttyUSB0 115200 " ordered 0 1
check "tarnstep $dev/ttyUSB0 115200 0 " sorted firmware.bin fixtures other.bin
check "tarnstep $dev/ttyUSB0 115200 0 fi" sorted firmware.bin fixtures
check "tarnstep $dev/ttyUSB0 115200 0 fw.bin " ordered 115200 3000000
check "tarnstep $dev/ttyUSB0 115200 0 fw.bin 3000000 " ordered ""
# rampack: its options, and a file after -o or --output.
check "rampack " ordered -o --output -v --version -h --help
check "rampack --o" ordered --output
check "rampack -o fi" sorted firmware.bin fixtures
check "rampack --output=fi" sorted firmware.bin fixtures
check "rampack -v " ordered ""

[ ${#rates[@]} -gt 0 ] || { echo "FAIL: no rates read from $speed_codes"; failed=$((failed + 1)); }
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
