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
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
secret=$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=' | cut -c1-43)
printf '%s\n' "$secret" >"$work/pw"
chmod 600 "$work/pw"
/usr/sbin/openvpn --daemon --dev null --nobind --remote 127.0.0.1 "$(free_port)" \
  --management 127.0.0.1 "$port" "$work/pw" --writepid "$work/pid" --log "$work/log" --verb 1
for _ in $(seq 50); do
  nc -z 127.0.0.1 "$port" 2>/dev/null && break
  sleep 0.1
done
pid=$(cat "$work/pid")

mkdir -m 700 "$work/pelmar"
printf '{"server_id":"bench","port":%s,"secret":"%s"}' "$port" "$secret" >"$work/pelmar/tunnel.json"
chmod 600 "$work/pelmar/tunnel.json"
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
