#!/usr/bin/env bash
# TLS speed of Zelmora beside Postfix (SMTP) and Dovecot (IMAP), all with the same certificate:
#   - full TLS handshakes per second on the SMTP port of implicit TLS (465 style) and on the
#     IMAP port of implicit TLS (993 style);
#   - session resumptions per second on the same ports;
#   - SMTP acceptance of 4 KB messages over STARTTLS with 1 and 16 sessions.
# The load comes from bench/tls_load.py (Python's ssl, several processes); every figure is the
# median of the repetitions.
#
#   bench/tls_compare.sh [HARNESS] [--quick] [--only zelmora|peers] [--seconds S]
#
# HARNESS defaults to ../shared/peer-bench beside the repository; its peers/install.sh must
# have been run once (Postfix, Dovecot). The peers are the harness's private instances, set up
# by its scripts and then given TLS: Postfix a second smtpd with smtpd_tls_wrappermode and
# STARTTLS on the first, Dovecot ssl = yes with its imaps listener. A peer that is not
# installed is left out with a note. Do not run the full comparison while others build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harness="$root/../shared/peer-bench"
# A worktree lies one level deeper than the repository.
[ -d "$harness" ] || harness="$root/../../shared/peer-bench"
quick=0 only="" seconds=10
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --only) only=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    -*) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
    *) harness=$1 ;;
  esac
  shift
done
export PATH="$PATH:/usr/sbin"
build="$root/build-bench"
out="$build/tls-results"
stamp=$(date +%Y%m%d-%H%M%S)
results="$out/tls-$stamp.jsonl"
user=mailbench password=benchpass domain=bench.zelmora.test
reps=3 procs=4 messages=2000
[ "$quick" = 1 ] && reps=1 seconds=2 messages=200

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zelmora zelmora-admin -j2 >/dev/null
mkdir -p "$out"
. "$root/bench/zelmora_server.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelmora-tls-bench-XXXXXX")
chmod 0755 "$work"  # the peers' own users work below it
certificate="$work/cert.pem" key="$work/key.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=$domain" -addext "subjectAltName=DNS:$domain,IP:127.0.0.1" \
  -keyout "$key" -out "$certificate" 2>/dev/null
chmod 0644 "$certificate" "$key"  # the peers' own users read them too

# measure LABEL SMTPS-PORT IMAPS-PORT STARTTLS-SMTP-PORT RECIPIENT: every test, reps times
# each ("-" leaves a port out).
measure() {
  local label=$1 smtps=$2 imaps=$3 smtp=$4 recipient=${5:-} rep kind port sessions
  for rep in $(seq 1 "$reps"); do
    for kind in smtp:$smtps imap:$imaps; do
      port=${kind#*:}
      [ "$port" = - ] && continue
      for resume in "" --resume; do
        python3 "$root/bench/tls_load.py" handshake "$port" "$seconds" "$procs" \
          "$label-${kind%%:*}" --greeting $resume | tee -a "$results" || true
      done
    done
    [ "$smtp" = - ] && continue
    for sessions in 1 16; do
      python3 "$root/bench/tls_load.py" smtp "$smtp" "$messages" 4096 "$sessions" \
        "$label-smtp" "$recipient" | tee -a "$results" || true
    done
  done
}

run_zelmora() {
  local smtp pop3 imap smtps imaps
  smtp=$(free_port) pop3=$(free_port) imap=$(free_port) smtps=$(free_port) imaps=$(free_port)
  zelmora_tls_ports="$(free_port) $smtps $(free_port) $imaps"
  zelmora_tls_files="$certificate $key"
  start_zelmora "$user" "$password" "$domain" "$smtp $pop3 $imap" "MaxInputChannels = 100; " \
    "LogLevel = 1; " || return 1
  wait_port "$smtps" && wait_port "$imaps"
  measure zelmora "$smtps" "$imaps" "$smtp" "$user@$domain"
  stop_zelmora
}

run_peers() {
  # The harness's private Postfix, with TLS added to its configuration.
  if command -v postfix >/dev/null; then
    export SMTP_PORT BENCH_STATE="$work/peers"
    SMTP_PORT=$(free_port)
    local smtps pf="$work/peers/postfix"
    smtps=$(free_port)
    bash "$harness/peers/postfix.sh" setup >&2
    cat >>"$pf/etc/main.cf" <<EOF
smtpd_tls_cert_file = $certificate
smtpd_tls_key_file = $key
smtpd_tls_security_level = may
smtpd_tls_protocols = >=TLSv1.2
smtpd_tls_mandatory_protocols = >=TLSv1.2
smtpd_tls_session_cache_database = btree:$pf/data/smtpd_scache
EOF
    cat >>"$pf/etc/master.cf" <<EOF
127.0.0.1:$smtps inet n - n - - smtpd -o smtpd_tls_wrappermode=yes
tlsmgr    unix  - - n 1000? 1 tlsmgr
EOF
    bash "$harness/peers/postfix.sh" start >&2
    wait_port "$smtps"
    measure postfix "$smtps" - "$SMTP_PORT" "$user@localhost"
    bash "$harness/peers/postfix.sh" stop >&2
  else
    echo "note: postfix is not installed; run 'sudo bash $harness/peers/install.sh'" >&2
  fi
  # The harness's private Dovecot, with ssl and its imaps listener.
  if command -v dovecot >/dev/null; then
    export POP3_PORT IMAP_PORT BENCH_STATE="$work/peers"
    POP3_PORT=$(free_port) IMAP_PORT=$(free_port)
    local imaps conf="$work/peers/dovecot/dovecot.conf"
    imaps=$(free_port)
    bash "$harness/peers/dovecot.sh" setup >&2
    python3 - "$conf" "$certificate" "$key" "$imaps" <<'EOF'
import re, sys
path, certificate, key, port = sys.argv[1:]
text = open(path).read()
text = text.replace("ssl = no", "ssl = yes\nssl_cert = <%s\nssl_key = <%s\n"
                    "ssl_min_protocol = TLSv1.2" % (certificate, key))
text = re.sub(r"(inet_listener imaps \{\s*port = )0", r"\g<1>" + port, text)
open(path, "w").write(text)
EOF
    bash "$harness/peers/dovecot.sh" start >&2
    wait_port "$imaps"
    measure dovecot - "$imaps" -
    bash "$harness/peers/dovecot.sh" stop >&2
  else
    echo "note: dovecot is not installed; run 'sudo bash $harness/peers/install.sh'" >&2
  fi
}

cleanup() {
  stop_zelmora
  rm -rf "$work"
}
trap cleanup EXIT

[ "$only" = peers ] || run_zelmora
[ "$only" = zelmora ] || run_peers

# The table: the median of each test and label.
python3 - "$results" <<'EOF'
import collections, json, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    r = json.loads(line)
    key = (r["test"], r["label"], r.get("sessions", r.get("procs")))
    rows[key].append(r.get("per_s", r.get("msgs_per_s")))
print("| test | server | sessions/procs | per second (median) |")
print("|---|---|---|---|")
for (test, label, count), values in sorted(rows.items()):
    print("| %s | %s | %s | %.1f |" % (test, label, count, statistics.median(values)))
EOF
echo "raw results: ${results#"$root"/}"
