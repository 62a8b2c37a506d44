#!/usr/bin/env bash
# The board-farm suite: LAVA's dispatcher (Debian's lava-dispatcher, installed without its
# recommended packages) runs the example job of packaging/lava on the example device, whose
# flasher deploy method runs tarnstep against the chip emulator on a pseudo-terminal. The port is
# a link named like /dev/serial/by-path/..., as a farm names its adapters. Three jobs:
#   complete  a whole download (offset requests, switch to 3000000): Complete, tarnstep status 0,
#             and the chip holds the job's image byte for byte;
#   silent    the chip stops in the middle (chipsim --fault silent): Incomplete, status 4 and
#             tarnstep's message in the job's log (this one takes tarnstep's 20 s);
#   unplug    the chip's line goes away in the middle: Incomplete, status 7 and the lost port.
# In each, tarnstep's progress (TARNSTEP_PROGRESS=lines, set by the device type) is in messages
# of its own, at least the first and the last, with no carriage return anywhere in the log; in
# the complete job the last is the whole image, and the lost port's line is a message of its own.
# Outcomes are read from what LAVA writes: the job's result file (pass: Complete, fail:
# Incomplete, as the server takes it) and its log ("Returned STATUS" and tarnstep's lines).
# The device dictionary is rendered as lava-server renders it, over the server's own base
# template (taken from Debian's lava-server package, which is not installed), and the device
# configuration and the job are checked against LAVA's schemas.
#
#   bash scripts/farm.sh          (as root: lava-run runs as root only)
#
# Programs: $TARNSTEP and $CHIPSIM if set, otherwise the release build (scripts/release.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
. "$root/scripts/release.sh"
suite_start=$(date +%s)
fail() { echo "farm: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "lava-run runs as root only: run the suite as root (or with sudo)"
build="$root/build/farm"
mkdir -p "$build"

# --- lava-dispatcher, started as nothing ---------------------------------------------------------
# Its packages bring daemons (udev, mdadm, lvm2's monitor, lava-worker) that nothing here needs:
# a policy-rc.d, for the install only where the machine has none, keeps them from starting, and
# the units lava-dispatcher enables are disabled again, so that none starts at the next boot.
if ! dpkg-query -W -f='${Status}' lava-dispatcher 2>/dev/null | grep -q "install ok installed"; then
  echo "=== farm: installing lava-dispatcher (without recommended packages)"
  t0=$(date +%s)
  policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# only while scripts/farm.sh installs lava-dispatcher\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt_get_waiting update -qq
  apt_get_waiting install -y -qq --no-install-recommends lava-dispatcher >/dev/null
  if [ "$own_policy" = 1 ]; then rm -f "$policy"; trap - EXIT; fi
  systemctl disable --quiet lava-worker.service lava-dispatcher-host.socket
  echo "farm: lava-dispatcher $(dpkg-query -W -f='${Version}' lava-dispatcher) installed in $(( $(date +%s) - t0 )) s"
fi
version=$(dpkg-query -W -f='${Version}' lava-dispatcher)

# --- lava-server's device-type templates, for rendering as the server does ------------------------
types="$build/lava-server-$version/usr/share/lava-server/device-types"
if [ ! -f "$types/base.jinja2" ]; then
  dl=$(mktemp -d)
  chown _apt "$dl" 2>/dev/null || true       # apt fetches as _apt where it can write
  (cd "$dl" && { apt-get download -qq "lava-server=$version" 2>/dev/null ||
                 { apt_get_waiting update -qq && apt-get download -qq "lava-server=$version"; }; })
  rm -rf "$build/lava-server-$version"
  dpkg-deb -x "$dl"/lava-server_*.deb "$build/lava-server-$version"
  rm -rf "$dl"
  [ -f "$types/base.jinja2" ] || fail "lava-server $version has no base.jinja2"
fi

# --- programs -------------------------------------------------------------------------------------
if [ -z "${TARNSTEP:-}" ] || [ -z "${CHIPSIM:-}" ]; then
  ensure_packages "${BUILD_PACKAGES[@]}"
  release_build release --target tarnstep --target chipsim_tool >/dev/null
  TARNSTEP=$RELEASE_DIR/loader/tarnstep
  CHIPSIM=$RELEASE_DIR/tools/chipsim/chipsim
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/farm.XXXXXX")
chip_pid=""
cleanup() {
  [ -z "$chip_pid" ] || kill "$chip_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The adapter's name as udev would make it; each job points it at its own chip's terminal.
link="$work/dev/serial/by-path/pci-0000:00:14.0-usb-0:2.1:1.0-port0"
mkdir -p "$(dirname "$link")"
image="$work/chip.bin"
"$CHIPSIM" --make-image "$image" --size 16384 --seed 29 >/dev/null

# The example dictionary with the link for its port and the program under test.
examples="$root/packaging/lava"
mkdir -p "$work/devices"
sed "s|^{% set tarnstep_port = .*|{% set tarnstep_port = '$link' %}|" \
  "$examples/tarnstep-board-01.jinja2" > "$work/devices/board.jinja2"
grep -qF "'$link'" "$work/devices/board.jinja2" || fail "the example dictionary sets no tarnstep_port"
echo "{% set tarnstep_command = '$TARNSTEP' %}" >> "$work/devices/board.jinja2"

# Render the dictionary (a sandboxed Jinja2 over the device, then the device-type directories,
# trimming blocks, as lava-server does) and point the example job at the local image; both are
# checked against LAVA's schemas, as the server checks a device and a submission.
/usr/bin/python3 - "$work/devices" "$examples" "$types" "$examples/tarnstep-flash.yaml" \
  "file://$image" "$work" <<'EOF'
import sys, yaml
from jinja2 import FileSystemLoader
from jinja2.sandbox import SandboxedEnvironment
from lava_common.schemas import validate as validate_job
from lava_common.schemas.device import validate as validate_device

devices, examples, types, job_file, url, work = sys.argv[1:]
env = SandboxedEnvironment(loader=FileSystemLoader([devices, examples, types]),
                           autoescape=False, trim_blocks=True)
device = yaml.safe_load(env.get_template("board.jinja2").render())
validate_device(device)
with open(f"{work}/device.yaml", "w") as f:
    yaml.safe_dump(device, f)
print("farm: flasher command:", device["actions"]["deploy"]["methods"]["flasher"]["commands"])

with open(job_file) as f:
    job = yaml.safe_load(f)
validate_job(job)
deploy = next(a["deploy"] for a in job["actions"] if "deploy" in a)
deploy["images"]["image"]["url"] = url
with open(f"{work}/job.yaml", "w") as f:
    yaml.safe_dump(job, f)
EOF

# Every message of a dispatcher log, one a line: the log is one mapping a line. The dispatcher
# runs the flasher's commands on a pseudo-terminal, whose line ends (CR LF) leave a carriage
# return at the end of each of their messages: that one is dropped, any other stays.
log_messages() {
  /usr/bin/python3 -c '
import sys, yaml
for line in open(sys.argv[1]):
    msg = yaml.safe_load(line).get("msg")
    if isinstance(msg, str):
        print(msg[:-1] if msg.endswith("\r") else msg)' "$1"
}

# run_job NAME OUTCOME STATUS MESSAGE CHIPSIM-OPTION...
#   the job must end OUTCOME (Complete or Incomplete), its log hold "Returned STATUS" and a line
#   of tarnstep's output containing MESSAGE.
run_job() {
  local name=$1 outcome=$2 status=$3 message=$4; shift 4
  local dir="$work/$name" t0 result lava_status=0
  mkdir -p "$dir"
  echo "=== farm: job $name (chipsim $*)"
  t0=$(date +%s)
  "$CHIPSIM" --second-rate 3000000 --image "$image" --timeout-s 120 "$@" > "$dir/chip.log" 2>&1 &
  chip_pid=$!
  local pty="" i
  for ((i = 0; i < 100; i++)); do
    pty=$(sed -n 's/^chipsim: chip waiting on \([^ ]*\) .*/\1/p' "$dir/chip.log")
    [ -n "$pty" ] && break
    sleep 0.1
  done
  [ -n "$pty" ] || { cat "$dir/chip.log" >&2; fail "$name: the chip emulator did not start"; }
  ln -sfn "$pty" "$link"

  timeout 300 lava-run --job-id "farm-$$-$name" --output-dir "$dir/out" \
    --device "$work/device.yaml" "$work/job.yaml" > "$dir/lava.out" 2> "$dir/lava.log" || lava_status=$?
  kill "$chip_pid" 2>/dev/null || true          # a chip left waiting ends with its verdict
  wait "$chip_pid" || true
  chip_pid=""
  log_messages "$dir/lava.log" > "$dir/messages"

  local problems=()
  if [ -f "$dir/out/result.yaml" ]; then
    result=$(/usr/bin/python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["result"])' \
      "$dir/out/result.yaml")
  else
    result="none (lava-run status $lava_status)"
  fi
  local got=Incomplete
  [ "$result" = pass ] && got=Complete
  [ "$got" = "$outcome" ] || problems+=("the job is $got (result: $result), not $outcome")
  grep -qE "^Returned $status in [0-9]+ seconds$" "$dir/messages" ||
    problems+=("the log has no 'Returned $status': $(grep -E '^Returned ' "$dir/messages" || echo none)")
  grep -E '^>> ' "$dir/messages" | grep -qF -- "$message" ||
    problems+=("tarnstep's output in the log has no '$message'")
  if [ "$outcome" = Complete ]; then
    grep -q "^chipsim: verdict ok .* match=1 bytes=16384 " "$dir/chip.log" ||
      problems+=("the chip did not receive the job's image: $(tail -n 1 "$dir/chip.log")")
  fi
  local progress
  progress=$(grep -E '^>> File downloaded: +[0-9]+: +16384$' "$dir/messages" || true)
  ! grep -q $'\r' "$dir/messages" || problems+=("a carriage return in the log: progress rewritten in place")
  [ "$(grep -c . <<< "$progress")" -ge 2 ] ||
    problems+=("not two progress lines of their own in the log: $(grep -F 'File downloaded' "$dir/messages" | head -c 300)")
  if [ "$outcome" = Complete ] && [ "$(tail -n 1 <<< "$progress")" != ">> File downloaded:    16384:   16384" ]; then
    problems+=("the last progress line is not the whole image: $(tail -n 1 <<< "$progress")")
  fi
  if [ "$name" = unplug ] && ! grep -qE "^>> Lost serial port " "$dir/messages"; then
    problems+=("the lost port's line is not a message of its own")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    echo "--- LAVA's log of job $name:" >&2; cat "$dir/messages" >&2
    echo "--- the chip:" >&2; cat "$dir/chip.log" >&2
    local p
    for p in "${problems[@]}"; do echo "farm: job $name: $p" >&2; done
    exit 1
  fi
  echo "farm: job $name: $got, tarnstep exit status $status in LAVA's log ($(( $(date +%s) - t0 )) s)"
}

run_job complete Complete 0 "Download Complete" --protocol offset
run_job silent Incomplete 4 "0xa5,0xaa,0xab or 0xa7 is not received in 20000 ms" --protocol length --fault silent
run_job unplug Incomplete 7 "Lost serial port $link: " --protocol offset --fault unplug --unplug-at transfer

echo "=== farm: passed in $(( $(date +%s) - suite_start )) s"
