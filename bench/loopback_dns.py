#!/usr/bin/env python3
"""A name server for benchmarks on 127.0.0.1: every A question is answered with 127.0.0.1,
every other question with an empty answer (the name exists, no records of that type). The
SMTP server's HELO and sender-domain checks then make real lookups that succeed at once,
without the machine's resolver or any outside traffic.

Prints its UDP port on the first line, then serves until it is terminated.

usage: loopback_dns.py
"""
import socket
import struct
import sys

TYPE_A = b"\0\1"
TTL = 60


def answer(query):
    """The reply to one query packet, or None for a packet that is not a usable question."""
    if len(query) < 12:
        return None
    at = 12
    while at < len(query) and query[at] != 0:
        if query[at] & 0xC0:  # a question is never compressed
            return None
        at += 1 + query[at]
    if at + 4 >= len(query):
        return None
    is_a = query[at + 1:at + 3] == TYPE_A
    # A response with recursion desired and available, one question, 0 or 1 answer.
    reply = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if is_a else 0, 0, 0)
    reply += query[12:at + 5]
    if is_a:
        reply += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, TTL, 4) + socket.inet_aton("127.0.0.1")
    return reply


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        query, peer = sock.recvfrom(1500)
        reply = answer(query)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
