#!/bin/sh
# POP3 retrieval speed of the real server: 1,000 messages of 4 KB and 50 messages of 1 MB per
# account, read by 1 and by 8 concurrent clients (each its own account): LIST, RETR of every
# message, QUIT. Prints messages per second and MB per second for each case. Builds the
# RelWithDebInfo server in build-pop-bench; every server runs on a fresh temporary base on
# loopback ports and is stopped afterwards.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-pop-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zelmora zelmora-admin -j2 >/dev/null
exec python3 - "$build/zelmora" "$build/zelmora-admin" <<'PY'
import multiprocessing, os, shutil, signal, socket, subprocess, sys, tempfile, time

SERVER, ADMIN = sys.argv[1], sys.argv[2]
PASSWORD = "bench pass"
CASES = [(1000, 4 * 1024), (50, 1024 * 1024)]  # messages per account, bytes per message
CLIENTS = [1, 8]
LIMIT = 300  # seconds for any one wait


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mailbox_text(count, size):
    """A text mailbox of `count` messages of about `size` bytes, with CR LF line ends."""
    line = ("x" * 76 + "\r\n").encode()
    parts = []
    for uid in range(1, count + 1):
        head = ("Subject: bench %d\r\nMessage-ID: <bench-%d@bench.test>\r\n\r\n" % (uid, uid)).encode()
        body = line * max(1, (size - len(head)) // len(line))
        separator = ("From <bench@bench.test> Thu Mar 05 14:07:09 1998; ________ %012d\r\n" % uid).encode()
        parts.append((b"\r\n" if uid > 1 else b"") + separator + head + body)
    return b"".join(parts)


def write_settings(base, name, text):
    os.makedirs(os.path.join(base, "Settings"), exist_ok=True)
    with open(os.path.join(base, "Settings", name + ".settings"), "w") as out:
        out.write(text)


def read_line(sock, buffer):
    while b"\r\n" not in buffer[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buffer[0] += chunk
    line, buffer[0] = buffer[0].split(b"\r\n", 1)
    return line


def read_multiline(sock, buffer):
    size = 0
    while True:
        end = buffer[0].find(b"\r\n.\r\n")
        if end >= 0:
            size += end + 2
            buffer[0] = buffer[0][end + 5:]
            return size
        keep = buffer[0][-4:]
        size += len(buffer[0]) - len(keep)
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("connection closed")
        buffer[0] = keep + chunk


def client(port, user, count, results):
    sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    buffer = [b""]
    read_line(sock, buffer)
    sock.sendall(("USER %s\r\n" % user).encode())
    read_line(sock, buffer)
    sock.sendall(("PASS %s\r\n" % PASSWORD).encode())
    if not read_line(sock, buffer).startswith(b"+OK"):
        raise RuntimeError("login refused")
    sock.sendall(b"LIST\r\n")
    read_line(sock, buffer)
    read_multiline(sock, buffer)
    received = 0
    for n in range(1, count + 1):
        sock.sendall(b"RETR %d\r\n" % n)
        if not read_line(sock, buffer).startswith(b"+OK"):
            raise RuntimeError("RETR refused")
        received += read_multiline(sock, buffer)
    sock.sendall(b"QUIT\r\n")
    read_line(sock, buffer)
    sock.close()
    results.put(received)


def run(count, size, clients):
    root = tempfile.mkdtemp(prefix="zelmora-bench-")
    base = os.path.join(root, "base")
    os.makedirs(base)
    process = None
    try:
        text = mailbox_text(count, size)
        for n in range(clients):
            user = "bench%d" % n
            subprocess.run([ADMIN, "--ZelmBase", base, "account-create", user], check=True,
                           capture_output=True, timeout=LIMIT)
            subprocess.run([ADMIN, "--ZelmBase", base, "account-password", user], check=True,
                           input=PASSWORD + "\n", capture_output=True, text=True, timeout=LIMIT)
            with open(os.path.join(base, "Accounts", user + ".macnt", "INBOX.mbox"), "wb") as f:
                f.write(text)
        pop = free_port()
        for name in ("SMTP", "IMAP", "PWD"):
            write_settings(base, name, "{ Listener = { PortNumber = %d; Address = 127.0.0.1; }; }"
                           % free_port())
        write_settings(base, "POP", "{ LogLevel = 1; Listener = { PortNumber = %d; "
                       "Address = 127.0.0.1; }; }" % pop)
        process = subprocess.Popen([SERVER, "--ZelmBase", base], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", pop), timeout=2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("the server did not start")
                time.sleep(0.1)
        results = multiprocessing.Queue()
        workers = [multiprocessing.Process(target=client, args=(pop, "bench%d" % n, count, results))
                   for n in range(clients)]
        start = time.monotonic()
        for worker in workers:
            worker.start()
        total = sum(results.get(timeout=LIMIT) for _ in workers)
        elapsed = time.monotonic() - start
        for worker in workers:
            worker.join(LIMIT)
        messages = count * clients
        print("%5d x %8d bytes, %d client(s): %8.1f messages/s %8.1f MB/s (%.2f s)"
              % (count, size, clients, messages / elapsed, total / elapsed / 1e6, elapsed))
    finally:
        if process is not None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(root, ignore_errors=True)


for count, size in CASES:
    for clients in CLIENTS:
        run(count, size, clients)
PY
