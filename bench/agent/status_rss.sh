#!/bin/sh
# Times the controller's "status" over its socket against a live OpenVPN
# management interface, next to the same management exchange done directly
# by the same minimal C client (the floor; OpenVPN serves one management
# client at a time and the controller holds one connection to follow the
# tunnel, so the floor runs before the controller starts and after it ends,
# half of the requests each), and reads the controller's
# resident memory after start and after the requests, next to an idle
# program linked like pelmar. OpenVPN runs as a daemon with the null device
# and no peer (no tun needed). Under root the controller and its client run
# as nobody, since the controller refuses root.
#
#   bench/agent/status_rss.sh <build dir> [requests]     (default 1000)
set -eu
build=${1:?usage: status_rss.sh BUILD_DIR [REQUESTS]}
count=${2:-1000}
pelmar="$build/bin/pelmar"
client="$build/bin/agent_status_client"
floor="$build/bin/agent_idle_floor"
work=$(mktemp -d)
vpn="" agent="" idle=""
cleanup() {
  for p in $agent $idle $vpn; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

as_agent=""
if [ "$(id -u)" -eq 0 ]; then
  as_agent="setpriv --reuid=nobody --regid=nogroup --clear-groups"
fi
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

. "$(dirname "$0")/../idle_openvpn.sh"
start_idle_openvpn "$work"

write_tunnel_record "$work"
chmod 755 "$work"
[ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$work/pelmar" "$work/pw"

half=$((count / 2))
set -- $($as_agent "$client" mgmt "$port" "$work/pw" "$half")
floor_a_median=$1 floor_a_p99=$2

XDG_CONFIG_HOME="$work" $as_agent "$pelmar" agent </dev/null >"$work/agent.out" 2>&1 &
agent=$!
for _ in $(seq 100); do
  grep -q 'Pelmar controller ready.' "$work/agent.out" 2>/dev/null && break
  sleep 0.05
done
sock="$work/pelmar/agent.sock"
rss_start=$(rss_kb "$agent")

# The controller takes its management connection as it starts.
sleep 1
set -- $($as_agent "$client" unix "$sock" "$count")
via_median=$1 via_p99=$2
rss_after=$(rss_kb "$agent")
$as_agent "$client" unix "$sock" "$count" >/dev/null
rss_again=$(rss_kb "$agent")
kill "$agent"
wait "$agent" 2>/dev/null || true
agent=""
set -- $($as_agent "$client" mgmt "$port" "$work/pw" "$half")
floor_b_median=$1 floor_b_p99=$2
# The floor: the mean of its two halves' medians and p99s.
floor_median=$(((floor_a_median + floor_b_median) / 2))
floor_p99=$(((floor_a_p99 + floor_b_p99) / 2))

"$floor" &
idle=$!
sleep 0.3
rss_floor=$(rss_kb "$idle")

awk -v vm="$via_median" -v vp="$via_p99" -v fm="$floor_median" -v fp="$floor_p99" \
  -v rs="$rss_start" -v ra="$rss_after" -v rg="$rss_again" -v rf="$rss_floor" -v n="$count" 'BEGIN {
  printf "status over the socket (%d requests): median %d us, p99 %d us\n", n, vm, vp
  printf "management exchange directly (floor):  median %d us, p99 %d us\n", fm, fp
  printf "ratio: median %.2fx, p99 %.2fx (target 1.5x)\n", vm / fm, vp / fp
  printf "controller RSS: %d KiB after start, %d KiB after %d requests, %d KiB after %d more\n", rs, ra, n, rg, n
  printf "idle program linked like pelmar (floor): %d KiB; ratio %.2fx (target 1.5x)\n", rf, rs / rf
  printf "growth over the second %d requests: %d KiB\n", n, rg - ra
}'
