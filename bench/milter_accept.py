#!/usr/bin/env python3
"""The cost of one mail filter in the SMTP transaction: acceptance of 4 KB messages with
rspamd (Debian's package, its proxy in milter mode, scanning itself, on a private
configuration and free loopback ports: tests/support/zelmora_milter.py) in "Milters", against
the same load without it, on fresh base directories (bench/acceptance_load.py). The messages go to a local account (the
delivery runs in both modes alike). Prints messages per second of each mode, alternating the
modes over the rounds, and the ratio filtered / unfiltered.

usage: bench/milter_accept.py [--build DIR] [--sessions N] [--messages N] [--rounds N]
                              [--peer HARNESS] [--json FILE]
Needs rspamd; DIR defaults to build-bench (built here when missing).

--peer: Zelmora with rspamd in "Milters" against Postfix (the harness's private instance,
bench/postfix_peer.py) with the same rspamd as its smtpd_milters, delivering into its mbox;
the ratio is then Zelmora / Postfix. --json appends every run as a JSON line (labels
"zelmora-rspamd" and "postfix-rspamd", or "zelmora-nofilter" and "zelmora-rspamd") for
bench/all_table.py. At 4 sessions x 1000 messages and 2 rounds: about 1 minute. The first
message each filtered server delivered must carry rspamd's "X-Spamd-Result:" field.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acceptance_load import (DOMAIN, ROOT, NameServerProcess, Server, ensure_build,  # noqa: E402
                             load, print_figures, write_json)

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from zelmora_milter import Rspamd  # noqa: E402

SENDER = "news@sender.bench.test"


class Standalone:
    """What Rspamd expects of a test case, outside of one."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, function, *args):
        self.cleanups.append((function, args))

    def skipTest(self, reason):
        raise SystemExit("milter_accept: " + reason)

    def fail(self, reason):
        raise RuntimeError(reason)

    def close(self):
        for function, args in reversed(self.cleanups):
            function(*args)


def message(size):
    line = b"x" * 70 + b"\r\n"
    body = line * (size // len(line))
    return (b"From: News <" + SENDER.encode() + b">\r\nTo: user@" + DOMAIN.encode() +
            b"\r\nSubject: bench\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"Message-ID: <bench@sender.bench.test>\r\n\r\n" + body)


def scanned(server):
    """Raises unless rspamd's result field is in the first message the server delivered: a
    run whose mail the filter never saw is not measured."""
    from postfix_peer import first_message_fields
    mailbox = getattr(server, "mailbox", None) or os.path.join(
        server.base, "Accounts", "user.macnt", "INBOX.mbox")
    if not first_message_fields(mailbox, "X-Spamd-Result"):
        raise RuntimeError("no X-Spamd-Result field in the first message delivered into %s"
                           % mailbox)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--sessions", type=int, default=4)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--peer", metavar="HARNESS")
    parser.add_argument("--json")
    args = parser.parse_args()
    ensure_build(args.build)
    standalone = Standalone()
    text = message(4096)
    figures = {False: [], True: []}
    # The HELO name is looked up once per session: answered at once, it costs nothing here.
    dns = NameServerProcess({"client.bench.test": ["127.0.0.1"]}, {})
    try:
        rspamd = Rspamd(standalone)
        for _ in range(args.rounds):
            for second in (False, True):
                if args.peer and not second:  # the first mode is then Postfix
                    from postfix_peer import PostfixPeer
                    server = PostfixPeer(args.peer, [rspamd.address])
                else:
                    keys = 'Milters = ("%s");' % rspamd.address if second or args.peer else ""
                    server = Server(args.build, dns, keys)
                try:
                    figures[second].append(load(server.port, SENDER, text, args.sessions,
                                                args.messages, to=getattr(server, "to", None)
                                                or "user@" + DOMAIN))
                    if second or args.peer:
                        scanned(server)
                finally:
                    server.stop()
    finally:
        dns.stop()
        standalone.close()
    if args.peer:
        labels = {False: "Postfix, rspamd milter:", True: "Zelmora, rspamd milter:"}
        names = {False: "postfix-rspamd", True: "zelmora-rspamd"}
    else:
        labels = {False: "no filter:", True: "rspamd in Milters:"}
        names = {False: "zelmora-nofilter", True: "zelmora-rspamd"}
    print_figures("SMTP acceptance, %d sessions, %d x 4 KB messages to a local account" %
                  (args.sessions, args.messages), labels, figures)
    if args.json:
        write_json(args.json, "milter_accept", names, figures, sessions=args.sessions,
                   messages=args.messages, size=4096)
        print("results: " + args.json)


if __name__ == "__main__":
    main()
