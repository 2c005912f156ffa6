# Sourced by the *_steps.sh scripts inside tests/e2e/sandbox.sh: the desktop
# user's pelmar with a transcript of each step, and the facts they check.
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
# After a stop: no OpenVPN client, and no runtime secret left in /run/pelmar
# (only the lock and the per-tunnel logs may stay).
after_stop() {
  clients
  echo "runtime files $(find /run/pelmar -type f ! -name helper.lock ! -name openvpn.log | wc -l)"
}
