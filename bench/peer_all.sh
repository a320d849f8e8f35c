#!/usr/bin/env bash
# The whole comparison with Postfix and Dovecot in one sitting, as one Markdown table
# "row | Zelmora | peer | ratio | goal (≥1.0x)". Started by `bench/peer_compare.sh --all`.
#
#   bench/peer_all.sh [HARNESS] [--quick] [--reps N] [--skip relay,tls,dkim,checks,milter,logins]
#                     [--idle-big K] [--dovecot-idle K] [--dovecot-1000] [--results-file F]
#
# Rows, each server on a fresh state directory and free loopback ports:
#   SMTP      accept and delivery into the mbox (the harness's load/smtp_accept.py);
#   POP3      RETR of every message, 4 KB and 1 MB (load/pop3_retr.py), memory with 100 idle
#             sessions after USER/PASS/STAT (bench/pop3_idle.py);
#   IMAP      FETCH of the headers' fields and of whole messages from a large mailbox with 1, 4
#             and 16 clients, SEARCH TEXT (bench/imap_cases.py), APPEND of 4 KB messages by
#             several clients (bench/imap_append.py); Dovecot's INBOX is the harness's mbox;
#   idle      server memory with K connections in LOGIN+SELECT+IDLE, and the time one SMTP
#             delivery takes to reach all K (bench/idle_fanout.py); K is 500 for both servers
#             (REPS runs), then once more at each one's large count: Zelmora --idle-big
#             (10,000; its listeners get "MaxInputChannels" = K + 100, at least 500) and
#             Dovecot --dovecot-idle (1,000; 0 leaves it out; --dovecot-1000 is the same as
#             the default). Zelmora's 10,000 take about 1-2 min to open and close; Dovecot's
#             1,000 processes take minutes to sync the mbox as they log out, and Postfix
#             cannot deliver meanwhile, so the sitting waits (up to 10 min) for them;
#   relay     to an smtp-sink, 4 KB and 1 MB, vs Postfix (bench/relay_compare.sh);
#   TLS       handshakes per second and SMTP acceptance over STARTTLS vs Postfix and Dovecot
#             (bench/tls_compare.sh);
#   dkim      relay to the sink with DKIM signing (RSA 2048, relaxed/relaxed), 4 KB and 1 MB,
#             one destination, vs Postfix with OpenDKIM as its milter (bench/relay_compare.sh
#             --dkim-peer; 3-4 min, ~1 min quick);
#   checks    SMTP acceptance of DKIM-signed 4 KB mail from 127.0.0.2 with "SenderChecks" =
#             YES vs Postfix with OpenDKIM (verify) + OpenDMARC (SPF too) as milters, the same
#             dnsmasq records (bench/sender_checks.py --peer; 16 sessions x 1000 messages,
#             REPS rounds: ~2 min; quick 4 sessions x 200 messages, one round: ~30 s);
#   milter    SMTP acceptance of 4 KB mail with rspamd as milter, vs Postfix with the same
#             rspamd (bench/milter_accept.py --peer; same counts and times as checks);
#   logins    IMAP LOGIN+LOGOUT per second, 4 clients, yescrypt-hashed password, vs Dovecot
#             with {CRYPT} $y$ in its passdb, without and with its auth cache
#             (bench/imap_login_rate.py --peer; 5 x 5 s + start-ups: ~1 min; quick 2 s).
# Every case runs one warm-up and then REPS (3) measured runs; the table shows medians (the
# idle runs have no warm-up, the IMAP cases one per kind). The whole run takes about 20
# minutes on 2 CPUs, most of it Dovecot's idle processes and its 16 clients fetching 10,000
# messages; --quick (small counts, one run, ~3 minutes) checks that everything works.
# The parts after the mailbox rows add about 8 minutes (2 quick), the large idle counts about
# 5-12 minutes (Dovecot's 1,000 dominate).
# --skip leaves out any of the relay, TLS, dkim, checks, milter and logins parts.
# --results-file F writes the sitting's table with its date, the machine kind (CPUs, memory,
# disk, kernel) and the commit at the top of F (earlier sittings stay below); a full run
# writes bench/RESULTS.md unless F is "none", a --quick run only when F is given. Missing
# peers and tools are installed by bench/install_peers.sh (as root). Idle Dovecot processes beyond
# fs.inotify.max_user_instances (128 by default) learn of new mail only by polling every 30
# s; raise it before a sitting for a fair fan-out row (the script does not change it).
# HARNESS defaults to shared/peer-bench beside the main checkout; it is used where it lies.
# Results: build-bench/peer-results/all-DATE.{md,jsonl}.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
main_checkout=$(dirname "$(git -C "$root" rev-parse --path-format=absolute --git-common-dir \
  2>/dev/null || echo "$root/.git")")
