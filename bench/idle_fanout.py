#!/usr/bin/env python3
"""Idle IMAP connections and how fast one delivery reaches them all.

    idle_fanout.py HARNESS HOST IMAP-PORT SMTP-PORT K --server-pid PID --to ADDR
                   [--user U] [--password P] [--settle SEC] [--timeout SEC] [--wind-down SEC]
                   [--label L] [--rep R]

1. Opens K connections one after another; each does LOGIN, SELECT INBOX and IDLE (up to the
   server's "+"). After SETTLE seconds the memory (RSS and PSS) of the server's process tree
   is compared with the figure before the first connection, as the peer harness's idle test
   does.
2. Sends one message over SMTP to ADDR while every connection is watched at once; each idler
   must see an untagged EXISTS above the count its SELECT reported. fanout_s runs from the
   250 reply to the message's text to the last idler's EXISTS (first_s to the first one).
3. Ends every connection (DONE, LOGOUT) and waits, at most WIND-DOWN seconds (30), until the
   server's process count is back where it was: a process-per-connection server still syncs
   the mailbox as each one leaves, and holds its lock meanwhile.
Prints one JSON line in the harness's format; the exit status is 1 when a connection failed
or an idler saw nothing within TIMEOUT seconds. The process's descriptor limit is raised to
its hard limit, since K sockets are held at once. Only loopback is ever contacted."""
import argparse
import os
import re
import resource
import selectors
import smtplib
import sys
import threading
import time

EXISTS = re.compile(rb"^\* (\d+) EXISTS\r$", re.M)


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


def open_idler(Imap, host, port, user, password):
    """A logged-in connection idling on INBOX; returns it with the EXISTS count of SELECT."""
    c = Imap(host, port, user, password, timeout=30)
    _, kept = c.cmd(b"SELECT INBOX", keep=True)
    exists = 0
    for line in kept:
        found = EXISTS.match(line.rstrip(b"\n"))
        if found:
            exists = int(found.group(1))
    c.tagn += 1
    c.idle_tag = b"i%05d" % c.tagn
    c.send(c.idle_tag + b" IDLE")
    line = c.read_until(b"\r\n")
    while not line.startswith(b"+"):
        if line.startswith(c.idle_tag):
            raise RuntimeError("IDLE refused: %r" % line[:200])
        line = c.read_until(b"\r\n")
    c.exists = exists
    return c


def deliver(port, to, stamps):
    """One small message; notes the moment its text was accepted (or the failure)."""
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            client.sendmail("bench@client.test", [to],
                            "Subject: idle fan-out\r\n\r\nEvery idler should hear of this.\r\n")
            stamps["accepted"] = time.monotonic()
    except (OSError, smtplib.SMTPException) as error:
        stamps["error"] = "SMTP: %s" % error


def watch(conns, timeout):
    """Reads every idler until each has seen an EXISTS above its SELECT count; returns the
    moment each one did (None for those that did not within TIMEOUT)."""
    seen = [None] * len(conns)
    selector = selectors.DefaultSelector()
    for i, c in enumerate(conns):
        c.s.setblocking(False)
        selector.register(c.s, selectors.EVENT_READ, i)
    waiting = len(conns)
    deadline = time.monotonic() + timeout
    while waiting and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=0.5):
            i = key.data
            c = conns[i]
            try:
                chunk = c.s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            now = time.monotonic()
            if not chunk:  # closed: it will never see the message
                selector.unregister(c.s)
                continue
            c.buf += chunk
            counts = [int(m.group(1)) for m in EXISTS.finditer(bytes(c.buf))]
            if seen[i] is None and counts and max(counts) > c.exists:
                seen[i] = now
                waiting -= 1
                selector.unregister(c.s)
            elif b"\n" in c.buf:
                del c.buf[:c.buf.rfind(b"\n") + 1]  # whole lines are done with
    selector.close()
    return seen


def close_all(conns):
    for c in conns:
        try:
            c.s.setblocking(True)
            c.s.settimeout(2)
            c.s.sendall(b"DONE\r\nz LOGOUT\r\n")
        except OSError:
            pass
    for c in conns:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("host")
    ap.add_argument("imap_port", type=int)
    ap.add_argument("smtp_port", type=int)
    ap.add_argument("k", type=int)
    ap.add_argument("--server-pid", required=True)
    ap.add_argument("--to", required=True)
    ap.add_argument("--user", default="mailbench")
    ap.add_argument("--password", default="benchpass")
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--wind-down", type=float, default=30.0)
    ap.add_argument("--label", default="server")
    ap.add_argument("--rep", type=int, default=1)
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(a.harness), "load"))
    from mailproto import Imap, pidlist, result, tree_stats

    raise_fd_limit(a.k + 64)
    pids = pidlist(a.server_pid)
    before = tree_stats(pids)
    conns, err = [], None
    t0 = time.monotonic()
    try:
        for _ in range(a.k):
            conns.append(open_idler(Imap, a.host, a.imap_port, a.user, a.password))
    except Exception as e:  # reported in the result line
        err = "%s after %d connections: %s" % (type(e).__name__, len(conns), e)
    open_s = time.monotonic() - t0
    time.sleep(a.settle)
    after = tree_stats(pids)

    line = {"label": a.label, "rep": a.rep, "warmup": a.rep == 0, "test": "idle_fanout",
            "k": a.k, "opened": len(conns), "open_s": open_s,
            "rss_before_kb": before["rss_kb"], "rss_after_kb": after["rss_kb"],
            "pss_before_kb": before["pss_kb"], "pss_after_kb": after["pss_kb"],
            "procs_before": before["nprocs"], "procs_after": after["nprocs"],
            "rss_per_conn_kb": (after["rss_kb"] - before["rss_kb"]) / max(len(conns), 1),
            "pss_per_conn_kb": (after["pss_kb"] - before["pss_kb"]) / max(len(conns), 1)}
    if not err:
        stamps = {}
        sender = threading.Thread(target=deliver, args=(a.smtp_port, a.to, stamps))
        sender.start()
        seen = watch(conns, a.timeout)
        sender.join()
        got = [s for s in seen if s is not None]
        line["notified"] = len(got)
        if "error" in stamps:
            err = stamps["error"]
        elif len(got) < len(conns):
            err = "%d of %d idlers saw no EXISTS within %g s" % (
                len(conns) - len(got), len(conns), a.timeout)
        else:
            line["first_s"] = max(min(got) - stamps["accepted"], 0.0)
            line["fanout_s"] = max(max(got) - stamps["accepted"], 0.0)
    close_all(conns)
    t1 = time.monotonic()
    while time.monotonic() - t1 < a.wind_down and tree_stats(pids)["nprocs"] > before["nprocs"]:
        time.sleep(0.2)
    line["wind_down_s"] = time.monotonic() - t1
    line["error"] = err
    result(line)
    return 1 if err else 0


if __name__ == "__main__":
    sys.exit(main())
