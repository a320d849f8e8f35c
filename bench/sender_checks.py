#!/usr/bin/env python3
"""The cost of checking who sent a stranger's mail (SPF, DKIM, DMARC and the
"Authentication-Results:" field): SMTP acceptance of 4 KB messages from 127.0.0.2 (an address
the server does not trust) with "SenderChecks" = YES against NO, on fresh base directories.

Each message is DKIM-signed (dkimpy, RSA 2048) by a domain that publishes SPF, DKIM and DMARC
records at dnsmasq on loopback (Debian's dnsmasq-base, installed when missing: a name server
that keeps up with the load, where the Python one of the tests does not), so a checked
message costs one SPF lookup, one key lookup and one DMARC lookup. The messages go to a
local account (the delivery runs in both modes alike). Prints messages per second of each
mode, alternating the modes over the rounds, and the ratio checked / unchecked.

usage: bench/sender_checks.py [--build DIR] [--sessions N] [--messages N] [--rounds N]
                              [--peer HARNESS] [--json FILE]
Needs python3-dkim and openssl; DIR defaults to build-bench (built here when missing).

--peer: Zelmora with "SenderChecks" = YES against Postfix (the harness's private instance,
bench/postfix_peer.py) checking the same mail with OpenDKIM (Mode v) and OpenDMARC
(SPFSelfValidate, so it checks SPF too) as its smtpd_milters. dnsmasq then listens on
127.0.0.153 port 53 (OpenDMARC's resolver takes no port; it reads a resolv.conf naming that
address in a mount namespace of its own, so this needs root), and Zelmora and OpenDMARC ask
it; OpenDKIM reads the same key record from a file (see opendkim_verifier for why), so on
Postfix's side the DKIM key costs no DNS question.
In every mode that checks, the first delivered message must carry "Authentication-Results:"
with spf, dkim and dmarc pass, or the run is an error: a check that failed is not measured.
--json appends every run as a JSON line ("zelmora-checks" and "postfix-checks", or
"zelmora-nochecks" and "zelmora-checks") for bench/all_table.py. At 4 sessions x 1000
messages and 2 rounds: about 1 minute.
"""
import argparse
import base64
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")
import dkim  # noqa: E402  (python3-dkim)
from acceptance_load import (DOMAIN, ROOT, Dnsmasq, Server, ensure_build, load,  # noqa: E402
                             print_figures, write_json)

SENDER = "news@sender.bench.test"
STRANGER = "127.0.0.2"
HELO = "mta.sender.bench.test"
PEER_DNS = "127.0.0.153"  # with --peer: port 53 there, which OpenDMARC's resolver asks


def key_and_record(directory):
    path = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", path], check=True, capture_output=True)
    with open(path, "rb") as handle:
        pem = handle.read()
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem,
                         check=True, capture_output=True).stdout
    return pem, "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode("ascii")


def signed_message(pem, size):
    line = b"x" * 70 + b"\r\n"
    body = line * (size // len(line))
    text = (b"From: News <" + SENDER.encode() + b">\r\nTo: user@" + DOMAIN.encode() +
            b"\r\nSubject: bench\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"Message-ID: <bench@sender.bench.test>\r\n\r\n" + body)
    return dkim.sign(text, b"sel", b"sender.bench.test", pem,
                     include_headers=[b"from", b"to", b"subject", b"date"]) + text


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
    with tempfile.TemporaryDirectory() as keys:
        pem, record = key_and_record(keys)
        text = signed_message(pem, 4096)
    key_name = "sel._domainkey.sender.bench.test"
    records = ({HELO: [STRANGER]}, {
        "sender.bench.test": ["v=spf1 ip4:%s -all" % STRANGER],
        key_name: [record],
        "_dmarc.sender.bench.test": ["v=DMARC1; p=reject"],
    })
    if args.peer:
        dns = Dnsmasq("bench.test", *records, host=PEER_DNS, port=53)
    else:
        dns = Dnsmasq("bench.test", *records)
    figures = {False: [], True: []}
    milters = []
    try:
        if args.peer:
            from postfix_peer import opendkim_verifier, opendmarc_checker
            milters = [opendkim_verifier({key_name: record})]
            milters.append(opendmarc_checker(PEER_DNS))
        for _ in range(args.rounds):
            for checks in (False, True):
                figures[checks].append(run_one(args, dns, milters, checks, text))
    finally:
        for milter in milters:
            milter.stop()
        dns.stop()
    if args.peer:
        labels = {False: "Postfix + milters:", True: "SenderChecks = YES:"}
        names = {False: "postfix-checks", True: "zelmora-checks"}
    else:
        labels = {False: "SenderChecks = NO:", True: "SenderChecks = YES:"}
        names = {False: "zelmora-nochecks", True: "zelmora-checks"}
    print_figures("SMTP acceptance from a stranger, %d sessions, %d x 4 KB signed messages" %
                  (args.sessions, args.messages), labels, figures)
    if args.json:
        write_json(args.json, "sender_checks", names, figures, sessions=args.sessions,
                   messages=args.messages, size=4096)
        print("results: " + args.json)


def run_one(args, dns, milters, checks, text):
    """One load against a fresh server: Zelmora with or without its checks, or (with --peer,
    in place of the run without) Postfix with the milters. When the mail was checked, the
    first delivered message's "Authentication-Results:" must show every check passed."""
    from postfix_peer import PostfixPeer, first_message_fields
    if args.peer and not checks:
        server = PostfixPeer(args.peer, [m.address for m in milters])
        mailbox, to = server.mailbox, server.to
    else:
        server = Server(args.build, dns, "SenderChecks = %s;" % ("YES" if checks else "NO"))
        mailbox = os.path.join(server.base, "Accounts", "user.macnt", "INBOX.mbox")
        to = "user@" + DOMAIN
    try:
        figure = load(server.port, SENDER, text, args.sessions, args.messages, STRANGER, HELO,
                      to=to)
        if args.peer or checks:
            results = " ".join(first_message_fields(mailbox, "Authentication-Results"))
            for method in ("spf", "dkim", "dmarc"):
                if not re.search(r"\b%s=pass\b" % method, results):
                    raise RuntimeError("%s: no %s=pass in the first message's "
                                       "Authentication-Results: %r" % (
                                           "Zelmora" if checks else "Postfix", method, results))
        return figure
    finally:
        server.stop()


if __name__ == "__main__":
    main()
