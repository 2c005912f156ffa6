#!/bin/sh
# Times a start that the VPN server refuses (a wrong grant): the root helper
# through real sudo, from start to its failure, against bare
# `openvpn --daemon` with the same profile and grant running until it exits.
# The target is under 2 s for the helper. Runs as root inside
# tests/e2e/sandbox.sh with hyperfine; nothing is left behind.
#
#   bench/helper/refused_grant.sh <build dir> [runs]
set -eu
build=${1:?usage: refused_grant.sh BUILD_DIR [RUNS]}
runs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN_DIR="$build/bin" exec "$here/../../tests/e2e/sandbox.sh" -- python3 "$here/refused_grant.py" "$runs"
