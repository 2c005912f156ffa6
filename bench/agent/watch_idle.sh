#!/bin/sh
# The cost of the controller's tunnel watch: two idle controllers side by
# side for DURATION seconds, one with the watch (the default) and one with
# PELMAR_RECONNECT=0 (the floor), each with a tunnel record that points at a
# live OpenVPN management interface (a daemon with the null device and no
# peer, so the watch looks at it every tick and finds nothing to do). Reports
# each one's CPU time (user + system, from /proc) and resident memory, and the
# ratios. Under root the controllers run as nobody, since they refuse root.
#
#   bench/agent/watch_idle.sh <build dir> [seconds]     (default 600)
set -eu
build=${1:?usage: watch_idle.sh BUILD_DIR [SECONDS]}
duration=${2:-600}
pelmar="$build/bin/pelmar"
work=$(mktemp -d)
vpn="" with="" without=""
cleanup() {
  for p in $with $without $vpn; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

as_agent=""
if [ "$(id -u)" -eq 0 ]; then
  as_agent="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# utime + stime in clock ticks (fields 14 and 15 of /proc/PID/stat).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

. "$(dirname "$0")/../idle_openvpn.sh"
start_idle_openvpn "$work"

start_agent() { # NAME RECONNECT-SETTING
  mkdir -m 755 "$work/$1"
  write_tunnel_record "$work/$1"
  [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$work/$1/pelmar"
  XDG_CONFIG_HOME="$work/$1" PELMAR_RECONNECT="$2" $as_agent "$pelmar" agent </dev/null >"$work/$1.out" 2>&1 &
  echo $!
}
chmod 755 "$work"
with=$(start_agent with 1)
without=$(start_agent without 0)
sleep 1
c0_with=$(cpu_ticks "$with") c0_without=$(cpu_ticks "$without")
sleep "$duration"
c1_with=$(cpu_ticks "$with") c1_without=$(cpu_ticks "$without")

awk -v d="$duration" -v hz="$(getconf CLK_TCK)" \
  -v cw=$((c1_with - c0_with)) -v cn=$((c1_without - c0_without)) \
  -v rw="$(status_kb "$with" VmRSS)" -v rn="$(status_kb "$without" VmRSS)" \
  -v hw="$(status_kb "$with" VmHWM)" -v hn="$(status_kb "$without" VmHWM)" 'BEGIN {
  printf "idle for %d s, CPU time (user+system): with the watch %.2f s, without %.2f s\n", d, cw / hz, cn / hz
  if (cn > 0) printf "CPU ratio %.2fx (target 1.2x)\n", cw / cn
  else printf "CPU ratio: the floor used no measurable CPU (under one tick of %.3f s); the watch used %.4f%% of one core\n", 1 / hz, 100 * cw / hz / d
  printf "RSS: with the watch %d KiB (peak %d), without %d KiB (peak %d); ratio %.2fx (target 1.2x)\n", rw, hw, rn, hn, rw / rn
}'
