#!/usr/bin/env python3
"""Parses one delivery report the way a standard mail reader would and prints what it found.

Usage: check_report.py FILE. FILE is a queue file: its envelope lines (up to the first empty
line) are skipped. The message is parsed with email.policy.strict, so any defect fails.
Output is one "key=value" line per fact, for the C++ tests to look through:
  header.<name>=<value>     top-level headers (subject, from, to, message-id, content-type)
  boundary=<value>          the multipart boundary parameter
  part=<content type>       the top-level parts, in order
  text=<line>               the lines of the text/plain part
  message.<field>=<value>   per-message fields of the delivery-status part
  recipient<n>.<field>=...  per-recipient fields, n counted from 1
  returned.<name>=<value>   the headers of the returned message or headers part
Exit status 1 (and "error=...") when the report does not parse or is not a delivery report.
"""
import email
import email.policy
import sys


def main(path):
    with open(path, "rb") as handle:
        data = handle.read()
    end = data.find(b"\r\n\r\n")
    if not data.startswith(b"O ") or end < 0:
        print("error=no envelope")
        return 1
    body = data[end + 4:]
    message = email.message_from_bytes(body, policy=email.policy.strict)
    for name in ("subject", "from", "to", "message-id", "content-type", "mime-version"):
        if message[name] is not None:
            print(f"header.{name}={message[name]}")
    print(f"boundary={message.get_param('boundary')}")
    raw_type = [v for k, v in message.raw_items() if k.lower() == "content-type"]
    print(f"raw.content-type={' '.join(raw_type[0].split()) if raw_type else ''}")
    if message.get_content_type() != "multipart/report":
        print("error=not multipart/report")
        return 1
    print(f"report-type={message.get_param('report-type')}")
    for part in message.iter_parts():
        kind = part.get_content_type()
        print(f"part={kind}")
        if kind == "text/plain":
            for line in part.get_content().splitlines():
                print(f"text={line}")
        elif kind == "message/delivery-status":
            blocks = part.get_payload()
            for name, value in blocks[0].items():
                print(f"message.{name.lower()}={value}")
            for index, block in enumerate(blocks[1:], start=1):
                for name, value in block.items():
                    print(f"recipient{index}.{name.lower()}={value}")
        elif kind == "message/rfc822":
            returned = part.get_payload()[0]
            for name, value in returned.items():
                print(f"returned.{name.lower()}={value}")
            print(f"returned.body={returned.get_payload().strip()}")
        elif kind == "text/rfc822-headers":
            headers = email.message_from_string(part.get_content(), policy=email.policy.strict)
            for name, value in headers.items():
                print(f"returned.{name.lower()}={value}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1]))
    except Exception as error:  # any parse defect is a failed check
        print(f"error={type(error).__name__}: {error}")
        sys.exit(1)
