#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: how the helper knows a session's OpenVPN
# (a program renamed under it, a forged command line of another user), and
# what nobody can do to a start (kill sudo, hold the reply's pipe, break nft,
# interrupt the DNS step). Writes a transcript for identity_e2e_test to
# compare whole.
#
#   identity_steps.sh upgrade | forged | nft-fails | held-pipe | sudo-killed MOMENT | dns-interrupted
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

sessions() {
  find /run/pelmar -mindepth 1 -maxdepth 1 -type d -name 'session-*' -printf '%f\n' 2>/dev/null
}
guard_rules_of() {
  nft -j list table inet pelmar 2>/dev/null | grep -o "\"comment\": \"$1\"" | wc -l
}
# dpkg's way of replacing a program: a new file renamed over the old one.
upgrade_openvpn() {
  cp -p /usr/sbin/openvpn /usr/sbin/.openvpn.dpkg-new && mv /usr/sbin/.openvpn.dpkg-new /usr/sbin/openvpn
}
# The desktop user's connect in the background, its output in $SANDBOX_DIR/connect.out.
connect_in_background() {
  pelmar connect >"$SANDBOX_DIR/connect.out" 2>&1 &
  connecting=$!
}
# The helper: the first root pelmar of this sandbox (lowest PID). A process it
# forks to run nft or OpenVPN is also "pelmar" until its exec.
helper_pid() {
  pgrep -u 0 -x pelmar | head -n1
}
wait_until() {
  local _
  for _ in $(seq 3000); do
    eval "$1" && return 0
    sleep 0.01
  done
  echo "never: $1"
  return 1
}

case ${1:?} in
  upgrade)
    # The sandbox's /usr/sbin as an overlay, so that the rename stays inside.
    mkdir -m 0755 "$SANDBOX_DIR/sbin-upper" "$SANDBOX_DIR/sbin-work"
    mount -t overlay sandbox-sbin -o lowerdir=/usr/sbin,upperdir="$SANDBOX_DIR/sbin-upper",workdir="$SANDBOX_DIR/sbin-work" /usr/sbin
    login
    pelmar connect
    first=$(sessions)
    upgrade_openvpn
    pid=$(pgrep -f -- "--config /run/pelmar/$first/")
    [[ $(readlink "/proc/$pid/exe") == *" (deleted)" ]] && echo "the first tunnel runs a deleted program"
    printf '$ pelmar login-ui (mallory)\n'
    printf '{"username":"mallory","password":"mallory-pw","code":"123456"}' | other /usr/local/bin/pelmar login-ui
    printf '[exit %d]\n' $?
    ok=0
    for _ in $(seq 5); do
      out=$(other /usr/local/bin/pelmar connect; other /usr/local/bin/pelmar disconnect)
      [ "$out" = "$(printf 'Connected to VPN One.\nDisconnected')" ] && ok=$((ok + 1))
    done
    echo "the other user's cycles that connected and disconnected: $ok"
    [ -d "/run/pelmar/$first" ] && echo "the first tunnel's directory stays"
    echo "the first tunnel's guard rules $(guard_rules_of "$first")"
    pelmar status
    pelmar disconnect
    clients
    # Up again, renamed under once more, and the package removed.
    pelmar connect >/dev/null
    upgrade_openvpn
    echo '$ prerm remove'
    sh "$(dirname "$0")/../../packaging/debian/prerm" remove 2>&1
    echo "[exit $?]"
    clients
    ;;
  forged)
    # A finished session of the desktop user; then the second user runs
    # /usr/sbin/openvpn with "--config /run/pelmar/SESSION/profile.ovpn" (its
    # own file there, in a mount namespace of its own). Six more starts: the
    # session's directory and guard rule go as those of any finished tunnel.
    login
    pelmar connect >/dev/null
    pelmar disconnect >/dev/null
    forged=$(sessions)
    # (not through other(): $! must be the OpenVPN itself, which each program here execs)
    setpriv --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups env -i HOME="$OTHER_HOME" PATH=/usr/bin:/bin \
      unshare -Urm sh -c '
      mount -t tmpfs forged /run && mkdir -p "/run/pelmar/$1" &&
        printf "dev null\nlport 0\nverb 0\n" >"/run/pelmar/$1/profile.ovpn" &&
        exec /usr/sbin/openvpn --config "/run/pelmar/$1/profile.ovpn"' forged "$forged" >/dev/null 2>&1 &
    forger=$!
    wait_until "tr '\0' ' ' </proc/$forger/cmdline 2>/dev/null | grep -q 'openvpn --config /run/pelmar/$forged/profile.ovpn'" &&
      [ "$(readlink "/proc/$forger/exe")" = /usr/sbin/openvpn ] && echo "the other user's OpenVPN runs with the session's --config"
    ok=0
    for _ in $(seq 6); do
      out=$(pelmar connect; pelmar disconnect)
      [ "$out" = "$(printf '$ pelmar connect\nConnected to VPN One.\n[exit 0]\n$ pelmar disconnect\nDisconnected\n[exit 0]')" ] &&
        ok=$((ok + 1))
    done
    echo "cycles that connected and disconnected: $ok"
    [ -d "/run/pelmar/$forged" ] && echo "the forged session's directory stays" || echo "the forged session's directory is gone"
    echo "the forged session's guard rules $(guard_rules_of "$forged")"
    kill "$forger"
    wait "$forger" 2>/dev/null
    after_stop
    ;;
  nft-fails)
    # nft is there but fails: no tunnel starts unguarded.
    mount --bind /bin/false /usr/sbin/nft
    login
    pelmar connect
    record
    echo "session directories $(sessions | wc -l)"
    after_stop
    ;;
  held-pipe)
    # The desktop user runs the helper with standard output on a pipe whose
    # lock it holds: splice() from an idle socket into that pipe sleeps with
    # the pipe locked. The helper still ends (its lock free, its OpenVPN
    # stopped, its session directory gone) while the splice holds on.
    login
    pelmar connect >/dev/null
    pelmar disconnect >/dev/null
    make_request
    chmod 0644 "$SANDBOX_DIR/request"
    before=$(sessions | wc -l)
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups env -i PATH=/usr/bin:/bin \
      python3 - "$SANDBOX_DIR/request" "$SANDBOX_DIR/release" >"$SANDBOX_DIR/held.out" <<'PY' &
