#!/usr/bin/env python3
"""Sends the one message that holds the SEARCH benchmarks' needle word and waits (at most
120 s) until the recipient's mbox file holds WANT messages, counted by their "From " lines.

usage: mbox_needle.py SMTP-PORT RECIPIENT MAILBOX NEEDLE WANT"""
import smtplib
import sys
import time


def main(argv):
    if len(argv) != 6:
        sys.exit(__doc__)
    port, to, mailbox, needle, want = argv[1], argv[2], argv[3], argv[4], int(argv[5])
    with smtplib.SMTP("127.0.0.1", int(port)) as client:
        client.sendmail("bench@" + to.split("@")[1], [to],
                        "Subject: the last one\r\n\r\nThis one holds the word %s.\r\n" % needle)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        with open(mailbox, "rb") as f:
            if f.read().count(b"\nFrom ") + 1 >= want:
                return 0
        time.sleep(0.2)
    sys.exit("the last message did not arrive")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
