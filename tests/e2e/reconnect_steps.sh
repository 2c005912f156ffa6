#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: `pelmar agent` of the desktop user with a
# private session bus (a stand-in notification service records every line it
# is sent) and a private system bus (a stand-in logind sends the wake-up),
# real sudo, the real helper and real OpenVPN. Writes a transcript for
# reconnect_e2e_test to compare whole.
#
#   reconnect_steps.sh killed | disconnected | expired | turned-off | woken | server-restarted | held |
#                      seven-drops | slow-sudo | status-probes | window | restarted | frozen
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
}
install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$PELMAR_BIN_DIR/bus_standin" "$SANDBOX_DIR/"
# True once `pelmar status` says "Connected". The whole output is read
# first: a reader that quits at the match (grep -q) can close the pipe before
# the wrapper's "[exit N]" line, and under pipefail that SIGPIPE turns a
# match into a failure (a slow exit, as in the sanitizer build, makes it
# certain).
connected() { [[ $(pelmar status) == *$'\n'Connected* ]]; }
request() {
  printf '> %s\n' "$1"
  as_user "$SANDBOX_DIR/agent_request" "$config/agent.sock" "$1" 2>&1
}

# The user's session bus and the notification stand-in.
busdir=$SANDBOX_DIR/user-bus
install -d -o "$SANDBOX_UID" -g "$SANDBOX_GID" -m 0700 "$busdir"
session_bus=unix:path=$busdir/session
as_user dbus-daemon --session --address="$session_bus" --fork --print-pid >/dev/null
notes=$busdir/notifications
as_user env DBUS_SESSION_BUS_ADDRESS="$session_bus" "$SANDBOX_DIR/bus_standin" notifications "$notes" \
  >"$SANDBOX_DIR/standin.out" 2>&1 &
for _ in $(seq 2400); do grep -q ready "$SANDBOX_DIR/standin.out" && break; sleep 0.025; done

# The system bus, where logind would announce the end of a suspend.
mkdir -p /run/dbus
dbus-daemon --config-file="$(dirname "$0")/system_bus.conf" --fork --print-pid >/dev/null
for _ in $(seq 2400); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.025; done
wake() {
  echo "wake-up"
  "$SANDBOX_DIR/bus_standin" wake
}

login >/dev/null
setting=()
[ "$1" = turned-off ] && setting=(PELMAR_RECONNECT=0)
# A tunnel counts as held after 2 s up instead of 30 s, so that seven drops of
# tunnels that held fit in a short test.
[ "$1" = seven-drops ] && setting=(PELMAR_RECONNECT_HELD=2)
setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
  env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" DBUS_SESSION_BUS_ADDRESS="$session_bus" \
  "${setting[@]}" /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
agent=$!
for _ in $(seq 2400); do [ -s "$SANDBOX_DIR/agent.out" ] && break; sleep 0.025; done

# Waits (at most $2 s) for a notification line that starts with $1.
await_note() {
  for _ in $(seq $(($2 * 10))); do grep -q "^$1" "$notes" 2>/dev/null && { echo "noted: $1"; return 0; }; sleep 0.1; done
  echo "not noted within $2 s: $1"
}
kill_client() {
  local pid
  pid=$(pgrep -f -- '--config /run/pelmar/')
  echo "killing the OpenVPN client"
  kill -KILL $pid
  while kill -0 $pid 2>/dev/null; do sleep 0.02; done
}
# Moves the saved sign-in's expiry to now + $1 seconds.
expire_in() {
  as_user python3 - "$config/session.json" "$1" <<'PY'
import json, os, sys, time
path, delta = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    s = json.load(f)
at = int(time.time()) + delta
s["expires_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(at))
tmp = path + ".tmp"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, json.dumps(s, separators=(",", ":")).encode())
os.fsync(fd)
os.close(fd)
os.rename(tmp, path)
print(time.strftime("%H:%M", time.localtime(at)))
PY
}

