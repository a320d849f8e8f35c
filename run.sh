#!/usr/bin/env bash
# Installs what building and running need when the machine lacks it, builds the server, the
# admin tool and the pages when the build tool finds them out of date, and runs the server in
# the foreground on ./var (or $ZelmBase).
set -euo pipefail
cd "$(dirname "$0")"
# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
scripts/install-packages.sh build
# Configured once, with the options ./test.sh uses, so the two share build/ without either
# compiling it again; after that the build tool alone decides what is stale (it re-runs cmake
# itself when a CMakeLists.txt changes). The test programs and the other build folders are
# left alone.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMORA_WERROR=ON >/dev/null
fi
cmake --build build -j"${JOBS:-2}" --target zelmora zelmora-admin zelmora_web_pages
base=${ZelmBase:-$PWD/var}
exec build/zelmora --ZelmBase "$base" --LogToConsole YES "$@"
