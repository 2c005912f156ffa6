#!/bin/sh
# Times two builds of pelmar side by side in one run: start-up (`pelmar
# --version`), `pelmar status` with no tunnel, and `pelmar status` against a
# live OpenVPN management interface (an idle daemon, no root or tun needed).
# Prints each median and the ratio after/before; a change that must not slow
# the program down keeps every ratio near 1.
#
#   bench/cli/before_after.sh <pelmar before> <pelmar after>
set -eu
before=${1:?usage: before_after.sh PELMAR_BEFORE PELMAR_AFTER}
after=${2:?usage: before_after.sh PELMAR_BEFORE PELMAR_AFTER}
work=$(mktemp -d)
vpn=""
cleanup() {
  if [ -n "$vpn" ]; then kill "$vpn" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/../idle_openvpn.sh"
start_idle_openvpn "$work"
mkdir -m 700 "$work/none" "$work/live"
write_tunnel_record "$work/live"

for case in version none live; do
  case $case in
    version) args="--version" home=$work/none ;;
    none) args="status" home=$work/none ;;
    live) args="status" home=$work/live ;;
  esac
  [ "$(XDG_CONFIG_HOME=$home "$before" $args)" = "$(XDG_CONFIG_HOME=$home "$after" $args)" ] ||
    { echo "before_after.sh: the two builds print different things for: pelmar $args" >&2; exit 1; }
  XDG_CONFIG_HOME=$home hyperfine -N --warmup 10 --runs 300 --export-json "$work/$case.json" \
    -n before "$before $args" -n after "$after $args" >/dev/null
  python3 - "$work/$case.json" "pelmar $args ($case)" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"{sys.argv[2]:<32} before {r['before'] * 1000:.2f} ms  after {r['after'] * 1000:.2f} ms  "
      f"ratio {r['after'] / r['before']:.3f}")
PY
done
