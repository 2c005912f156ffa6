#!/usr/bin/env bash
# Builds the profile fuzzer with clang, ASan and UBSan, writes a fresh seed
# corpus and fuzzes validateTrustedProfile, then the controller's request
# reader (readAgentMessage into an agentRequest), then the root helper's request
# handling, then the browser bridge, each
# for a bounded time. Exits non-zero when the fuzzer finds a crash, a leak or
# undefined behaviour.
# Usage: fuzz/run.sh [SECONDS]   (default 60; build dir: build-fuzz, or $PELMAR_FUZZ_BUILD)
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELMAR_FUZZ_BUILD:-$root/build-fuzz}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DPELMAR_FUZZ=ON -DPELMAR_SANITIZE=ON \
  -DPELMAR_BUILD_TESTS=OFF -DPELMAR_BUILD_BENCH=OFF -DPELMAR_BUILD_DEVPORTAL=OFF >/dev/null
cmake --build "$build" --target profile_fuzz make_profile_seeds agent_request_fuzz helper_request_fuzz make_request_seeds -j2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/corpus" "$work/request-seeds" "$work/request-corpus"
"$build/bin/make_profile_seeds" "$work/seeds" "$work/trust.json"
"$build/bin/make_request_seeds" "$work/seeds" "$work/request-seeds"

cd "$work"
PELMAR_FUZZ_TRUST="$work/trust.json" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/bin/profile_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=140000 -print_final_stats=1 "$work/corpus" "$work/seeds"

# The helper's request handling gets the same time.
PELMAR_FUZZ_TRUST="$work/trust.json" \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/bin/helper_request_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=140000 -print_final_stats=1 "$work/request-corpus" "$work/request-seeds"

# The controller's request reader: framed requests as seeds, the same bound.
mkdir "$work/agent-seeds" "$work/agent-corpus"
# One framed message: the 4-byte little-endian length, then the body.
frame() {
  local n=${#1}
  printf "$(printf '\\%03o\\%03o\\000\\000' $((n & 255)) $((n >> 8 & 255)))%s" "$1"
}
frame '{"version":1,"action":"status"}' >"$work/agent-seeds/status"
frame '{"version":1,"action":"connect","server_id":"vpn-one"}' >"$work/agent-seeds/connect"
frame '{"version":2,"action":"switch","server_id":"x","extra":[1,{"a":null}]}' >"$work/agent-seeds/odd"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/bin/agent_request_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=16400 -print_final_stats=1 "$work/agent-corpus" "$work/agent-seeds"

# The browser bridge, seeded with a status request (first byte even: standard
# input) and a controller reply (odd: the controller's answer).
cmake --build "$build" --target bridge_input_fuzz -j2
mkdir "$work/bridge-seeds" "$work/bridge-corpus"
{ printf '\0'; frame '{"version":1,"action":"status"}'; } >"$work/bridge-seeds/request"
{ printf '\1'; frame '{"version":1,"ok":true,"status":{"state":"connected","can_control":true}}'; } \
  >"$work/bridge-seeds/reply"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/bin/bridge_input_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=20000 -print_final_stats=1 "$work/bridge-corpus" "$work/bridge-seeds"
