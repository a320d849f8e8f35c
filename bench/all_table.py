#!/usr/bin/env python3
"""The one comparison table of a whole sitting (bench/peer_compare.sh --all): for every case
both sides measured, the median over the measured runs (warm-ups and failed runs left out) of
Zelmora and of its peer, and a ratio that reads the same way on every row: how many times
better Zelmora did, i.e. Zelmora / peer where more is better (rates) and peer / Zelmora where
less is better (memory, waiting time). The goal is at least 1.0x on every row.

usage: all_table.py RESULTS.jsonl [MORE.jsonl ...]

Labels it knows: "zelmora" and "peers" (the sitting's own runs against Postfix + Dovecot),
the relay runs' "zelmora-smarthost", "zelmora-mx" and "postfix", and the TLS runs'
"zelmora-smtp", "postfix-smtp", "zelmora-imap" and "dovecot-imap"; the peer rows' "zelmora-dkim"
and "postfix-opendkim" (relay with signing), "zelmora-checks" and "postfix-checks",
"zelmora-rspamd" and "postfix-rspamd" (acceptance), "zelmora-hashed", "zelmora-uncached",
"dovecot" and "dovecot-cache" (IMAP logins). After the table come the rows that set each server's largest
idle IMAP count side by side (10,000 on Zelmora, 1,000 on Dovecot in a full sitting), and the
line for 10,000 idle connections: measured when the sitting held them, else extrapolated."""
import json
import statistics
import sys


def size_text(size):
    if size >= 1 << 20:
        return "%d MB" % (size >> 20)
    return "%d KB" % (size >> 10)


def clients(n):
    return "%d client%s" % (n, "" if n == 1 else "s")


def sessions(n):
    return "%d session%s" % (n, "" if n == 1 else "s")


