#!/usr/bin/env python3
"""A name server for benchmarks on 127.0.0.1: every A question is answered with 127.0.0.1,
every other question with an empty answer (the name exists, no records of that type). The
SMTP server's HELO and sender-domain checks then make real lookups that succeed at once,
without the machine's resolver or any outside traffic.

With --mx SUFFIX=ADDRESS (repeatable), names under SUFFIX (SUFFIX itself or any NAME.SUFFIX)
are mail domains of a relay benchmark: each has one MX record (preference 10) naming
mx.NAME, and the A record of every name under SUFFIX, that exchanger included, is ADDRESS.
Mail for d1.relay.test ... d16.relay.test then goes to 16 distinct hosts, all served by the
one sink listening on ADDRESS.

Prints its UDP port on the first line, then serves until it is terminated.

usage: loopback_dns.py [--mx SUFFIX=ADDRESS]...
"""
import argparse
import socket
import struct
import sys

TYPE_A = 1
TYPE_MX = 15
CLASS_IN = 1
TTL = 60
MX_PREFERENCE = 10
DEFAULT_ADDRESS = "127.0.0.1"


def encode_name(name):
    """A domain name in wire form, uncompressed."""
    wire = b""
    for label in name.split("."):
        if label:
            wire += bytes([len(label)]) + label.encode("ascii")
    return wire + b"\0"


def question_of(query):
    """(name, type, end of the question) of a query packet, or None if it is not usable."""
    if len(query) < 12:
        return None
    labels = []
    at = 12
    while at < len(query) and query[at] != 0:
        if query[at] & 0xC0:  # a question is never compressed
            return None
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    if at + 4 >= len(query):
        return None
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, at + 5


def relay_address(name, mail_domains):
    """The address a relay benchmark gives `name`, or None if it is no name of theirs."""
    for suffix, address in mail_domains:
        if name == suffix or name.endswith("." + suffix):
            return address
    return None


def records_for(name, qtype, mail_domains):
    """The answer records (wire form, owner as a pointer to the question) for one question."""
    relay = relay_address(name, mail_domains)
    if qtype == TYPE_A:
        address = socket.inet_aton(relay or DEFAULT_ADDRESS)
        return [b"\xc0\x0c" + struct.pack("!HHIH", TYPE_A, CLASS_IN, TTL, 4) + address]
    if qtype == TYPE_MX and relay is not None:
        data = struct.pack("!H", MX_PREFERENCE) + encode_name("mx." + name)
        return [b"\xc0\x0c" + struct.pack("!HHIH", TYPE_MX, CLASS_IN, TTL, len(data)) + data]
    return []


def answer(query, mail_domains=()):
    """The reply to one query packet, or None for a packet that is not a usable question."""
    question = question_of(query)
    if question is None:
        return None
    name, qtype, end = question
    records = records_for(name, qtype, mail_domains)
    # A response with recursion desired and available, one question, its answers.
    reply = query[:2] + struct.pack("!HHHHH", 0x8180, 1, len(records), 0, 0)
    return reply + query[12:end] + b"".join(records)


def mail_domain(text):
    suffix, sep, address = text.partition("=")
    try:
        socket.inet_aton(address)
    except OSError:
        sep = ""
    if not sep or not suffix:
        raise argparse.ArgumentTypeError("expected SUFFIX=ADDRESS, got %r" % text)
    return suffix.lower().strip("."), address


def main():
    parser = argparse.ArgumentParser(description="loopback name server for benchmarks")
    parser.add_argument("--mx", type=mail_domain, action="append", default=[],
                        metavar="SUFFIX=ADDRESS", help="mail domains under SUFFIX go to ADDRESS")
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        query, peer = sock.recvfrom(1500)
        reply = answer(query, args.mx)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
