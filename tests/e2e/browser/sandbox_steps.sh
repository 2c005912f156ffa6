#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: the browser's way in, as the desktop user.
# Installs browser-bridge for the test extension, starts pelmar agent, then
# lets the extension's service worker in headless Chromium, on Chromium's own
# default profile directory, send status,
# connect, status and disconnect through the bridge; the controller connects
# through real sudo, the real helper and real OpenVPN. Prints one line per
# step for browser_test to compare whole.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
id=djongaljckiiekbknbmhbdlifbkgamnj
# exec: started in the background, the command itself is the job.
as_user() {
  exec setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin TMPDIR=/tmp PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
}
run_as_user() { (as_user "$@"); }

printf '{"username":"alice","password":"alice-pw","code":"123456"}' | run_as_user /usr/local/bin/pelmar login-ui
echo "login-ui exit $?"

install -d -m 0700 -o "$SANDBOX_UID" -g "$SANDBOX_GID" "$SANDBOX_HOME/bin" "$SANDBOX_HOME/extension"
install -m 0755 -o "$SANDBOX_UID" -g "$SANDBOX_GID" "$PELMAR_BIN_DIR/browser-bridge" "$SANDBOX_HOME/bin/"
install -m 0644 -o "$SANDBOX_UID" -g "$SANDBOX_GID" "$here"/extension/* "$SANDBOX_HOME/extension/"
# A user who has started Debian's Chromium before: its default profile exists.
run_as_user /bin/mkdir -p "$SANDBOX_HOME/.config/chromium"
run_as_user "$SANDBOX_HOME/bin/browser-bridge" --install "$id"

mkfifo -m 0600 "$SANDBOX_DIR/agent.out"
chown "$SANDBOX_UID:$SANDBOX_GID" "$SANDBOX_DIR/agent.out"
as_user /usr/local/bin/pelmar agent >"$SANDBOX_DIR/agent.out" </dev/null 2>&1 &
agent=$!
read -r ready <"$SANDBOX_DIR/agent.out"
echo "agent: $ready"

status='{"version":1,"action":"status"}'
printf '{"host":"com.pelmar.access","message":%s}\n' \
  "$status" '{"version":1,"action":"connect","server_id":"vpn-one"}' "$status" \
  '{"version":1,"action":"disconnect"}' "$status" |
  run_as_user /usr/bin/python3 "$here/cdp_pipe.py" --user-data-dir "$SANDBOX_HOME/.config/chromium" \
    --extension "$SANDBOX_HOME/extension" --id "$id"
echo "driver exit $?"
echo "openvpn clients $(pgrep -fc -- '--config /run/pelmar/')"

kill -TERM "$agent"
wait "$agent"
echo "agent exit $?"
