#!/bin/bash
# Runs inside tests/e2e/sandbox.sh: the desktop user's commands through the
# installed pelmar, real sudo, the real helper and real OpenVPN. Writes a
# transcript of each step (command, its output, its exit status) and of the
# facts checked between steps, for connect_e2e_test to compare whole.
#
#   connect_steps.sh one-server | two-servers
set -uo pipefail

. "$(dirname "$0")/steps_common.sh"

# The client's tunnel address: the one tun address that no sandbox server holds.
tunnel_address() {
  echo "tunnel address $(ip -4 -o addr show | awk '$2 ~ /^tun/ {print $4}' | grep -v '\.1/24$' | tr '\n' ' ')"
}

case ${1:?} in
  one-server)
    login
    pelmar connect
    record
    pelmar status
    pelmar connect
    pelmar disconnect
    record
    after_stop
    pelmar logout
    ;;
  two-servers)
    login
    pelmar connect office-1
    tunnel_address
    pelmar switch lab-2
    record
    pelmar status
    tunnel_address
    pelmar disconnect
    record
    after_stop
    pelmar logout
    ;;
esac
