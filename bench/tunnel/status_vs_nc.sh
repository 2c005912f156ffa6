#!/bin/sh
# Times `pelmar status` against a live OpenVPN management interface and a
# minimal C client doing the same exchange (bench/tunnel/status_floor.c). OpenVPN runs as a daemon
# with the null device and no peer (no root, no tun needed).
#
#   bench/tunnel/status_vs_nc.sh <build dir>
set -eu
build=${1:?usage: status_vs_nc.sh BUILD_DIR}
pelmar="$build/bin/pelmar"
work=$(mktemp -d)
vpn=""
cleanup() {
  if [ -n "$vpn" ]; then kill "$vpn" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/../idle_openvpn.sh"
start_idle_openvpn "$work"

write_tunnel_record "$work"
printf '%s\nstate\n' "$secret" >"$work/request"

# The floor must do the same work: read a state report through "END".
want=$(XDG_CONFIG_HOME="$work" "$pelmar" status)
floor="$build/bin/status_floor"
"$floor" "$port" "$work/request" >"$work/floor.out" ||
  { echo "status_vs_nc.sh: the C floor did not read a state report" >&2; exit 1; }
echo "pelmar status: $want"
XDG_CONFIG_HOME="$work" hyperfine -N --warmup 5 --runs 200 --export-json "$work/result.json" \
  -n "pelmar status" "$pelmar status" \
  -n "C client" "$floor $port $work/request"
python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for name, median in r.items():
    print(f"median {median * 1000:.2f} ms  {name}")
print(f"ratio pelmar status / C client: {r['pelmar status'] / r['C client']:.2f}")
PY
