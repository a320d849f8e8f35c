#!/usr/bin/env bash
# Builds every libFuzzer target with clang in build-fuzz/ and runs each for FUZZ_SECONDS
# (default 20) from its seed corpus in fuzz/corpus/<target>/. Inputs the fuzzer finds
# interesting are kept in build-fuzz/corpus/<target>/, never in the source tree; a crashing
# input is saved as build-fuzz/crashes/<target>-crash-*. Exits non-zero when a target
# crashes or cannot be built.
#
# Targets run JOBS (default 2) at a time, each on one core.
#
#   fuzz/run.sh                      every target
#   fuzz/run.sh envelope stream_scan only these
#   fuzz/run.sh --build-only         builds, runs nothing
#   build-fuzz/<target>_fuzz FILE    replays one saved input
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-2}
build_only=""
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi

command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed" >&2; exit 1; }

# libFuzzer comes with clang's runtime package; install it only when it is missing.
fuzzer_lib=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)
if [[ ! -f $fuzzer_lib ]]; then
  version=$(clang++ -dumpversion | cut -d. -f1)
  echo "fuzz: installing libclang-rt-$version-dev for libFuzzer"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "libclang-rt-$version-dev" >/dev/null
fi

built_from=$SECONDS
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null || {
  echo "fuzz: build failed; run: cmake --build $build" >&2
  exit 1
}
echo "fuzz: build took $((SECONDS - built_from)) s"
[[ -z $build_only ]] || exit 0

if (($#)); then
  targets=("$@")
else
  mapfile -t targets <"$build/fuzz_targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/crashes"

# fuzz_one target: runs it and prints its one result line (and the crash, if any); its exit
# status says whether it passed.
fuzz_one() {
  local target=$1
  local binary=$build/${target}_fuzz
  [[ -x $binary ]] || { echo "fuzz: no target $target" >&2; return 1; }
  local work=$build/corpus/$target
  mkdir -p "$work"
  local seeds=()
  [[ -d $here/corpus/$target ]] && seeds=("$here/corpus/$target")
  local log=$build/$target.log
  # -timeout catches an input that hangs; the whole run is bounded by -max_total_time and,
  # should the target stop answering, by the outer timeout.
  if timeout --kill-after=10 $((seconds + 60)) "$binary" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$target-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    printf '== %-16s %ss ... ok (%s runs)\n' "$target" "$seconds" \
      "$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')"
  else
    # One printf, so that the lines of two targets ending together do not interleave.
    printf '== %-16s %ss ... FAILED\n%s\n   full output: %s\n' "$target" "$seconds" \
      "$(grep -E '^\+\+\+|ERROR|runtime error|Test unit written' "$log" | head -10 || true)" "$log"
    return 1
  fi
}

# Each target is one process on one core: `jobs` of them run at a time; the names of the
# failing ones are collected in a file, as they end in subshells.
failures=$(mktemp)
trap 'rm -f "$failures"' EXIT
running=0
for target in "${targets[@]}"; do
  [[ -n $target ]] || continue
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  (fuzz_one "$target" || echo "$target" >>"$failures") &
  running=$((running + 1))
done
wait
mapfile -t failed <"$failures"

if ((${#failed[@]})); then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
