#!/bin/sh
# Times the root helper from start to reply (through real sudo, with the
# portal's catalog fetch and a real OpenVPN tunnel) when the VPN server pushes
# a DNS server and a domain that the helper hands to systemd-resolved, against
# the same start to a server that pushes nothing, runs interleaved in one
# sandbox; then the DNS step alone as one process (build/bin/dns_step_once) on
# a tun device, against the same process with nothing pushed. The whole start
# moves in 250 ms polls on a busy machine, so the second pair is the precise
# one. The DNS step may add at most 20 ms. Runs as root inside
# tests/e2e/sandbox.sh (with resolved on a private bus); nothing is left behind.
#
#   bench/helper/dns_step.sh <build dir> [runs]
set -eu
build=${1:?usage: dns_step.sh BUILD_DIR [RUNS]}
runs=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN_DIR="$build/bin" exec "$here/../../tests/e2e/sandbox.sh" --resolved --push-dns-server pushed \
  --server plain:Plain:1194 --server pushed:Pushed:1195 -- python3 "$here/dns_step.py" "$runs" "$build/bin/dns_step_once"
