#!/usr/bin/env python3
"""IMAP APPEND rate: CONC clients at once, each logs in and appends M messages of SIZE bytes to
INBOX, one after another, with synchronizing literals (the client waits for the server's "+"
before it sends the text, as plain IMAP4rev1 asks); prints one JSON line in the peer harness's
format. The figure is messages stored per second from the common start to the last client's
tagged OK.

    imap_append.py HARNESS HOST PORT CONC M [--size BYTES] [--server-pid PID] [--user U]
                   [--password P] [--label L] [--rep R]

Only loopback is ever contacted (the harness's client code, load/mailproto.py, is used where it
lies and refuses other hosts)."""
import argparse
import os
import sys


def message_text(size, client, number):
    """A plain text message of about SIZE bytes with CRLF lines, distinct per client and number
    so that no server can fold copies together."""
    head = ("From: bench@client.test\r\nTo: mailbench@bench.test\r\n"
            "Subject: append %d.%d\r\nMessage-ID: <%d.%d@client.test>\r\n\r\n"
            % (client, number, client, number)).encode()
    line = b"x" * 76 + b"\r\n"
    body = line * (max(size - len(head), 0) // len(line) + 1)
    return head + body[:max(size - len(head) - 2, 0)] + b"\r\n"


def append_one(c, text):
    """One APPEND; raises on any answer but the continuation and a tagged OK."""
    c.tagn += 1
    tag = b"a%05d" % c.tagn
    c.send(tag + b" APPEND INBOX {%d}" % len(text))
    line = c.read_until(b"\r\n")
    while not line.startswith(b"+"):
        if line.startswith(tag + b" "):
            raise RuntimeError("APPEND refused: %r" % line[:200])
        line = c.read_until(b"\r\n")
    c.s.sendall(text + b"\r\n")
    line = c.read_until(b"\r\n")
    while not line.startswith(tag + b" "):  # untagged EXISTS and the like
        line = c.read_until(b"\r\n")
    if not line.startswith(tag + b" OK"):
        raise RuntimeError("APPEND failed: %r" % line[:200])


def session(i, host, port, user, password, count, size):
    from mailproto import Imap
    c = Imap(host, port, user, password)
    for number in range(count):
        append_one(c, message_text(size, i, number))
    c.cmd(b"LOGOUT")
    c.close()
    return {"appended": count}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("conc", type=int)
    ap.add_argument("m", type=int, help="messages per client")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--server-pid", default="")
    ap.add_argument("--user", default="mailbench")
    ap.add_argument("--password", default="benchpass")
    ap.add_argument("--label", default="server")
    ap.add_argument("--rep", type=int, default=1)
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(a.harness), "load"))
    from mailproto import errors, pidlist, result, run_clients, tree_stats

    pids = pidlist(a.server_pid)
    before = tree_stats(pids)
    res, wall, client_cpu = run_clients(
        session, a.conc, (a.host, a.port, a.user, a.password, a.m, a.size))
    after = tree_stats(pids)
    count, first = errors(res)
    stored = sum(r.get("appended", 0) for r in res if not r.get("error"))
    line = {"label": a.label, "rep": a.rep, "warmup": a.rep == 0, "test": "imap_append",
            "n": a.conc * a.m, "size": a.size, "conc": a.conc, "wall_s": wall,
            "msgs_per_s": stored / wall if wall and not count else None,
            "client_cpu_s": client_cpu, "errors": count, "error": first}
    if before and after:
        line["server_cpu_ms_per_msg"] = (after["cpu_s"] - before["cpu_s"]) * 1000 / max(stored, 1)
    result(line)
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main())
