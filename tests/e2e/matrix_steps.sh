#!/bin/bash
# Runs inside tests/e2e/sandbox.sh with two VPN servers (vpn-one, vpn-two) set
# up as one row of matrix_e2e_test's table: `pelmar agent` of the desktop user
# with a notification stand-in on a private session bus and a stand-in logind
# on a private system bus, real sudo, the real helper and real OpenVPN. Every
# row runs the same script: connect through the controller, status, what the
# tunnel got (address, routes, DNS where pushed), the row's own stretch
# (HOLD), a drop that the controller must bring back, switch, disconnect, and
# nothing comes back. Writes a transcript to compare whole; lines starting
# "TIMING " carry measured times and are taken out before the comparison.
#
#   matrix_steps.sh HOLD
#   HOLD: none | renegotiations | token-expires | keepalive-paused | server-restarted |
#         kill-device | kill-removed-device | keeps-closing
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

hold=${1:?}
as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
}
install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$PELMAR_BIN_DIR/bus_standin" "$SANDBOX_DIR/"
request() {
  printf '> %s\n' "$1"
  as_user "$SANDBOX_DIR/agent_request" "$config/agent.sock" "$1" 2>&1
}
# Seconds since $1 (a date +%s.%N), to a tenth.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
# Waits (at most $2 s) until the command $1 succeeds; says so, or that it did not.
await() {
  local what=$1 bound=$2 i
  for ((i = 0; i < bound * 10; i++)); do eval "$what" && return 0; sleep 0.1; done
  echo "not within $bound s: $what"
  return 1
}
client_log() { echo /run/pelmar/session-*/openvpn.log | tr ' ' '\n' | tail -n 1; }
client_pid() { pgrep -f -- '--config /run/pelmar/'; }
# Lines of the newest client log that match $1.
log_count() {
  local n
  n=$(grep -c -- "$1" "$(client_log)" 2>/dev/null)
  echo "${n:-0}"
}

# The user's session bus and the notification stand-in.
busdir=$SANDBOX_DIR/user-bus
install -d -o "$SANDBOX_UID" -g "$SANDBOX_GID" -m 0700 "$busdir"
session_bus=unix:path=$busdir/session
as_user dbus-daemon --session --address="$session_bus" --fork --print-pid >/dev/null
notes=$busdir/notifications
as_user env DBUS_SESSION_BUS_ADDRESS="$session_bus" "$SANDBOX_DIR/bus_standin" notifications "$notes" \
  >"$SANDBOX_DIR/standin.out" 2>&1 &
await 'grep -qs ready "$SANDBOX_DIR/standin.out"' 10 || exit 1
# The system bus, where logind announces the end of a suspend: a wake-up
# makes the controller look at its tunnel at once.
# (With --resolved the sandbox already runs that bus.)
mkdir -p /run/dbus
[ -S /run/dbus/system_bus_socket ] ||
  dbus-daemon --config-file="$(dirname "$0")/system_bus.conf" --fork --print-pid >/dev/null
await '[ -S /run/dbus/system_bus_socket ]' 10 || exit 1
wake() { "$SANDBOX_DIR/bus_standin" wake; }
# True once $2 (default 1) notifications start with $1.
noted() {
  local n
  n=$(grep -c "^$1" "$notes" 2>/dev/null)
  [ "${n:-0}" -ge "${2:-1}" ]
}
connected() { [[ $(pelmar status) == *$'\n'Connected* ]]; }

login >/dev/null
# Started straight from here (not through a shell function) so that $! is the controller.
setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
  env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" DBUS_SESSION_BUS_ADDRESS="$session_bus" \
  /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
agent=$!
await '[ -s "$SANDBOX_DIR/agent.out" ]' 10 || exit 1

