#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: the administrator's policy loaded with
# real nft into the sandbox's own network namespace, and probes run as the
# desktop user to addresses behind an uplink of its own, where nothing
# answers. A UDP or ICMP probe fails at once ("Operation not permitted": the
# rules dropped it) or is sent; a TCP connect gets no answer either way. A
# counter on the way out (postrouting, after every filter) counts what left.
#
#   policy_steps.sh enforce | crashes | full-tunnel
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

policy=/etc/pelmar/policy.conf

uplink() {
  # A veth pair whose far end holds no address: what is sent to 192.0.2.0/24
  # or 2001:db8::/64 leaves on uplink0 and goes nowhere.
  ip link add uplink0 type veth peer name uplink1
  sysctl -qw net.ipv6.conf.uplink0.accept_dad=0 net.ipv6.conf.uplink1.accept_dad=0 \
    net.ipv4.ping_group_range="0 2147483647"
  ip addr add 192.0.2.1/24 dev uplink0
  ip -6 addr add 2001:db8::1/64 dev uplink0 nodad
  ip link set uplink1 up
  ip link set uplink0 up
  # Fixed neighbours: no address resolution, so no late "host unreachable".
  local a
  for a in 192.0.2.7 192.0.2.9 2001:db8::9; do
    ip neigh replace "$a" lladdr 02:00:00:00:00:09 dev uplink0 nud permanent
  done
  nft -f - <<'NFT'
table inet probe_count {
  chain out {
    type filter hook postrouting priority 500; policy accept;
    oifname "uplink0" ip daddr 192.0.2.0/24 counter
    oifname "uplink0" ip6 daddr 2001:db8::/64 counter
  }
}
NFT
  counted >"$SANDBOX_DIR/counted"
}
counted() {
  nft list chain inet probe_count out | sed -n 's/.*\(ip6\{0,1\} daddr [^ ]*\) counter packets \([0-9]*\).*/\1 \2/p'
}
# What left on the uplink since the last call.
left() {
  counted >"$SANDBOX_DIR/counted.now"
  awk 'NR == FNR { before[$1 " " $2 " " $3] = $4; next } { print "left to " $1 " " $2 " " $3 ": " $4 - before[$1 " " $2 " " $3] }' \
    "$SANDBOX_DIR/counted" "$SANDBOX_DIR/counted.now"
  mv "$SANDBOX_DIR/counted.now" "$SANDBOX_DIR/counted"
}
probe() {  # probe KIND ADDRESS PORT, as the desktop user
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups env -i /usr/bin/python3 -c '
import socket, sys
kind, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
try:
    if kind == "tcp":
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(0.5)
        s.connect((addr, port))
    elif kind == "udp":
        socket.socket(family, socket.SOCK_DGRAM).sendto(b"probe", (addr, port))
    else:
        proto, echo = (socket.IPPROTO_ICMP, b"\x08") if family == socket.AF_INET else (socket.IPPROTO_ICMPV6, b"\x80")
        socket.socket(family, socket.SOCK_DGRAM, proto).sendto(echo + b"\0\0\0\0\0\0\0", (addr, 0))
    print(f"{kind} {addr} {port}: sent")
except socket.timeout:
    print(f"{kind} {addr} {port}: no answer")
except OSError as e:
    print(f"{kind} {addr} {port}: {e.strerror}")
' "$@"
}
probes() {
  probe tcp 192.0.2.9 443
  probe udp 192.0.2.9 53
  probe icmp 192.0.2.9 0
  probe tcp 2001:db8::9 443
  probe udp 2001:db8::9 53
  probe tcp 192.0.2.7 80
  left
}
load() {
  echo "# pelmar lockdown-load"
  /usr/local/bin/pelmar lockdown-load 2>&1
  echo "[exit $?]"
}
# The table's chains and their policies, and the first output rule's digest.
table() {
  if nft list table inet pelmar_lockdown >"$SANDBOX_DIR/table" 2>/dev/null; then
    echo "table: $(grep -o 'hook [a-z]* priority filter; policy [a-z]*' "$SANDBOX_DIR/table" | cut -d' ' -f2,6 | tr '\n' ' ')"
  else
    echo "table: none"
  fi
}
digest() {
  nft list chain inet pelmar_lockdown output 2>/dev/null | grep -o 'comment "policy [0-9a-f]*"'
}
elements() {
  nft list table inet pelmar_lockdown |
    sed -n 's/session-[A-Za-z0-9]*/session-X/g; s/"tun[0-9]*"/"tunN"/; s/^\t*elements = /elements: /p'
}
doctor_lockdown() {
  echo "\$ pelmar doctor"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar doctor 2>&1 |
    grep -E 'ockdown|Traffic'
}
openvpn_pid() {
  cut -d' ' -f2 /run/pelmar/session-*/openvpn.process 2>/dev/null | head -n 1
}

