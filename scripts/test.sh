#!/usr/bin/env bash
# Builds everything and runs every test, as root on a fresh Debian 12 machine:
#   1. the layout check (clang-format), the normal build (warnings as errors),
#      the include check (a file includes only headers of libraries it links)
#      and all tests through CTest,
#   2. all tests again through CTest as an ordinary user (root-only tests skip
#      themselves),
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build (clang) and all
#      tests,
#   4. every fuzzer for a bounded time (libFuzzer, built in that same build).
# Set PELMAR_QUICK=1 to run step 1 only.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
# Tests run twice as many at a time as there are cores: most of the sandboxed
# ones spend their time waiting on OpenVPN, sudo and the portal, and each
# sandbox has namespaces of its own (nothing of the host is shared between
# them), so they can overlap.
test_jobs=$((jobs * 2))

# Each phase's wall time, printed at the end (also when a phase fails), so a
# change to the run can be judged by where the time goes.
phase_names=()
phase_seconds=()
phase=""
phase_started=0
end_phase() {
  [ -n "$phase" ] || return 0
  phase_names+=("$phase")
  phase_seconds+=($((SECONDS - phase_started)))
  phase=""
}
times_printed=0
print_phase_times() {
  end_phase
  [ "$times_printed" = 0 ] && [ ${#phase_names[@]} -gt 0 ] || return 0
  times_printed=1
  echo "phase times:"
  local i
  for i in "${!phase_names[@]}"; do
    printf '  %-40s %3d:%02d\n' "${phase_names[$i]}" $((phase_seconds[i] / 60)) $((phase_seconds[i] % 60))
  done
  printf '  %-40s %3d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}
step() {
  end_phase
  printf '\n==> %s\n' "$*"
  phase=$*
  phase_started=$SECONDS
}
on_exit() {
  local status=$?
  # A run that stops early takes its background builds with it.
  if [ -n "${background_pid:-}" ]; then
    kill -- -"$background_pid" 2>/dev/null || true
    wait "$background_pid" 2>/dev/null || true
  fi
  restore_parents
  print_phase_times
  return $status
}
opened=()
restore_parents() { [ ${#opened[@]} -eq 0 ] || chmod o-x "${opened[@]}"; }
trap on_exit EXIT

step "dependencies (scripts/install-deps.sh)"
"$top/scripts/install-deps.sh"

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja -DPELMAR_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step "layout (clang-format)"
git -C "$top" ls-files -z -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'tools/*.h' 'tools/*.cpp' \
  'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp' | xargs -0 clang-format --dry-run --Werror
echo "every source file is formatted"

step "build"
build "$top/build"

step "includes"
python3 "$top/scripts/check-includes.py" "$top/build"
# Counts every CTest run's tests that ran and passed, and those that skipped
# themselves, for the closing line.
passed=0
skipped=0
# ctest runs through "${runner[@]}" (empty: as this user).
runner=()
# In the pass as root every test must really run: a test that skips itself
# there means a missing package or tool, and fails the run. These skip on
# purpose, each for its reason (none today: as root on Debian 12 with the
# packages of scripts/install-deps.sh, every test runs).
expected_root_skips=(
)
# Other passes (the ordinary user, the sanitizer build) keep their documented
# skips: root-only tests skip themselves there.
strict_skips=0
run_ctest() {  # run_ctest DIR [ctest args...]
  local dir=$1 log total ran skips unexpected name
  shift
  log=$(mktemp)
  if ! (cd "$dir" && "${runner[@]}" ctest --output-on-failure -j "$test_jobs" "$@" | tee "$log"); then
    rm -f "$log"
    exit 1
  fi
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")
  if [ -z "$total" ] || [ "$total" -eq 0 ]; then
    echo "no test ran in $dir" >&2
    rm -f "$log"
    exit 1
  fi
  # "The following tests did not run:" lists each as "  N - NAME (Skipped)".
  mapfile -t skips < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  rm -f "$log"
  ran=$((total - ${#skips[@]}))
  if [ "$strict_skips" = 1 ]; then
    unexpected=()
    for name in "${skips[@]}"; do
      [[ " ${expected_root_skips[*]} " == *" $name "* ]] || unexpected+=("$name")
    done
    if [ ${#unexpected[@]} -gt 0 ]; then
      echo "these tests skipped themselves as root, so something they need is missing (see their output above):" >&2
      printf '  %s\n' "${unexpected[@]}" >&2
      exit 1
    fi
  fi
  passed=$((passed + ran))
  skipped=$((skipped + ${#skips[@]}))
}

# Work that runs beside a test pass: the sanitizer build beside the first
# tests, at the lowest CPU priority, and the fuzzers beside the sanitizer
# tests. Both take the cores that the tests leave idle while they wait on
# OpenVPN, sudo and the portal. Each one's own time goes into the closing
# lines; a failure fails the run with its log's end.
background_log=""
background_times=$top/build-background.times
background_pid=""
beside() {  # beside LOG COMMAND...: starts COMMAND in the background
  background_log=$1
  shift
  # (in a process group of its own, so that a run that stops early can end
  # all of it)
  set -m
  "$@" </dev/null >"$background_log" 2>&1 &
  background_pid=$!
  set +m
}
# renice_tree PID: PID and every process below it, by parent, back to the
# normal priority. By parent, not by process group: ninja starts each compiler
# in a group of its own. A parent is reniced before its children are listed,
# so a child it starts meanwhile already inherits the normal priority.
renice_tree() {
  local pid=$1 child
  renice -n 0 -p "$pid" >/dev/null 2>&1 || return 0
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    renice_tree "$child"
  done
}
finish_beside() {  # finish_beside WHAT: waits for it; a failure fails the run
  local what=$1 name seconds
  # Now the only work left: back to the normal priority (a build left at the
  # lowest would crawl behind any other load on the machine).
  renice_tree "$background_pid"
  if ! wait "$background_pid"; then
    background_pid=""
    tail -n 200 "$background_log"
    echo "$what failed (the log's end is above; all of it: $background_log)" >&2
    exit 1
  fi
  background_pid=""
  end_phase
  while IFS=$'\t' read -r name seconds; do
    phase_names+=("$name")
    phase_seconds+=("$seconds")
  done <"$background_times"
  : >"$background_times"
}
timed() {  # timed NAME COMMAND...: runs COMMAND and notes its time as NAME
  local name=$1 started=$SECONDS
  shift
  "$@" || return
  printf '%s\t%d\n' "$name" $((SECONDS - started)) >>"$background_times"
}
# The sanitizer build is clang's: it compiles this code at -O0 with the
# sanitizers in about half of GCC's time, and the same build holds the fuzz
# targets (the libraries under fuzzing carry libFuzzer's coverage hooks), so
# no third build is needed.
sanitizer_build() {
  renice -n 19 $BASHPID >/dev/null
  # (a build folder configured by an older script for GCC starts afresh)
  if [ -f "$top/build-asan/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$top/build-asan/CMakeCache.txt"; then
    rm -rf "$top/build-asan"
  fi
  timed "sanitizer build (beside the tests)" build "$top/build-asan" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug \
    -DPELMAR_SANITIZE=ON -DPELMAR_FUZZ=ON -DPELMAR_BUILD_BENCH=OFF
}
if [ "${PELMAR_QUICK:-0}" != 1 ]; then
  if [ ! -x "$top/fuzz/run.sh" ]; then
    echo "cannot fuzz: $top/fuzz/run.sh is missing or not executable" >&2
    exit 1
  fi
  : >"$background_times"
  beside "$top/build-background.log" sanitizer_build
fi

step "tests"
strict_skips=1
run_ctest "$top/build" --timeout 300
strict_skips=0

if [ "${PELMAR_QUICK:-0}" = 1 ]; then
  print_phase_times
  echo "tests: $passed passed, 0 failed, $skipped skipped (expected)"
  exit 0
fi

# The same tests as an ordinary user: nothing may depend on being root. CTest
# bounds each test; it writes its logs under build/Testing, handed to the user.
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin TMPDIR=/tmp "$@"; }
step "tests as an ordinary user"
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "cannot run the tests as an ordinary user: run as root on a machine with the user nobody" >&2
  exit 1
fi
chmod o+rx "$top/build" "$top/build/tests" "$top/build/bin"
# A clone under a private directory (such as /root) is out of that user's
# reach: open the way (search only) for this run and close it again after.
d=$top
while [ "$d" != / ]; do
  d=$(dirname "$d")
  if [ "$(stat -c %A "$d" | cut -c10)" != x ] && [ "$(stat -c %A "$d" | cut -c10)" != t ]; then
    chmod o+x "$d"
    opened+=("$d")
  fi
done
if ! as_user test -x "$top/build/bin/pelmar"; then
  echo "cannot run the tests as an ordinary user: nobody cannot reach $top/build (a parent directory is private)" >&2
  exit 1
fi
chown -R nobody:nogroup "$top/build/Testing"
runner=(as_user)
run_ctest "$top/build" --timeout 300
runner=()

step "sanitizer build (the rest of it)"
finish_beside "the sanitizer build"
step "sanitizer tests, with the fuzzers (60 s) beside them"
fuzz_log=$top/build-asan/fuzz.log
beside "$fuzz_log" timed "fuzzing (beside the sanitizer tests)" \
  env PELMAR_FUZZ_BUILD="$top/build-asan" "$top/fuzz/run.sh" --built 60
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$top/build-asan" --timeout 600 \
  -LE packaging  # the package holds no compiled code of its own: the normal pass covers it
finish_beside "fuzzing"
grep -E '^(fuzz |Done|stat::)' "$fuzz_log" || true

print_phase_times
echo "tests: $passed passed, 0 failed, $skipped skipped (expected)"
