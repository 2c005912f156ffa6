#!/bin/sh
# The cost of pelmar-desktop at rest: the window open under a headless X
# server for DURATION seconds, asking its controller for the status once a
# second, with a tunnel record that points at a live OpenVPN management
# interface (a daemon with the null device and no peer). Next to it, the
# floor: a second controller with the same record that nobody asks. Reports
# the window's CPU time and resident memory, and the controller's CPU time
# with the window next to the floor's (what the polling costs the
# controller). Under root everything runs as nobody.
#
#   bench/desktop/idle.sh <build dir> [seconds]     (default 600)
set -eu
build=${1:?usage: idle.sh BUILD_DIR [SECONDS]}
duration=${2:-600}
pelmar="$build/bin/pelmar"
desktop="$build/bin/pelmar-desktop"
work=$(mktemp -d)
vpn="" xvfb="" bus="" with="" without="" window=""
cleanup() {
  for p in $window $with $without $bus $xvfb $vpn; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

as_user=""
if [ "$(id -u)" -eq 0 ]; then
  as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# utime + stime in clock ticks (fields 14 and 15 of /proc/PID/stat).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

. "$(dirname "$0")/../idle_openvpn.sh"
start_idle_openvpn "$work"
chmod 755 "$work"
[ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$work"

# The X server picks a free display and says which once it takes connections;
# it listens on an abstract socket only and takes no lock file in /tmp.
$as_user Xvfb -screen 0 800x640x24 -nolisten tcp -nolisten unix -nolock -displayfd 3 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=:$(cat "$work/display")
$as_user dbus-daemon --session --address="unix:path=$work/bus" --fork --print-pid >"$work/bus.pid"
bus=$(cat "$work/bus.pid")

start_agent() { # NAME
  mkdir -m 755 "$work/$1"
  write_tunnel_record "$work/$1"
  [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$work/$1"
  XDG_CONFIG_HOME="$work/$1" $as_user "$pelmar" agent </dev/null >"$work/$1.out" 2>&1 &
  echo $!
}
with=$(start_agent with)
without=$(start_agent without)
sleep 1
HOME="$work/with" XDG_CONFIG_HOME="$work/with" DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus" \
  NO_AT_BRIDGE=1 $as_user "$desktop" >"$work/desktop.log" 2>&1 &
window=$!
# Past its start: the window, its first status and its first drawing.
sleep 5
c0_window=$(cpu_ticks "$window") c0_with=$(cpu_ticks "$with") c0_without=$(cpu_ticks "$without")
r0_window=$(status_kb "$window" VmRSS)
sleep "$duration"
c1_window=$(cpu_ticks "$window") c1_with=$(cpu_ticks "$with") c1_without=$(cpu_ticks "$without")

awk -v d="$duration" -v hz="$(getconf CLK_TCK)" \
  -v cw=$((c1_window - c0_window)) -v ca=$((c1_with - c0_with)) -v cf=$((c1_without - c0_without)) \
  -v r0="$r0_window" -v rw="$(status_kb "$window" VmRSS)" -v hw="$(status_kb "$window" VmHWM)" \
  -v ra="$(status_kb "$with" VmRSS)" -v rf="$(status_kb "$without" VmRSS)" 'BEGIN {
  printf "idle for %d s with the window open\n", d
  printf "window: CPU time %.2f s (%.3f%% of one core); RSS %d KiB at the start, %d KiB at the end (peak %d)\n", cw / hz, 100 * cw / hz / d, r0, rw, hw
  printf "controller asked once a second: CPU time %.2f s; the same controller unasked: %.2f s\n", ca / hz, cf / hz
  printf "controller RSS: asked %d KiB, unasked %d KiB\n", ra, rf
}'
echo "window output: $(wc -c <"$work/desktop.log") bytes"
