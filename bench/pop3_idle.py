#!/usr/bin/env python3
"""Memory per idle POP3 connection: opens K connections one after another, each logs in
(USER/PASS) and asks STAT, then all stay idle together. After SETTLE seconds the resident
memory (RSS and PSS) of the server's process tree is compared with the figure before the
first connection. Then every connection ends with QUIT.

This is the POP3 counterpart of the shared harness's IMAP idle test, and it prints the same
JSON fields ("test": "idle_conns", "protocol": "pop3"), so the harness's summarize.py puts
both in one table. The harness's load/mailproto.py is imported from HARNESS (it is not
copied here). Every socket has a timeout, so nothing waits for ever.

usage: pop3_idle.py HARNESS HOST PORT K --server-pid PID [--user U] [--password P]
                    [--settle SEC] [--label NAME] [--rep N]
"""
import argparse
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("k", type=int)
    ap.add_argument("--server-pid", required=True)
    ap.add_argument("--user", default="mailbench")
    ap.add_argument("--password", default="benchpass")
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--label", default="server")
    ap.add_argument("--rep", type=int, default=1)
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(a.harness), "load"))
    from mailproto import Pop3, pidlist, result, tree_stats  # noqa: E402 (path set above)

    pids = pidlist(a.server_pid)
    before = tree_stats(pids)
    conns, err = [], None
    t0 = time.monotonic()
    try:
        for _ in range(a.k):
            c = Pop3(a.host, a.port, a.user, a.password, timeout=30)
            conns.append(c)
            c.stat()  # the mailbox is open and parsed, as for a client that polls
    except Exception as e:  # reported in the result line, not raised
        err = "%s after %d connections: %s" % (type(e).__name__, len(conns), e)
    open_s = time.monotonic() - t0
    time.sleep(a.settle)
    after = tree_stats(pids)
    for c in conns:  # leave politely, but never hang
        try:
            c.s.settimeout(5)
            c.cmd(b"QUIT")
        except Exception:
            pass
        c.close()
    # A server with a process per connection needs a moment to wind down (at most 30 s).
    t1 = time.monotonic()
    while time.monotonic() - t1 < 30 and tree_stats(pids)["nprocs"] > before["nprocs"]:
        time.sleep(0.2)
    k = len(conns)
    result({
        "label": a.label, "rep": a.rep, "warmup": a.rep == 0,
        "test": "idle_conns", "protocol": "pop3", "host": a.host, "port": a.port, "k": a.k,
        "opened": k, "open_s": open_s, "conns_per_s": k / open_s if open_s else 0,
        "rss_before_kb": before["rss_kb"], "rss_after_kb": after["rss_kb"],
        "pss_before_kb": before["pss_kb"], "pss_after_kb": after["pss_kb"],
        "procs_before": before["nprocs"], "procs_after": after["nprocs"],
        "rss_per_conn_kb": (after["rss_kb"] - before["rss_kb"]) / max(k, 1),
        "pss_per_conn_kb": (after["pss_kb"] - before["pss_kb"]) / max(k, 1),
        "error": err})
    return 1 if err else 0


if __name__ == "__main__":
    sys.exit(main())
