#!/usr/bin/env bash
# Soak test: N consecutive downloads of tarnstep against the chip emulator, each with a random
# protocol, baud-rate switch, image size and set of chip faults, all drawn from one seed.
#
#   bash bench/soak.sh [N] [--seed S] [--only I] [--keep]
#
#   N          downloads to run (default 300)
#   --seed S   replay the run of seed S (printed at the start of every run)
#   --only I   run only download I of that seed (to replay a single failure)
#   --keep     keep the work directory (images and each download's output)
#
# Programs: $TARNSTEP and $CHIPSIM if set, otherwise the release build in build/release/ (built if
# missing or older than the sources).
#
# Most downloads must complete with the image's bytes at the chip. Some are drawn to fail the way
# the loader must fail (an empty image: result 3; an unsupported second rate: result 6), and some
# to lose the port: the chip unplugs the line in synchronisation, during the switch or in the
# middle of the transfer, and tarnstep must end with result 7 within 5 s (chipsim's verdict:
# failed, unplugged where drawn).
# Exit status: 0 when every download ended as drawn; 1 when any failed otherwise; 3 when any
# download was lost or corrupted (tarnstep reported success and the chip lacks the image, or the
# chip completed with other bytes).
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
count=300
seed=""
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) seed=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *)
      case "$1" in ''|*[!0-9]*) echo "soak: unknown argument $1" >&2; exit 2 ;; esac
      count=$1; shift ;;
  esac
done
[ -n "$seed" ] || seed=$(( $(od -An -N4 -tu4 /dev/urandom) % 1000000000 ))

if [ -z "${TARNSTEP:-}" ] || [ -z "${CHIPSIM:-}" ]; then
  . "$root/scripts/deps.sh"
  . "$root/scripts/release.sh"
  release_build release --target tarnstep --target chipsim_tool >/dev/null || { echo "soak: build failed" >&2; exit 1; }
  build=$RELEASE_DIR
  TARNSTEP=$build/loader/tarnstep
  CHIPSIM=$build/tools/chipsim/chipsim
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT

length_faults=(header-again payload-again damaged-request damaged-first queued-2 queued-3 noise filler-frame
               aa-first odd-count even-count damaged-end)
offset_faults=(noise bad-crc8 announce-sync announce-transfer repeat-offset repeat-longer error-resend error-restart
               error-restart-data sync-errors outside-image damaged-end)
length_switch_faults=(switch-reject switch-payload-20)
offset_switch_faults=(switch-reject switch-announce switch-payload-20)

echo "soak: seed $seed, $count downloads (replay: bash bench/soak.sh $count --seed $seed)"

