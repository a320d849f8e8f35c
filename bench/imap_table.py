#!/usr/bin/env python3
"""The IMAP comparison's table: median of the measured runs per case, Dovecot beside Zelmora.

    imap_table.py RESULTS.jsonl"""
import json
import statistics
import sys

CASES = [("imap_meta", "FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE), msg/s", "msgs_per_s"),
         ("imap_body", "FETCH 1:* BODY.PEEK[], msg/s", "msgs_per_s"),
         ("imap_search", "SEARCH TEXT (word in the last message), searches/s", "searches_per_s"),
         ("idle_conns", "memory per idle connection, PSS KB (lower is better)", "pss_per_conn_kb")]


def load(path):
    runs = {}
    with open(path) as f:
        for line in f:
            run = json.loads(line)
            if run.get("warmup") or run.get("error"):
                continue
            width = run.get("conc", run.get("k"))
            runs.setdefault((run["test"], width, run["label"]), []).append(run)
    return runs


def main():
    runs = load(sys.argv[1])
    print("| case | clients | Dovecot | Zelmora | Zelmora / Dovecot |")
    print("|---|---|---|---|---|")
    for test, title, key in CASES:
        widths = sorted({w for (t, w, _) in runs if t == test})
        for width in widths:
            figures = {}
            for label in ("dovecot", "zelmora"):
                values = [r[key] for r in runs.get((test, width, label), []) if r.get(key) is not None]
                figures[label] = statistics.median(values) if values else None
            peer, ours = figures["dovecot"], figures["zelmora"]
            ratio = "%.2fx" % (ours / peer) if peer and ours is not None else "-"
            show = lambda v: "-" if v is None else ("%.1f" % v if v < 100 else "%.0f" % v)
            print("| %s | %s | %s | %s | %s |" % (title, width, show(peer), show(ours), ratio))


if __name__ == "__main__":
    main()
