#!/bin/sh
# Times `pelmar status` against a live OpenVPN management interface and a
# minimal client doing the same exchange with nc. OpenVPN runs as a daemon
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

XDG_CONFIG_HOME="$work" "$pelmar" status
# nc -q1 lingers up to a second after its input ends, because OpenVPN keeps
# the connection open after "END"; the bash client stops reading at "END",
# as pelmar does, and is the fairer floor.
cat >"$work/bash-client" <<CLIENT
exec 3<>/dev/tcp/127.0.0.1/$port
cat "$work/request" >&3
while IFS= read -r line <&3; do [ "\$line" = "END\$(printf '\\r')" ] && break; done
CLIENT
hyperfine --warmup 5 --runs 100 --export-json "$work/result.json" \
  "XDG_CONFIG_HOME=$work $pelmar status" \
  "bash $work/bash-client" \
  "nc -q1 127.0.0.1 $port <$work/request"
python3 - "$work/result.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
for x in r:
    print(f"median {x['median'] * 1000:.2f} ms  {x['command'].split(' <')[0]}")
PY