# The VPN server of vpn-one and its management interface (rows that give it
# one: "management @DIR@/management.sock unix").
sdir=$(dirname "$VPN_SERVER_LOG")
server_management() {
  python3 - "$1" "$sdir/management.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[2])
f = s.makefile("rwb", buffering=0)
f.readline()  # the greeting; input sent before it is lost
f.write((sys.argv[1] + "\n").encode())
data = f.readline()
f.write(b"quit\n")
for line in data.decode().splitlines():
    if line.startswith(("SUCCESS:", "ERROR:")):
        print("server: " + line)
PY
}
# The portal's line per answered request: "METHOD PATH STATUS".
portal_requests=$SANDBOX_DIR/portal-out/requests
device_number() { sed -n 's/^# Device: device-\([0-9]*\)$/\1/p' "$config"/profiles/alice/vpn-one.ovpn; }

# The desktop's own network: a default route through a gateway that the
# VPN can redirect (redirect-gateway needs one to replace).
ip link add lan0 type veth peer name lan1
ip addr add 192.0.2.2/24 dev lan0
ip link set lan1 up
ip link set lan0 up
ip route add default via 192.0.2.1

# 1. Connect through the controller, and what the tunnel got.
request '{"version":1,"action":"connect","server_id":"vpn-one"}'
pelmar status
tun=$(ip -4 -o addr show | awk '$4 ~ /^10\./ && $4 !~ /\.1(\/|$)/ {print $2; exit}')
echo "tunnel address: $(ip -4 -o addr show dev "$tun" | awk '{$1=$2=$3=""; sub(/^ +/, ""); sub(/ scope.*/, ""); print}')"
# The routes the client's OpenVPN added, as its log names them (the
# servers' own tun devices share this namespace, so the routing table alone
# cannot tell whose a route is).
added() {
  sed -n "s/.* net_route_$1_add: \([^ ]*\)\( via [^ ]*\)\{0,1\}.*/\1\2/p" "$(client_log)" | paste -sd ';' | sed 's/;/; /g'
}
echo "IPv4 routes added: $(added v4)"
echo "IPv6 routes added: $(added v6)"
if [ -x "$SANDBOX_DIR/resolvectl" ]; then
  echo "\$ resolvectl query intranet.corp.example"
  "$SANDBOX_DIR/resolvectl" query --cache=no intranet.corp.example 2>&1 | head -n 1 | sed 's/ *-- link: .*//'
fi

# What the doctor says of the server's settings (while the tunnel is up; a
# tunnel of the row that ends every few seconds has no such moment).
if [ "$hold" != keeps-closing ]; then
  echo "doctor: $(pelmar doctor | grep -F 'session token' || echo 'no word on the server')"
fi

