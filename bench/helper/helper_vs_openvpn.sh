#!/bin/sh
# Times the root helper from start to reply (through real sudo, with the
# portal's catalog fetch and a real OpenVPN tunnel) against bare
# `openvpn --daemon` with the same profile reaching CONNECTED, polled as fast
# as its management interface answers. Also splits the helper's time into
# verification (a run whose OpenVPN exits at once), the daemon's start and
# the wait. Runs as root inside tests/e2e/sandbox.sh; nothing is left behind.
#
#   bench/helper/helper_vs_openvpn.sh <build dir> [runs]
set -eu
build=${1:?usage: helper_vs_openvpn.sh BUILD_DIR [RUNS]}
runs=${2:-15}
here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN_DIR="$build/bin" exec "$here/../../tests/e2e/sandbox.sh" -- \
  python3 "$here/helper_vs_openvpn.py" "$runs" "$build/tests/openvpn_standin"
