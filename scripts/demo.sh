#!/usr/bin/env bash
# The main job, end to end, against the local development portal on loopback:
# start the portal, sign in through the desktop sign-in, list the servers,
# show the tunnel status, check the session, and sign out.
# Run as root on a fresh Debian 12 machine: ./scripts/demo.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build" --target pelmar pelmar-devportal -j "$(nproc)" >/dev/null

bin=$top/build/bin
work=$(mktemp -d)
portal_pid=
cleanup() {
  [ -n "$portal_pid" ] && kill "$portal_pid" 2>/dev/null && wait "$portal_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The portal's password and fixed authenticator code are demo values, used only on loopback.
# The account reaches the portal on its standard input, never on a command line.
printf 'demo:demo-password\n' | "$bin/pelmar-devportal" --listen 127.0.0.1:0 --fixed-code 424242 \
  --accounts - \
  --server office-1:"Office VPN":127.0.0.1:1194:vpn.office.example \
  --server lab-2:"Lab VPN":127.0.0.1:1195:vpn.lab.example >"$work/portal.log" 2>&1 &
portal_pid=$!
for _ in $(seq 50); do
  grep -q '^url ' "$work/portal.log" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^url //p' "$work/portal.log")
[ -n "$url" ] || { cat "$work/portal.log"; echo "demo: the development portal did not start" >&2; exit 1; }

export XDG_CONFIG_HOME=$work/config PELMAR_PORTAL=$url
show() {
  printf '\n$ %s\n' "$*"
  "$@"
}

echo "Development portal at $url"
printf '\n$ pelmar login-ui   (sign-in document on standard input)\n'
printf '{"username":"demo","password":"demo-password","code":"424242"}' | "$bin/pelmar" login-ui
echo "(signed in; session saved to $XDG_CONFIG_HOME/pelmar/session.json, mode $(stat -c %a "$XDG_CONFIG_HOME/pelmar/session.json"))"
show "$bin/pelmar" session-status
show "$bin/pelmar" servers
show "$bin/pelmar" status
show "$bin/pelmar" logout
printf '\n$ %s\n' "$bin/pelmar session-status"
"$bin/pelmar" session-status || true
