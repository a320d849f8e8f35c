"""Reads a text mailbox file the way the server does and checks its form on the way: every
separator line well formed (return path, UUCP date, flag letters, 12-digit UID), the file
starting with a separator, one empty line before every later separator, UIDs rising. A test
that must show "the mailbox parses cleanly" calls parse_mailbox and gets every message with its
UID, stored flags and text, or an AssertionError that says what is wrong."""

import re

# A separator line: "From ", the return path, then the 48-byte tail of date, flags and UID.
SEPARATOR_LINE = re.compile(rb"^From ([^\r\n]*) ([A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d "
                            rb"\d{4}); ([S_][A_][F_][D_]____) (\d{12})\r\n", re.M)
# Anything a reader could take for a separator, well formed or not.
ANY_SEPARATOR = re.compile(rb"^From [^\r\n]*\r\n", re.M)

# The IMAP names of the stored flag letters, in their order in the separator.
FLAG_NAMES = (rb"\Seen", rb"\Answered", rb"\Flagged", rb"\Draft")


class StoredMessage:
    """One message of a mailbox file: its UID, its IMAP flags (sorted) and its text."""

    def __init__(self, uid, letters, text):
        self.uid = uid
        self.flags = sorted(name for name, letter in zip(FLAG_NAMES, letters)
                            if letter != ord("_"))
        self.text = text

    def __repr__(self):
        return "StoredMessage(%d, %r, %r...)" % (self.uid, self.flags, self.text[:60])


def parse_mailbox(data):
    """The messages of a mailbox file's bytes in file order; raises AssertionError when the
    file is not in the form the server writes."""
    separators = list(SEPARATOR_LINE.finditer(data))
    loose = [m.group(0)[:80] for m in ANY_SEPARATOR.finditer(data)
             if not SEPARATOR_LINE.match(m.group(0))]
    if loose:
        raise AssertionError("damaged separator lines: %r" % loose)
    if data and (not separators or separators[0].start() != 0):
        raise AssertionError("the file does not start with a separator: %r" % data[:80])
    messages = []
    for index, separator in enumerate(separators):
        if index + 1 < len(separators):
            end = separators[index + 1].start() - 2
            if end < separator.end() or data[end:end + 2] != b"\r\n":
                raise AssertionError("no empty line before the separator at offset %d"
                                     % (end + 2))
        else:
            end = len(data)
        uid = int(separator.group(4))
        if messages and uid <= messages[-1].uid:
            raise AssertionError("UID %d follows UID %d" % (uid, messages[-1].uid))
        messages.append(StoredMessage(uid, separator.group(3), data[separator.end():end]))
    return messages
