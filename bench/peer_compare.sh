#!/usr/bin/env bash
# Side-by-side speed comparison of Zelmora with Postfix (SMTP receive + local mbox delivery)
# and Dovecot (POP3), using the shared peer benchmark harness, which is called where it lies
# and never copied into this repository.
#
#   bench/peer_compare.sh [HARNESS] [--quick] [--reps N] [--only zelmora|peers] [--also F]
#                         [--log-level N]
#   bench/peer_compare.sh --all [HARNESS] [--quick] [--reps N] [--skip relay,tls,dkim,...]
#                               [--idle-big K] [--dovecot-idle K] [--results-file F]
#
# --all runs the whole comparison in one sitting (bench/peer_all.sh) and prints one table; a
# full sitting also writes it, with the date, the machine kind and the commit, at the top of
# bench/RESULTS.md (--results-file names another file, or "none").
# --only measures one side; --also adds an earlier run's JSON lines file (repeatable) to the
# tables, e.g. the peers' figures when only zelmora is measured again. --log-level writes
# "LogLevel" into the listening modules' settings files (left out by default, as in a
# fresh installation's files that name only the listener).
# HARNESS defaults to ../shared/peer-bench beside the repository; its peers/install.sh must
# have been run once on the machine (Postfix, Dovecot, smtp-source). The script
#   1. builds zelmora and zelmora-admin RelWithDebInfo in build-bench/;
#   2. runs the harness's run_all.sh --peers (private Postfix + Dovecot on free loopback
#      ports), then bench/pop3_idle.py against Dovecot's POP3 (the harness's idle test speaks
#      IMAP only);
#   3. starts zelmora on a fresh temporary base with free loopback ports, a loopback name
#      server (bench/loopback_dns.py) and the test account made with zelmora-admin
#      (bench/zelmora_server.sh), runs run_all.sh and pop3_idle.py against it, and stops it;
#   4. prints the harness's summary tables and bench/peer_ratios.py's ratios.
# Results (JSON lines and Markdown) are copied to build-bench/peer-results/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# --all: every comparison (SMTP, POP3, IMAP, idle connections, relaying, TLS) in one sitting and
# one table; see the head of bench/peer_all.sh, which takes the remaining arguments.
for arg in "$@"; do
  if [ "$arg" = --all ]; then
    rest=()
    for other in "$@"; do [ "$other" = --all ] || rest+=("$other"); done
    exec bash "$root/bench/peer_all.sh" "${rest[@]}"
  fi
done
harness="$root/../shared/peer-bench"
quick=0 reps="" only="" log_level=""
earlier=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --reps) reps=$2; shift ;;
    --only) only=$2; shift ;;
    --log-level)
      case "$2" in [0-5]) log_level="LogLevel = $2; " ;; *) echo "log level: 0 to 5" >&2; exit 2 ;; esac
      shift ;;
    --also) earlier+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift ;;
    -*) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
    *) harness=$1 ;;
  esac
  shift
done
harness=$(cd "$harness" && pwd)
[ -x "$harness/run_all.sh" ] || { echo "no run_all.sh in $harness" >&2; exit 2; }
for tool in smtp-source postfix dovecot; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "$tool is missing: run 'sudo bash $harness/peers/install.sh' once" >&2; exit 2; }
done
export PATH="$PATH:/usr/sbin"

build="$root/build-bench"
out="$root/build-bench/peer-results"
stamp=$(date +%Y%m%d-%H%M%S)
user=mailbench password=benchpass domain=bench.zelmora.test
common=()
[ "$quick" = 1 ] && common+=(--quick)
[ -n "$reps" ] && common+=(--reps "$reps")
idle_ks="100 400" idle_reps=3
[ "$quick" = 1 ] && idle_ks="20" idle_reps=1
idle_file="$out/pop3-idle-$stamp.jsonl"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zelmora zelmora-admin -j2 >/dev/null
mkdir -p "$out"

. "$root/bench/zelmora_server.sh"

# harness_run ARGS...: runs run_all.sh, shows its output, echoes its JSON lines file last.
results_files=("${earlier[@]}")
harness_run() {
  local log="$out/run_all-$stamp-$$.log"
  "$harness/run_all.sh" "$@" | tee "$log" >&2
  local file
  file=$(sed -n 's/^results: \(.*\.jsonl\) and .*/\1/p' "$log" | tail -1)
  rm -f "$log"
  [ -n "$file" ] || { echo "run_all.sh gave no results file" >&2; return 1; }
  cp "$harness/$file" "$harness/${file%.jsonl}.md" "$out/"
  results_files+=("$out/$(basename "$file")")
}

# idle_runs LABEL PORT PID: the idle POP3 test, one warm-up and idle_reps measured runs per K.
idle_runs() {
  for k in $idle_ks; do
    for rep in $(seq 0 "$idle_reps"); do
      python3 "$root/bench/pop3_idle.py" "$harness" 127.0.0.1 "$2" "$k" --server-pid "$3" \
        --user "$user" --password "$password" --label "$1" --rep "$rep" | tee -a "$idle_file" ||
        true
      sleep 2  # let the server close the sessions
    done
  done
}

run_peers() {
  local smtp pop3 imap
  smtp=$(free_port) pop3=$(free_port) imap=$(free_port)
  harness_run --peers --smtp "$smtp" --pop3 "$pop3" --imap "$imap" "${common[@]}"
  # The harness stopped its peers; start Dovecot alone again for the POP3 idle test.
  export SMTP_PORT=$smtp POP3_PORT=$pop3 IMAP_PORT=$imap
  bash "$harness/peers/dovecot.sh" setup >/dev/null
  bash "$harness/peers/dovecot.sh" start >&2
  idle_runs dovecot-pop3 "$pop3" "$(bash "$harness/peers/dovecot.sh" pid)"
  bash "$harness/peers/dovecot.sh" stop
}

trap stop_zelmora EXIT

run_zelmora() {
  local smtp pop3 imap
  smtp=$(free_port) pop3=$(free_port) imap=$(free_port)
  # 500 is the listener's highest limit; the idle test holds up to 400 sessions.
  start_zelmora "$user" "$password" "$domain" "$smtp $pop3 $imap" "MaxInputChannels = 500; " \
    "$log_level" || return 1
  harness_run --label zelmora --smtp "$smtp" --pop3 "$pop3" --imap "$imap" \
    --user "$user" --password "$password" --to "$user@$domain" \
    --mailbox "$zelmora_base/Accounts/$user.macnt/INBOX.mbox" --pid "$zelmora_pid" --no-limits \
    "${common[@]}"
  idle_runs zelmora-pop3 "$pop3" "$zelmora_pid"
  stop_zelmora
}

[ "$only" = zelmora ] || run_peers
[ "$only" = peers ] || run_zelmora

summary="$out/compare-$stamp.md"
{
  python3 "$harness/tools/summarize.py" "${results_files[@]}" "$idle_file"
  echo
  echo "## Ratios (zelmora / peer; goal: at least 1.0x, memory below 1.0x)"
  echo
  python3 "$root/bench/peer_ratios.py" zelmora postfix+dovecot "${results_files[@]}" "$idle_file"
} | tee "$summary"
echo "results in ${out#"$root"/}: $(basename "$summary") and the raw JSON lines beside it"
