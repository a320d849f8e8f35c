#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test.
# A second run rebuilds only what changed (ccache and the kept build folders).
set -euo pipefail
cd "$(dirname "$0")"

# Each stage prints "== name" as it starts and its time in seconds when the next one starts;
# the end prints a table of all of them, then repeats each test runner's own summary so that
# the last lines still say what passed and what failed.
stage_names=()
stage_times=()
stage_started=$SECONDS
stage_close() {
  if ((${#stage_names[@]} > ${#stage_times[@]})); then
    stage_times+=($((SECONDS - stage_started)))
    echo "   (${stage_times[-1]} s)"
  fi
}
stage() {
  stage_close
  stage_names+=("$1")
  stage_started=$SECONDS
  echo "== $1"
}
# The test runners' output is also kept here, for the summaries at the end.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# The closing lines of a ctest run: its count of passed and failed tests and the failures.
ctest_summary() {
  if grep -q '% tests passed' "$1"; then
    sed -n '/% tests passed/,$p' "$1" | grep -v '^$' || true
  else
    tail -n 3 "$1"
  fi
}

stage "installs"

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
# dnspython reads what the tests' fake name server sends, as a resolver other than ours.
packages+=(python3-dnspython)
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

stage "format check"
git ls-files '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror

configure() {  # folder, build type, extra cmake options...
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DZELMORA_WERROR=ON "$@" >/dev/null
}

# The unit tests are built and run once, in the sanitizer build; the release build makes the
# two programs the integration tests run, so those also meet the optimised code. Building the
# unit tests twice cost a fresh machine minutes and found nothing the sanitizer build misses.
stage "release build (programs)"
configure build RelWithDebInfo
cmake --build build -j"$jobs" --target zelmora zelmora-admin
stage "sanitizer build"
configure build-asan Debug -DZELMORA_SANITIZE=ON
cmake --build build-asan -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
stage "integration tests (release)"
ctest --test-dir build --output-on-failure -j"$jobs" -R '^integration\.' 2>&1 |
  tee "$logs/integration" || status=1
stage "tests (sanitizers)"
ctest --test-dir build-asan --output-on-failure -j"$jobs" 2>&1 | tee "$logs/sanitizers" || status=1
if command -v clang++ >/dev/null; then
  stage "fuzz smoke run (build and runs)"
  FUZZ_SECONDS=5 fuzz/run.sh 2>&1 | tee "$logs/fuzz" || status=1
else
  echo "note: clang++ not installed, fuzz smoke run skipped" | tee "$logs/fuzz"
fi
stage_close

echo "== stage times"
for i in "${!stage_names[@]}"; do
  printf '   %-34s %5d s\n' "${stage_names[$i]}" "${stage_times[$i]}"
done
printf '   %-34s %5d s\n' "total" "$SECONDS"
echo "== integration tests (release)"
ctest_summary "$logs/integration"
echo "== tests (sanitizers)"
ctest_summary "$logs/sanitizers"
echo "== fuzz smoke run"
grep -E '^(== |fuzz:|note:|   full output)' "$logs/fuzz" || tail -n 3 "$logs/fuzz"
exit $status