harness="$main_checkout/../shared/peer-bench"
quick=0 reps="" skip="" idle_big="" dovecot_idle="" results_file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --reps) reps=$2; shift ;;
    --skip) skip=",$2,"; shift ;;
    --dovecot-1000) dovecot_idle=1000 ;;
    --dovecot-idle) dovecot_idle=$2; shift ;;
    --idle-big) idle_big=$2; shift ;;
    --results-file) results_file=$2; shift ;;
    -*) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
    *) harness=$1 ;;
  esac
  shift
done
harness=$(cd "$harness" && pwd)
[ -x "$harness/run_all.sh" ] || { echo "no run_all.sh in $harness" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"
for tool in smtp-source smtp-sink postfix dovecot opendkim opendmarc rspamd mkpasswd dnsmasq; do
  command -v "$tool" >/dev/null || { bash "$root/bench/install_peers.sh" "$harness" && break; }
done
for tool in smtp-source smtp-sink postfix dovecot; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: run 'sudo bash $root/bench/install_peers.sh' once" >&2; exit 2; }
done

if [ "$quick" = 1 ]; then
  reps=${reps:-1} warmup=0
  smtp_cases="200:4096:4 10:1048576:2"
  pop_small="200:4096:1" pop_small_conc="1 4"
  pop_large="10:1048576:1" pop_large_conc="2"
  imap_n=1000 imap_conc="1 4 16"
  append_conc=4 append_each=50
  idle_k=100 pop3_idle_k=20 idle_big=${idle_big:-400} dovecot_idle=${dovecot_idle:-0}
  relay_opts=(--quick) tls_opts=(--quick)
  accept_opts=(--messages 200 --rounds 1) login_opts=(--seconds 2)
else
  reps=${reps:-3} warmup=1
  smtp_cases="1000:4096:1 1000:4096:4 1000:4096:16 100:1048576:1 100:1048576:4"
  pop_small="1000:4096:5" pop_small_conc="1 4 16"
  pop_large="100:1048576:1" pop_large_conc="1 4"
  imap_n=10000 imap_conc="1 4 16"
  append_conc=4 append_each=100
  idle_k=500 pop3_idle_k=100 idle_big=${idle_big:-10000} dovecot_idle=${dovecot_idle:-1000}
  relay_opts=(--reps "$reps") tls_opts=(--seconds 3)
  accept_opts=(--messages 1000 --rounds "$reps" --sessions 16) login_opts=(--seconds 5)
  results_file=${results_file:-$root/bench/RESULTS.md}
fi
[ "$results_file" != none ] || results_file=""
idle_note="; once more Zelmora $idle_big"
[ "$dovecot_idle" = 0 ] || idle_note="$idle_note and Dovecot $dovecot_idle"
idle_peer_extra=${dovecot_idle#0}
# Zelmora's listeners hold the large idle count (and 500 at least, as before).
channels=$((idle_big + 100 > 500 ? idle_big + 100 : 500))
first_rep=$((1 - warmup))

# K idle sockets on each side, client and server: raise the descriptor limit for everything
# started from here.
ulimit -n "$(ulimit -Hn)"

build="$root/build-bench"
out="$build/peer-results"
stamp=$(date +%Y%m%d-%H%M%S)
results="$out/all-$stamp.jsonl"
summary="$out/all-$stamp.md"
user=mailbench password=benchpass domain=bench.zelmora.test needle=zelmoraneedle
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zelmora zelmora-admin -j2 >/dev/null
mkdir -p "$out"
. "$root/bench/zelmora_server.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelmora-all-bench-XXXXXX")
chmod 0755 "$work"  # the peers' own users work below it
peers_up=""
cleanup() {
  stop_zelmora
  if [ -n "$peers_up" ]; then
    bash "$harness/peers/dovecot.sh" stop >/dev/null 2>&1 || true
    bash "$harness/peers/postfix.sh" stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

began=$(date +%s)
phase() { echo "== $(($(date +%s) - began)) s: $*" >&2; }

# run LABEL REP CMD...: one load script (bounded in time); its JSON line, tagged, goes to the
# results. A failed run is kept with its error and left out of the medians.
run() {
  local label=$1 rep=$2 line
  shift 2
  line=$(timeout 900 "$@" | tail -1) || true
  [ -n "$line" ] ||
    line="{\"test\": \"$(basename "$2" .py)\", \"error\": \"no result (timeout or crash)\"}"
  line=$(python3 -c 'import json, sys
r = json.loads(sys.argv[1])
r.update(label=sys.argv[2], rep=int(sys.argv[3]), warmup=sys.argv[3] == "0")
print(json.dumps(r))' "$line" "$label" "$rep")
  echo "$line" | tee -a "$results" >&2
}

reps_of() { seq "$first_rep" "$reps"; }
# imap_reps CLIENTS: the IMAP cases warm up once per kind, with the first client count.
imap_reps() {
  if [ "$1" = "${imap_conc%% *}" ]; then reps_of; else seq 1 "$reps"; fi
}

# side LABEL SMTP POP3 IMAP SMTP-PID MAIL-PID RECIPIENT MAILBOX [EXTRA-IDLE-K]: every mailbox
# row against one server (pair).
side() {
  local label=$1 smtp=$2 pop3=$3 imap=$4 smtp_pid=$5 mail_pid=$6 to=$7 mailbox=$8 extra_k=${9:-}
  local L="$harness/load" auth=(--user "$user" --password "$password") c n s k rounds rep
  local box=(--to "$to" --mailbox "$mailbox")
  empty() {
    timeout 600 python3 "$L/mbox_fill.py" 127.0.0.1 "$smtp" "$pop3" 0 0 "${auth[@]}" "${box[@]}" \
      >/dev/null
  }
  fill() {
    timeout 1800 python3 "$L/mbox_fill.py" 127.0.0.1 "$smtp" "$pop3" "$1" "$2" "${auth[@]}" \
      "${box[@]}" >&2
  }

  phase "$label: SMTP"
  for c in $smtp_cases; do
    IFS=: read -r n s k <<<"$c"
    for rep in $(reps_of); do
      empty
      run "$label" "$rep" python3 "$L/smtp_accept.py" 127.0.0.1 "$smtp" "$n" "$s" "$k" \
        "${box[@]}" --server-pid "$smtp_pid"
    done
  done

  pop3_cases() {  # N:SIZE:ROUNDS "CONCS"
    IFS=: read -r n s rounds <<<"$1"
    fill "$n" "$s"
    for k in $2; do
      for rep in $(reps_of); do
        run "$label" "$rep" python3 "$L/pop3_retr.py" 127.0.0.1 "$pop3" "$n" "$s" "$k" \
          --rounds "$rounds" "${auth[@]}" --server-pid "$mail_pid"
      done
    done
  }
  phase "$label: POP3 4 KB"
  pop3_cases "$pop_small" "$pop_small_conc"
  for rep in $(seq 1 "$reps"); do
    run "$label" "$rep" python3 "$root/bench/pop3_idle.py" "$harness" 127.0.0.1 "$pop3" \
      "$pop3_idle_k" --server-pid "$mail_pid" "${auth[@]}"
    sleep 2  # let the server close the sessions
  done

  # No warm-up here: the figures are memory and one delivery's reach, and a run with hundreds
  # of process-per-connection idlers is the slowest part of the sitting.
  phase "$label: idle IMAP connections on that mailbox"
  for rep in $(seq 1 "$reps"); do
    run "$label" "$rep" python3 "$root/bench/idle_fanout.py" "$harness" 127.0.0.1 "$imap" \
      "$smtp" "$idle_k" --server-pid "$mail_pid" --to "$to" "${auth[@]}" --wind-down 120
    sleep 2  # let the server close the sessions
  done
  for k in $extra_k; do
    phase "$label: $k idle IMAP connections"
    run "$label" 1 python3 "$root/bench/idle_fanout.py" "$harness" 127.0.0.1 "$imap" \
      "$smtp" "$k" --server-pid "$mail_pid" --to "$to" "${auth[@]}" --wind-down 600
    sleep 2
  done

  phase "$label: POP3 1 MB"
  pop3_cases "$pop_large" "$pop_large_conc"

  phase "$label: IMAP on $imap_n messages"
  fill "$imap_n" 4096
  python3 "$root/bench/mbox_needle.py" "$smtp" "$to" "$mailbox" "$needle" "$((imap_n + 1))"
  # One warm-up per kind of case (the servers' caches and indexes of this mailbox are then
  # made), then the measured runs of every client count.
  for c in meta body; do
    for k in $imap_conc; do
      for rep in $(imap_reps "$k"); do
        run "$label" "$rep" python3 "$root/bench/imap_cases.py" "$harness" 127.0.0.1 "$imap" \
          "$c" "$k" --n "$((imap_n + 1))" --needle "$needle" --server-pid "$mail_pid" "${auth[@]}"
      done
    done
  done
  for rep in $(reps_of); do
    run "$label" "$rep" python3 "$root/bench/imap_cases.py" "$harness" 127.0.0.1 "$imap" \
      search 1 --n "$((imap_n + 1))" --needle "$needle" --server-pid "$mail_pid" "${auth[@]}"
  done

  phase "$label: IMAP APPEND"
  for rep in $(reps_of); do
    run "$label" "$rep" python3 "$root/bench/imap_append.py" "$harness" 127.0.0.1 "$imap" \
      "$append_conc" "$append_each" --server-pid "$mail_pid" "${auth[@]}"
  done
  empty
}

run_peers() {
  export BENCH_STATE="$work/peers" SMTP_PORT POP3_PORT IMAP_PORT
  SMTP_PORT=$(free_port) POP3_PORT=$(free_port) IMAP_PORT=$(free_port)
  . "$harness/peers/common.sh"
  bash "$harness/peers/postfix.sh" setup >/dev/null
  bash "$harness/peers/dovecot.sh" setup >/dev/null
  peers_up=1
  bash "$harness/peers/postfix.sh" start >&2
  bash "$harness/peers/dovecot.sh" start >&2
  side peers "$SMTP_PORT" "$POP3_PORT" "$IMAP_PORT" "$(bash "$harness/peers/postfix.sh" pid)" \
    "$(bash "$harness/peers/dovecot.sh" pid)" "$user@localhost" "$MAIL_SPOOL/$BENCH_USER" \
    "$idle_peer_extra"
  bash "$harness/peers/dovecot.sh" stop >&2
  bash "$harness/peers/postfix.sh" stop >&2
  peers_up=""
  unset BENCH_STATE SMTP_PORT POP3_PORT IMAP_PORT
}

run_zelmora() {
  local smtp pop3 imap
  smtp=$(free_port) pop3=$(free_port) imap=$(free_port)
  start_zelmora "$user" "$password" "$domain" "$smtp $pop3 $imap" \
    "MaxInputChannels = $channels; "
  side zelmora "$smtp" "$pop3" "$imap" "$zelmora_pid" "$zelmora_pid" "$user@$domain" \
    "$zelmora_base/Accounts/$user.macnt/INBOX.mbox" "$idle_big"
  stop_zelmora
}

# other_script NAME PATTERN ARGS...: one of the separate comparisons; the path of its JSON
# lines file (taken from its last line) is added to the sitting's inputs.
inputs=("$results")
other_script() {
  local name=$1 pattern=$2 log="$work/$1.log" file
  shift 2
  bash "$root/bench/$name" "$harness" "$@" 2>&1 | tee "$log" >&2 || true
  file=$(sed -n "$pattern" "$log" | tail -1)
  if [ -n "$file" ] && [ -f "$root/$file" ]; then
    inputs+=("$root/$file")
  else
    echo "$name gave no results file" >&2
  fi
}

: >"$results"
run_peers
run_zelmora
if [[ "$skip" != *,relay,* ]]; then
  phase "relay to a sink (bench/relay_compare.sh)"
  other_script relay_compare.sh \
    's/^results in \(.*\): .* and \(relay-.*\.jsonl\)$/\1\/\2/p' \
    --sizes "4096 1048576" --domains 1 "${relay_opts[@]}"
fi
if [[ "$skip" != *,tls,* ]]; then
  phase "TLS (bench/tls_compare.sh)"
  other_script tls_compare.sh 's/^raw results: \(.*\)$/\1/p' "${tls_opts[@]}"
fi
# write_results FILE SUMMARY: the sitting, with the machine kind and the commit, at the top of
# FILE; the sittings already in it stay below.
write_results() {
  local file=$1 commit dirty="" disk device earlier=""
  commit=$(git -C "$root" rev-parse HEAD)
  [ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
    dirty=" (with uncommitted changes)"
  device=$(findmnt -no SOURCE -T "${TMPDIR:-/tmp}" 2>/dev/null || echo unknown)
  disk="$(findmnt -no FSTYPE -T "${TMPDIR:-/tmp}" 2>/dev/null) on $device"
  disk="$disk, $(lsblk -dno ROTA,MODEL "/dev/$(lsblk -no PKNAME "$device" 2>/dev/null |
    head -1)" 2>/dev/null | awk '{ r = $1 == 1 ? "rotating" : "solid state"; $1 = ""
    print r ($0 == "" ? "" : "," $0) }' || true)"
  [ -f "$file" ] && earlier=$(sed '1{/^# /d}' "$file")
  {
    echo "# Sittings beside Postfix and Dovecot (bench/peer_compare.sh --all), newest first"
    echo
    echo "## $(date -u '+%F %H:%M UTC')"
    echo
    echo "- machine: $(nproc) CPUs ($(lscpu | sed -n 's/^Model name: *//p' | head -1))," \
      "$(free -g | awk '/^Mem:/ { print $2 }') GB memory, disk ${disk%, }, kernel $(uname -r)"
    echo "- commit: $commit$dirty"
    echo
    sed 's/^# /### /' "$2"
    [ -z "$earlier" ] || printf '\n%s\n' "$earlier"
  } >"$file.new"
  mv "$file.new" "$file"
}

# py_script PART SCRIPT ARGS...: one of the separate Python comparisons, writing its JSON
# lines into the sitting's work folder, which then joins the inputs.
py_script() {
  local file="$work/$1.jsonl"
  shift
  timeout 1800 python3 "$root/bench/$1" "${@:2}" --json "$file" >&2 || echo "$1 failed" >&2
  [ -s "$file" ] && inputs+=("$file") || echo "$1 gave no results" >&2
}
if [[ "$skip" != *,dkim,* ]]; then
  phase "relay with DKIM signing (bench/relay_compare.sh --dkim-peer)"
  other_script relay_compare.sh \
    's/^results in \(.*\): .* and \(relay-.*\.jsonl\)$/\1\/\2/p' \
    --dkim-peer --sizes "4096 1048576" --domains 1 "${relay_opts[@]}"
fi
if [[ "$skip" != *,checks,* ]]; then
  phase "acceptance with SPF/DKIM/DMARC checks (bench/sender_checks.py --peer)"
  py_script checks sender_checks.py --build "$build" --peer "$harness" "${accept_opts[@]}"
fi
if [[ "$skip" != *,milter,* ]]; then
  phase "acceptance with rspamd as milter (bench/milter_accept.py --peer)"
  py_script milter milter_accept.py --build "$build" --peer "$harness" "${accept_opts[@]}"
fi
if [[ "$skip" != *,logins,* ]]; then
  phase "IMAP logins, yescrypt (bench/imap_login_rate.py --peer)"
  py_script logins imap_login_rate.py "$build" --peer "$harness" "${login_opts[@]}"
fi
phase "done"
minutes=$((($(date +%s) - began + 59) / 60))

{
  echo "# Zelmora beside Postfix and Dovecot, one sitting ($(date -u +%F), $(nproc) CPUs)"
  echo
  if [ "$quick" = 1 ]; then
    echo "QUICK run (a check of the script, not figures to quote): 1 run per case, no warm-up."
  else
    echo "Medians of $reps runs per case after one warm-up run; the sitting took $minutes min."
  fi
  echo "Counts: SMTP $smtp_cases (N:payload bytes:sessions); POP3 $pop_small clients" \
    "$pop_small_conc and $pop_large clients $pop_large_conc (N:bytes:rounds); IMAP $imap_n x 4 KB" \
    "(+1 holding the SEARCH word), clients $imap_conc; APPEND $append_conc clients x" \
    "$append_each x 4 KB; $pop3_idle_k idle POP3 and $idle_k idle IMAP connections$idle_note."
  echo "Ratio: how many times better Zelmora did, Zelmora / peer for rates, peer / Zelmora for"
  echo "memory and waiting times; the goal is at least 1.0x. Client and servers share the CPUs."
  echo "The large idle counts are measured once each (Zelmora's listeners: \"MaxInputChannels\" ="
  echo "$channels); the pair row sets them side by side."
  echo "fs.inotify.max_user_instances = $(cat /proc/sys/fs/inotify/max_user_instances 2>/dev/null ||
    echo unknown): Dovecot's idle processes past that many learn of new mail by polling (30 s)."
  echo
  python3 "$root/bench/all_table.py" "${inputs[@]}"
} >"$summary"
cat "${inputs[@]}" >"$results.all" && mv "$results.all" "$results"
cat "$summary"
if [ -n "$results_file" ]; then
  write_results "$results_file" "$summary"
  echo "sitting written to $results_file"
fi
echo "results in ${out#"$root"/}: $(basename "$summary") and $(basename "$results")"
