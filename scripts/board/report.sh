#!/bin/sh
# The systemd board's report (scripts/board.sh, the systemd cases): runs on the board as a unit of
# its own, outside the boot's ordering. While tarnstep@ttyUSB0 runs it notes who the tarnstep
# process runs as; once the download's unit has ended and the boot's jobs are done (or the time
# limit of board_limit_s on the kernel command line comes near), it prints the units' states and
# times and the journal of the download and of the unit that needs the chip, and powers off.
# Every line starts with "board: ".
unit=tarnstep@ttyUSB0.service
user=chip-user.service
procs=/sys/fs/cgroup/system.slice/system-tarnstep.slice/$unit/cgroup.procs
limit=$(sed -n 's/.*board_limit_s=\([0-9]*\).*/\1/p' /proc/cmdline)
deadline=$(( ${limit:-100} - 10 ))

say() { echo "board: $*"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
late() { [ "$(cut -d. -f1 /proc/uptime)" -ge "$deadline" ]; }

say "init started uptime=$(uptime_s) pid1=$(cat /proc/1/comm)"

# The download: its process as the kernel sees it, sampled while the unit runs.
seen=""
while :; do
  if [ -z "$seen" ] && [ -r "$procs" ]; then
    for pid in $(cat "$procs" 2>/dev/null); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tarnstep ] || continue
      status=$(grep -E '^(Uid|Gid|Groups|CapEff|CapBnd|NoNewPrivs):' "/proc/$pid/status" | tr -s '\t ' '  ' | paste -sd' ')
      [ -n "$status" ] && { say "tarnstep process pid=$pid $status"; seen=1; }
    done
  fi
  state=$(systemctl show -P ActiveState "$unit")
  case "$state" in active|failed) break ;; esac
  if late; then say "gave up waiting: $unit is $state at uptime $(uptime_s)"; break; fi
  sleep 0.05
done
if [ -z "$seen" ]; then
  say "tarnstep process never seen; modules: $(cut -d' ' -f1 /proc/modules | paste -sd' ');" \
      "ttys: $(ls /sys/class/tty | grep -v '^tty[0-9]*$' | paste -sd' ')"
fi

# The rest of the boot: every job but this report's own has ended.
while [ "$(systemctl list-jobs --no-legend | grep -vc 'board-report\.service')" != 0 ]; do
  if late; then say "gave up waiting for jobs: $(systemctl list-jobs --no-legend | paste -sd';')"; break; fi
  sleep 0.2
done

for u in multi-user.target "$unit" "$user"; do
  say "unit $u $(systemctl show -p ActiveState -p Result -p InactiveExitTimestampMonotonic \
                   -p ActiveEnterTimestampMonotonic -p InactiveEnterTimestampMonotonic "$u" | paste -sd' ')"
done
journalctl -b --no-pager -o cat -u "$unit" | sed 's/^/board: journal| /'
journalctl -b --no-pager -o cat -u "$user" | sed 's/^/board: journal-user| /'
say "done status=0 uptime=$(uptime_s)"
systemctl --force --force poweroff