done_count=0 completed=0 bytes=0 lost=0 unexpected=0 chip_errors=0 expected_failures=0 unplugs=0 unplugs_as_drawn=0
declare -A by_code=()
start=$(date +%s)
for ((i = 0; i < count; i++)); do
  [ -n "$only" ] && [ "$i" != "$only" ] && continue
  RANDOM=$(( (seed * 7919 + i * 104729) % 2147483647 ))

  protocol=length
  (( RANDOM % 2 )) && protocol=offset
  second=""
  case $(( RANDOM % 10 )) in
    0|1|2) second=3000000 ;;
    3|4) second=115200 ;;
  esac
  size_pick=$(( RANDOM % 100 ))
  if (( size_pick < 5 )); then size=16
  elif (( size_pick < 50 )); then size=$(( 32 + (RANDOM * 32768 + RANDOM) % 8000 ))
  else size=$(( 32 + (RANDOM * 32768 + RANDOM) % 96000 ))
  fi
  image_seed=$RANDOM
  max_request=$(( 256 + RANDOM % 3841 ))

  if [ "$protocol" = length ]; then pool=("${length_faults[@]}"); else pool=("${offset_faults[@]}"); fi
  if [ -n "$second" ]; then
    if [ "$protocol" = length ]; then pool+=("${length_switch_faults[@]}"); else pool+=("${offset_switch_faults[@]}"); fi
  fi
  faults=""
  for ((k = RANDOM % 4; k > 0; k--)); do
    f=${pool[RANDOM % ${#pool[@]}]}
    case ",$faults," in *",$f,"*) ;; *) faults=${faults:+$faults,}$f ;; esac
  done

  # A few downloads must fail, and fail with the right code.
  expect=0
  case $(( RANDOM % 50 )) in
    0) size=0; expect=3 ;;
    1) second=9600; expect=6 ;;
  esac
  # Some lose the line, at a point that this download passes: the switch only where it switches.
  unplug_at=""
  if [ "$expect" = 0 ] && (( RANDOM % 12 == 0 )); then
    points=(sync transfer)
    [ -n "$second" ] && points+=(switch)
    unplug_at=${points[RANDOM % ${#points[@]}]}
    faults=${faults:+$faults,}unplug
    expect=7
  fi

  image="$work/image-$i.bin"
  "$CHIPSIM" --make-image "$image" --size "$size" --seed "$image_seed" || { echo "soak: cannot make an image" >&2; exit 1; }
  # chipsim gives the chip 60 s and the loader 10 s more to end (6 s after an unplug: the loader
  # must notice a lost port within 5 s), then ends it; the outer limit only catches a hung chipsim.
  args=(--protocol "$protocol" --seed "$image_seed" --timeout-s 60)
  [ "$protocol" = offset ] && args+=(--max-request "$max_request")
  [ -n "$faults" ] && args+=(--fault "$faults")
  [ -n "$unplug_at" ] && args+=(--unplug-at "$unplug_at")
  command=("$CHIPSIM" "${args[@]}" -- "$TARNSTEP" 115200 0 "$image" $second)
  out="$work/out-$i.txt"
  timeout 90 "${command[@]}" >"$out" 2>&1
  verdict=$(grep -a '^chipsim: verdict ' "$out" | tail -1)
  outcome=$(awk '{print $3}' <<<"$verdict")
  status=$(sed -n 's/.* tarnstep=\([^ ]*\).*/\1/p' <<<"$verdict")
  got=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$verdict")
  errs=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$verdict")
  applied=$(sed -n 's/^chipsim: faults applied: //p' "$out")
  unplugged=$(sed -n 's/.* unplugged=\([a-z]*\).*/\1/p' <<<"$verdict")
  [ -n "$unplugged" ] && applied="${applied/unplug/unplug@$unplugged}"
  done_count=$((done_count + 1))

  result="ok"
  if [ -z "$verdict" ]; then
    result="NO VERDICT"; unexpected=$((unexpected + 1))
  elif [ "$outcome" = lost ]; then
    result="LOST"; lost=$((lost + 1))
  elif [ "$expect" = 0 ]; then
    if [ "$outcome" = ok ]; then
      completed=$((completed + 1)); bytes=$((bytes + got))
    else
      result="UNEXPECTED ($outcome)"; unexpected=$((unexpected + 1))
    fi
  elif [ "$unplugged" != "$unplug_at" ]; then
    result="UNEXPECTED (unplugged at '${unplugged}', drawn '${unplug_at}')"; unexpected=$((unexpected + 1))
  elif [ "$outcome" = failed ] && [ "$status" = "$expect" ]; then
    result="ended as drawn"; expected_failures=$((expected_failures + 1))
  else
    result="UNEXPECTED ($outcome, wanted code $expect)"; unexpected=$((unexpected + 1))
  fi
  if [ -n "$unplug_at" ]; then
    unplugs=$((unplugs + 1))
    [ "$result" = "ended as drawn" ] && unplugs_as_drawn=$((unplugs_as_drawn + 1))
  fi
  [ "$status" != 0 ] && [ -n "$status" ] && by_code[$status]=$(( ${by_code[$status]:-0} + 1 ))
  [ -n "$errs" ] && [ "$errs" != 0 ] && chip_errors=$((chip_errors + 1))

  printf '%4d %-6s %-7s %6d B  %-60s -> tarnstep %s, %s\n' "$i" "$protocol" "${second:-none}" "$size" \
    "${applied:-no faults}" "${status:-?}" "$result"
  if [ "$result" != ok ] && [ "$result" != "ended as drawn" ]; then
    echo "     replay: bash bench/soak.sh $count --seed $seed --only $i --keep"
    grep -a '^chipsim: \(error\|verdict\|tarnstep\)' "$out" | sed 's/^/     /'
  fi
done

elapsed=$(( $(date +%s) - start ))
echo
echo "soak: seed $seed: $done_count downloads in ${elapsed}s"
echo "soak: completed $completed, bytes verified $bytes"
codes=""
for code in $(printf '%s\n' "${!by_code[@]}" | sort -n); do codes="$codes code $code: ${by_code[$code]};"; done
echo "soak: failures by result code:${codes:- none}"
echo "soak: ended as drawn $expected_failures (of $unplugs unplugged lines: $unplugs_as_drawn), other failures $unexpected, downloads with chip-side errors $chip_errors"
echo "soak: lost or corrupted $lost"
if (( lost > 0 )); then exit 3; fi
if (( unexpected > 0 )); then exit 1; fi
exit 0