# sudo's "-l" takes $1 s (2.5: longer than the controller's probe waits, as on
# a loaded machine or with a slow directory-backed group lookup); sudo itself
# is unchanged. Every "-l" is counted in $SANDBOX_DIR/sudo-list-calls.
slow_sudo() {
  local real=$SANDBOX_DIR/sudo.real wrapper=$SANDBOX_DIR/sudo.slow
  touch "$real"
  mount --bind /usr/bin/sudo "$real"
  install -m 0666 /dev/null "$SANDBOX_DIR/sudo-list-calls"
  printf '#!/bin/sh\nfor a; do [ "$a" = -l ] && { echo l >>"%s"; sleep %s; }; done\nexec "%s" "$@"\n' \
    "$SANDBOX_DIR/sudo-list-calls" "$1" "$real" >"$wrapper"
  chmod 0755 "$wrapper"
  mount --bind "$wrapper" /usr/bin/sudo
}
[ "$1" = slow-sudo ] && slow_sudo 2.5
[ "$1" = status-probes ] && slow_sudo 0
[ "$1" = window ] && slow_sudo 0

# The OpenVPN client's PID and log (this sandbox's PID namespace has one).
client_pid() { pgrep -f -- '--config /run/pelmar/'; }
client_log() { ls /run/pelmar/session-*/openvpn.log; }
# Waits (at most 20 s) until the controller holds its management connection:
# a connection of the desktop user's to the recorded port, established.
await_follower() {
  local port hex
  port=$(sed -E 's/.*"port":([0-9]+).*/\1/' "$config/tunnel.json")
  hex=$(printf '%04X' "$port")
  for _ in $(seq 800); do
    awk -v r="0100007F:$hex" -v u="$SANDBOX_UID" '$3 == r && $4 == "01" && $8 == u {f=1} END {exit !f}' \
      /proc/net/tcp && { echo "the controller follows the tunnel"; return 0; }
    sleep 0.025
  done
  echo "the controller does not follow the tunnel"
}

