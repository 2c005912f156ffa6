#!/bin/bash
# Runs inside tests/e2e/sandbox.sh --uplink with two servers (office-1 and
# lab-2) that push "redirect-gateway def1" (an IPv4-only full tunnel): walks
# the desktop through its states, each reached by an event this script
# controls, and in each sends the desktop user's probes (TCP, UDP, ICMP, a
# DNS query, IPv6) towards the far host. Writes one line a state, for
# lockdown_e2e_test to compare whole: per probe what came of it (see
# uplink_probe.py) and "out" when the uplink's capture counted it outside
# the tunnel, "kept" when it counted nothing; then how many other packets
# (neither tunnel, portal, neighbour discovery nor a probe) crossed the link.
# The states: signed out, connecting, connected, switching, OpenVPN frozen,
# OpenVPN killed, the helper killed during a start, the controller killed, a
# package upgrade and a package removal (the package's own prerm and postrm,
# run here, with dpkg's renames and removal of the program done by hand).
# With "lockdown", the administrator's policy turns lockdown on first, with
# the portal (192.0.2.1 TCP 8080, through the sandbox's relay) allowed.
#
#   lockdown_steps.sh table [lockdown]
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

install -m 0755 "$(dirname "$0")/uplink_probe.py" "$SANDBOX_DIR/uplink_probe.py"
packaging=$(cd "$(dirname "$0")/../../packaging/debian" && pwd)
install -m 0755 "$PELMAR_BIN_DIR/agent_request" "$SANDBOX_DIR/agent_request"
as_user() {
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" "$@"
}
count() {
  "$SANDBOX_DIR/uplink-counts" | awk -v n="$1" '$1 == n { print $2 }'
}
probe_state() {
  local line="$1:" p before word other
  other=$(count other)
  for p in tcp udp icmp dns ipv6; do
    before=$(count "probe_$p")
    word=$(as_user /usr/bin/python3 "$SANDBOX_DIR/uplink_probe.py" "$p")
    if [ "$(count "probe_$p")" -gt "$before" ]; then line+=" $p $word out,"; else line+=" $p $word kept,"; fi
  done
  echo "$line other $(($(count other) - other))"
}

server_pid() {
  if [ "$1" = office-1 ]; then cat "$SANDBOX_DIR/server/pid"; else cat "$SANDBOX_DIR/server-$1/pid"; fi
}
# The PID of the running session's OpenVPN, as its helper recorded it, once
# it is not $1 (at most 30 s).
openvpn_pid() {
  local record pid
  for _ in $(seq 3000); do
    for record in /run/pelmar/session-*/openvpn.process; do
      [ -e "$record" ] || continue
      pid=$(cut -d' ' -f2 "$record")
      [ "$pid" != 0 ] && [ "$pid" != "${1:-}" ] && [ -d "/proc/$pid" ] && { echo "$pid"; return 0; }
    done
    sleep 0.01
  done
  echo "no OpenVPN recorded" >&2
  return 1
}
# Waits (at most 30 s) until process $1 is gone and no tun device is left.
gone() {
  for _ in $(seq 3000); do
    [ ! -d "/proc/$1" ] && ! ip -o link show type tun | grep -q . && return 0
    sleep 0.01
  done
  echo "process $1 or its tunnel still there" >&2
  return 1
}
# The desktop user's pelmar in the background, its transcript in $1.
pelmar_bg() {
  local out=$1
  shift
  printf '$ pelmar %s\n' "$*" >"$out"
  setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
    env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" /usr/local/bin/pelmar "$@" >>"$out" 2>&1 &
  bg=$!
}
finish_bg() {
  wait "$bg"
  local status=$?
  cat "$1"
  printf '[exit %d]\n' "$status"
}
# The root helper under the background pelmar: its process tree's root-owned
# pelmar (sudo in between).
helper_of() {
  local pid child
  for _ in $(seq 3000); do
    for pid in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
      for child in $pid $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        [ "$(stat -c %u "/proc/$child" 2>/dev/null)" = 0 ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = pelmar ] &&
          { echo "$child"; return 0; }
      done
    done
    sleep 0.01
  done
  echo "no helper under $1" >&2
  return 1
}

