#!/usr/bin/env bash
# Builds everything and runs every test, as root on a fresh Debian 12 machine:
#   1. the normal build (warnings as errors) and all tests through CTest,
#   2. the unit tests again as an ordinary user (root-only tests skip themselves),
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build and all tests,
#   4. every fuzzer for a bounded time (clang, libFuzzer).
# Set PELMAR_QUICK=1 to run step 1 only.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

"$top/scripts/install-deps.sh"

step() { printf '\n==> %s\n' "$*"; }

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja -DPELMAR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step "build"
build "$top/build"
# Counts every CTest run's tests, for the closing line.
passed=0
run_ctest() {  # run_ctest DIR [ctest args...]
  local dir=$1 log
  shift
  log=$(mktemp)
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@" | tee "$log"); then
    rm -f "$log"
    exit 1
  fi
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
  rm -f "$log"
}

step "tests"
run_ctest "$top/build" --timeout 300

if [ "${PELMAR_QUICK:-0}" = 1 ]; then
  echo "tests: $passed passed, 0 failed"
  exit 0
fi

# The same test programs as an ordinary user: nothing may depend on being root.
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin TMPDIR=/tmp "$@"; }
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  step "tests as an ordinary user"
  chmod o+rx "$top/build" "$top/build/tests" "$top/build/bin"
  if ! as_user test -x "$top/build/bin/pelmar"; then
    echo "skipped: an ordinary user cannot reach $top/build (a parent directory is private)"
  else
    failed=0
    for t in "$top"/build/tests/*_test; do
      if ! as_user "$t" --gtest_brief=1 >/tmp/pelmar-user-test.log 2>&1; then
        cat /tmp/pelmar-user-test.log
        failed=1
      fi
    done
    [ "$failed" = 0 ] || { echo "tests failed as an ordinary user"; exit 1; }
    echo "all test programs passed as an ordinary user"
  fi
fi

step "sanitizer build (ASan + UBSan)"
build "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DPELMAR_SANITIZE=ON -DPELMAR_BUILD_BENCH=OFF
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$top/build-asan" --timeout 600

if [ -x "$top/fuzz/run.sh" ]; then
  step "fuzzing (60 s)"
  fuzz_log=$(mktemp)
  if ! "$top/fuzz/run.sh" 60 >"$fuzz_log" 2>&1; then
    tail -n 120 "$fuzz_log"
    rm -f "$fuzz_log"
    echo "the fuzzer found a failure" >&2
    exit 1
  fi
  grep -E '^(fuzz |Done|stat::)' "$fuzz_log" || true
  rm -f "$fuzz_log"
fi

echo "tests: $passed passed, 0 failed"
