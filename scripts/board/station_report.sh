#!/bin/sh
# The flashing station's report (scripts/board/station.sh): runs on the board as the systemd
# board's report unit, outside the boot's ordering, and types no command that flashes. Once the
# boot's jobs are done it says what is there (no adapter, no instance), then relays the journal's
# lines about the downloads as they come, so that the host knows when to plug what. Once
# board_station_outcomes outcome lines are in the journal and no instance is still starting (or
# the time limit of board_limit_s on the kernel command line comes near), it prints the
# station's summary as docs/station.md gives it, the instances' states, the tarnstep processes
# left, and what udevd said about the station's rule, and powers off. Every line starts with
# "board: ".
limit=$(sed -n 's/.*board_limit_s=\([0-9]*\).*/\1/p' /proc/cmdline)
outcomes=$(sed -n 's/.*board_station_outcomes=\([0-9]*\).*/\1/p' /proc/cmdline)
deadline=$(( ${limit:-100} - 10 ))

say() { echo "board: $*"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
late() { [ "$(cut -d. -f1 /proc/uptime)" -ge "$deadline" ]; }
# The instances systemd knows, but the boot's own, which the case masks.
instances() { systemctl list-units --all --no-legend --plain 'tarnstep@*' | grep -v ' masked ' | cut -d' ' -f1-4 | paste -sd';'; }
summary() { journalctl -b -u 'tarnstep@*' -o cat --grep '^tarnstep on '; }
# tarnstep processes, from the kernel's own list.
loaders() { for c in /proc/[0-9]*/comm; do [ "$(cat "$c" 2>/dev/null)" = tarnstep ] && echo "${c%/comm}"; done | paste -sd' '; }

say "init started uptime=$(uptime_s) pid1=$(cat /proc/1/comm)"
while [ "$(systemctl list-jobs --no-legend | grep -vc 'board-report\.service')" != 0 ]; do
  if late; then say "gave up waiting for jobs: $(systemctl list-jobs --no-legend | paste -sd';')"; break; fi
  sleep 0.2
done
# From here on, every journal line about a download, with the board's monotonic time.
journalctl -f -n 0 -o short-monotonic | grep --line-buffered 'tarnstep' | grep --line-buffered -v 'File downloaded' |
  sed -u 's/^/board: follow| /' &
sleep 1
say "station ready uptime=$(uptime_s) instances=[$(instances)] usb-ttys=[$(ls /sys/class/tty | grep -E '^tty(USB|ACM)' | paste -sd' ')] loaders=[$(loaders)]"

while :; do
  seen=$(summary | grep -c .)
  if [ "$seen" -ge "${outcomes:-1}" ] && ! instances | grep -q activating; then break; fi
  if late; then say "gave up waiting: $seen outcome lines, instances [$(instances)] at uptime $(uptime_s)"; break; fi
  sleep 1
done
summary | sed 's/^/board: summary| /'
systemctl list-units --all --no-legend --plain 'tarnstep@*' | grep -v ' masked ' | while read -r u _; do
  say "instance $u $(systemctl show -p ActiveState -p SubState -p Result "$u" | paste -sd' ')"
done
say "loaders left=[$(loaders)]"
journalctl -b -o cat -u systemd-udevd | grep -F 'tarnstep' | sed 's/^/board: udevd| /'
say "done status=0 uptime=$(uptime_s)"
systemctl --force --force poweroff
