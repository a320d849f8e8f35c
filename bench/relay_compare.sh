#!/usr/bin/env bash
# Relay throughput of Zelmora next to Postfix: messages injected over SMTP on 127.0.0.1 are
# passed on to one smtp-sink on 127.0.0.5, for 4 KB and 1 MB messages addressed to 1 or 16
# destination domains; the figure is messages (and payload MB) per second from the first
# injection until the sink has counted all of them.
#
#   bench/relay_compare.sh [HARNESS] [--quick] [--reps N] [--only zelmora|postfix]
#                          [--smtp-keys 'KEY = VALUE; ...'] [--timeout SECONDS]
#                          [--sizes '4096 1048576'] [--domains '1 16'] [--dkim] [--dkim-peer]
#
# HARNESS defaults to ../shared/peer-bench beside the repository's main checkout. Its private
# Postfix (peers/postfix.sh, called where it lies) and its /proc reader (server CPU) are used;
# its peers/install.sh must have been run once (Postfix with smtp-sink and smtp-source).
# --quick: 100 x 4 KB and 10 x 1 MB, one run per case (about a minute); otherwise 500 x 4 KB
# and 50 x 1 MB, three runs per case after a warm-up (a few minutes). --smtp-keys adds keys
# to Zelmora's SMTP settings (e.g. 'ChannelsPerHost = 10; StartParallel = 15;'). --sizes
# (payload bytes; above 64 KB the smaller N) and --domains (how many of d1.relay.test,
# d2.relay.test, ...) replace the cases.
# --dkim: the cost of DKIM signing instead of the comparison with Postfix: two smart-host
# runs of Zelmora whose mail comes from its own domain (bench@bench.zelmora.test), one with
# "DKIMSign" = NO ("zelmora-unsigned") and one signing with the RSA 2048 key the domain gets
# at its first start ("zelmora-dkim"); the ratios are then to the unsigned run.
# --dkim-peer: signing on both sides, smart host only: "zelmora-dkim" as above against
# "postfix-opendkim", the harness's Postfix passing every message it accepts to OpenDKIM
# (Debian's opendkim, Mode s, a fresh RSA 2048 key, relaxed/relaxed, on a Unix socket)
# as its smtpd_milters before relaying it to the same sink. Both sign once, on acceptance,
# the same From: domain. With --sizes "4096 1048576" --domains 1 it takes about 1 min quick,
# 3-4 min otherwise.
#
# Servers, each on a fresh state directory and free loopback ports:
#   zelmora-mx         bench/loopback_dns.py gives d1.relay.test ... d16.relay.test an MX host
#                      on 127.0.0.5 and "RelayPort" is the sink's port: 16 domains are 16
#                      destination hosts, each with its own channel;
#   zelmora-smarthost  "UseForeignServer" = YES, "ForeignServer" = "127.0.0.5:SINKPORT": every
#                      domain shares one destination host;
#   postfix            the harness's instance with relayhost = [127.0.0.5]:SINKPORT and an
#                      smtp client service, no DNS lookups (by default up to 20
#                      connections to that one next hop).
# Injection: smtp-source, one process per domain, 16 sessions in all, one message per
# connection (bench/relay_load.py). Results (JSON lines and the Markdown table) go to
# build-bench/relay-results/.
#
# Reading the table: "injected after s" is when every message had been accepted; when it is
# close to "relay s", accepting the mail was the bound, otherwise passing it on. Client,
# servers and sink share the machine's CPUs, so other load on the machine shows in every
# figure; "server CPU ms/msg" (the server's process tree) depends on it least.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Beside the main checkout, also when this is a linked worktree elsewhere.
main_checkout=$(dirname "$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null ||
  echo "$root/.git")")
harness="$main_checkout/../shared/peer-bench"
quick=0 reps="" only="" smtp_keys="" timeout=300 dkim=0 sender=bench@source.bench.test
sizes="4096 1048576" domain_counts="1 16"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --reps) reps=$2; shift ;;
    --only) only=$2; shift ;;
    --smtp-keys) smtp_keys="$2 "; shift ;;
    --timeout) timeout=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --domains) domain_counts=$2; shift ;;
    --dkim) dkim=1 ;;
    --dkim-peer) dkim=peer ;;
    -*) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
    *) harness=$1 ;;
  esac
  shift
