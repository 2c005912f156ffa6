#!/bin/bash
# Whole-process timing of `pelmar status` for a real tunnel, as root, inside
# the private namespaces of tests/e2e/sandbox.sh --other-user: first alone,
# then while the second local user tries to hold 200 connections to the
# tunnel's management port (OpenVPN serves one client at a time, so a held
# connection would stall every status for its 3 s deadline). The floor is the
# first measurement; the ratio should stay near 1.
#
# Usage: bench/tunnel/status_with_neighbour.sh BUILD_DIR [RUNS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:?usage: status_with_neighbour.sh BUILD_DIR [RUNS]}" && pwd)
  [ "$(id -u)" -eq 0 ] || { echo "status_with_neighbour.sh: needs root (namespaces, sudo, OpenVPN)" >&2; exit 1; }
  PELMAR_BIN_DIR=$build/bin exec "$here/../../tests/e2e/sandbox.sh" --other-user -- "$self" --inside "${2:-50}"
fi
runs=$2

. "$here/../../tests/e2e/steps_common.sh"
login >/dev/null
pelmar connect >/dev/null
status="setpriv --reuid=$SANDBOX_UID --regid=$SANDBOX_GID --clear-groups env -i HOME=$SANDBOX_HOME PATH=/usr/bin:/bin /usr/local/bin/pelmar status"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$SANDBOX_DIR/alone.json" "$status" >/dev/null

port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$config/tunnel.json")
setpriv --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups python3 -c '
import socket, sys, time
held = []
for _ in range(200):
    s = socket.socket()
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", int(sys.argv[1])))
        held.append(s)
    except OSError:
        pass
print(f"the second user holds {len(held)} connections", flush=True)
time.sleep(3600)
' "$port" &
neighbour=$!
sleep 1
hyperfine -N --warmup 3 --runs "$runs" --export-json "$SANDBOX_DIR/neighbour.json" "$status" >/dev/null
kill "$neighbour" 2>/dev/null || true
pelmar disconnect >/dev/null

python3 - "$SANDBOX_DIR/alone.json" "$SANDBOX_DIR/neighbour.json" <<'PY'
import json, sys
alone, neighbour = (json.load(open(p))["results"][0]["median"] for p in sys.argv[1:])
print(f"median {alone * 1000:.1f} ms  pelmar status alone")
print(f"median {neighbour * 1000:.1f} ms  pelmar status with a second user at the port")
print(f"ratio: {neighbour / alone:.2f}")
PY
