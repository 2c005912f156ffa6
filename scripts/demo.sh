#!/usr/bin/env bash
# The main job, for real: sign in, list the servers, connect, switch and
# disconnect through real sudo, the real root helper and real OpenVPN.
#
# Run as root on a fresh Debian 12 machine: ./scripts/demo.sh
#
# Everything runs inside private network, mount and PID namespaces
# (tests/e2e/sandbox.sh): only "lo" exists there; the development portal
# listens on http://127.0.0.1:8080 with the test-origin marker in place; two
# OpenVPN servers (office-1 on udp 1194, lab-2 on udp 1195) accept only grants
# that the portal issued and push a DNS server and the domain corp.example,
# whose one name intranet.corp.example a DNS responder behind each server
# answers; systemd-resolved runs on a private system bus (unpacked from its
# package, never installed); the built pelmar is installed root-owned at
# /usr/local/bin/pelmar with a sudoers rule for the desktop user "pelmardesk".
# That user then runs each step, and "pelmar doctor" with the tunnel up.
# Whatever way the demo ends (also Ctrl-C), the
# namespaces, their processes, mounts and files go with it; the host keeps
# nothing but the build. When a step fails, the logs are copied to
# build/demo-logs and the demo says so.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

# The steps, run by the sandbox inside the namespaces.
if [ "${1:-}" = --steps ]; then
  logs=$2
  run_as_user() {
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
      env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
  }
  failed() {
    mkdir -p "$logs"
    cp "$SANDBOX_DIR/portal-out/err" "$logs/portal.log" 2>/dev/null || true
    for d in "$SANDBOX_DIR"/server*; do
      [ -f "$d/log" ] && cp "$d/log" "$logs/openvpn-$(basename "$d").log"
    done
    for d in /run/pelmar/session-*; do
      [ -f "$d/openvpn.log" ] && cp "$d/openvpn.log" "$logs/openvpn-client-$(basename "$d").log"
    done
    echo
    echo "demo: the step failed; the portal's and OpenVPN's logs are in $logs" >&2
    exit 1
  }
  step() {  # step [--input TEXT] ARGS...: one pelmar command as the desktop user
    local input=
    if [ "$1" = --input ]; then
      input=$2
      shift 2
    fi
    printf '\n%s$ pelmar %s\n' "$SANDBOX_USER" "$*"
    printf '%s' "$input" | run_as_user /usr/local/bin/pelmar "$@" || failed
  }
  tunnel_address() {
    local dev
    # The client's tun device: the one whose address is not a server's .1.
    dev=$(ip -4 -o address show | awk '$2 ~ /^tun/ && $4 !~ /\.1\// {print $2; exit}')
    printf '\n%s$ ip -4 -brief address show dev %s\n' "$SANDBOX_USER" "${dev:-tun?}"
    [ -n "$dev" ] || failed
    ip -4 -brief address show dev "$dev"
  }

  resolve() {  # what systemd-resolved answers for the organisation's name
    printf '\n%s$ resolvectl query intranet.corp.example\n' "$SANDBOX_USER"
    "$SANDBOX_DIR/resolvectl" query --cache=no intranet.corp.example 2>&1 | head -n 1 | sed "s/ *-- link: .*//" || true
  }

  echo "Development portal on $PORTAL_ORIGIN; OpenVPN servers office-1 (udp 1194) and lab-2 (udp 1195)."
  echo "pelmar is installed root-owned at /usr/local/bin/pelmar; $SANDBOX_USER may run its helper through sudo."
  echo "Each server pushes its DNS server and the domain corp.example; systemd-resolved runs here on a private bus."
  printf '\n(the sign-in document for alice arrives on standard input)'
  step --input '{"username":"alice","password":"alice-pw","code":"123456"}' login-ui
  step servers
  step connect office-1
  step status
  tunnel_address
  resolve
  # The controller for the browser extension, as the user service runs it;
  # with it, every check of the help desk's list passes on this machine.
  run_as_user /usr/local/bin/pelmar agent </dev/null >/dev/null 2>&1 &
  for _ in $(seq 50); do
    [ -S "$SANDBOX_HOME/.config/pelmar/agent.sock" ] && break
    sleep 0.1
  done
  step doctor
  step switch lab-2
  step status
  tunnel_address
  resolve
  step disconnect
  resolve
  step logout
  printf '\nDone: the namespaces and everything in them are removed now.\n'
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "demo: run as root (it uses private namespaces, sudo and OpenVPN)" >&2; exit 1; }
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
cmake --build "$top/build" --target pelmar pelmar-devportal -j "$(nproc)" >/dev/null

rm -rf "$top/build/demo-logs"
# The sandbox runs in a session of its own, so Ctrl-C reaches only this
# script, which then kills the namespaces' parent: the kernel takes every
# process, mount and file inside them down with it at once.
sandbox=
interrupted() {
  [ -z "$sandbox" ] || kill -KILL "$sandbox" 2>/dev/null || true
  wait 2>/dev/null || true
  printf '\ndemo: interrupted; nothing is left running\n' >&2
  exit 130
}
trap interrupted INT TERM HUP
setsid "$top/tests/e2e/sandbox.sh" --push-dns --resolved --server "office-1:Office VPN:1194" --server "lab-2:Lab VPN:1195" \
  -- "$top/scripts/demo.sh" --steps "$top/build/demo-logs" &
sandbox=$!
wait "$sandbox"