done
harness=$(cd "$harness" && pwd)
[ -f "$harness/peers/postfix.sh" ] || { echo "no peers/postfix.sh in $harness" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"
for tool in smtp-sink smtp-source postfix postconf; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: run 'sudo bash $harness/peers/install.sh' once" >&2; exit 2; }
done

sink_host=127.0.0.5 suffix=relay.test
if [ "$quick" = 1 ]; then
  n_small=100 n_large=10 reps=${reps:-1} warmup=0
else
  n_small=500 n_large=50 reps=${reps:-3} warmup=1
fi

build="$root/build-bench"
out="$build/relay-results"
stamp=$(date +%Y%m%d-%H%M%S)
results="$out/relay-$stamp.jsonl"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zelmora -j2 >/dev/null
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelmora-relay-XXXXXX")
chmod 755 "$work"  # Postfix's daemons run as its own user and must reach their queue

free_port() {  # [ADDRESS]
  python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0))
print(s.getsockname()[1])' "${1:-127.0.0.1}"
}

# wait_port ADDRESS PORT: until something accepts there (at most 30 s).
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# stop_pid PID: TERM, then KILL after 30 s.
stop_pid() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1"
  for _ in $(seq 1 300); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

sink_pid="" server_pid="" dns_pid="" postfix_state="" opendkim_pid="" opendkim_address=""
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$opendkim_pid"
  stop_pid "$dns_pid"
  if [ -n "$postfix_state" ]; then
    BENCH_STATE=$postfix_state bash "$harness/peers/postfix.sh" stop >/dev/null 2>&1 || true
  fi
  stop_pid "$sink_pid"
  rm -rf "$work"
}
trap cleanup EXIT

sink_port=$(free_port "$sink_host")
# -c keeps a message counter on stdout; -u is required when started as root.
smtp-sink -u nobody -c "$sink_host:$sink_port" 1024 >"$work/sink.log" 2>"$work/sink.err" &
sink_pid=$!
wait_port "$sink_host" "$sink_port" || { echo "smtp-sink did not start" >&2; exit 1; }
echo "smtp-sink: $sink_host:$sink_port, pid $sink_pid" >&2

# run_cases LABEL SMTP_PORT SERVER_PID: the warm-up, then every case REPS times.
run_cases() {
  local label=$1 port=$2 pid=$3 size domains n
  local -a load opts
  load=(python3 "$root/bench/relay_load.py" "$work/sink.log" "$port")
  opts=(--label "$label" --server-pid "$pid" --harness "$harness" --suffix "$suffix"
        --timeout "$timeout" --sender "$sender")
  if [ "$warmup" = 1 ]; then
    "${load[@]}" 50 4096 16 "${opts[@]}" >/dev/null || echo "$label: warm-up failed" >&2
  fi
  for size in $sizes; do
    for domains in $domain_counts; do
      n=$n_small
      [ "$size" -gt 65536 ] && n=$n_large
      for _ in $(seq 1 "$reps"); do
        "${load[@]}" "$n" "$size" "$domains" "${opts[@]}" | tee -a "$results" >&2 || true
      done
    done
  done
}

# run_zelmora LABEL SMTP_KEYS [MAIN_DOMAIN_SETTINGS]: a fresh base whose SMTP module has
# those relay keys (and whose main domain those settings).
run_zelmora() {
  local label=$1 base="$work/$1"
  mkdir -p "$base/Settings"
  if [ -n "${3:-}" ]; then
    mkdir -p "$base/Accounts"
    printf '%s\n' "{ $3 }" >"$base/Accounts/DOMAIN.settings"
  fi
  local dns="" smtp
  python3 "$root/bench/loopback_dns.py" --mx "$suffix=$sink_host" >"$base/dns.port" &
  dns_pid=$!
  for _ in $(seq 1 100); do
    dns=$(head -n 1 "$base/dns.port" 2>/dev/null || true)
    [ -n "$dns" ] && break
    sleep 0.05
  done
  [ -n "$dns" ] || { echo "the loopback name server did not start" >&2; return 1; }
  smtp=$(free_port)
  printf '%s\n' "{ DomainName = bench.zelmora.test; DNSServers = (\"127.0.0.1:$dns\"); }" \
    >"$base/Settings/Main.settings"
  printf '%s\n' "{ Listener = { PortNumber = $smtp; Address = 127.0.0.1; }; $2$smtp_keys}" \
    >"$base/Settings/SMTP.settings"
  for module in POP IMAP PWD; do
    printf '%s\n' "{ Listener = { PortNumber = $(free_port); Address = 127.0.0.1; }; }" \
      >"$base/Settings/$module.settings"
  done
  "$build/zelmora" --ZelmBase "$base" >"$work/$label.console" 2>&1 &
  server_pid=$!
  if ! wait_port 127.0.0.1 "$smtp"; then
    echo "zelmora did not start:" >&2
    cat "$work/$label.console" >&2
    return 1
  fi
  echo "$label: up, pid $server_pid, SMTP $smtp" >&2
  run_cases "$label" "$smtp" "$server_pid"
  stop_pid "$server_pid"
  server_pid=""
  stop_pid "$dns_pid"
  dns_pid=""
}