# (title, test, case keys, case text, figure, higher is better, our label, peer label, peer)
ROWS = [
    ("SMTP accepted msg/s", "smtp_accept", ("n", "size", "conc"),
     lambda n, s, c: "%d x %s, %s" % (n, size_text(s), sessions(c)),
     "accept_msgs_per_s", True, "zelmora", "peers", "Postfix"),
    ("SMTP accepted + in the mbox, msg/s", "smtp_accept", ("n", "size", "conc"),
     lambda n, s, c: "%d x %s, %s" % (n, size_text(s), sessions(c)),
     "deliver_msgs_per_s", True, "zelmora", "peers", "Postfix"),
    ("POP3 RETR msg/s", "pop3_retr", ("n", "size", "conc"),
     lambda n, s, c: "%d x %s, %s" % (n, size_text(s), clients(c)),
     "msgs_per_s", True, "zelmora", "peers", "Dovecot"),
    ("POP3 RETR MB/s", "pop3_retr", ("n", "size", "conc"),
     lambda n, s, c: "%d x %s, %s" % (n, size_text(s), clients(c)),
     "mb_per_s", True, "zelmora", "peers", "Dovecot"),
    ("IMAP FETCH (UID FLAGS RFC822.SIZE ENVELOPE) msg/s", "imap_meta", ("n", "conc"),
     lambda n, c: "%d msgs, %s" % (n, clients(c)), "msgs_per_s", True, "zelmora", "peers",
     "Dovecot"),
    ("IMAP FETCH BODY.PEEK[] msg/s", "imap_body", ("n", "conc"),
     lambda n, c: "%d msgs, %s" % (n, clients(c)), "msgs_per_s", True, "zelmora", "peers",
     "Dovecot"),
    ("IMAP SEARCH TEXT searches/s", "imap_search", ("n", "conc"),
     lambda n, c: "%d msgs, %s" % (n, clients(c)), "searches_per_s", True, "zelmora", "peers",
     "Dovecot"),
    ("IMAP APPEND msg/s", "imap_append", ("n", "size", "conc"),
     lambda n, s, c: "%d x %s, %s" % (n, size_text(s), clients(c)), "msgs_per_s", True,
     "zelmora", "peers", "Dovecot"),
    ("idle POP3 memory, PSS KB/conn", "idle_conns", ("k",),
     lambda k: "%d idle (USER+PASS+STAT)" % k, "pss_per_conn_kb", False, "zelmora", "peers",
     "Dovecot"),
    ("idle IMAP memory, PSS KB/conn", "idle_fanout", ("k",),
     lambda k: "%d idle (LOGIN+SELECT+IDLE)" % k, "pss_per_conn_kb", False, "zelmora", "peers",
     "Dovecot"),
    ("idle IMAP memory, RSS KB/conn", "idle_fanout", ("k",),
     lambda k: "%d idle (LOGIN+SELECT+IDLE)" % k, "rss_per_conn_kb", False, "zelmora", "peers",
     "Dovecot"),
    ("one delivery to all idlers, s (250 to last EXISTS)", "idle_fanout", ("k",),
     lambda k: "%d idlers" % k, "fanout_s", False, "zelmora", "peers", "Postfix+Dovecot"),
    ("relay to a sink msg/s, smart host", "relay", ("n", "size", "domains"),
     lambda n, s, d: "%d x %s" % (n, size_text(s)), "msgs_per_s", True, "zelmora-smarthost",
     "postfix", "Postfix"),
    ("relay to a sink msg/s, MX lookup", "relay", ("n", "size", "domains"),
     lambda n, s, d: "%d x %s" % (n, size_text(s)), "msgs_per_s", True, "zelmora-mx",
     "postfix", "Postfix"),
    ("TLS full handshakes/s, SMTP implicit TLS", "tls_handshake", ("procs",),
     lambda p: "%d client processes" % p, "per_s", True, "zelmora-smtp", "postfix-smtp",
     "Postfix"),
    ("TLS full handshakes/s, IMAP implicit TLS", "tls_handshake", ("procs",),
     lambda p: "%d client processes" % p, "per_s", True, "zelmora-imap", "dovecot-imap",
     "Dovecot"),
    ("TLS resumptions/s, SMTP", "tls_resume", ("procs",),
     lambda p: "%d client processes" % p, "per_s", True, "zelmora-smtp", "postfix-smtp",
     "Postfix"),
    ("TLS resumptions/s, IMAP", "tls_resume", ("procs",),
     lambda p: "%d client processes" % p, "per_s", True, "zelmora-imap", "dovecot-imap",
     "Dovecot"),
    ("SMTP over STARTTLS accepted msg/s", "smtp_starttls_accept", ("messages", "size", "sessions"),
     lambda m, s, c: "%d x %s, %s" % (m, size_text(s), sessions(c)), "msgs_per_s", True,
     "zelmora-smtp", "postfix-smtp", "Postfix"),
    ("relay to a sink msg/s, DKIM signing RSA 2048", "relay", ("n", "size", "domains"),
     lambda n, s, d: "%d x %s" % (n, size_text(s)), "msgs_per_s", True, "zelmora-dkim",
     "postfix-opendkim", "Postfix+OpenDKIM"),
    ("SMTP accepted msg/s, SPF+DKIM+DMARC checked", "sender_checks",
     ("messages", "size", "sessions"),
     lambda m, s, c: "%d x %s signed, %s" % (m, size_text(s), sessions(c)), "msgs_per_s", True,
     "zelmora-checks", "postfix-checks", "Postfix+OpenDKIM+OpenDMARC"),
    ("SMTP accepted msg/s, rspamd as milter", "milter_accept", ("messages", "size", "sessions"),
     lambda m, s, c: "%d x %s, %s" % (m, size_text(s), sessions(c)), "msgs_per_s", True,
     "zelmora-rspamd", "postfix-rspamd", "Postfix+rspamd"),
    ("IMAP LOGIN+LOGOUT/s, yescrypt hash", "imap_login", ("clients",), clients,
     "logins_per_s", True, "zelmora-hashed", "dovecot", "Dovecot, no auth cache"),
    ("IMAP LOGIN+LOGOUT/s, yescrypt hash", "imap_login", ("clients",), clients,
     "logins_per_s", True, "zelmora-hashed", "dovecot-cache", "Dovecot, auth_cache_size 10M"),
    # A full hash check on every login on both sides: Zelmora's cache of successful checks is
    # passed by by wrong passwords (refused at once), Dovecot's never skips the hash.
    ("IMAP LOGIN/s, full yescrypt check each time (Zelmora: wrong password)", "imap_login",
     ("clients",), clients, "logins_per_s", True, "zelmora-uncached", "dovecot",
     "Dovecot, no auth cache"),
]

# The largest idle counts side by side: (title, figure, peer); less is better on all.
# None: the PSS in all (per connection times the count).
LARGEST_IDLE = [
    ("idle IMAP memory, PSS KB/conn", "pss_per_conn_kb", "Dovecot"),
    ("idle IMAP memory, PSS MB in all", None, "Dovecot"),
    ("one delivery to all idlers, s (250 to last EXISTS)", "fanout_s", "Postfix+Dovecot"),
]


def load(paths):
    """(measured runs, failed runs); warm-ups are in neither."""
    runs, failed = [], []
    for path in paths:
        with open(path) as f:
            for line in f:
                if not line.startswith("{"):
                    continue
                run = json.loads(line)
                if "domains" in run and "test" not in run:
                    run["test"] = "relay"  # relay_load.py's lines carry no test name
                if run.get("error"):
                    failed.append(run)
                elif not run.get("warmup"):
                    runs.append(run)
    return runs, failed


def medians(runs, label, test, keys, figure):
    found = {}
    for r in runs:
        if r.get("label") == label and r.get("test") == test and r.get(figure) is not None:
            found.setdefault(tuple(r.get(k) for k in keys), []).append(r[figure])
    return {case: (statistics.median(v), len(v)) for case, v in found.items()}


def case_order(keys, case):
    """Small messages before large ones, then by count of clients or connections."""
    values = dict(zip(keys, case))
    return (values.get("size") or 0,) + tuple(x or 0 for x in case)


def fmt(x):
    return "%.0f" % x if abs(x) >= 100 else "%.3g" % x


