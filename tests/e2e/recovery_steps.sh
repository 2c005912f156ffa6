#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: the first ordinary failures a desktop user
# meets, each with the text that names the case and its one next step, and
# the way out taken as the text says. Prints a transcript for
# recovery_e2e_test to compare whole.
#
#   recovery_steps.sh access | portal-rebuilt | controller | unreachable | journal
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/steps_common.sh"

# pelmar as the desktop user with the group pelmar in this login.
pelmar_in_group() {
  printf '$ pelmar %s (in the group pelmar)\n' "$*"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --groups=4400 \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar "$@" 2>&1
  printf '[exit %d]\n' $?
}
profile() {
  [ -e "$config/profiles/alice/vpn-one.ovpn" ] && echo "profile present" || echo "profile absent"
}
wait_for_line() { # FILE PATTERN
  for _ in $(seq 2400); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.025; done
  echo "no \"$2\" in $1"
  cat "$1"
  return 1
}

# The development portal and the VPN server start again from nothing, as after
# a rebuild: a new VPN CA (so new server certificates), no devices, no sessions.
rebuild_portal() {
  kill -TERM "$(pgrep -f -- "$PELMAR_BIN_DIR/pelmar-devportal")"
  while pgrep -f -- "$PELMAR_BIN_DIR/pelmar-devportal" >/dev/null; do sleep 0.025; done
  printf 'alice:alice-pw\n' | "$PELMAR_BIN_DIR/pelmar-devportal" --listen 127.0.0.1:8080 \
    --state-dir "$PORTAL_STATE_DIR" --accounts - --fixed-code 123456 \
    --server "vpn-one:VPN One:127.0.0.1:1194:vpn-one.example" >"$SANDBOX_DIR/portal2.out" 2>&1 &
  wait_for_line "$SANDBOX_DIR/portal2.out" '^url '
  local s=$SANDBOX_DIR/server pid
  pid=$(cat "$s/pid")
  kill -TERM "$pid"
  # Gone, or a zombie of this namespace's first process: its port is free.
  while [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do sleep 0.025; done
  : >"$s/log"
  openvpn --config "$s/server.conf" --daemon --writepid "$s/pid" --log "$s/log"
  wait_for_line "$s/log" 'Initialization Sequence Completed'
}

# The controller, started directly so that $! is the controller itself.
start_agent() {
  rm -f "$SANDBOX_DIR/agent.out"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
    /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
  agent=$!
  wait_for_line "$SANDBOX_DIR/agent.out" 'controller ready'
}
request() {
  printf '> %s\n' "$1"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    "$SANDBOX_DIR/agent_request" "$config/agent.sock" "$1" 2>&1
}
stopped_agent() {
  wait "$agent"
  echo "[agent exit $?]"
  echo "agent.sock $([ -e "$config/agent.sock" ] && echo present || echo absent)"
  cat "$SANDBOX_DIR/agent.out"
}

# A stand-in for the journal at its native socket in the sandbox's own /run:
# every datagram whole in journal.raw, and per entry "PRIORITY MESSAGE" with
# whether SYSLOG_IDENTIFIER is pelmar, SYSLOG_PID the sender's PID (from the
# kernel's credentials) and the sender's uid, in journal.out.
start_journal() {
  python3 -c 'import os, socket, sys
os.makedirs("/run/systemd/journal", exist_ok=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind("/run/systemd/journal/socket")
os.chmod("/run/systemd/journal/socket", 0o666)
raw, out = open(sys.argv[1], "ab"), open(sys.argv[2], "a")
print("listening", flush=True)
while True:
    data, anc, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(12))
    pid, uid, _ = __import__("struct").unpack("3i", anc[0][2][:12])
    raw.write(data + b"\n"); raw.flush()
    f = dict(l.split("=", 1) for l in data.decode().splitlines())
    who = "pelmar" if f.get("SYSLOG_IDENTIFIER") == "pelmar" and f.get("SYSLOG_PID") == str(pid) else "other"
    out.write("journal (%s, uid %d): %s %s\n" % (who, uid, f.get("PRIORITY"), f.get("MESSAGE"))); out.flush()
' "$SANDBOX_DIR/journal.raw" "$SANDBOX_DIR/journal.out" >"$SANDBOX_DIR/journal.ready" &
  wait_for_line "$SANDBOX_DIR/journal.ready" listening
}
# What the journal received, once an end mark sent last has arrived (a
# datagram socket keeps the order), with the PIDs that change made N.
journal_lines() {
  python3 -c 'import socket
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b"SYSLOG_IDENTIFIER=mark\nMESSAGE=end\n", "/run/systemd/journal/socket")'
  wait_for_line "$SANDBOX_DIR/journal.out" ' end$' >/dev/null
  grep -v ' end$' "$SANDBOX_DIR/journal.out" | sed -E 's/OpenVPN PID [0-9]+/OpenVPN PID N/; s/device-[0-9]+/device-N/'
}

case ${1:?} in
  journal)
    start_journal
    # The VPN server's grant check also keeps each grant it is shown, for
    # the secret probe; a mark file makes it refuse every sign-in.
    mv "$SANDBOX_DIR/server/check-grant" "$SANDBOX_DIR/server/check-grant.real"
    cat >"$SANDBOX_DIR/server/check-grant" <<SCRIPT
