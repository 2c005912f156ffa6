#!/usr/bin/env bash
# Builds the profile fuzzer with clang, ASan and UBSan, writes a fresh seed
# corpus and fuzzes validateTrustedProfile for a bounded time. Exits non-zero
# when the fuzzer finds a crash, a leak or undefined behaviour.
# Usage: fuzz/run.sh [SECONDS]   (default 60; build dir: build-fuzz, or $PELMAR_FUZZ_BUILD)
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELMAR_FUZZ_BUILD:-$root/build-fuzz}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DPELMAR_FUZZ=ON -DPELMAR_SANITIZE=ON \
  -DPELMAR_BUILD_TESTS=OFF -DPELMAR_BUILD_BENCH=OFF -DPELMAR_BUILD_DEVPORTAL=OFF >/dev/null
cmake --build "$build" --target profile_fuzz make_profile_seeds helper_request_fuzz make_request_seeds -j2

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
