#!/usr/bin/env bash
# Whole-process timing of `pelmar session-status` with a valid session, next to
# /bin/true and an empty program linked against the same libraries.
# Usage: bench/store/session_status.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 700 "$tmp/pelmar"
expires=$(date -d '+1 hour' --rfc-3339=seconds | sed 's/ /T/')
printf '{"origin":"http://127.0.0.1:9","username":"bench","cookie":"c","expires_at":"%s"}' "$expires" \
  >"$tmp/pelmar/session.json"
chmod 600 "$tmp/pelmar/session.json"
export XDG_CONFIG_HOME=$tmp PELMAR_PORTAL=http://127.0.0.1:9
"$build/bin/pelmar" session-status
hyperfine -N --warmup 20 --runs 300 --export-json "$tmp/result.json" \
  /bin/true "$build/bin/pelmar_link_floor" "$build/bin/pelmar session-status" >/dev/null
python3 - "$tmp/result.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print(f"{r['command']:<45} median {r['median'] * 1000:7.2f} ms  (min {r['min'] * 1000:.2f} ms)")
print(f"ratio session-status / /bin/true: {results[2]['median'] / results[0]['median']:.2f}")
PY
