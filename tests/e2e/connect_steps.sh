#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: the desktop user's commands through the
# installed pelmar, real sudo, the real helper and real OpenVPN. Writes a
# transcript of each step (command, its output, its exit status) and of the
# facts checked between steps, for connect_e2e_test to compare whole.
#
#   connect_steps.sh one-server | two-servers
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
# The client's tunnel address: the one tun address that no sandbox server holds.
tunnel_address() {
  echo "tunnel address $(ip -4 -o addr show | awk '$2 ~ /^tun/ {print $4}' | grep -v '\.1/24$' | tr '\n' ' ')"
}
# After a stop: no OpenVPN client, and no runtime secret left in /run/pelmar
# (only the lock and the per-tunnel logs may stay).
after_stop() {
  echo "openvpn clients $(pgrep -fc -- '--config /run/pelmar/')"
  echo "runtime files $(find /run/pelmar -type f ! -name helper.lock ! -name openvpn.log | wc -l)"
}

case ${1:?} in
  one-server)
    login
    pelmar connect
    record
    pelmar status
    pelmar connect
    pelmar disconnect
    record
    after_stop
    pelmar logout
    ;;
  two-servers)
    login
    pelmar connect office-1
    tunnel_address
    pelmar switch lab-2
    record
    pelmar status
    tunnel_address
    pelmar disconnect
    record
    after_stop
    pelmar logout
    ;;
esac
