#!/usr/bin/env bash
# Builds every libFuzzer target with clang, ASan and UBSan and runs each in
# turn from its committed corpus (fuzz/corpus/<target>/), sharing SECONDS
# between them, so the default run takes about a minute and a larger number
# makes a deep run. Prints one line per target and exits non-zero, naming the
# target and the saved input, when any finds a crash, a leak, undefined
# behaviour or a time-out. New inputs go to a scratch copy of the corpus; to
# keep the ones that add coverage: fuzz/run.sh SECONDS --merge.
# Usage: fuzz/run.sh [SECONDS] [--merge]   (build dir: build-fuzz, or $PELMAR_FUZZ_BUILD)
#        fuzz/run.sh --build-only          (builds the targets and runs none)
#        fuzz/run.sh --built [SECONDS]     (runs the targets of $PELMAR_FUZZ_BUILD as they
#                                           are built: the test script's sanitizer build,
#                                           configured with -DPELMAR_FUZZ=ON, holds them)
set -euo pipefail

build_only=0
built=0
case "${1:-}" in
  --build-only) build_only=1 && shift ;;
  --built) built=1 && shift ;;
esac
seconds="${1:-60}"
merge="${2:-}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELMAR_FUZZ_BUILD:-$root/build-fuzz}"
corpora="$root/fuzz/corpus"

# target  max_len: one line each.
targets=(
  "profile_fuzz 140000"
  "helper_request_fuzz 140000"
  "agent_request_fuzz 16400"
  "bridge_input_fuzz 20000"
  "portal_reply_fuzz 70000"
  "record_fuzz 8200"
  "pushed_dns_fuzz 16384"
)
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
each=$((seconds / ${#targets[@]}))
((each >= 1)) || each=1

if ((built)); then
  for name in "${names[@]}"; do
    if [[ ! -x "$build/bin/$name" ]]; then
      echo "cannot fuzz: $build/bin/$name is not built (configure $build with -DPELMAR_FUZZ=ON)" >&2
      exit 1
    fi
  done
else
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DPELMAR_FUZZ=ON -DPELMAR_SANITIZE=ON \
    -DPELMAR_BUILD_TESTS=OFF -DPELMAR_BUILD_BENCH=OFF -DPELMAR_BUILD_DEVPORTAL=OFF >/dev/null
  cmake --build "$build" --target "${names[@]}" -j2 >/dev/null
fi
((build_only == 0)) || exit 0

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
crashes="$build/fuzz-crashes"
mkdir -p "$crashes"
failed=0
for entry in "${targets[@]}"; do
  read -r name max_len <<<"$entry"
  mkdir "$work/$name"
  log="$work/$name.log"
  if (cd "$work" && PELMAR_FUZZ_TRUST="$corpora/profile_fuzz.trust.json" \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/bin/$name" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$crashes/$name-" "$work/$name" "$corpora/$name" >"$log" 2>&1); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o "cov: [0-9]*" "$log" | tail -n 1 || true)
    echo "fuzz $name: ok, ${runs:-0} runs in ${each}s, $cov"
    if [[ "$merge" == --merge ]]; then
      "$build/bin/$name" -merge=1 -max_len="$max_len" "$corpora/$name" "$work/$name" >>"$log" 2>&1
    fi
  else
    failed=1
    echo "fuzz $name: FAILED; input saved as $(ls -t "$crashes/$name-"* 2>/dev/null | head -n 1)" >&2
    grep -E 'ERROR|SUMMARY|runtime error|^ +#[0-9]' "$log" | head -n 30 >&2 || tail -n 30 "$log" >&2
  fi
done
exit "$failed"
