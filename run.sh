#!/usr/bin/env bash
# Builds if needed and runs the server in the foreground on ./var (or $ZelmBase).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x build/zelmora ] || [ -n "$(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.html' -o -name '*.css' -o -name CMakeLists.txt \) -newer build/zelmora -print -quit)" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j2
fi
base=${ZelmBase:-$PWD/var}
exec build/zelmora --ZelmBase "$base" --LogToConsole YES "$@"
