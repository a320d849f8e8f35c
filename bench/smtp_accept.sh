#!/usr/bin/env bash
# SMTP acceptance rate: Postfix's smtp-source client sends to a Zelmora server on a fresh base
# directory (queue fsyncs on, as always): 1000 messages of 4 KB over 1, 4 and 16 parallel
# sessions, then 100 messages of 1 MB. Prints messages per second and MB per second.
#
# smtp-source comes with the Debian package postfix; only that client binary is run, no
# Postfix daemon (the package is installed unconfigured). Without it the script says so and
# stops. Recipients are address literals routed to relaying, so only the HELO name is looked
# up (at a small name server the script runs on loopback); the
# messages stay queued, because outgoing delivery is not there yet. ZELMORA_BENCH_BUILD names
# an existing build folder to use instead of build-bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZELMORA_BENCH_BUILD:-$root/build-bench}"  # a RelWithDebInfo build folder

source_bin=$(command -v smtp-source || true)
if [ -z "$source_bin" ] && [ -x /usr/sbin/smtp-source ]; then
  source_bin=/usr/sbin/smtp-source
fi
if [ -z "$source_bin" ]; then
  echo "installing postfix (for smtp-source only, left unconfigured)"
  if ! {
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postfix \
        >/dev/null
  }; then
    echo "smtp_accept: postfix cannot be installed here; benchmark skipped"
    exit 0
  fi
  source_bin=$(command -v smtp-source || echo /usr/sbin/smtp-source)
fi
if [ ! -x "$source_bin" ]; then
  echo "smtp_accept: no smtp-source binary; benchmark skipped"
  exit 0
fi

if [ -z "${ZELMORA_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target zelmora -j2 >/dev/null

work=$(mktemp -d)
server_pid=""
dns_pid=""
cleanup() {
  if [ -n "$dns_pid" ]; then
    kill -TERM "$dns_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    for _ in $(seq 1 100); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A name server on loopback that answers every A question with 127.0.0.1, so the HELO name
# check of each session is a real lookup that verifies.
cat >"$work/dns.py" <<'PYTHON'
import socket, struct
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)
while True:
    query, peer = sock.recvfrom(1500)
    at = 12
    while at < len(query) and query[at] != 0:
        at += 1 + query[at]
    if at + 4 >= len(query):
        continue
    is_a = query[at + 1:at + 3] == b"\0\1"
    reply = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if is_a else 0, 0, 0)
    reply += query[12:at + 5]
    if is_a:
        reply += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    sock.sendto(reply, peer)
PYTHON
python3 "$work/dns.py" >"$work/dns.port" &
dns_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/dns.port" ] && break
  sleep 0.05
done
dns_port=$(cat "$work/dns.port")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/base/Settings"
cat >"$work/base/Settings/Main.settings" <<EOF
{
    DomainName = bench.zelmora.test;
    LogLevel = 1;
    DNSServers = ("127.0.0.1:$dns_port");
}
EOF
cat >"$work/base/Settings/SMTP.settings" <<EOF
{
    LogLevel = 1;
    Listener = {
        PortNumber = $port;
        Address = 127.0.0.1;
        MaxInputChannels = 32;
    };
}
EOF
"$build/zelmora" --ZelmBase "$work/base" >"$work/console.txt" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do
  if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1).close()" \
    2>/dev/null; then
    break
  fi
  sleep 0.05
done

# run <sessions> <messages> <bytes per message>
run() {
  local sessions=$1 messages=$2 size=$3
  local before after
  before=$(ls "$work/base/Queue" | grep -c '\.msg$' || true)
  local start end
  start=$(date +%s.%N)
  "$source_bin" -d -s "$sessions" -m "$messages" -l "$size" -M client.bench.test \
    -f 'bench@[192.0.2.1]' -t 'user@[192.0.2.1]' "127.0.0.1:$port"
  end=$(date +%s.%N)
  after=$(ls "$work/base/Queue" | grep -c '\.msg$' || true)
  python3 - "$start" "$end" "$sessions" "$messages" "$size" "$((after - before))" <<'EOF'
import sys
start, end, sessions, messages, size, queued = sys.argv[1:]
seconds = float(end) - float(start)
count = int(messages)
print("%2s session(s), %5d x %8d bytes: %8.1f msg/s  %7.2f MB/s  (%d queued, %.2f s)" % (
    sessions, count, int(size), count / seconds, count * int(size) / seconds / 1e6,
    int(queued), seconds))
EOF
}

echo "SMTP acceptance, Zelmora on 127.0.0.1:$port (queue fsyncs on)"
run 1 1000 4096
run 4 1000 4096
run 16 1000 4096
run 4 100 1048576
