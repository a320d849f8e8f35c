#!/usr/bin/env python3
"""Side-by-side ratios of two servers' benchmark results (JSON lines as written by the shared
harness's run_all.sh and by pop3_idle.py): for every case both measured, the median of each
figure over the measured runs (warm-ups and runs with an error left out), ours / theirs, and
whether the goal is met.

usage: peer_ratios.py OURS_LABEL PEER_LABEL RESULTS.jsonl [MORE.jsonl ...]
       (idle POP3 rows are matched by the labels OURS_LABEL-pop3 and dovecot-pop3)
"""
import json
import statistics
import sys
from collections import defaultdict

# (test, case keys, figure, title, higher is better)
FIGURES = [
    ("smtp_accept", ("n", "size", "conc"), "accept_msgs_per_s", "SMTP accepted msg/s", True),
    ("smtp_accept", ("n", "size", "conc"), "deliver_msgs_per_s", "accepted + stored msg/s", True),
    ("pop3_retr", ("n", "size", "conc"), "msgs_per_s", "POP3 msg/s", True),
    ("pop3_retr", ("n", "size", "conc"), "mb_per_s", "POP3 MB/s", True),
    ("idle_conns", ("k",), "pss_per_conn_kb", "idle POP3 PSS KB/conn", False),
    ("idle_conns", ("k",), "rss_per_conn_kb", "idle POP3 RSS KB/conn", False),
]


def load(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            rows += [json.loads(line) for line in f if line.startswith("{")]
    return [r for r in rows if not r.get("warmup") and not r.get("error")]


def medians(rows, label, test, keys, figure):
    """case tuple -> median of the figure over the runs of that label."""
    found = defaultdict(list)
    for r in rows:
        if r.get("label") == label and r.get("test") == test and r.get(figure) is not None:
            found[tuple(r.get(k) for k in keys)].append(r[figure])
    return {case: statistics.median(values) for case, values in found.items()}


def case_text(keys, case):
    parts = []
    for key, value in zip(keys, case):
        if key == "size":
            value = "%d MB" % (value >> 20) if value >= 1 << 20 else "%d KB" % (value >> 10)
        parts.append("%s=%s" % (key, value))
    return " ".join(parts)


def fmt(x):
    return "%.0f" % x if abs(x) >= 100 else "%.3g" % x


def table(rows, ours, peer):
    lines = ["| figure | case | %s | %s | ratio | goal |" % (ours, peer),
             "|---|---|---|---|---|---|"]
    for test, keys, figure, title, higher in FIGURES:
        a_label, b_label = (ours, peer) if test != "idle_conns" else (ours + "-pop3", "dovecot-pop3")
        a = medians(rows, a_label, test, keys, figure)
        b = medians(rows, b_label, test, keys, figure)
        for case in sorted(set(a) & set(b)):
            if b[case] == 0:
                continue
            ratio = a[case] / b[case]
            met = ratio >= 1.0 if higher else ratio < 1.0
            lines.append("| %s | %s | %s | %s | %.2fx | %s |" % (
                title, case_text(keys, case), fmt(a[case]), fmt(b[case]), ratio,
                "met" if met else "MISSED"))
    return "\n".join(lines)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    print(table(load(argv[3:]), argv[1], argv[2]))


if __name__ == "__main__":
    main(sys.argv)