# 2. The row's own stretch.
case $hold in
  none) ;;
  renegotiations)
    # The server renegotiates every 10 s: three of them, and the tunnel stays.
    # The first handshake validates the server's certificate once; each
    # renegotiation once more.
    await '[ "$(log_count "Validating certificate extended key usage")" -ge 4 ]' 60 &&
      echo "three renegotiations"
    pelmar status
    echo "client connections $(log_count 'Initialization Sequence Completed')"
    ;;
  keepalive-paused)
    # The server is silent past the client's ping-restart (10 s), then answers
    # again: OpenVPN restarts its connection and is back on its own.
    server=$(cat "$sdir/pid")
    kill -STOP "$server"
    echo "VPN server paused"
    await '[ "$(log_count "Inactivity timeout (--ping-restart)")" -ge 1 ]' 30 && echo "client restarts on ping-restart"
    kill -CONT "$server"
    echo "VPN server resumed"
    started=$(date +%s.%N)
    await '[ "$(log_count "Initialization Sequence Completed")" -ge 2 ] && connected' 60 && echo "connected again"
    echo "TIMING pause-back $(since "$started")"
    pelmar status
    ;;
  server-restarted)
    # The server tells its clients it restarts (explicit-exit-notify on the
    # server), stops and starts again with the same configuration.
    server=$(cat "$sdir/pid")
    started=$(date +%s.%N)
    kill -TERM "$server"
    while kill -0 "$server" 2>/dev/null; do sleep 0.02; done
    openvpn --config "$sdir/server.conf" --daemon --writepid "$sdir/pid" --log-append "$VPN_SERVER_LOG"
    await '[ "$(grep -c "Initialization Sequence Completed" "$VPN_SERVER_LOG")" -ge 2 ]' 10 && echo "VPN server restarted"
    await '[ "$(log_count "Initialization Sequence Completed")" -ge 2 ] && connected' 60 && echo "connected again"
    echo "TIMING restart-back $(since "$started")"
    pelmar status
    ;;
  kill-device | kill-removed-device)
    if [ "$hold" = kill-removed-device ]; then
      # The portal removes the device first: no grant for it any more.
      n=$(device_number)
      cookie=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["cookie"])' "$config/session.json")
      curl -s -o /dev/null -w 'portal removes the device: %{http_code}\n' -X POST -H 'Content-Type: application/json' \
        -H "Cookie: swf_session=$cookie" -d '{}' "$PORTAL_ORIGIN/api/my/devices/$n/revoke"
    fi
    started=$(date +%s.%N)
    requests_before=$(wc -l <"$portal_requests")
    server_management "kill device-$(device_number)"
    if [ "$hold" = kill-device ]; then
      await '[ "$(log_count "Initialization Sequence Completed")" -ge 2 ] && connected' 60 && echo "connected again"
      echo "TIMING kill-back $(since "$started")"
      pelmar status
    else
      # Its token refused and no grant to be had for it: the controller's
      # first try hears the portal's refusal and is its last, and says why.
      await 'noted "Could not reconnect"' 60 && echo "noted: Could not reconnect"
      echo "TIMING kill-gave-up $(since "$started")"
      pelmar status
      clients
      pelmar disconnect
    fi
    ;;
  token-expires)
    # The token's lifetime ends at a renegotiation: OpenVPN, with no password
    # left, exits, and the controller brings the tunnel back with a new grant.
    await 'noted "Reconnected to"' 90 && echo "noted: Reconnected to"
    pelmar status
    ;;
  keeps-closing)
    # Every tunnel dies at its first renegotiation; the controller brings
    # each back until the hourly bound, then says why it stops.
    await 'noted "Could not reconnect"' 240 && echo "noted: Could not reconnect"
    echo "reconnects $(grep -c '^Reconnected to' "$notes")"
    pelmar disconnect
    ;;
esac

if [ "$hold" != kill-removed-device ] && [ "$hold" != keeps-closing ]; then
  # 3. A drop: OpenVPN killed outright; the controller, woken, brings it back.
  echo "killing the OpenVPN client"
  want=$(($(grep -c '^Reconnected to' "$notes" 2>/dev/null) + 1))
  pid=$(client_pid)
  started=$(date +%s.%N)
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
  wake
  await 'noted "Reconnected to" $want' 90 && echo "noted: Reconnected to"
  echo "TIMING drop-back $(since "$started")"
  pelmar status

  # 4. Switch, then disconnect: nothing comes back.
  pelmar switch vpn-two
  pelmar status
  pelmar disconnect
fi
record
clients
# Nothing can be awaited for what must not happen: the wake-up makes the
# controller look at once, and the window covers that look and the first
# pause of a reconnect.
wake
sleep 3
request '{"version":1,"action":"status"}'
clients

kill -TERM "$agent"
wait "$agent"
echo "[agent exit $?]"
if [ "$hold" = kill-removed-device ]; then
  # The grant requests the portal answered since the kill, the controller now gone.
  echo "grant requests after the kill:"
  tail -n "+$((requests_before + 1))" "$portal_requests" | sed -n 's|^\(POST /api/devices/\)[0-9]*\(/grant .*\)|\1N\2|p'
fi
echo "notifications:"
cat "$notes" 2>/dev/null
echo "agent output:"
cat "$SANDBOX_DIR/agent.out"