#!/bin/sh
sed -n 's/^GRANT1://p' "\$1" >>"$SANDBOX_DIR/grants"
[ -e "$SANDBOX_DIR/refuse" ] && exit 1
exec "$SANDBOX_DIR/server/check-grant.real" "\$1"
SCRIPT
    chmod 0700 "$SANDBOX_DIR/server/check-grant"
    login
    pelmar connect vpn-one
    sed -E 's/.*"secret":"([^"]*)".*/\1/' "$config/tunnel.json" >"$SANDBOX_DIR/management-password"
    pelmar disconnect
    echo "# the VPN server refuses the sign-in"
    touch "$SANDBOX_DIR/refuse"
    pelmar connect vpn-one
    journal_lines
    echo "# secret probe"
    cookie=$(sed -E 's/.*"cookie":"([^"]*)".*/\1/' "$config/session.json")
    secrets=("$cookie" "$(cat "$SANDBOX_DIR/management-password")")
    while read -r grant; do secrets+=("$grant"); done <"$SANDBOX_DIR/grants"
    echo "secrets ${#secrets[@]}"
    for secret in "${secrets[@]}"; do
      [ "${#secret}" -ge 43 ] || echo "secret too short: ${#secret}"
      if grep -qF -- "$secret" "$SANDBOX_DIR/journal.raw"; then echo "secret found in the journal"; fi
    done
    ;;
  controller)
    install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$SANDBOX_DIR/agent_request"
    start_agent
    echo "# stray signals"
    for sig in HUP USR1 USR2; do kill -"$sig" "$agent"; done
    request '{"version":1,"action":"status"}'
    echo "# the program replaced, as a package upgrade does (a new file renamed over it)"
    install -m 0755 -o root -g root "$PELMAR_BIN_DIR/pelmar" /usr/local/bin/.pelmar.new
    mv /usr/local/bin/.pelmar.new /usr/local/bin/pelmar
    stopped_agent
    echo "# the program removed"
    start_agent
    rm /usr/local/bin/pelmar
    stopped_agent
    ;;
  access)
    login
    echo "# no sudo rule, and no group pelmar: the package is missing"
    mv /etc/sudoers.d/pelmar "$SANDBOX_DIR/sudoers-pelmar"
    pelmar connect vpn-one
    profile
    echo "# the group and its rule exist, the user is not in the group"
    echo "pelmar:x:4400:" >>/etc/group
    printf '%%pelmar ALL=(root) NOPASSWD: /usr/local/bin/pelmar vpn-helper-connect\n' >/etc/sudoers.d/pelmar
    chmod 0440 /etc/sudoers.d/pelmar
    pelmar connect vpn-one
    echo "# the user was added after this login: sudo reads the group's members, so the helper starts"
    sed -i 's/^pelmar:x:4400:$/pelmar:x:4400:pelmardesk/' /etc/group
    pelmar connect vpn-one
    pelmar disconnect
    echo "# this login is in the group, but the rule names someone else"
    printf 'nobody ALL=(root) NOPASSWD: /usr/local/bin/pelmar vpn-helper-connect\n' >/etc/sudoers.d/pelmar
    pelmar_in_group connect vpn-one
    echo "# the rule deleted"
    rm /etc/sudoers.d/pelmar
    pelmar_in_group connect vpn-one
    profile
    mv "$SANDBOX_DIR/sudoers-pelmar" /etc/sudoers.d/pelmar
    echo "# OpenVPN not installed (a private empty /usr/sbin)"
    mount -t tmpfs -o mode=0755 tmpfs /usr/sbin
    pelmar connect vpn-one
    umount /usr/sbin
    profile
    echo "# the device revoked at the portal"
    pelmar connect vpn-one
    pelmar disconnect
    device=$(sed -n 's/^# Device: device-//p' "$config/profiles/alice/vpn-one.ovpn")
    cookie=$(sed -E 's/.*"cookie":"([^"]*)".*/\1/' "$config/session.json")
    curl -s -o /dev/null -w 'revoke %{http_code}\n' -X POST -H 'Content-Type: application/json' \
      -b "swf_session=$cookie" -d '{}' "$PORTAL_ORIGIN/api/my/devices/$device/revoke"
    pelmar connect vpn-one | sed "s/devices\/$device\//devices\/N\//"
    ;;
  unreachable)
    login
    echo "# a VPN server that never answers (UDP read and dropped)"
    python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 1194))
print("listening", flush=True)
time.sleep(300)' >"$SANDBOX_DIR/silent.out" &
    wait_for_line "$SANDBOX_DIR/silent.out" listening
    pelmar connect vpn-one
    record
    ;;
  portal-rebuilt)
    login
    pelmar connect vpn-one
    pelmar disconnect
    echo "# the portal rebuilt: new CA, no devices, no sessions"
    rebuild_portal
    printf '$ pelmar doctor\n'
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
      env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar doctor 2>&1 |
      grep -F -i session
    pelmar servers
    login
    pelmar connect vpn-one
    profile
    pelmar remove-device vpn-one
    profile
    pelmar connect vpn-one
    pelmar disconnect
    ;;
esac
