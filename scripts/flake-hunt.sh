#!/usr/bin/env bash
# Hunts for tests that fail only now and then: runs every test of the normal
# build REPEATS times in a row (ctest --repeat until-fail), once on a quiet
# machine and once with both cores kept busy by busy loops. Not part of CI: a
# full hunt takes hours on a 2-core machine.
#
#   scripts/flake-hunt.sh [REPEATS] [CTEST ARGS...]   (as root; REPEATS defaults to 10)
#   e.g. scripts/flake-hunt.sh 10 -LE e2e            the unit tests only
#
# Prints, per phase, the tests that failed (none is the goal) and ends with
# "flake-hunt: N failures in QUIET quiet and BUSY busy repeats".
set -uo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
repeats=${1:-10}
[ $# -gt 0 ] && shift
jobs=$(nproc)

cmake -S "$top" -B "$top/build" -G Ninja -DPELMAR_WERROR=ON >/dev/null || exit 1
cmake --build "$top/build" -j "$jobs" >/dev/null || exit 1

busy=()
stop_busy() {
  [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null
  wait "${busy[@]}" 2>/dev/null
  busy=()
}
trap stop_busy EXIT

failures=0
hunt() {  # hunt PHASE
  local log
  log=$(mktemp)
  echo "==> $1: every test $repeats times ($(date +%T))"
  (cd "$top/build" && ctest -j "$jobs" --timeout 300 --output-on-failure --repeat "until-fail:$repeats" "${@:2}") >"$log" 2>&1
  sed -n '/tests passed/p; /The following tests FAILED/,$p' "$log"
  local n
  n=$(sed -n '/The following tests FAILED/,$p' "$log" | grep -c ' - ')
  echo "$1: $n failed ($(date +%T))"
  failures=$((failures + n))
  rm -f "$log"
}

hunt quiet "$@"
for _ in $(seq "$jobs"); do
  (while :; do :; done) &
  busy+=($!)
done
hunt busy "$@"
stop_busy

echo "flake-hunt: $failures failures in $repeats quiet and $repeats busy repeats"
[ "$failures" -eq 0 ]
