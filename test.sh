#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test.
# A second run rebuilds only what changed (ccache and the kept build folders).
set -euo pipefail
cd "$(dirname "$0")"

# postfix only for its smtp-sink, the scripted remote server of the relaying tests; chromium
# and selenium for the browser test of the administration pages (with a font to render them);
# the Prometheus client for its text-format parser, read against the metrics page; testssl.sh
# and the Perl TLS modules of swaks for the TLS tests.
packages=(g++ cmake make libgtest-dev libssl-dev ccache python3 swaks curl fetchmail mutt isync
          offlineimap3 getmail6 neomutt clang-format postfix chromium chromium-driver
          python3-selenium fonts-dejavu-core python3-prometheus-client testssl.sh
          libio-socket-ssl-perl libnet-ssleay-perl)
# The package test: cpack's dependency list (dpkg-dev, file), lintian, systemd-analyze,
# adduser for the package's own maintainer scripts, and strace for the system calls the
# installed server makes (they must pass the unit's filter).
packages+=(dpkg-dev file lintian systemd adduser strace)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The system's postfix stays unconfigured and is not started: only smtp-sink is used.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    guard=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$guard" ]; then rm -f /usr/sbin/policy-rc.d; fi
fi

jobs=${JOBS:-2}
# A fresh clone in another folder still hits the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

echo "== format check"
git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

configure() {  # folder, build type, extra cmake options...
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DZELMORA_WERROR=ON "$@" >/dev/null
}

# The unit tests are built and run once, in the sanitizer build; the release build makes the
# two programs the integration tests run, so those also meet the optimised code. Building the
# unit tests twice cost a fresh machine minutes and found nothing the sanitizer build misses.
echo "== release build (programs)"
configure build RelWithDebInfo
cmake --build build -j"$jobs" --target zelmora zelmora-admin
echo "== sanitizer build"
configure build-asan Debug -DZELMORA_SANITIZE=ON
cmake --build build-asan -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== integration tests (release)"
ctest --test-dir build --output-on-failure -j"$jobs" -R '^integration\.' || status=1
echo "== tests (sanitizers)"
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
if command -v clang++ >/dev/null; then echo "== fuzz smoke run"; FUZZ_SECONDS=5 fuzz/run.sh || status=1; else echo "note: clang++ not installed, fuzz smoke run skipped"; fi
exit $status
