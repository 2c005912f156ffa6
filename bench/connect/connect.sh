#!/bin/bash
# Whole-process timing of `pelmar connect` for real, as root, inside the
# private namespaces of tests/e2e/sandbox.sh: the desktop user's pelmar, real
# sudo, the real helper, real OpenVPN client and server, development portal.
#
# Next to it, the floor: the same portal round trips made with curl (server
# list, trust catalog, grant, trust catalog again, and the helper's own
# catalog fetch), then bare `openvpn --daemon` with the same profile and
# options until it reports the tunnel up. Both start from a stored device and
# no tunnel; the tunnel is stopped between runs, untimed.
#
# Usage: bench/connect/connect.sh BUILD_DIR [hyperfine options...]
# Prints both medians, their difference (target: at most 0.3 s) and ratio.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:?usage: connect.sh BUILD_DIR}" && pwd)
  shift
  [ "$(id -u)" -eq 0 ] || { echo "connect.sh: needs root (namespaces, sudo, OpenVPN)" >&2; exit 1; }
  PELMAR_BIN_DIR=$build/bin exec "$here/../../tests/e2e/sandbox.sh" \
    --server "office-1:Office VPN:1194" -- "$self" --inside run "$@"
fi
shift

umask 077
floor=$SANDBOX_DIR/floor
as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar "$@"
}
portal() {  # portal METHOD PATH [BODY]: one round trip with the user's session cookie
  local body=()
  [ $# -lt 3 ] || body=(-H 'Content-Type: application/json' -d "$3")
  curl -sf -m 10 -H @"$floor/cookie" -X "$1" "${body[@]}" "$PORTAL_ORIGIN$2"
}

case $1 in
  pelmar-connect) as_user connect office-1 >/dev/null ;;
  pelmar-stop) as_user disconnect >/dev/null ;;
  floor-connect)
    # Few processes beyond curl and openvpn, so that the floor is theirs.
    portal GET /api/servers >/dev/null
    portal GET /api/servers/profile-trust >/dev/null
    read -r device < "$floor/device"
    reply=$(portal POST "/api/devices/$device/grant" '{}')
    [[ $reply =~ \"grant\":\"([^\"]*)\" ]]
    portal GET /api/servers/profile-trust >/dev/null
    portal GET /api/servers/profile-trust >/dev/null
    printf 'alice\nGRANT1:%s\n' "${BASH_REMATCH[1]}" > "$floor/auth.txt"
    : > "$floor/log"
    /usr/sbin/openvpn --config "$floor/profile.ovpn" --auth-user-pass "$floor/auth.txt" \
      --management 127.0.0.1 47011 "$floor/control.txt" --connect-retry-max 1 \
      --user nobody --group nogroup --daemon --log "$floor/log" --writepid "$floor/pid"
    log=
    until [[ $log == *"Initialization Sequence Completed"* ]]; do
      sleep 0.005
      read -r -d '' log < "$floor/log" || true
    done
    ;;
  floor-stop)
    if [ -f "$floor/pid" ]; then
      pid=$(cat "$floor/pid")
      kill "$pid" 2>/dev/null || true
      while kill -0 "$pid" 2>/dev/null; do sleep 0.005; done
      rm -f "$floor/pid"
    fi
    ;;
  run)
    shift
    # Sign in and enrol once, so both sides start from a stored device.
    printf '{"username":"alice","password":"alice-pw","code":"123456"}' | as_user login-ui
    as_user connect office-1 >/dev/null
    as_user disconnect >/dev/null
    config=$SANDBOX_HOME/.config/pelmar
    mkdir -m 0700 "$floor"
    printf 'Cookie: swf_session=%s\n' "$(sed -n 's/.*"cookie":"\([^"]*\)".*/\1/p' "$config/session.json")" > "$floor/cookie"
    sed -n 's/^# Device: device-\([0-9]*\)$/\1/p' "$config/profiles/alice/office-1.ovpn" > "$floor/device"
    # The profile as the helper hands it to OpenVPN: without the static challenge.
    grep -v '^static-challenge ' "$config/profiles/alice/office-1.ovpn" > "$floor/profile.ovpn"
    head -c 32 /dev/urandom | base64 | tr -d '/+=\n' > "$floor/control.txt"
    echo >> "$floor/control.txt"
    chmod 0600 "$floor/control.txt"

    hyperfine -N --warmup 1 --export-csv "$floor/times.csv" "${@:---runs=15}" \
      --prepare "$self --inside pelmar-stop" -n "pelmar connect" "$self --inside pelmar-connect" \
      --prepare "$self --inside floor-stop" -n "floor" "$self --inside floor-connect"
    "$self" --inside pelmar-stop
    "$self" --inside floor-stop
    awk -F, '
      $1 == "pelmar connect" { p = $4 }
      $1 == "floor" { f = $4 }
      END {
        printf "median: pelmar connect %.3f s, floor %.3f s; difference %.3f s (target: at most 0.300 s), ratio %.2f\n",
          p, f, p - f, p / f
      }' "$floor/times.csv"
    ;;
esac
