#!/bin/sh
# Whole-process timing of `pelmar servers` against the loopback development
# portal, next to `curl -s` of the same URL with the same cookie.
# Usage: bench/portal/servers.sh BUILD_DIR [hyperfine options...]
set -eu
build=$(cd "${1:?usage: servers.sh BUILD_DIR}" && pwd)
shift
work=$(mktemp -d)
portal=
cleanup() {
  if [ -n "$portal" ]; then kill "$portal" 2>/dev/null || true; wait "$portal" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

printf 'alice:alice-pw\n' | "$build/bin/pelmar-devportal" --accounts - --fixed-code 123456 \
  --server vpn-one:'VPN One':127.0.0.1:1194:vpn-one.example \
  --server vpn-two:'VPN Two':127.0.0.1:1195:vpn-two.example > "$work/portal.out" &
portal=$!
for _ in $(seq 100); do grep -q '^url ' "$work/portal.out" && break; sleep 0.05; done
url=$(sed -n 's/^url //p' "$work/portal.out")
[ -n "$url" ] || { echo "the development portal did not start" >&2; exit 1; }

cookie=$(curl -s -m 10 -D - -o /dev/null -d '{"code":"123456","password":"alice-pw","username":"alice"}' \
  "$url/api/login" | sed -n 's/^[Ss]et-[Cc]ookie: swf_session=\([^;]*\);.*/\1/p')
mkdir -m 700 "$work/config" "$work/config/pelmar"
printf '{"origin":"%s","username":"alice","cookie":"%s","expires_at":"2200-01-01T00:00:00Z"}' "$url" "$cookie" \
  > "$work/config/pelmar/session.json"
chmod 600 "$work/config/pelmar/session.json"
export XDG_CONFIG_HOME="$work/config" PELMAR_PORTAL="$url"

# Both sides must do the same work: an authorised 200 with the same servers.
# (curl -s exits 0 on a 401, so its status is checked, and -f fails the timing
# runs if it ever changes.)
floor="curl -sf -b swf_session=$cookie $url/api/servers"
[ "$(curl -s -o "$work/floor.json" -w '%{http_code}' -b "swf_session=$cookie" "$url/api/servers")" = 200 ] ||
  { echo "servers.sh: the curl floor was not signed in" >&2; exit 1; }
python3 - "$work/floor.json" "$("$build/bin/pelmar" servers)" <<'PY' || exit 1
import json, sys
floor = [f"{s['id']}  {s['name']}" for s in json.load(open(sys.argv[1]))]
if floor != sys.argv[2].split("\n"):
    sys.exit(f"servers.sh: the floor and pelmar servers differ: {floor} vs {sys.argv[2]!r}")
PY

hyperfine -N --warmup 5 --runs 200 --export-json "$work/result.json" "$@" \
  -n "pelmar servers" "$build/bin/pelmar servers" \
  -n "curl -sf" "$floor"
python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for name, median in r.items():
    print(f"median {median * 1000:.2f} ms  {name}")
print(f"ratio pelmar servers / curl -sf: {r['pelmar servers'] / r['curl -sf']:.2f}")
PY
