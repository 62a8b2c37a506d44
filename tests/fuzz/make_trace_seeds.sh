#!/usr/bin/env bash
# Writes the seed corpus of the trace reader's harness (corpus/trace_reader/): real traces of
# tarnstep against the chip emulator, whole and cut short, each with the recorded run's image
# (the harness's input layout: fuzz_trace_reader.cpp).
#   bash tests/fuzz/make_trace_seeds.sh build/native
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
tarnstep="$build/loader/tarnstep"
chipsim="$build/tools/chipsim/chipsim"
out="$here/corpus/trace_reader"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"
"$chipsim" --make-image "$work/fw.bin" --size 2000 --seed 11 >/dev/null

# seed NAME TRACE: the option byte, the image with its length, then the trace.
seed() {
  python3 - "$work/fw.bin" "$2" "$out/$1" <<'PY'
import struct, sys
image = open(sys.argv[1], "rb").read()
trace = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(b"\x01" + struct.pack("<H", len(image)) + image + trace)
PY
}

# record NAME CHIPSIM-OPTIONS... -- TARNSTEP-ARGUMENTS-AFTER-THE-PORT...
record() {
  local name=$1; shift
  local options=()
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  TARNSTEP_TRACE="$work/$name.trace" "$chipsim" "${options[@]}" -- "$tarnstep" "$@" >/dev/null 2>&1 || true
  seed "$name" "$work/$name.trace"
}

record length --protocol length -- 115200 0 "$work/fw.bin"
record offset_switch --protocol offset --second-rate 115200 -- 115200 0 "$work/fw.bin" 115200
record length_switch --protocol length --second-rate 115200 -- 115200 0 "$work/fw.bin" 115200
record bad_crc8 --protocol offset --fault bad-crc8 --max-request 500 -- 115200 0 "$work/fw.bin"
record error_resend --protocol offset --fault error-resend --max-request 500 -- 115200 0 "$work/fw.bin"
record queued --protocol length --fault queued-3 -- 115200 0 "$work/fw.bin"
record unplug --protocol length --fault unplug -- 115200 0 "$work/fw.bin"
record announce --protocol offset --announce -- 115200 0 "$work/fw.bin"
# Killed where it could not say so: the first half of a whole one.
head -c "$(( $(stat -c %s "$work/offset_switch.trace") / 2 ))" "$work/offset_switch.trace" > "$work/cut.trace"
seed cut "$work/cut.trace"
# Events left out where the reader fell behind.
awk 'NR == 20 { print "       20.000 = 12 events left out here: the file or its reader fell behind" } { print }' \
  "$work/length.trace" > "$work/dropped.trace"
seed dropped "$work/dropped.trace"
ls -l "$out"
