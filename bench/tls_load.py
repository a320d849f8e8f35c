#!/usr/bin/env python3
"""TLS load against one loopback port; prints one JSON line.

  tls_load.py handshake PORT SECONDS PROCS LABEL [--resume] [--greeting]
      Full TLS handshakes per second on a port of implicit TLS (or, with --resume, session
      resumptions per second: every connection offers the session of the process's first
      one). With --greeting the server speaks first (SMTP, IMAP) and its greeting is read, so
      the TLS 1.3 tickets arrive before the connection closes.
  tls_load.py smtp PORT MESSAGES SIZE SESSIONS LABEL [RECIPIENT]
      SMTP acceptance over STARTTLS: SESSIONS connections at once, each EHLO, STARTTLS, EHLO
      and then its share of MESSAGES transactions of SIZE bytes of text; messages per second
      until the last 250.

Only 127.0.0.1 is ever contacted. Every process is bounded in time; certificates are not
checked (the figures are about the servers' work, not about trust).
"""

import json
import multiprocessing
import socket
import ssl
import sys
import time

HOST = "127.0.0.1"
TIMEOUT = 30


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def handshakes(port, seconds, resume, greeting, results):
    context = client_context()
    session = None
    done = reused = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            with socket.create_connection((HOST, port), timeout=TIMEOUT) as raw:
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with context.wrap_socket(raw, session=session if resume else None) as secure:
                    if greeting:
                        secure.recv(512)
                    if resume and session is None:
                        session = secure.session
                    reused += secure.session_reused
                    done += 1
    except OSError as error:
        print("handshake failed: %s" % error, file=sys.stderr)
    finally:
        results.put((done, reused))


def smtp_reply(reader):
    while True:
        line = reader.readline()
        if not line:
            raise OSError("connection closed")
        if len(line) < 4 or line[3:4] != b"-":
            return int(line[:3])


def smtp_session(port, count, text, recipient, start, results):
    start.wait()
    sent = 0
    try:
        send_messages(port, count, text, recipient)
        sent = count
    except OSError as error:
        print("session failed: %s" % error, file=sys.stderr)
    finally:
        results.put(sent)


def send_messages(port, count, text, recipient):
    with socket.create_connection((HOST, port), timeout=TIMEOUT) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = raw.makefile("rb")
        smtp_reply(reader)
        raw.sendall(b"EHLO bench.client\r\n")
        smtp_reply(reader)
        raw.sendall(b"STARTTLS\r\n")
        if smtp_reply(reader) != 220:
            raise OSError("STARTTLS refused")
        with client_context().wrap_socket(raw) as secure:
            reader = secure.makefile("rb")
            secure.sendall(b"EHLO bench.client\r\n")
            smtp_reply(reader)
            for _ in range(count):
                # Pipelined envelope, then the text: what a submitting client does.
                secure.sendall(b"MAIL FROM:<bench@client.test>\r\nRCPT TO:<%s>\r\nDATA\r\n"
                               % recipient.encode())
                codes = [smtp_reply(reader) for _ in range(3)]
                if codes != [250, 250, 354]:
                    raise OSError("refused: %r" % codes)
                secure.sendall(text)
                if smtp_reply(reader) != 250:
                    raise OSError("text refused")
            secure.sendall(b"QUIT\r\n")
            smtp_reply(reader)


def message_text(size):
    line = b"x" * 76 + b"\r\n"
    body = line * (size // len(line) + 1)
    return (b"Subject: tls bench\r\n\r\n" + body[:size] + b"\r\n.\r\n")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    results = multiprocessing.Queue()
    if mode == "handshake":
        seconds, procs, label = float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        resume = "--resume" in sys.argv
        greeting = "--greeting" in sys.argv
        workers = [multiprocessing.Process(target=handshakes,
                                           args=(port, seconds, resume, greeting, results))
                   for _ in range(procs)]
        began = time.monotonic()
        for worker in workers:
            worker.start()
        counts = [results.get(timeout=seconds + TIMEOUT) for _ in workers]
        elapsed = time.monotonic() - began
        for worker in workers:
            worker.join(TIMEOUT)
        total = sum(c[0] for c in counts)
        reused = sum(c[1] for c in counts)
        print(json.dumps({"test": "tls_resume" if resume else "tls_handshake", "label": label,
                          "port": port, "procs": procs, "connections": total,
                          "reused": reused, "per_s": round(total / elapsed, 1)}))
        return 0 if not resume or reused >= total - procs else 1
    messages, size, sessions, label = (int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]),
                                       sys.argv[6])
    recipient = sys.argv[7] if len(sys.argv) > 7 else "mailbench@bench.zelmora.test"
    start = multiprocessing.Event()
    share = [messages // sessions + (1 if i < messages % sessions else 0)
             for i in range(sessions)]
    text = message_text(size)
    workers = [multiprocessing.Process(target=smtp_session,
                                       args=(port, count, text, recipient, start, results))
               for count in share]
    for worker in workers:
        worker.start()
    began = time.monotonic()
    start.set()
    sent = sum(results.get(timeout=600) for _ in workers)
    elapsed = time.monotonic() - began
    for worker in workers:
        worker.join(TIMEOUT)
    print(json.dumps({"test": "smtp_starttls_accept", "label": label, "port": port,
                      "sessions": sessions, "size": size, "messages": sent,
                      "msgs_per_s": round(sent / elapsed, 1)}))
    return 0 if sent == messages else 1


if __name__ == "__main__":
    sys.exit(main())
