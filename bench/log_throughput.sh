#!/bin/sh
# Builds log_bench (RelWithDebInfo, in build-bench beside the sources) and prints the log's
# throughput with 1, 2 and 8 writing threads.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target log_bench -j2
"$build/bench/log_bench"