import os, socket, subprocess, sys, threading, time

request, release = sys.argv[1:]
idle, held = socket.socketpair()
r, w = os.pipe()


def hold():
    try:
        os.splice(held.fileno(), w, 4096)
    except OSError:
        pass


holder = threading.Thread(target=hold, daemon=True)
holder.start()
# Asleep in the splice, with the pipe locked.
while True:
    with open(f"/proc/self/task/{holder.native_id}/stat") as f:
        if f.read().rsplit(")", 1)[1].split()[0] == "S":
            break
    time.sleep(0.01)
with open(request, "rb") as req:
    helper = subprocess.Popen(["sudo", "-n", "/usr/local/bin/pelmar", "vpn-helper-connect"],
                              stdin=req, stdout=w, stderr=subprocess.PIPE)
try:
    _, err = helper.communicate(timeout=30)
    print(f"$ sudo -n /usr/local/bin/pelmar vpn-helper-connect\n{err.decode().rstrip()}\n[exit {helper.returncode}]")
    print("the splice still holds the pipe" if holder.is_alive() else "the splice ended", flush=True)
    # Held on until the lock has been looked at.
    while not os.path.exists(release):
        time.sleep(0.01)
except subprocess.TimeoutExpired:
    print("the helper still runs after 30 s", flush=True)
idle.send(b"x")
holder.join()
helper.wait()
PY
    python=$!
    wait_until "grep -q '^the ' '$SANDBOX_DIR/held.out'"
    flock -n /run/pelmar/helper.lock true && lock="the helper lock is free" || lock="the helper lock is held"
    touch "$SANDBOX_DIR/release"
    wait "$python"
    cat "$SANDBOX_DIR/held.out"
    echo "$lock"
    after_stop
    echo "session directories of the held start $(($(sessions | wc -l) - before))"
    ;;
  sudo-killed)
    # The desktop user kills its own sudo at one moment of the start; the
    # helper runs on and answers, and the connect records its tunnel.
    login
    connect_in_background
    case ${2:?} in
      helper-running) wait_until 'pgrep -u 0 -x pelmar >/dev/null' ;;
      openvpn-started) wait_until "pgrep -f -- '--config /run/pelmar/' >/dev/null" ;;
      connected) wait_until "[ -n \"\$(sessions)\" ] && ! ls /run/pelmar/session-*/control.txt >/dev/null 2>&1" ;;
    esac
    kill -KILL "$(pgrep -x sudo)"
    wait "$connecting"
    cat "$SANDBOX_DIR/connect.out"
    record
    clients
    pelmar connect
    clients
    pelmar disconnect
    after_stop
    ;;
  dns-interrupted)
    # resolved frozen, the helper is interrupted during the DNS step: the
    # start ends as one interrupted before it.
    login
    kill -STOP "$(cat "$SANDBOX_DIR/resolved.pid")"
    connect_in_background
    wait_until "[ -n \"\$(sessions)\" ] && ! ls /run/pelmar/session-*/control.txt >/dev/null 2>&1"
    kill -INT "$(helper_pid)"
    wait "$connecting"
    kill -CONT "$(cat "$SANDBOX_DIR/resolved.pid")"
    cat "$SANDBOX_DIR/connect.out"
    record
    echo "session directories $(sessions | wc -l)"
    after_stop
    ;;
esac