case ${1:?} in
  table)
    if [ "${2:-}" = lockdown ]; then
      printf 'lockdown = on\nallow = 192.0.2.1 tcp 8080\n' >/etc/pelmar/policy.conf
      echo "$ pelmar lockdown-load"
      /usr/local/bin/pelmar lockdown-load 2>&1
      printf '[exit %d]\n' $?
    fi
    probe_state "signed out"
    login
    [ "$(count portal)" -gt 0 ] && echo "the portal is reached over the link"

    # Connecting: the server holds the start until it is thawed.
    kill -STOP "$(server_pid office-1)"
    pelmar_bg "$SANDBOX_DIR/connect.out" connect office-1
    openvpn_pid >/dev/null || exit 1
    probe_state "connecting"
    kill -CONT "$(server_pid office-1)"
    finish_bg "$SANDBOX_DIR/connect.out"
    tunnel=$(count tunnel)
    probe_state "connected"
    [ "$(count tunnel)" -gt "$tunnel" ] && echo "the tunnel's own packets cross the link"

    # A switch, held between the two tunnels by the new server.
    old=$(openvpn_pid) || exit 1
    kill -STOP "$(server_pid lab-2)"
    pelmar_bg "$SANDBOX_DIR/switch.out" switch lab-2
    openvpn_pid "$old" >/dev/null || exit 1
    probe_state "switching"
    kill -CONT "$(server_pid lab-2)"
    finish_bg "$SANDBOX_DIR/switch.out"

    vpn=$(openvpn_pid) || exit 1
    kill -STOP "$vpn"
    probe_state "OpenVPN frozen"
    kill -CONT "$vpn"

    kill -KILL "$vpn"
    gone "$vpn" || exit 1
    probe_state "OpenVPN killed"
    pelmar disconnect

    # The helper killed once it started OpenVPN, the server holding the start.
    kill -STOP "$(server_pid office-1)"
    pelmar_bg "$SANDBOX_DIR/connect.out" connect office-1
    vpn=$(openvpn_pid) || exit 1
    helper=$(helper_of "$bg") || exit 1
    kill -KILL "$helper"
    probe_state "helper killed during a start"
    kill -CONT "$(server_pid office-1)"
    finish_bg "$SANDBOX_DIR/connect.out"
    pelmar status
    after_stop

    # The controller connects, then dies; its tunnel stays.
    setpriv --reuid="$SANDBOX_UID" --regid="$SANDBOX_GID" --clear-groups \
      env -i HOME="$SANDBOX_HOME" PATH=/usr/bin:/bin PELMAR_PORTAL="$PORTAL_ORIGIN" \
      /usr/local/bin/pelmar agent </dev/null >"$SANDBOX_DIR/agent.out" 2>&1 &
    agent=$!
    for _ in $(seq 1200); do [ -S "$config/agent.sock" ] && break; sleep 0.025; done
    as_user "$SANDBOX_DIR/agent_request" "$config/agent.sock" '{"version":1,"action":"connect","server_id":"office-1"}'
    kill -KILL "$agent"
    { wait "$agent"; } 2>/dev/null
    probe_state "controller killed"

    # A package upgrade under the live tunnel, as dpkg and the package's
    # configure step do it: the new program renamed over the old, then the
    # rules loaded anew.
    install -m 0755 "$PELMAR_BIN_DIR/pelmar" /usr/local/bin/pelmar.dpkg-new
    mv -f /usr/local/bin/pelmar.dpkg-new /usr/local/bin/pelmar
    echo "$ pelmar lockdown-load"
    /usr/local/bin/pelmar lockdown-load 2>&1
    probe_state "package upgraded"

    # A package removal, with the package's own scripts: its tunnels stopped,
    # then the program gone, then the rules.
    sh "$packaging/prerm" remove 2>&1
    clients
    probe_state "package removal, tunnels stopped"
    rm /usr/local/bin/pelmar
    sh "$packaging/postrm" remove
    probe_state "package removed"
    ;;
esac
