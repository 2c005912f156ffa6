#!/usr/bin/env bash
# Times the bridge against its floors, with `pelmar agent` running and a live
# OpenVPN management interface behind it (OpenVPN as a daemon on the null
# device with no peer: no tun, no root needed):
#   1. the whole `browser-bridge` run for "status", next to a plain C program
#      doing the same framed exchange on the socket (bridge_floor_exchange),
#      300 runs each, alternating;
#   2. the round trip measured inside the browser (extension -> bridge ->
#      controller -> extension), next to a C native host that answers at once
#      (bridge_floor_host), in headless Chromium driven over its DevTools pipe.
# Targets: both ratios at most 1.5. As root, everything runs as "nobody" (the
# controller refuses root), so the build directory must be reachable by it.
#
#   bench/bridge/bridge_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-60}
if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin TMPDIR=/tmp "$0" "$build" "$rounds"
fi

work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -f "$work/openvpn.pid" ] && kill "$(cat "$work/openvpn.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$top/bench/idle_openvpn.sh"
start_idle_openvpn "$work"

export XDG_CONFIG_HOME=$work/config HOME=$work/home
mkdir -m 700 "$XDG_CONFIG_HOME" "$XDG_CONFIG_HOME/pelmar" "$HOME"
write_tunnel_record "$XDG_CONFIG_HOME"

mkfifo "$work/agent.out"
"$build/bin/pelmar" agent >"$work/agent.out" </dev/null &
agent_pid=$!
read -r ready <"$work/agent.out"
[ "$ready" = "Pelmar controller ready." ] || { echo "bridge_bench: the controller did not start" >&2; exit 1; }
export PELMAR_AGENT_SOCKET=$XDG_CONFIG_HOME/pelmar/agent.sock

request=$work/request
printf '\37\0\0\0{"version":1,"action":"status"}' >"$request"
echo "bridge reply: $("$build/bin/browser-bridge" <"$request" | tail -c +5)"
echo "floor reply:  $("$build/bin/bridge_floor_exchange" <"$request" | tail -c +5)"

# Alternating runs, so that drift in the machine's load hits both alike.
python3 - "$build" "$request" "$work/run.json" <<'PY'
import json, subprocess, sys, time
build, request, out = sys.argv[1:4]
commands = {"browser-bridge": [build + "/bin/browser-bridge"], "bridge_floor_exchange": [build + "/bin/bridge_floor_exchange"]}
times = {name: [] for name in commands}
for i in range(320):
    for name, argv in commands.items():
        with open(request, "rb") as f:
            start = time.perf_counter()
            subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, check=True)
            if i >= 20:  # warm-up
                times[name].append(time.perf_counter() - start)
json.dump(times, open(out, "w"))
PY

# The browser: the bridge and the C host registered side by side.
id=djongaljckiiekbknbmhbdlifbkgamnj
"$build/bin/browser-bridge" --install "$id" >/dev/null
cat >"$HOME/.config/google-chrome/NativeMessagingHosts/com.pelmar.floor.json" <<JSON
{"name": "com.pelmar.floor", "description": "floor", "path": "$build/bin/bridge_floor_host",
 "type": "stdio", "allowed_origins": ["chrome-extension://$id/"]}
JSON
cp -r "$top/tests/e2e/browser/extension" "$work/extension"
status='{"version":1,"action":"status"}'
# Alternating batches, so that drift in the machine's load hits both alike.
for _ in 1 2 3; do
  printf '{"host":"com.pelmar.access","message":%s,"rounds":%d}\n' "$status" $((rounds / 3))
  printf '{"host":"com.pelmar.floor","message":%s,"rounds":%d}\n' "$status" $((rounds / 3))
done | python3 "$top/tests/e2e/browser/cdp_pipe.py" --user-data-dir "$HOME/.config/google-chrome" \
  --extension "$work/extension" --id "$id" >"$work/browser.jsonl"

python3 - "$work/run.json" "$work/browser.jsonl" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))
bridge = statistics.median(runs["browser-bridge"]) * 1000
floor = statistics.median(runs["bridge_floor_exchange"]) * 1000
print(f"bridge run, status            median {bridge:7.2f} ms")
print(f"C exchange floor              median {floor:7.2f} ms   ratio {bridge / floor:.2f} (target <= 1.5)")
lines = [json.loads(l) for l in open(sys.argv[2])][1:]
for r in lines:
    if "times" not in r:
        sys.exit(f"bridge_bench: a browser call failed: {r}")
ours = statistics.median(t for r in lines[0::2] for t in r["times"])
base = statistics.median(t for r in lines[1::2] for t in r["times"])
print(f"browser round trip, bridge    median {ours:7.2f} ms")
print(f"browser round trip, C host    median {base:7.2f} ms   ratio {ours / base:.2f} (target <= 1.5)")
PY