# start_opendkim DOMAIN: OpenDKIM signing that domain's mail from 127.0.0.1 with a fresh RSA
# 2048 key, relaxed/relaxed, on a Unix socket as Debian installs it (over loopback TCP each
# of its replies waits for a delayed acknowledgement, some 100 ms per message); sets
# opendkim_pid and opendkim_address.
start_opendkim() {
  local dir="$work/opendkim"
  mkdir -p "$dir"
  openssl genrsa -out "$dir/key.private" 2048 2>/dev/null
  printf '%s\n' "Syslog no" "Background no" "Mode s" "Domain $1" "Selector bench" \
    "KeyFile $dir/key.private" "Socket local:$dir/milter.sock" "UMask 000" \
    "Canonicalization relaxed/relaxed" "InternalHosts 127.0.0.1" "RequireSafeKeys no" \
    "PidFile $dir/pid" >"$dir/opendkim.conf"
  /usr/sbin/opendkim -f -x "$dir/opendkim.conf" >"$dir/log" 2>&1 &
  opendkim_pid=$!
  for _ in $(seq 1 300); do
    [ -S "$dir/milter.sock" ] && break
    sleep 0.1
  done
  [ -S "$dir/milter.sock" ] || { echo "opendkim did not start:" >&2; cat "$dir/log" >&2; return 1; }
  echo "opendkim: signing $1, pid $opendkim_pid, milter $dir/milter.sock" >&2
  opendkim_address="unix:$dir/milter.sock"
}

# run_postfix [LABEL [MILTER]]: the harness's Postfix relaying to the sink, with that milter.
run_postfix() {
  local label=${1:-postfix} milter=${2:-}
  postfix_state="$work/postfix"
  local smtp conf="$work/postfix/postfix/etc"
  smtp=$(free_port)
  export BENCH_STATE=$postfix_state SMTP_PORT=$smtp
  bash "$harness/peers/postfix.sh" setup >&2
  # Everything goes to the sink as the smart host, by its address: no DNS lookups at all.
  postconf -c "$conf" -e "relayhost = [$sink_host]:$sink_port" "default_transport = smtp" \
    "relay_transport = smtp" "smtp_dns_support_level = disabled"
  postconf -c "$conf" -M "smtp/unix=smtp unix - - n - - smtp"
  [ -z "$milter" ] ||
    postconf -c "$conf" -e "smtpd_milters = $milter" "milter_default_action = tempfail"
  postfix -c "$conf" check
  bash "$harness/peers/postfix.sh" start >&2
  run_cases "$label" "$smtp" "$(bash "$harness/peers/postfix.sh" pid)"
  bash "$harness/peers/postfix.sh" stop >&2
  unset BENCH_STATE SMTP_PORT
  postfix_state=""
}

baseline=postfix
if [ "$dkim" = peer ]; then
  command -v /usr/sbin/opendkim >/dev/null || {
    echo "opendkim is missing: run 'sudo bash $root/bench/install_peers.sh' once" >&2; exit 2; }
  sender=bench@bench.zelmora.test baseline=postfix-opendkim
  run_zelmora zelmora-dkim "UseForeignServer = YES; ForeignServer = \"$sink_host:$sink_port\"; "
  start_opendkim bench.zelmora.test
  run_postfix postfix-opendkim "$opendkim_address"
elif [ "$dkim" = 1 ]; then
  sender=bench@bench.zelmora.test baseline=zelmora-unsigned
  smarthost="UseForeignServer = YES; ForeignServer = \"$sink_host:$sink_port\"; "
  run_zelmora zelmora-unsigned "$smarthost" "DKIMSign = NO;"
  run_zelmora zelmora-dkim "$smarthost"
else
  if [ "$only" != postfix ]; then
    run_zelmora zelmora-mx "RelayPort = $sink_port; "
    run_zelmora zelmora-smarthost "UseForeignServer = YES; ForeignServer = \"$sink_host:$sink_port\"; "
  fi
  [ "$only" = zelmora ] || run_postfix
fi

summary="$out/relay-$stamp.md"
{
  echo "# Relay throughput to smtp-sink ($(date +%F), $(nproc) CPUs)"
  echo
  echo "Sizes are smtp-source payload bytes; MB/s counts payload in 10^6 bytes; ratios are"
  echo "msg/s medians (above 1.0x: faster than $baseline)."
  echo
  python3 "$root/bench/relay_table.py" "$baseline" "$results"
} | tee "$summary"
echo "results in ${out#"$root"/}: $(basename "$summary") and $(basename "$results")"