def ratio_cells(mine, theirs, higher):
    """The ratio (how many times better Zelmora did) and whether the goal was met."""
    ratio, goal = "-", "peer only" if theirs else "Zelmora only"
    if mine and theirs:
        num, den = (mine[0], theirs[0]) if higher else (theirs[0], mine[0])
        if den > 0:
            ratio = "%.2fx" % (num / den)
            goal = "met" if num / den >= 1.0 else "MISSED"
        elif num > 0 or not higher:
            goal = "met" if num >= den else "MISSED"
    return ratio, goal


def largest_idle(runs):
    """Rows for each server's largest idle IMAP count, when those differ (Zelmora 10,000
    against Dovecot 1,000): memory per connection and in all, and the fan-out time."""
    ours = medians(runs, "zelmora", "idle_fanout", ("k",), "pss_per_conn_kb")
    theirs = medians(runs, "peers", "idle_fanout", ("k",), "pss_per_conn_kb")
    if not ours or not theirs or max(ours) == max(theirs):
        return []
    k_ours, k_theirs = max(ours)[0], max(theirs)[0]
    lines = []
    for title, figure, peer_name in LARGEST_IDLE:
        cells = []
        for label, k in (("zelmora", k_ours), ("peers", k_theirs)):
            found = medians(runs, label, "idle_fanout", ("k",), figure or "pss_per_conn_kb")
            value = found.get((k,))
            if value and figure is None:
                value = (value[0] * k / 1024, value[1])
            cells.append(value)
        ratio, goal = ratio_cells(cells[0], cells[1], False)
        lines.append("| %s (%s): Zelmora %d idle vs Dovecot %d idle | %s | %s | %s | %s |" % (
            title, peer_name, k_ours, k_theirs, fmt(cells[0][0]) if cells[0] else "-",
            fmt(cells[1][0]) if cells[1] else "-", ratio, goal))
    return lines


def table(runs):
    lines = ["| row | Zelmora | peer | ratio | goal (≥1.0x) |", "|---|---|---|---|---|"]
    for title, test, keys, text, figure, higher, ours, peer, peer_name in ROWS:
        a = medians(runs, ours, test, keys, figure)
        b = medians(runs, peer, test, keys, figure)
        for case in sorted(set(a) | set(b), key=lambda c: case_order(keys, c)):
            if None in case:
                continue
            mine, theirs = a.get(case), b.get(case)
            ratio, goal = ratio_cells(mine, theirs, higher)
            runs_note = lambda m: "" if not m or m[1] >= 3 else " (%d run%s)" % (
                m[1], "" if m[1] == 1 else "s")
            lines.append("| %s (%s): %s | %s%s | %s%s | %s | %s |" % (
                title, peer_name, text(*case), fmt(mine[0]) if mine else "-", runs_note(mine),
                fmt(theirs[0]) if theirs else "-", runs_note(theirs), ratio, goal))
    return "\n".join(lines + largest_idle(runs))


def extrapolation(runs):
    """The 10,000 idle connections line: Zelmora's per-connection memory at its largest
    measured count times 10,000, beside Dovecot's memory for 1,000 (measured when the sitting
    held 1,000 connections, otherwise also extrapolated from its largest count)."""
    ours = medians(runs, "zelmora", "idle_fanout", ("k",), "pss_per_conn_kb")
    theirs = medians(runs, "peers", "idle_fanout", ("k",), "pss_per_conn_kb")
    if not ours or not theirs:
        return "(no idle connection figures for both servers: nothing to extrapolate)"
    k_ours = max(ours)
    per_conn = ours[k_ours][0]
    if k_ours[0] >= 10000:
        peer_k = max(theirs)
        return ("MEASURED: %d idle IMAP connections on Zelmora at %.0f KB/conn = %.0f MB (PSS), "
                "Dovecot %d at %.0f KB/conn = %.0f MB" % (
                    k_ours[0], per_conn, per_conn * k_ours[0] / 1024, peer_k[0],
                    theirs[peer_k][0], theirs[peer_k][0] * peer_k[0] / 1024))
    if (1000,) in theirs:
        peer_text = "Dovecot 1,000 = %.0f MB (measured)" % (theirs[(1000,)][0] * 1000 / 1024)
    else:
        k_peer = max(theirs)
        peer_text = "Dovecot 1,000 = %.0f MB (EXTRAPOLATED from %d at %.0f KB/conn)" % (
            theirs[k_peer][0] * 1000 / 1024, k_peer[0], theirs[k_peer][0])
    return ("EXTRAPOLATED, not measured: 10,000 idle at %.0f KB/conn = %.0f MB vs %s "
            "(Zelmora's KB/conn measured with %d idle connections, PSS)" % (
                per_conn, per_conn * 10000 / 1024, peer_text, k_ours[0]))


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    runs, failed = load(argv[1:])
    print(table(runs))
    print()
    print(extrapolation(runs))
    if failed:
        print()
        print("Failed runs, left out of the medians (%d):" % len(failed))
        for run in failed:
            print("- %s %s: %s" % (run.get("label"), run.get("test"), str(run["error"])[:200]))


if __name__ == "__main__":
    main(sys.argv)
