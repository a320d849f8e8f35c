#!/usr/bin/env python3
"""IMAP cases on a large mailbox, one JSON line per run (the peer harness's format).

    imap_cases.py HARNESS HOST PORT CASE CONC --n N [--needle WORD] [--server-pid PID]
                  [--user U] [--password P] [--label L] [--rep R]

CASE is one of
  meta    FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)   what a client asks when it opens a folder
  body    FETCH 1:* BODY.PEEK[]                         a full download
  search  SEARCH TEXT "WORD"                            a word found only in the last message
Each of CONC clients logs in, examines INBOX, runs the case once and logs out. The mailbox must
hold N messages. The harness's client code (load/mailproto.py) is used where it lies."""
import argparse
import os
import sys
import time


def session(i, host, port, user, password, case, needle):
    from mailproto import Imap
    c = Imap(host, port, user, password)
    c.cmd(b"EXAMINE INBOX")
    t0 = time.monotonic()
    if case == "meta":
        answers, _ = c.cmd(b"FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)")
        messages = answers
    elif case == "body":
        c.cmd(b"FETCH 1:* BODY.PEEK[]")
        messages = c.literals
    else:
        _, kept = c.cmd(b'SEARCH TEXT "%s"' % needle.encode(), keep=True)
        messages = sum(len(k.split()) - 2 for k in kept if k.startswith(b"* SEARCH"))
    seconds = time.monotonic() - t0
    c.cmd(b"LOGOUT")
    c.close()
    return {"messages": messages, "case_s": seconds, "bytes": c.nread}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("case", choices=("meta", "body", "search"))
    ap.add_argument("conc", type=int)
    ap.add_argument("--n", type=int, required=True)
    ap.add_argument("--needle", default="zelmoraneedle")
    ap.add_argument("--server-pid", default="")
    ap.add_argument("--user", default="mailbench")
    ap.add_argument("--password", default="benchpass")
    ap.add_argument("--label", default="server")
    ap.add_argument("--rep", type=int, default=1)
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.harness, "load"))
    from mailproto import errors, pidlist, result, run_clients, tree_stats

    pids = pidlist(a.server_pid)
    before = tree_stats(pids)
    res, wall, client_cpu = run_clients(
        session, a.conc, (a.host, a.port, a.user, a.password, a.case, a.needle))
    after = tree_stats(pids)
    ok = [r for r in res if not r.get("error")]
    count, first = errors(res)
    expected = 1 if a.case == "search" else a.n
    wrong = [r["messages"] for r in ok if r["messages"] != expected]
    if wrong and not first:
        count, first = len(wrong), "got %d messages, expected %d" % (wrong[0], expected)
    fetched = sum(a.n for _ in ok) if a.case != "search" else 0
    line = {"label": a.label, "rep": a.rep, "warmup": a.rep == 0, "test": "imap_" + a.case,
            "n": a.n, "conc": a.conc, "wall_s": wall,
            "msgs_per_s": fetched / wall if fetched else None,
            "searches_per_s": len(ok) / wall if a.case == "search" else None,
            "mb_per_s": sum(r["bytes"] for r in ok) / wall / 1e6,
            "client_cpu_s": client_cpu, "errors": count, "error": first}
    if before and after:
        line["server_cpu_s"] = after["cpu_s"] - before["cpu_s"]
    result(line)
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main())
