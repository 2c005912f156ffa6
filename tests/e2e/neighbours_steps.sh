#!/bin/bash
# Runs inside tests/e2e/sandbox.sh --other-user: what a second local uid can
# do to the desktop user's tunnel, and how much a long day of tunnels leaves
# in /run/pelmar. Writes a transcript of each step and of what was seen, for
# neighbours_e2e_test to compare whole.
#
#   neighbours_steps.sh control-port silent|garbage|churn | dev-portal | many-starts
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

# The second user's attack on the management port: it waits for a tunnel's
# OpenVPN, reads the port from its command line (readable by anyone) and from
# then on, until SIGTERM, connects again and again: "silent" keeps every
# connection open without a word, "garbage" writes junk into each and keeps
# it, "churn" closes each at once. Prints how many connects succeeded and
# whether any was refused.
attack() {
  other python3 - "$1" <<'PY'
import os, signal, socket, sys, time

mode = sys.argv[1]
connected = refused = 0
held = []


def report(*_):
    print(f"other user connected {connected} times; refused {'yes' if refused else 'no'}", flush=True)
    os._exit(0)


signal.signal(signal.SIGTERM, report)


def find_port():
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if b"--management" in args and any(a.startswith(b"/run/pelmar/") for a in args):
            return int(args[args.index(b"--management") + 2])
    return None


port = None
while port is None:
    port = find_port()
    if port is None:
        time.sleep(0.002)
while True:
    s = socket.socket()
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        refused += 1
        s.close()
        time.sleep(0.005)
        continue
    connected += 1
    if mode == "silent":
        held.append(s)
    elif mode == "garbage":
        try:
            s.sendall(b"\x00\xff not a password\r\nhelp\nsignal SIGTERM\n" * 50)
        except OSError:
            pass
        held.append(s)
    else:
        s.close()
PY
}

case ${1:?} in
  control-port)
    # The second user attacks from before the start to after the stop; the
    # desktop user's connect (the helper's wait), status, controller status
    # and disconnect all work, and the attacker never gets through.
    login
    install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$SANDBOX_DIR/agent_request"
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
      env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
      /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
    agent=$!
    for _ in $(seq 1200); do [ -S "$config/agent.sock" ] && break; sleep 0.05; done
    attack "${2:?}" >"$SANDBOX_DIR/attack.out" &
    attacker=$!
    pelmar connect
    pelmar status
    echo '> {"version":1,"action":"status"}'
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
      "$SANDBOX_DIR/agent_request" "$config/agent.sock" '{"version":1,"action":"status"}' 2>&1
    pelmar disconnect
    # (python3's own process, under setpriv and env)
    pkill -TERM -u "$OTHER_UID" -x python3
    wait "$attacker"
    cat "$SANDBOX_DIR/attack.out"
    record
    after_stop
    kill -TERM "$agent"
    wait "$agent"
    ;;
  dev-portal)
    # With the marker in place, the helper talks to http://127.0.0.1:8080
    # only when root listens there: a listener of the second user, of the
    # desktop user itself, or none at all gets a refusal and not one byte.
    # The package's postinst (on this sandbox's /etc) warns about the marker.
    echo '$ postinst configure'
    # The package is not installed here, so what deb-systemd-helper says of
    # the user service is left out; the package test covers that part.
    postinst_out=$(sh "$(dirname "$0")/../../packaging/debian/postinst" configure 2>&1) && rc=0 || rc=$?
    grep -v '^/usr/bin/deb-systemd-helper' <<<"$postinst_out" || true
    echo "[exit $rc]"
    login
    pelmar connect >/dev/null
    pelmar disconnect >/dev/null
    make_request
    chmod 0644 "$SANDBOX_DIR/request"
    # The root portal goes; 127.0.0.1:8080 is free for anyone.
    kill -TERM "$(pgrep -x pelmar-devporta)"
    for _ in $(seq 1200); do ss -Hltn 'sport = :8080' | grep -q . || break; sleep 0.05; done
    for owner in "$OTHER_UID" "$SANDBOX_UID" none; do
      echo "listener on 127.0.0.1:8080: uid $owner"
      : >"$SANDBOX_DIR/received"
      if [ "$owner" != none ]; then
        setpriv --reuid="$owner" --regid="$owner" --clear-groups nc -lk 127.0.0.1 8080 >"$SANDBOX_DIR/received" &
        listener=$!
        for _ in $(seq 1200); do ss -Hltn 'sport = :8080' | grep -q . && break; sleep 0.05; done
      fi
      echo '$ sudo -n /usr/local/bin/pelmar vpn-helper-connect'
      setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups env -i PATH=/usr/bin:/bin \
        sudo -n /usr/local/bin/pelmar vpn-helper-connect <"$SANDBOX_DIR/request" 2>&1
      echo "[exit $?]"
      if [ "$owner" != none ]; then
        kill "$listener"
        wait "$listener" 2>/dev/null
      fi
      echo "listener received $(wc -c <"$SANDBOX_DIR/received") bytes"
      after_stop
    done
    ;;
  many-starts)
    # The second user's tunnel runs all along while the desktop user connects
    # and disconnects 20 times: /run/pelmar keeps the directories of the last
    # five starts, each with its log, and that of the running tunnel; the
    # firewall keeps the rule of the running tunnel and of the last start.
    printf '$ pelmar login-ui (mallory)\n'
    printf '{"username":"mallory","password":"mallory-pw","code":"123456"}' | other /usr/local/bin/pelmar login-ui
    printf '[exit %d]\n$ pelmar connect vpn-two (mallory)\n' $?
    other /usr/local/bin/pelmar connect vpn-two
    printf '[exit %d]\n' $?
    running=$(ls /run/pelmar | grep '^session-')
    login
    ok=0
    for _ in $(seq 20); do
      out=$(pelmar connect vpn-one; pelmar disconnect)
      [ "$out" = "$(printf '$ pelmar connect vpn-one\nConnected to VPN One.\n[exit 0]\n$ pelmar disconnect\nDisconnected\n[exit 0]')" ] &&
        ok=$((ok + 1))
    done
    echo "cycles that connected and disconnected: $ok"
    echo "session directories $(find /run/pelmar -mindepth 1 -maxdepth 1 -type d -name 'session-*' | wc -l)"
    echo "with a log $(find /run/pelmar -mindepth 2 -maxdepth 2 -name openvpn.log | wc -l)"
    [ -d "/run/pelmar/$running" ] && echo "the running tunnel's directory stays"
    echo "guard rules $(nft -j list table inet pelmar | grep -o '"comment": "session-' | wc -l)"
    printf '$ pelmar status (mallory)\n'
    other /usr/local/bin/pelmar status
    printf '[exit %d]\n' $?
    other /usr/local/bin/pelmar disconnect >/dev/null
    after_stop
    ;;
esac
