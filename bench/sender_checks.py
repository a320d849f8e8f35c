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
Needs python3-dkim and openssl; DIR defaults to build-bench (built here when missing).
"""
import argparse
import base64
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")
import dkim  # noqa: E402  (python3-dkim)
from acceptance_load import (DOMAIN, ROOT, Dnsmasq, Server, ensure_build, load,  # noqa: E402
                             print_figures)

SENDER = "news@sender.bench.test"
STRANGER = "127.0.0.2"
HELO = "mta.sender.bench.test"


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
    args = parser.parse_args()
    ensure_build(args.build)
    with tempfile.TemporaryDirectory() as keys:
        pem, record = key_and_record(keys)
        text = signed_message(pem, 4096)
    dns = Dnsmasq("bench.test", {HELO: [STRANGER]}, {
        "sender.bench.test": ["v=spf1 ip4:%s -all" % STRANGER],
        "sel._domainkey.sender.bench.test": [record],
        "_dmarc.sender.bench.test": ["v=DMARC1; p=reject"],
    })
    figures = {False: [], True: []}
    try:
        for _ in range(args.rounds):
            for checks in (False, True):
                server = Server(args.build, dns, "SenderChecks = %s;" % ("YES" if checks else "NO"))
                try:
                    figures[checks].append(load(server.port, SENDER, text, args.sessions,
                                                args.messages, STRANGER, HELO))
                finally:
                    server.stop()
    finally:
        dns.stop()
    print_figures("SMTP acceptance from a stranger, %d sessions, %d x 4 KB signed messages" %
                  (args.sessions, args.messages),
                  {False: "SenderChecks = NO:", True: "SenderChecks = YES:"}, figures)


if __name__ == "__main__":
    main()
