#!/usr/bin/env bash
# Soak: a flood of SMTP mail to one local account while a POP3 client drains it. Postfix's
# smtp-source sends 4 KB messages over 4 parallel sessions without pause; a small POP3 client
# retrieves and deletes whatever has arrived, again and again. Every 10 seconds the script
# prints the server's resident memory, the number of files in its queue directory and the
# accepted and stored messages per second (accepted: the queue files and stored messages
# together; stored: messages that reached the mailbox).
#
# Usage: bench/soak.sh [SECONDS]   (default 300; SOAK_SECONDS works too)
# ZELMORA_BENCH_BUILD names an existing build folder to use instead of build-bench; extra
# main settings (say "QueueSizeLimit = 5000; ") may be given in SOAK_MAIN_SETTINGS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZELMORA_BENCH_BUILD:-$root/build-bench}"
duration="${1:-${SOAK_SECONDS:-300}}"
interval=10

source_bin=$(command -v smtp-source || true)
[ -n "$source_bin" ] || [ ! -x /usr/sbin/smtp-source ] || source_bin=/usr/sbin/smtp-source
if [ -z "$source_bin" ]; then
  echo "soak: smtp-source (Debian package postfix) is not installed; soak skipped"
  exit 0
fi

if [ -z "${ZELMORA_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target zelmora zelmora-admin -j2 >/dev/null

# shellcheck source=bench/zelmora_server.sh
. "$root/bench/zelmora_server.sh"

source_pid="" drainer_pid=""
cleanup() {
  for pid in $source_pid $drainer_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_zelmora
}
trap cleanup EXIT

smtp=$(free_port) pop=$(free_port) imap=$(free_port)
start_zelmora soak "soak pass" soak.test "$smtp $pop $imap" ""
if [ -n "${SOAK_MAIN_SETTINGS:-}" ]; then
  # The settings are read at start: restart with them added.
  kill -TERM "$zelmora_pid"
  wait "$zelmora_pid" 2>/dev/null || true
  sed -i "s/^{ /{ ${SOAK_MAIN_SETTINGS//\//\\/}/" "$zelmora_base/Settings/Main.settings"
  "$build/zelmora" --ZelmBase "$zelmora_base" >>"$zelmora_work/console.txt" 2>&1 &
  zelmora_pid=$!
  wait_port "$smtp" && wait_port "$pop"
  echo "soak: restarted with \"$SOAK_MAIN_SETTINGS\" added to the main settings, pid $zelmora_pid"
fi
queue="$zelmora_base/Queue"
status="$zelmora_work/drained"
echo "0 0" >"$status"

# The drainer: log in, STAT, RETR and DELE every message there (up to 1000 a session), QUIT;
# writes "<messages drained so far> <messages waiting in the mailbox>" after each STAT.
python3 - "$pop" "$status" <<'PY' &
import socket, sys, time
port, status = int(sys.argv[1]), sys.argv[2]
drained = 0

def line(sock, buf):
    while b"\r\n" not in buf[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed")
        buf[0] += chunk
    head, buf[0] = buf[0].split(b"\r\n", 1)
    return head

def body(sock, buf):
    while b"\r\n.\r\n" not in buf[0]:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise OSError("closed")
        buf[0] += chunk
    buf[0] = buf[0].split(b"\r\n.\r\n", 1)[1]

def note(waiting):
    with open(status + ".new", "w") as out:
        out.write("%d %d\n" % (drained, waiting))
    import os
    os.replace(status + ".new", status)

while True:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        buf = [b""]
        line(sock, buf)
        for command in (b"USER soak\r\n", b"PASS soak pass\r\n"):
            sock.sendall(command)
            if not line(sock, buf).startswith(b"+OK"):
                raise OSError("login refused")
        sock.sendall(b"STAT\r\n")
        count = int(line(sock, buf).split()[1])
        note(count)
        for n in range(1, min(count, 1000) + 1):
            sock.sendall(b"RETR %d\r\nDELE %d\r\n" % (n, n))
            if line(sock, buf).startswith(b"+OK"):
                body(sock, buf)
            line(sock, buf)
        sock.sendall(b"QUIT\r\n")
        line(sock, buf)
        sock.close()
        drained += min(count, 1000)
        note(count - min(count, 1000))
        if count == 0:
            time.sleep(0.2)
    except OSError:
        time.sleep(0.5)
PY
drainer_pid=$!

"$source_bin" -s 4 -l 4096 -m 100000000 -M soak.test -f sender@soak.test -t soak@soak.test \
  "127.0.0.1:$smtp" >"$zelmora_work/source.txt" 2>&1 &
source_pid=$!

echo "soak: ${duration} s, 4 sessions x 4 KB to one account, a POP3 client draining"
printf '%6s %10s %10s %11s %9s\n' seconds rss_kb queue accepted/s stored/s
last_accepted=0 last_stored=0 elapsed=0
while [ "$elapsed" -lt "$duration" ]; do
  sleep "$interval"
  elapsed=$((elapsed + interval))
  kill -0 "$zelmora_pid" 2>/dev/null || {
    echo "soak: the server ended"
    tail -5 "$zelmora_work/console.txt"
    exit 1
  }
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$zelmora_pid/status")
  files=$(find "$queue" -maxdepth 1 -name '*.msg' | wc -l)
  read -r drained waiting <"$status"
  stored=$((drained + waiting))
  accepted=$((stored + files))
  printf '%6d %10d %10d %11.1f %9.1f\n' "$elapsed" "$rss" "$files" \
    "$(echo "($accepted - $last_accepted) / $interval" | bc -l)" \
    "$(echo "($stored - $last_stored) / $interval" | bc -l)"
  last_accepted=$accepted last_stored=$stored
done
