#!/usr/bin/env bash
# memcheck_download.sh VALGRIND CHIPSIM TARNSTEP length|offset
# One 256 KiB download against the chip emulator with tarnstep under memcheck. Fails when the
# download does not complete with matching bytes, or memcheck reports an error or a leak.
set -euo pipefail
valgrind=$1 chipsim=$2 tarnstep=$3 protocol=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$chipsim" --make-image "$work/fw.bin" --size 262144 --seed 7
status=0
"$chipsim" --protocol "$protocol" --image "$work/fw.bin" --timeout-s 240 -- \
  "$valgrind" --quiet --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect,possible --log-file="$work/memcheck.log" \
  "$tarnstep" {} 115200 0 "$work/fw.bin" > "$work/out.txt" 2>&1 || status=$?

tail -n 4 "$work/out.txt"
if [ -s "$work/memcheck.log" ]; then
  echo "memcheck reported:"; cat "$work/memcheck.log"
fi
[ "$status" -eq 0 ] && [ ! -s "$work/memcheck.log" ] && grep -q "image bytes matched" "$work/out.txt"