case ${1:?} in
  enforce)
    uplink
    printf 'lockdown = on\n# the portal, for sign-in\nallow = 192.0.2.7 tcp 80\n' >"$policy"
    echo "# without rules"
    probes
    pelmar lockdown-load
    load
    table
    probes
    # A policy it refuses keeps the rules in force, for a bad line and for one others may change.
    before=$(digest)
    printf 'lockdown = on\nlockdwn = off\n' >"$policy"
    load
    chmod 0666 "$policy"
    printf 'lockdown = off\n' >"$policy"
    load
    chmod 0644 "$policy"
    [ "$(digest)" = "$before" ] && echo "rules unchanged"
    probes
    # Lockdown off takes the table away; on again, allow-lan lets the LAN through.
    load
    table
    printf 'lockdown = on\nallow-lan = on\nallow = 2001:db8::/64 udp 53\n' >"$policy"
    load
    probe tcp 192.0.2.9 443
    probe udp 2001:db8::9 53
    probe tcp 2001:db8::9 443
    left
    # The captive-portal exception: only where the policy allows it, DNS and web only, until a reload.
    printf 'lockdown = on\n' >"$policy"
    load
    pelmar captive-portal
    printf 'lockdown = on\ncaptive-portal = 5\n' >"$policy"
    load
    pelmar captive-portal
    probe tcp 192.0.2.9 443
    probe udp 192.0.2.9 53
    probe tcp 192.0.2.9 22
    probe udp 192.0.2.9 123
    left
    load
    probe tcp 192.0.2.9 443
    left
    ;;
  crashes)
    uplink
    printf 'lockdown = on\n' >"$policy"
    # No table yet: the first tunnel start loads it.
    table
    doctor_lockdown
    pelmar status
    login
    pelmar connect
    table
    doctor_lockdown
    elements
    probes
    # OpenVPN killed: the table and the tunnel's elements stay, nothing leaves.
    pid=$(openvpn_pid)
    kill -KILL "$pid"
    while [ -e "/proc/$pid" ]; do sleep 0.05; done
    table
    probes
    # A helper killed in the middle of a start.
    pelmar disconnect >/dev/null
    pelmar connect >"$SANDBOX_DIR/connect.out" 2>&1 &
    while ! ls /run/pelmar/session-*/openvpn.owner >/dev/null 2>&1 || [ "$(ls -d /run/pelmar/session-* | wc -l)" -lt 2 ]; do
      sleep 0.02
    done
    # This PID namespace is the sandbox's own: the helper is the one process of that command line.
    kill -KILL "$(pgrep -f -- '^/usr/local/bin/pelmar vpn-helper-connect$' | head -n 1)" && echo "helper killed"
    wait
    table
    probes
    # The next start takes out what the dead tunnels left.
    pelmar connect
    elements
    pelmar disconnect
    after_stop
    ;;
  full-tunnel)
    # No lockdown: a full tunnel without IPv6 still keeps IPv6 from going around it.
    uplink
    ip -6 route add default via 2001:db8::fe dev uplink0
    ip neigh replace 2001:db8::fe lladdr 02:00:00:00:00:fe dev uplink0 nud permanent
    nft add rule inet probe_count out oifname "uplink0" ip6 daddr 2001:db8:5::/48 counter
    probe udp 2001:db8:5::9 53
    left
    login
    pelmar connect
    echo "routes: $(ip -6 route show ::/1; ip -6 route show 8000::/1)" | sed 's/tun[0-9]*/tunN/g' | tr -s ' \n' ' '
    echo
    probe udp 2001:db8:5::9 53
    probe tcp 2001:db8:5::9 443
    left
    pelmar disconnect
    echo "routes: $(ip -6 route show ::/1; ip -6 route show 8000::/1)"
    probe udp 2001:db8:5::9 53
    left
    after_stop
    ;;
esac