request '{"version":1,"action":"connect"}'
case ${1:?} in
  window)
    # As the desktop window while signed in: a status request every second
    # for a minute, here 60 back to back and then one tick of the watch
    # (10 s), start no sudo and write nothing to the session's openvpn.log.
    await_follower
    log=$(client_log)
    size=$(stat -c %s "$log")
    before=$(wc -l <"$SANDBOX_DIR/sudo-list-calls")
    answered=0
    for _ in $(seq 60); do
      as_user "$SANDBOX_DIR/agent_request" "$config/agent.sock" '{"version":1,"action":"status"}' 2>&1 |
        grep -q '"state":"connected"' && answered=$((answered + 1))
    done
    sleep 11
    request '{"version":1,"action":"status"}'
    echo "connected answers: $answered of 60"
    echo "sudo -l runs: $(($(wc -l <"$SANDBOX_DIR/sudo-list-calls") - before))"
    echo "openvpn.log grew by $(($(stat -c %s "$log") - size)) bytes"
    # A terminal's commands while the controller holds the interface.
    pelmar status
    pelmar disconnect
    request '{"version":1,"action":"status"}'
    clients
    ;;
  frozen)
    # A suspended computer, shortened: the OpenVPN client stopped for as long
    # as a terminal's status waits on it, then thawed. The status says so in
    # words; afterwards the controller follows the same tunnel again.
    await_follower
    pid=$(client_pid)
    kill -STOP "$pid"
    pelmar status
    kill -CONT "$pid"
    await_follower
    request '{"version":1,"action":"status"}'
    clients
    ;;
  restarted)
    # OpenVPN restarts its connection on its own (SIGUSR1, as after a
    # ping timeout): the held connection stays, the controller follows the
    # tunnel back up and starts nothing.
    await_follower
    log=$(client_log)
    connections=$(grep -c 'MANAGEMENT: Client connected' "$log")
    kill -USR1 "$(client_pid)"
    for _ in $(seq 1200); do
      [ "$(grep -c 'Initialization Sequence Completed' "$log")" -ge 2 ] && break
      sleep 0.025
    done
    echo "restarts completed: $(($(grep -c 'Initialization Sequence Completed' "$log") - 1))"
    for _ in $(seq 400); do
      as_user "$SANDBOX_DIR/agent_request" "$config/agent.sock" '{"version":1,"action":"status"}' 2>&1 |
        grep -q '"state":"connected"' && break
      sleep 0.025
    done
    request '{"version":1,"action":"status"}' | sed -E 's/"address":"[0-9.]+"/"address":"A"/'
    echo "new management connections: $(($(grep -c 'MANAGEMENT: Client connected' "$log") - connections))"
    clients
    ;;
  seven-drops)
    # Each tunnel stays up 3 s (held: 2 s), then its OpenVPN is killed and
    # the wake-up makes the watch look at once.
    back=0
    for i in 1 2 3 4 5 6 7; do
      sleep 3
      kill_client >/dev/null
      "$SANDBOX_DIR/bus_standin" wake
      for _ in $(seq 600); do
        [ "$(grep -c '^Reconnected to' "$notes" 2>/dev/null)" -ge "$i" ] && break
        grep -q '^Could not reconnect' "$notes" 2>/dev/null && break
        sleep 0.1
      done
      [ "$(grep -c '^Reconnected to' "$notes" 2>/dev/null)" -ge "$i" ] || break
      back=$i
    done
    echo "drops brought back: $back of 7"
    pelmar status
    clients
    ;;
  status-probes)
    # No tunnel, signed in, no terminal: every status says whether a connect
    # can be carried out, as the desktop window asks once a second.
    pelmar disconnect >/dev/null
    before=$(wc -l <"$SANDBOX_DIR/sudo-list-calls")
    for _ in $(seq 60); do
      as_user "$SANDBOX_DIR/agent_request" "$config/agent.sock" '{"version":1,"action":"status"}' >/dev/null 2>&1
    done
    request '{"version":1,"action":"status"}'
    echo "sudo -l runs for 61 status requests: $(($(wc -l <"$SANDBOX_DIR/sudo-list-calls") - before))"
    ;;
  slow-sudo)
    kill_client
    wake
    await_note "Reconnected to" 60
    pelmar status
    clients
    [ -s "$SANDBOX_DIR/sudo-list-calls" ] && echo "sudo -l was slow"
    ;;
  held)
    # The VPN server refuses every sign-in while a mark file exists, so the
    # controller's tries fail and it pauses between them.
    mv "$SANDBOX_DIR/server/check-grant" "$SANDBOX_DIR/server/check-grant.real"
    printf '#!/bin/sh\n[ -e "%s" ] && exit 1\nexec "%s" "$1"\n' "$SANDBOX_DIR/refuse" \
      "$SANDBOX_DIR/server/check-grant.real" >"$SANDBOX_DIR/server/check-grant"
    chmod 0700 "$SANDBOX_DIR/server/check-grant"
    touch "$SANDBOX_DIR/refuse"
    kill_client
    # The controller says so while it waits for its next try. Three tries
    # fail; the sign-ins are let through in the five seconds before the
    # fourth (the pauses are 1, 2 and 5 s), which then brings the tunnel back.
    for _ in $(seq 600); do
      out=$(pelmar status)
      [[ $out == *"(try 4, next in"* ]] && break
      sleep 0.1
    done
    rm "$SANDBOX_DIR/refuse"
    sed -E 's/next in [0-9]+ s/next in S s/' <<<"$out"
    await_note "Reconnected to" 90
    pelmar status
    ;;
  killed)
    kill_client
    await_note "Reconnected to" 60
    pelmar status
    clients
    ;;
  disconnected)
    pelmar disconnect
    # The watch's look is the event: it reads the record under the tunnel
    # lock (a flock by the controller, seen through strace), and a look that
    # took the disconnect for a drop would say so and reconnect within the
    # same check, under the action lock. The status request after it needs
    # that lock too, so it is answered only once such a check has finished.
    trace=$SANDBOX_DIR/watch.trace
    strace -qq -f -p "$agent" -e trace=flock -e signal=none -o "$trace" &
    tracer=$!
    # (a look made before strace attached is not in the trace: wake it again
    # after a second without one)
    for _ in $(seq 10); do
      "$SANDBOX_DIR/bus_standin" wake
      for _ in $(seq 100); do grep -qE 'LOCK_EX\|LOCK_NB\) *= 0' "$trace" && break 2; sleep 0.01; done
    done
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null
    if grep -qE 'LOCK_EX\|LOCK_NB\) *= 0' "$trace"; then echo "wake-up"; else echo "the watch did not look"; fi
    request '{"version":1,"action":"status"}'
    clients
    record
    # The watch was alive all along: a tunnel that drops now comes back, and
    # its lines are the only ones the desktop got.
    request '{"version":1,"action":"connect"}' | tail -n 1
    kill_client
    await_note "Reconnected to" 60
    ;;
  woken)
    # The VPN server stops answering and the client starts over: it is
    # "connecting" until the server answers again.
    server=$(cat "$(dirname "$VPN_SERVER_LOG")/pid")
    client=$(pgrep -f -- '--config /run/pelmar/')
    log=$(echo /run/pelmar/session-*/openvpn.log)
    kill -STOP "$server"
    echo "VPN server frozen; the client restarts"
    kill -USR1 "$client"
    wake
    # Only a wake-up arms the nudge: an OpenVPN still not connected 30 s
    # later is told to restart ("signal SIGUSR1" through its management).
    for _ in $(seq 900); do [ "$(grep -c 'SIGUSR1\[' "$log")" -ge 2 ] && break; sleep 0.1; done
    echo "client restarts $(grep -c 'SIGUSR1\[' "$log")"
    kill -CONT "$server"
    echo "VPN server resumed"
    for _ in $(seq 300); do connected && break; sleep 0.1; done
    pelmar status
    clients
    ;;
  server-restarted)
    # The VPN server stops, then starts again with the same configuration
    # once the client noticed. Its keepalive (sandbox.sh --keepalive) makes
    # the client restart 10 s into the silence and keep trying, within its
    # handshake window, until the server answers: OpenVPN comes back on its own, and
    # the watch, seeing it still running, leaves it to it.
    sdir=$(dirname "$VPN_SERVER_LOG")
    server=$(cat "$sdir/pid")
    log=$(echo /run/pelmar/session-*/openvpn.log)
    kill -TERM "$server"
    while kill -0 "$server" 2>/dev/null; do sleep 0.02; done
    echo "VPN server stopped"
    # It stays stopped until the client has given up on it (ping-restart,
    # 10 s into the silence) and is trying again.
    for _ in $(seq 600); do grep -q 'Inactivity timeout (--ping-restart)' "$log" && break; sleep 0.05; done
    openvpn --config "$sdir/server.conf" --daemon --writepid "$sdir/pid" --log-append "$VPN_SERVER_LOG"
    for _ in $(seq 2400); do [ "$(grep -c 'Initialization Sequence Completed' "$VPN_SERVER_LOG")" -ge 2 ] && break; sleep 0.025; done
    echo "VPN server started again"
    for _ in $(seq 1200); do connected && break; sleep 0.1; done
    pelmar status
    clients
    echo "client restarts on ping-restart $(grep -c 'Inactivity timeout (--ping-restart)' "$log")"
    echo "client connections $(grep -c 'Initialization Sequence Completed' "$log")"
    ;;
  turned-off)
    kill_client
    wake
    # This window stays real time: with the watch turned off no look happens,
    # so there is no event to wait for, and what is proved is that nothing
    # happens over a tick (10 s) and the first two pauses.
    sleep 12
    request '{"version":1,"action":"status"}'
    clients
    record
    ;;
  expired)
    hhmm=$(expire_in 1800)
    wake
    await_note "Your VPN sign-in expires at" 30
    grep -q "expires at $hhmm;" "$notes" && echo "the expiry time is the saved one"
    expire_in -60 >/dev/null
    kill_client
    await_note "Could not reconnect" 30
    request '{"version":1,"action":"status"}'
    clients
    record
    ;;
esac

kill -TERM "$agent"
wait "$agent"
echo "[agent exit $?]"
echo "notifications:"
sed -E 's/expires at [0-9]{2}:[0-9]{2};/expires at HH:MM;/' "$notes" 2>/dev/null
echo "agent output:"
sed -E 's/expires at [0-9]{2}:[0-9]{2};/expires at HH:MM;/' "$SANDBOX_DIR/agent.out"
