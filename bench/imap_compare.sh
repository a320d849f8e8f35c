#!/usr/bin/env bash
# IMAP on a large mailbox, side by side with Dovecot, in one sitting:
#   FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE) and FETCH 1:* BODY.PEEK[] with 1 and 4 clients,
#   SEARCH TEXT for a word only the last message holds, and the server's memory with idle
#   IMAP connections (the peer harness's load/idle_conns.py).
#
#   bench/imap_compare.sh [HARNESS] [--messages N] [--reps R] [--idle "K1 K2"]
#
# Defaults: 10,000 messages of 4 KB, 3 measured runs after a warm-up, 100 and 500 idle
# connections (500 is the highest channel limit a listener takes). Both mailboxes are filled
# over SMTP (Postfix in front of Dovecot; Zelmora itself), so each server indexes what it got
# the way it normally would. HARNESS defaults to ../shared/peer-bench; its peers/install.sh
# must have been run once. Results go to build-bench/peer-results/imap-DATE.{jsonl,md}.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harness="$root/../shared/peer-bench"
messages=10000 reps=3 idle_ks="100 500"
while [ $# -gt 0 ]; do
  case "$1" in
    --messages) messages=$2; shift ;;
    --reps) reps=$2; shift ;;
    --idle) idle_ks=$2; shift ;;
    -*) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
    *) harness=$1 ;;
  esac
  shift
done
harness=$(cd "$harness" && pwd)
export PATH="$PATH:/usr/sbin"
build="$root/build-bench"
out="$build/peer-results"
results="$out/imap-$(date +%Y%m%d-%H%M%S).jsonl"
user=mailbench password=benchpass domain=bench.zelmora.test needle=zelmoraneedle
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zelmora zelmora-admin -j2 >/dev/null
mkdir -p "$out"
. "$root/bench/zelmora_server.sh"

# fill SMTP POP3 ADDRESS MAILBOX: N messages of 4 KB and then one holding the needle word.
fill() {
  timeout 1800 python3 "$harness/load/mbox_fill.py" 127.0.0.1 "$1" "$2" "$messages" 4096 \
    --user "$user" --password "$password" --to "$3" --mailbox "$4" >&2
  python3 "$root/bench/mbox_needle.py" "$1" "$3" "$4" "$needle" "$((messages + 1))"
}

# measure LABEL IMAP-PORT PID
measure() {
  local case conc rep
  for case in meta:1 meta:4 body:1 body:4 search:1; do
    conc=${case#*:} case=${case%:*}
    for rep in $(seq 0 "$reps"); do
      python3 "$root/bench/imap_cases.py" "$harness" 127.0.0.1 "$2" "$case" "$conc" \
        --n "$((messages + 1))" --needle "$needle" --server-pid "$3" --label "$1" --rep "$rep" \
        --user "$user" --password "$password" | tee -a "$results" || true
    done
  done
  for k in $idle_ks; do
    for rep in $(seq 0 "$reps"); do
      python3 "$harness/load/idle_conns.py" 127.0.0.1 "$2" "$k" --server-pid "$3" \
        --user "$user" --password "$password" |
        sed "s/^{/{\"label\": \"$1\", \"rep\": $rep, \"warmup\": $([ "$rep" = 0 ] && echo true || echo false), /" |
        tee -a "$results" || true
      sleep 2  # let the server close the sessions
    done
  done
}

run_peers() {
  local smtp pop3 imap
  smtp=$(free_port) pop3=$(free_port) imap=$(free_port)
  export SMTP_PORT=$smtp POP3_PORT=$pop3 IMAP_PORT=$imap
  . "$harness/peers/common.sh"
  bash "$harness/peers/postfix.sh" setup >/dev/null
  bash "$harness/peers/dovecot.sh" setup >/dev/null
  bash "$harness/peers/postfix.sh" start >&2
  bash "$harness/peers/dovecot.sh" start >&2
  fill "$smtp" "$pop3" "$user@localhost" "$MAIL_SPOOL/$BENCH_USER"
  measure dovecot "$imap" "$(bash "$harness/peers/dovecot.sh" pid)"
  bash "$harness/peers/dovecot.sh" stop
  bash "$harness/peers/postfix.sh" stop
}

run_zelmora() {
  local smtp pop3 imap
  smtp=$(free_port) pop3=$(free_port) imap=$(free_port)
  start_zelmora "$user" "$password" "$domain" "$smtp $pop3 $imap" "MaxInputChannels = 500; "
  fill "$smtp" "$pop3" "$user@$domain" "$zelmora_base/Accounts/$user.macnt/INBOX.mbox"
  measure zelmora "$imap" "$zelmora_pid"
  stop_zelmora
}

trap stop_zelmora EXIT
run_peers
run_zelmora
python3 "$root/bench/imap_table.py" "$results" | tee "${results%.jsonl}.md"
