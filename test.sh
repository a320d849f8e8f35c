#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test.
# A second run rebuilds only what changed (ccache and the kept build folders).
set -euo pipefail
cd "$(dirname "$0")"

# Each stage prints "== name" as it starts and its time in seconds when the next one starts;
# a test group may run in the background beside the next build (a build keeps the cores busy,
# the integration tests mostly wait on sockets and timers). The end prints a table of all
# stages with their start and length, then repeats each test runner's own summary so that
# the last lines still say what passed and what failed.
stage_names=()
stage_starts=()
stage_times=()
current_stage=""
stage_close() {
  if [ -n "$current_stage" ]; then
    stage_times[current_stage]=$((SECONDS - stage_starts[current_stage]))
    echo "   (${stage_times[current_stage]} s)"
    current_stage=""
  fi
}
stage_open() {  # name; sets opened to the stage's index
  opened=${#stage_names[@]}
  stage_names+=("$1")
  stage_starts+=("$SECONDS")
  stage_times+=("")
}
stage() {
  stage_close
  stage_open "$1"
  current_stage=$opened
  echo "== $1"
}
# A stage run in the background: started here, its time taken when background_wait sees it
# end. Its output goes to a log and is printed then.
background_pids=()
background() {  # name, log, command...
  local name=$1 log=$2
  shift 2
  stage_open "$name"
  echo "== $name (in the background, printed when done)"
  "$@" >"$log" 2>&1 &
  background_pids[opened]=$!
}
background_wait() {  # name
  local i
  for i in "${!stage_names[@]}"; do
    [ "${stage_names[$i]}" = "$1" ] && [ -n "${background_pids[$i]:-}" ] || continue
    local result=0
    wait "${background_pids[$i]}" || result=$?
    stage_times[i]=$((SECONDS - stage_starts[i]))
    unset "background_pids[$i]"
    echo "== $1 (${stage_times[$i]} s, from second ${stage_starts[$i]})"
    return $result
  done
}
# The test runners' output is also kept here, for the summaries at the end.
logs=$(mktemp -d)
# A failed build ends the script: a test group still running behind it goes too.
trap 'kill "${background_pids[@]}" 2>/dev/null || true; rm -rf "$logs"' EXIT
# The closing lines of a ctest run: its count of passed and failed tests and the failures.
ctest_summary() {
  if grep -q '% tests passed' "$1"; then
    sed -n '/% tests passed/,$p' "$1" | grep -v '^$' || true
  else
    tail -n 3 "$1"
  fi
}

stage "installs"
scripts/install-packages.sh test

jobs=${JOBS:-2}
# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

stage "format check"
git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

# Every #include points down the layers of docs/architecture.md's table.
stage "layer check"
scripts/check-layers.py

configure() {  # folder, build type, extra cmake options...
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DZELMORA_WERROR=ON "$@" >/dev/null
}

# The unit tests are built and run once, in the sanitizer build; the release build makes the
# two programs the integration tests run, so those also meet the optimised code. Building the
# unit tests twice cost a fresh machine minutes and found nothing the sanitizer build misses.
# The integration tests run in both builds: the optimised programs are what users run, and
# under the sanitizers the same sessions show what they do with memory.
# The integration tests mostly wait, so several run at once per core, each group beside the
# next build; what runs beside them runs at a lower priority, so that their timers keep time.
test_jobs=${TEST_JOBS:-$((jobs * 4))}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0

stage "release build (programs)"
configure build RelWithDebInfo
cmake --build build -j"$jobs" --target zelmora zelmora-admin
stage_close
background "integration tests (release)" "$logs/integration" \
  ctest --test-dir build --output-on-failure -j"$test_jobs" -R '^integration\.'
stage "sanitizer build (programs)"
configure build-asan Debug -DZELMORA_SANITIZE=ON
nice -n 10 cmake --build build-asan -j"$jobs" --target zelmora zelmora-admin
stage_close
background_wait "integration tests (release)" || status=1
cat "$logs/integration"
# The sanitizer build's integration tests need only its two programs: they run while the
# unit tests and the fuzz targets compile.
background "integration tests (sanitizers)" "$logs/sanitizers" \
  ctest --test-dir build-asan --output-on-failure -j"$test_jobs" -R '^integration\.'
stage "sanitizer build (unit tests)"
nice -n 10 cmake --build build-asan -j"$jobs"
fuzz=""
if command -v clang++ >/dev/null; then
  fuzz=1
  stage "fuzz build"
  nice -n 10 fuzz/run.sh --build-only 2>&1 | tee "$logs/fuzz" || status=1
else
  echo "note: clang++ not installed, fuzz smoke run skipped" | tee "$logs/fuzz"
fi
# The unit tests keep the cores busy themselves: one per core, beside the integration tests.
stage "unit tests (sanitizers)"
nice -n 5 ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^integration\.' 2>&1 |
  tee "$logs/unit" || status=1
stage_close
background_wait "integration tests (sanitizers)" || status=1
cat "$logs/sanitizers"
if [ -n "$fuzz" ]; then
  stage "fuzz smoke run"
  FUZZ_SECONDS=5 fuzz/run.sh 2>&1 | tee -a "$logs/fuzz" || status=1
fi
stage_close

echo "== stage times (start and length in seconds; a test group overlaps the builds after it)"
for i in "${!stage_names[@]}"; do
  printf '   %-34s %5d s %5d s\n' "${stage_names[$i]}" "${stage_starts[$i]}" "${stage_times[$i]}"
done
printf '   %-34s %13d s\n' "total" "$SECONDS"
echo "== integration tests (release)"
ctest_summary "$logs/integration"
echo "== integration tests (sanitizers)"
ctest_summary "$logs/sanitizers"
echo "== unit tests (sanitizers)"
ctest_summary "$logs/unit"
echo "== fuzz smoke run"
grep -E '^(== |fuzz:|note:|   full output)' "$logs/fuzz" || tail -n 3 "$logs/fuzz"
exit $status
