#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: `pelmar agent` of the desktop user, with
# no terminal, serving requests through its socket with real sudo, the real
# helper and real OpenVPN. Writes a transcript of each request and its reply,
# and of the controller's own output, for agent_e2e_test to compare whole.
#
#   agent_steps.sh connect-switch | no-sudo-rule
set -uo pipefail

config=$SANDBOX_HOME/.config/pelmar
as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
}
# The request client, where the desktop user can run it.
install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$SANDBOX_DIR/agent_request"
request() {
  printf '> %s\n' "$1"
  as_user "$SANDBOX_DIR/agent_request" "$config/agent.sock" "$1" 2>&1
}

printf '{"username":"alice","password":"alice-pw","code":"123456"}' | as_user /usr/local/bin/pelmar login-ui
# Started directly (not through a shell function) so that $! is the controller.
setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
  env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
  /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
agent=$!
for _ in $(seq 1200); do
  [ -s "$SANDBOX_DIR/agent.out" ] && break
  sleep 0.05
done

case ${1:?} in
  connect-switch)
    request '{"version":1,"action":"status"}'
    request '{"version":1,"action":"connect","server_id":"office-1"}'
    request '{"version":1,"action":"switch","server_id":"lab-2"}'
    request '{"version":1,"action":"connect"}'
    request '{"version":1,"action":"disconnect"}'
    echo "openvpn clients $(pgrep -fc -- '--config /run/pelmar/')"
    ;;
  no-sudo-rule)
    request '{"version":1,"action":"status"}'
    request '{"version":1,"action":"connect"}'
    ;;
esac

kill -TERM "$agent"
wait "$agent"
echo "[agent exit $?]"
echo "agent.sock $([ -e "$config/agent.sock" ] && echo present || echo absent)"
echo "agent output:"
cat "$SANDBOX_DIR/agent.out"
