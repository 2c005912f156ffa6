#!/bin/bash
# What lockdown adds, measured for real, as root, inside the private
# namespaces of tests/e2e/sandbox.sh --uplink (the portal and an OpenVPN
# server pushing a full tunnel behind a veth link):
#   - `pelmar connect` of the desktop user (hyperfine), from a stored device
#     and no tunnel, with lockdown off and with lockdown on (the policy's
#     `lockdown = on`, loaded by `pelmar lockdown-load`);
#   - a packet through the tunnel: ICMP echo and a refused TCP connect to the
#     far host, one at a time, in alternating rounds with lockdown off and on
#     (a fresh connect each).
# Both sides run in the same sandbox, one after the other; the ratios are
# on/off.
#
# Usage: bench/lockdown/lockdown.sh BUILD_DIR [ROUNDS [PACKETS [hyperfine options...]]]
#   ROUNDS rounds of PACKETS round trips each, per side and kind (default 6 and 300).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:?usage: lockdown.sh BUILD_DIR [ROUNDS [PACKETS [hyperfine options...]]]}" && pwd)
  shift
  [ "$(id -u)" -eq 0 ] || { echo "lockdown.sh: needs root (namespaces, sudo, OpenVPN, nftables)" >&2; exit 1; }
  PELMAR_BIN_DIR=$build/bin exec "$here/../../tests/e2e/sandbox.sh" --uplink \
    --server "office-1:Office VPN:1194" --server-conf 'push "redirect-gateway def1"' -- "$self" --inside run "$@"
fi
shift

as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
}
# lockdown on|off: the policy, and the rules loaded from it.
lockdown() {
  if [ "$1" = on ]; then
    # The portal (through the sandbox's relay) stays reachable for sign-in
    # and the helper's trust check.
    printf 'lockdown = on\nallow = 192.0.2.1 tcp 8080\n' > /etc/pelmar/policy.conf
  else
    rm -f /etc/pelmar/policy.conf
  fi
  chmod 0644 /etc/pelmar/policy.conf 2>/dev/null || true
  [ "$(/usr/local/bin/pelmar lockdown-load)" = "lockdown $1" ] || { echo "lockdown.sh: lockdown-load did not turn it $1" >&2; exit 1; }
}

case $1 in
  connect) as_user /usr/local/bin/pelmar connect office-1 >/dev/null ;;
  stop-off) as_user /usr/local/bin/pelmar disconnect >/dev/null; lockdown off ;;
  stop-on) as_user /usr/local/bin/pelmar disconnect >/dev/null; lockdown on ;;
  run)
    shift
    rounds=${1:-6} packets=${2:-300}
    shift $(($# < 2 ? $# : 2))
    install -m 0755 "$here/round_trips.py" "$SANDBOX_DIR/round_trips.py"
    # Sign in and enrol once, so every connect starts from a stored device.
    printf '{"username":"alice","password":"alice-pw","code":"123456"}' | as_user /usr/local/bin/pelmar login-ui
    as_user /usr/local/bin/pelmar connect office-1 >/dev/null
    as_user /usr/local/bin/pelmar disconnect >/dev/null

    hyperfine -N --warmup 1 --export-csv "$SANDBOX_DIR/connect.csv" "${@:---runs=10}" \
      --prepare "$self --inside stop-off" -n "connect lockdown-off" "$self --inside connect" \
      --prepare "$self --inside stop-on" -n "connect lockdown-on" "$self --inside connect"

    # Each round connects anew under each side: a table loaded afresh knows
    # no tunnel that was up before it.
    for kind in icmp tcp; do
      : > "$SANDBOX_DIR/$kind.off"
      : > "$SANDBOX_DIR/$kind.on"
    done
    for _ in $(seq "$rounds"); do
      for side in off on; do
        "$self" --inside "stop-$side"
        "$self" --inside connect
        for kind in icmp tcp; do
          as_user /usr/bin/python3 "$SANDBOX_DIR/round_trips.py" "$kind" "$packets" >> "$SANDBOX_DIR/$kind.$side"
        done
      done
    done
    as_user /usr/local/bin/pelmar disconnect >/dev/null
    lockdown off

    awk -F, '
      $1 == "connect lockdown-off" { off = $4 }
      $1 == "connect lockdown-on" { on = $4 }
      END { printf "connect median: lockdown off %.3f s, on %.3f s; ratio %.2f\n", off, on, on / off }' \
      "$SANDBOX_DIR/connect.csv"
    for kind in icmp tcp; do
      # The median of the rounds' medians and of their 90th percentiles.
      off=$(sort -n "$SANDBOX_DIR/$kind.off" | awk '{ m[NR] = $1 } END { print m[int((NR + 1) / 2)] }')
      on=$(sort -n "$SANDBOX_DIR/$kind.on" | awk '{ m[NR] = $1 } END { print m[int((NR + 1) / 2)] }')
      off90=$(sort -n -k2 "$SANDBOX_DIR/$kind.off" | awk '{ m[NR] = $2 } END { print m[int((NR + 1) / 2)] }')
      on90=$(sort -n -k2 "$SANDBOX_DIR/$kind.on" | awk '{ m[NR] = $2 } END { print m[int((NR + 1) / 2)] }')
      awk -v k="$kind" -v off="$off" -v on="$on" -v off90="$off90" -v on90="$on90" 'BEGIN {
        printf "%s round trip through the tunnel: median lockdown off %.1f us, on %.1f us, ratio %.2f; p90 off %.1f us, on %.1f us, ratio %.2f\n",
          k, off, on, on / off, off90, on90, on90 / off90 }'
    done
    ;;
esac
