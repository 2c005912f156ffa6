#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: faults staged around the desktop user's
# connect through the installed pelmar, real sudo, the real helper and real
# OpenVPN. Writes a transcript of each step and of what is left behind, for
# faults_e2e_test to compare whole.
#
#   faults_steps.sh two-connects
set -uo pipefail

config=$SANDBOX_HOME/.config/pelmar
pelmar() {
  printf '$ pelmar %s\n' "$*"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar "$@" 2>&1
  printf '[exit %d]\n' $?
}
login() {
  printf '{"username":"alice","password":"alice-pw","code":"123456"}' | pelmar login-ui
}
record() {
  if [ -e "$config/tunnel.json" ]; then
    echo "tunnel.json $(stat -c '%a %U' "$config/tunnel.json")"
  else
    echo "tunnel.json absent"
  fi
}
clients() {
  echo "openvpn clients $(pgrep -fc -- '--config /run/pelmar/')"
}
# What a stop leaves: no OpenVPN client, no runtime secret in /run/pelmar
# (only the lock and the per-tunnel logs may stay).
after_stop() {
  clients
  echo "runtime files $(find /run/pelmar -type f ! -name helper.lock ! -name openvpn.log | wc -l)"
}
# The first OpenVPN client's PID, waited for (at most 30 s).
wait_client() {
  local pid
  for _ in $(seq 3000); do
    pid=$(pgrep -f -- '--config /run/pelmar/' | head -n1)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.01
  done
  return 1
}

case ${1:?} in
  two-connects)
    # The first connect is frozen once its helper has finished, before it
    # saves its record; the second starts then, and must wait for the first
    # instead of finding no record and starting a second tunnel.
    login
    pelmar connect >"$SANDBOX_DIR/first" &
    wait_client >/dev/null || { echo "no OpenVPN client"; exit 1; }
    first=$(pgrep -u "$SANDBOX_UID" -x pelmar)
    kill -STOP "$first"
    while pgrep -f vpn-helper-connect >/dev/null; do sleep 0.05; done
    record
    pelmar connect >"$SANDBOX_DIR/second" &
    second=$!
    sleep 2
    clients
    kill -0 "$second" 2>/dev/null && echo "second connect waiting"
    kill -CONT "$first"
    wait
    cat "$SANDBOX_DIR/first"
    # The first tunnel may still be connecting when the second looks.
    sed 's/already connecting to/already connected to/' "$SANDBOX_DIR/second"
    clients
    record
    pelmar disconnect
    record
    after_stop
    ;;
esac
