# Sourced by the *_steps.sh scripts inside tests/e2e/sandbox.sh: the desktop
# user's pelmar with a transcript of each step, and the facts they check.
config=$SANDBOX_HOME/.config/pelmar
pelmar() {
  printf '$ pelmar %s\n' "$*"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar "$@" 2>&1
  printf '[exit %d]\n' $?
}
# A command as the second local user (sandbox.sh --other-user).
other() {
  setpriv --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups \
    env -i HOME="$OTHER_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@" 2>&1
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
# (only the lock and each tunnel's log, process record and owner may stay).
after_stop() {
  clients
  echo "runtime files $(find /run/pelmar -type f ! -name helper.lock ! -name openvpn.log ! -name openvpn.process \
    ! -name openvpn.owner | wc -l)"
}
# A helper request of the desktop user's (a fresh grant for its device on
# vpn-one) in $SANDBOX_DIR/request, as the connect would send it.
make_request() {
  profile=$config/profiles/alice/vpn-one.ovpn
  cookie=$(sed -n 's/.*"cookie":"\([^"]*\)".*/\1/p' "$config/session.json")
  device=$(sed -n 's/^# Device: device-\([0-9]*\)$/\1/p' "$profile")
  grant=$(curl -s -X POST -H 'Content-Type: application/json' -d '{}' -b "swf_session=$cookie" \
    "$PORTAL_ORIGIN/api/devices/$device/grant" | sed -n 's/.*"grant":"\([^"]*\)".*/\1/p')
  [ -n "$cookie" ] && [ -n "$device" ] && [ -n "$grant" ] || { echo "no session, device or grant"; exit 1; }
  python3 -c '
import json, sys
profile, grant, cookie, device = sys.argv[1:]
with open(profile) as f:
  text = f.read()
sys.stdout.write(json.dumps({"profile": text, "username": "alice", "grant": grant,
  "portal_origin": "http://127.0.0.1:8080", "cookie": cookie, "server_id": "vpn-one",
  "device_id": int(device)}, separators=(",", ":")))
' "$profile" "$grant" "$cookie" "$device" >"$SANDBOX_DIR/request"
}
