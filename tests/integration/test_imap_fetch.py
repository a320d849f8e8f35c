"""IMAP FETCH and SEARCH over a real socket against a small fixture mailbox delivered over
SMTP: each item's exact response, BODYSTRUCTURE and ENVELOPE read with a strict response
reader and compared with what Python's email package finds in the same stored message,
sizes and partial ranges, the implicit \\Seen, and a table of SEARCH keys."""

import base64
import datetime
import email
import email.policy
import email.utils
import os
import re
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import imap_wire  # noqa: E402
import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail  # noqa: E402

USER = "reader"

ATTACHMENT = bytes(range(256)) * 3

PLAIN = (b"From: Alice Example <alice@client.test>\r\n"
         b"To: reader@mail.zelmora.test\r\n"
         b"Subject: plain text\r\n"
         b"Date: Mon, 2 Feb 2026 10:00:00 +0000\r\n"
         b"Message-ID: <plain@client.test>\r\n"
         b"\r\n"
         b"first line\r\n"
         b"second line with zebra\r\n")

ALTERNATIVE = (b"From: bob@client.test\r\n"
               b"To: Reader <reader@mail.zelmora.test>, carol@client.test\r\n"
               b"Cc: dave@client.test\r\n"
               b"Reply-To: replies@client.test\r\n"
               b"Subject: alternative\r\n"
               b"Date: Tue, 3 Feb 2026 23:30:00 -0500\r\n"
               b"In-Reply-To: <plain@client.test>\r\n"
               b"MIME-Version: 1.0\r\n"
               b"Content-Type: multipart/alternative; boundary=\"alt-b\"\r\n"
               b"\r\n"
               b"preamble\r\n"
               b"--alt-b\r\n"
               b"Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
               b"Content-Transfer-Encoding: quoted-printable\r\n"
               b"\r\n"
               b"caf=C3=A9 and the hidden word kumqu=\r\n"
               b"at\r\n"
               b"--alt-b\r\n"
               b"Content-Type: text/html; charset=us-ascii\r\n"
               b"\r\n"
               b"<p>html body</p>\r\n"
               b"--alt-b--\r\n"
               b"epilogue\r\n")

_INNER = (b"From: Inner Sender <inner@client.test>\r\n"
          b"Subject: inner message\r\n"
          b"Date: Wed, 4 Feb 2026 08:00:00 +0100\r\n"
          b"\r\n"
          b"inner body\r\n")

MIXED = (b"From: \"Eve, Q.\" <eve@client.test>\r\n"
         b"Sender: secretary@client.test\r\n"
         b"To: reader@mail.zelmora.test\r\n"
         b"Cc: \"Project: Q\": frank@client.test, Gina <gina@client.test>;, harry@client.test\r\n"
         b"Bcc: undisclosed-recipients:;\r\n"
         b"Subject: mixed with attachment\r\n"
         b"Date: Thu, 5 Feb 2026 12:00:00 +0000\r\n"
         b"MIME-Version: 1.0\r\n"
         b"Content-Type: multipart/mixed; boundary=mix-b\r\n"
         b"\r\n"
         b"--mix-b\r\n"
         b"Content-Type: text/plain; charset=iso-8859-1\r\n"
         b"\r\n"
         b"see the attachment\r\n"
         b"--mix-b\r\n"
         b"Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
         b"Content-Transfer-Encoding: base64\r\n"
         b"Content-ID: <data@client.test>\r\n"
         b"Content-Description: all the\r\n byte values\r\n"
         b"Content-Disposition: attachment; filename=\"data.bin\"\r\n"
         b"\r\n"
         + base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n") +
         b"--mix-b\r\n"
         b"Content-Type: text/plain; charset=utf-8\r\n"
         b"Content-Transfer-Encoding: base64\r\n"
         b"\r\n"
         + base64.encodebytes("the word pomegranate, encoded\n".encode()).replace(b"\n", b"\r\n") +
         b"--mix-b\r\n"
         b"Content-Type: message/rfc822\r\n"
         b"\r\n"
         + _INNER +
         b"--mix-b--\r\n")

LONG_LINE = b"x" * 9990 + b" needle " + b"y" * 10002
LONG = (b"From: long@client.test\r\n"
        b"Subject: one long line\r\n"
        b"Date: Fri, 6 Feb 2026 12:00:00 +0000\r\n"
        b"\r\n"
        + LONG_LINE + b"\r\n"
        b"after the long line\r\n")

EIGHT_BIT = (b"From: =?UTF-8?Q?Ren=C3=A9e?= <renee@client.test>\r\n"
             b"To: reader@mail.zelmora.test\r\n"
             b"Subject: =?UTF-8?B?w5xiZXJzaWNodA==?= and r\xc3\xa9sum\xc3\xa9 \"q\" \\ b\r\n"
             b"Date: Sat, 7 Feb 2026 12:00:00 +0000\r\n"
             b"X-Folded: one\r\n"
             b"  two\r\n"
             b"\r\n"
             b"body of the eight-bit message\r\n")

FIXTURES = (PLAIN, ALTERNATIVE, MIXED, LONG, EIGHT_BIT)

# Content-Type parameters the server carries into BODY and BODYSTRUCTURE.
KEPT_PARAMETERS = ("charset", "name", "boundary", "format")
MESSAGE_ITEMS = ("BODY[]", "RFC822", "BODY[TEXT]", "RFC822.TEXT", "RFC822.HEADER")


def raw(value):
    """A header value from the email package back to the bytes it was read from."""
    return None if value is None else str(value).encode("ascii", "surrogateescape")


def lines_of(text):
    """Lines of a body whose last line may lack its CR LF."""
    return text.count(b"\r\n") + (1 if text and not text.endswith(b"\r\n") else 0)


def header(message, name):
    """The first value of a header field as the message holds it (8-bit bytes kept)."""
    values = headers(message, name)
    return values[0] if values else None


def headers(message, name):
    return [raw(value).strip() for key, value in message.raw_items()
            if key.lower() == name.lower()]


def expected_addresses(message, name, fallback=None):
    values = [value.decode("ascii", "surrogateescape") for value in headers(message, name)]
    if not values:
        return expected_addresses(message, fallback) if fallback else None
    result = []
    groups = [group for value in values
              for group in email.policy.default.header_factory(name, value).groups]
    if any(group.display_name is not None for group in groups):
        # RFC 3501 7.4.2: a group is its start entry, its members and an end entry.
        for group in groups:
            if group.display_name is not None:
                result.append([None, None, group.display_name.encode(), None])
            result.extend([[addr.display_name.encode() or None, None, addr.username.encode(),
                            addr.domain.encode() or None] for addr in group.addresses])
            if group.display_name is not None:
                result.append([None, None, None, None])
        return result
    for display, address in email.utils.getaddresses([str(v) for v in values]):
        mailbox, _, host = address.partition("@")
        result.append([raw(display) or None, None, raw(mailbox), raw(host) or None])
    return result


def expected_envelope(message):
    """The ENVELOPE RFC 3501 asks for, from what the email package read."""
    return {"date": header(message, "Date"), "subject": header(message, "Subject"),
            "from": expected_addresses(message, "From"),
            "sender": expected_addresses(message, "Sender", "From"),
            "reply-to": expected_addresses(message, "Reply-To", "From"),
            "to": expected_addresses(message, "To"), "cc": expected_addresses(message, "Cc"),
            "bcc": expected_addresses(message, "Bcc"),
            "in-reply-to": header(message, "In-Reply-To"),
            "message-id": header(message, "Message-ID")}


class IMAPFetchTest(zelmora_harness.ZelmoraTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.srv = zelmora_mail.prepare(self, accounts=(USER,))
        zelmora_mail.start(self, self.srv)
        self.assertIsNotNone(self.srv.wait_for_greeting(self.srv.imap_port), self.srv.console())
        # One connection, so the messages arrive in the order of the fixtures.
        with smtplib.SMTP("127.0.0.1", self.srv.smtp_port, timeout=30) as smtp:
            for text in FIXTURES:
                smtp.sendmail("sender@client.test", ["%s@%s" % (USER, zelmora_mail.DOMAIN)], text)
        self.imap = imap_wire.RawIMAP(self.srv.imap_port)
        self.addCleanup(self.imap.close)
        self.imap.ok('LOGIN %s "%s"' % (USER, zelmora_mail.PASSWORD))
        deadline = time.monotonic() + 20
        while b"MESSAGES %d)" % len(FIXTURES) not in b"".join(
                self.imap.ok("STATUS INBOX (MESSAGES)")):
            self.assertLess(time.monotonic(), deadline, "the fixtures did not arrive")
            time.sleep(0.1)
        self.imap.ok("SELECT INBOX")
        fetched = self.imap.fetch("FETCH 1:* (BODY.PEEK[] RFC822.SIZE UID)")
        self.stored = [fetched[n][b"BODY[]"] for n in range(1, len(FIXTURES) + 1)]
        self.sizes = [fetched[n][b"RFC822.SIZE"] for n in range(1, len(FIXTURES) + 1)]
        self.uids = [fetched[n][b"UID"] for n in range(1, len(FIXTURES) + 1)]
        for number, text in enumerate(FIXTURES):
            # Stored as sent, below the trace lines the server puts on top.
            self.assertTrue(self.stored[number].endswith(text.split(b"\r\n\r\n", 1)[1]))

    def fetch_one(self, number, items):
        return self.imap.fetch("FETCH %d %s" % (number, items))[number]

    def fetch_raw(self, number, items):
        """The exact FETCH response for one message (one response expected)."""
        responses = [r for r in self.imap.ok("FETCH %d %s" % (number, items))
                     if r.startswith(b"* %d FETCH " % number)]
        self.assertEqual(len(responses), 1, responses)
        return responses[0]

    def header_and_text(self, number):
        stored = self.stored[number - 1]
        end = stored.index(b"\r\n\r\n") + 4
        return stored[:end], stored[end:]

    def test_whole_message_and_partial_ranges(self):
        for number in range(1, len(FIXTURES) + 1):
            with self.subTest(message=number):
                stored, size = self.stored[number - 1], self.sizes[number - 1]
                header, text = self.header_and_text(number)
                self.assertEqual(len(stored), size)
                items = self.fetch_one(number, "(RFC822 RFC822.HEADER RFC822.TEXT BODY.PEEK[TEXT] "
                                               "BODY.PEEK[HEADER] RFC822.SIZE)")
                self.assertEqual(items[b"RFC822"], stored)
                self.assertEqual(items[b"RFC822.HEADER"], header)
                self.assertEqual(items[b"BODY[HEADER]"], header)
                self.assertEqual(items[b"RFC822.TEXT"], text)
                self.assertEqual(items[b"BODY[TEXT]"], text)
                # Ranges inside, across the end, at the end and past it.
                for start, length in ((0, 10), (5, 1), (size - 3, 10), (size - 1, 1),
                                      (size, 5), (size + 100, 5)):
                    name = b"BODY[]<%d>" % start
                    response = self.fetch_raw(number, "BODY.PEEK[]<%d.%d>" % (start, length))
                    part = stored[start:start + length]
                    wire = b'""' if not part else b"{%d}\r\n%s" % (len(part), part)
                    self.assertIn(name + b" " + wire, response, (start, length))
                    self.assertEqual(imap_wire.parse_fetch(response)[1][name], part)

    def test_sections(self):
        inner_header = _INNER.split(b"\r\n\r\n")[0] + b"\r\n\r\n"
        plain_header, plain_text = self.header_and_text(1)
        not_subject = b"".join(
            field for field in re.findall(rb"[^ \t\r\n][^\r\n]*\r\n(?:[ \t][^\r\n]*\r\n)*",
                                          plain_header)
            if not field.lower().startswith((b"subject:", b"received:")))
        attachment = base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n")[:-2]
        cases = (  # message, item, expected data (None for NIL)
            (1, "BODY.PEEK[1]", plain_text),
            (1, "BODY.PEEK[2]", None),
            (1, "BODY.PEEK[HEADER.FIELDS (Subject)]", b"Subject: plain text\r\n\r\n"),
            (1, "BODY.PEEK[HEADER.FIELDS (subject date)]",
             b"Subject: plain text\r\nDate: Mon, 2 Feb 2026 10:00:00 +0000\r\n\r\n"),
            (1, "BODY.PEEK[HEADER.FIELDS.NOT (Subject Received)]", not_subject + b"\r\n"),
            (5, "BODY.PEEK[HEADER.FIELDS (X-Folded)]", b"X-Folded: one\r\n  two\r\n\r\n"),
            (5, "BODY.PEEK[HEADER.FIELDS (Subject)]",
             EIGHT_BIT.split(b"\r\n")[2] + b"\r\n\r\n"),
            (2, "BODY.PEEK[1]", b"caf=C3=A9 and the hidden word kumqu=\r\nat"),
            (2, "BODY.PEEK[1.MIME]", b"Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
                                     b"Content-Transfer-Encoding: quoted-printable\r\n\r\n"),
            (2, "BODY.PEEK[2]", b"<p>html body</p>"),
            (2, "BODY.PEEK[3]", None),
            (2, "BODY.PEEK[1.1]", None),
            (3, "BODY.PEEK[1]", b"see the attachment"),
            (3, "BODY.PEEK[2]", attachment),
            (3, "BODY.PEEK[2]<4.8>", attachment[4:12]),
            (3, "BODY.PEEK[4]", _INNER[:-2]),
            (3, "BODY.PEEK[4.HEADER]", inner_header),
            (3, "BODY.PEEK[4.HEADER]<0.4>", b"From"),
            (3, "BODY.PEEK[4.HEADER]<1000.4>", b""),
            (3, "BODY.PEEK[4.TEXT]", b"inner body"),
            (3, "BODY.PEEK[4.1]", b"inner body"),
            (3, "BODY.PEEK[4.MIME]", b"Content-Type: message/rfc822\r\n\r\n"),
            (3, "BODY.PEEK[4.2]", None),
            (4, "BODY.PEEK[TEXT]<9990.8>", b" needle "),
            (4, "BODY.PEEK[1]", LONG_LINE + b"\r\nafter the long line\r\n"),
        )
        for number, item, expected in cases:
            with self.subTest(message=number, item=item):
                response = self.fetch_raw(number, item)
                name = re.sub(rb"<(\d+)\.\d+>", rb"<\1>", item.replace(".PEEK", "").encode())
                if expected is None:
                    wire = b"NIL"
                elif not expected:
                    wire = b'""'
                else:
                    wire = b"{%d}\r\n%s" % (len(expected), expected)
                self.assertEqual(response, b"* %d FETCH (%s %s)\r\n" % (number, name, wire))
        self.assertEqual(base64.b64decode(attachment), ATTACHMENT)

    def expected_body(self, number, part, section, extended):
        """The body structure RFC 3501 asks for, from what the email package read; sizes of
        embedded messages come from fetching their section."""
        kind, subtype = part.get_content_maintype().encode(), part.get_content_subtype().encode()
        params = {key.lower().encode(): raw(value) for key, value in part.get_params()[1:]
                  if key.lower() in KEPT_PARAMETERS} if part.get_params() else {}
        if part.is_multipart() and kind == b"multipart":
            node = {"type": kind, "subtype": subtype, "params": params if extended else {},
                    "parts": [self.expected_body(number, child, section + [index + 1], extended)
                              for index, child in enumerate(part.get_payload())]}
            return node
        path = ".".join(str(n) for n in section) or "1"
        description = part.get("Content-Description")
        node = {"type": kind, "subtype": subtype, "params": params,
                "id": raw(part.get("Content-ID")),
                "description": raw(re.sub(r"\r?\n", "", description)) if description else None,
                # RFC 2045 6.1: 7BIT when the part names no encoding.
                "encoding": raw(part.get("Content-Transfer-Encoding", "7bit")).upper()}
        if kind == b"message" and subtype == b"rfc822":
            inner = part.get_payload()[0]
            data = self.fetch_one(number, "BODY.PEEK[%s]" % path)[b"BODY[%s]" % path.encode()]
            node.update(size=len(data), lines=lines_of(data), envelope=expected_envelope(inner),
                        body=self.expected_body(number, inner, section, extended))
        else:
            data = raw(part.get_payload())
            node["size"] = len(data)
            if kind == b"text":
                node["lines"] = lines_of(data)
        if extended and part.get("Content-Disposition"):
            disposition = part.get_params(header="Content-Disposition")
            node["disposition"] = (disposition[0][0].lower().encode(),
                                   {k.lower().encode(): raw(v) for k, v in disposition[1:]})
        return node

    def test_structure_and_envelope_match_the_email_package(self):
        for number in range(1, len(FIXTURES) + 1):
            with self.subTest(message=number):
                message = email.message_from_bytes(self.stored[number - 1],
                                                   policy=email.policy.compat32)
                items = self.fetch_one(number, "(ENVELOPE BODY BODYSTRUCTURE)")
                self.assertEqual(imap_wire.check_envelope(items[b"ENVELOPE"]),
                                 expected_envelope(message))
                for name, extended in ((b"BODY", False), (b"BODYSTRUCTURE", True)):
                    self.assertEqual(imap_wire.check_body(items[name], extended),
                                     self.expected_body(number, message, [], extended), name)
        # A subject with 8-bit bytes, a quote and a backslash travels as a literal.
        response = self.fetch_raw(5, "ENVELOPE")
        subject = EIGHT_BIT.split(b"\r\n")[2][len(b"Subject: "):]
        self.assertIn(b"{%d}\r\n%s" % (len(subject), subject), response)

    def test_closed_mailbox_changed_outside_is_read_again(self):
        """A mailbox no session has open keeps its table and ENVELOPE texts for the next
        select; another program's change to the file meanwhile (a message appended, or a
        rewrite that keeps the size) is what the next select sees, texts included."""
        path = zelmora_mail.inbox_path(self.srv, USER)

        def select_and_read():
            self.imap.ok("SELECT INBOX")
            fetched = self.imap.fetch("FETCH 1:* (ENVELOPE BODY.PEEK[])")
            self.imap.ok("CLOSE")
            return [(imap_wire.check_envelope(fetched[n][b"ENVELOPE"])["subject"],
                     fetched[n][b"BODY[]"]) for n in sorted(fetched)]

        def rewritten(data):
            return data.replace(b"Subject: plain text", b"Subject: PLAIN TEXT", 1)

        def appended(data):
            # The last message again, under a UID above every other.
            start = data.rindex(b"\r\nFrom ") + 2
            copy = bytearray(data[start:])
            line_end = copy.index(b"\r\n")
            copy[line_end - 12:line_end] = b"%012d" % 900
            return data + b"\r\n" + bytes(copy).replace(b"Subject: ", b"Subject: again ", 1)

        self.imap.ok("CLOSE")
        for name, change in (("rewritten at the same size", rewritten), ("appended", appended)):
            with self.subTest(name):
                # Written long ago, so that the close may keep what it knows.
                os.utime(path, (time.time() - 3600, time.time() - 3600))
                before = select_and_read()
                data = zelmora_mail.settled_content(path)
                changed = change(data)
                if change is rewritten:
                    self.assertEqual(len(changed), len(data))
                    with open(path, "r+b") as handle:
                        handle.write(changed)
                else:
                    with open(path, "ab") as handle:
                        handle.write(changed[len(data):])
                after = select_and_read()
                messages = zelmora_mail.inbox_messages(path)
                self.assertEqual(len(after), len(messages))
                for (subject, body), stored in zip(after, messages):
                    self.assertEqual(body, stored)
                    self.assertIn(b"Subject: " + (subject or b"") + b"\r\n", body)
                if change is rewritten:
                    self.assertEqual(after[0][0], b"PLAIN TEXT")
                    self.assertEqual(before[0][0], b"plain text")
                else:
                    self.assertEqual(len(after), len(before) + 1)
                    self.assertEqual(after[-1][0], b"again " + before[-1][0])

    def test_seen_flag(self):
        def flags(number):
            return self.fetch_one(number, "FLAGS")[b"FLAGS"]

        self.assertNotIn(b"FLAGS", self.fetch_one(1, "BODY.PEEK[]"))
        self.assertNotIn(b"FLAGS", self.fetch_one(1, "(RFC822.HEADER RFC822.SIZE BODY.PEEK[1])"))
        self.assertNotIn(b"\\Seen", flags(1))
        # Reading text without PEEK sets \Seen and reports it in the same response.
        self.assertIn(b"\\Seen", self.fetch_one(1, "BODY[]")[b"FLAGS"])
        self.assertIn(b"\\Seen", flags(1))
        self.assertIn(b"\\Seen", self.fetch_one(2, "(FLAGS BODY[TEXT])")[b"FLAGS"])
        self.assertIn(b"\\Seen", self.fetch_one(3, "RFC822.TEXT")[b"FLAGS"])
        # Already seen: nothing more to report.
        self.assertNotIn(b"FLAGS", self.fetch_one(1, "BODY[1]"))
        uid_items = self.imap.fetch("UID FETCH %d FLAGS" % self.uids[3])[4]
        self.assertEqual(uid_items[b"UID"], self.uids[3])
        self.assertEqual(self.imap.search("SEARCH SEEN"), [1, 2, 3])
        # Under EXAMINE nothing becomes seen.
        self.imap.ok("EXAMINE INBOX")
        self.assertNotIn(b"FLAGS", self.fetch_one(4, "BODY[]"))
        self.assertNotIn(b"\\Seen", flags(4))

    def test_search(self):
        self.imap.ok("STORE 2 +FLAGS.SILENT (\\Seen)")
        self.imap.ok("STORE 3 +FLAGS.SILENT (\\Flagged \\Answered)")
        self.imap.ok("STORE 5 +FLAGS.SILENT (\\Deleted \\Draft)")
        internal = self.fetch_one(1, "INTERNALDATE")[b"INTERNALDATE"].decode()
        day = datetime.datetime.strptime(internal.split()[0], "%d-%b-%Y").date()

        def imap_day(offset):
            return (day + datetime.timedelta(days=offset)).strftime("%d-%b-%Y")

        smallest = min(self.sizes)
        everything = [1, 2, 3, 4, 5]
        cases = (  # keys, the message numbers found
            ("ALL", everything),
            ("1:3", [1, 2, 3]),
            ("2,4:*", [2, 4, 5]),
            ("UID %d:%d" % (self.uids[1], self.uids[2]), [2, 3]),
            ("SEEN", [2]), ("UNSEEN", [1, 3, 4, 5]),
            ("FLAGGED", [3]), ("UNFLAGGED", [1, 2, 4, 5]),
            ("ANSWERED", [3]), ("UNANSWERED", [1, 2, 4, 5]),
            ("DELETED", [5]), ("UNDELETED", [1, 2, 3, 4]),
            ("DRAFT", [5]), ("UNDRAFT", [1, 2, 3, 4]),
            ("RECENT", everything), ("NEW", [1, 3, 4, 5]), ("OLD", []),
            ("KEYWORD $Junk", []), ("UNKEYWORD $Junk", everything),
            ("LARGER %d" % smallest, [n for n in everything if self.sizes[n - 1] > smallest]),
            ("SMALLER %d" % (smallest + 1), [self.sizes.index(smallest) + 1]),
            ("SMALLER %d" % smallest, []),
            ("ON %s" % imap_day(0), everything), ("SINCE %s" % imap_day(0), everything),
            ("BEFORE %s" % imap_day(0), []), ("BEFORE %s" % imap_day(1), everything),
            ("SINCE %s" % imap_day(1), []),
            ("SENTBEFORE 3-Feb-2026", [1]), ("SENTON 5-Feb-2026", [3]),
            ("SENTSINCE 5-Feb-2026", [3, 4, 5]), ('SENTON "2-Feb-2026"', [1]),
            ("FROM alice", [1]), ("FROM ALICE", [1]), ("TO carol", [2]), ("CC dave", [2]),
            ("BCC dave", []), ('SUBJECT "one long"', [4]),
            ("HEADER Message-ID plain@client", [1]), ("HEADER X-Folded two", [5]),
            ('HEADER In-Reply-To ""', [2]),
            ("BODY zebra", [1]),
            ("BODY kumquat", [2]),  # across a quoted-printable soft line break
            ("BODY pomegranate", [3]),  # only in base64
            ("BODY needle", [4]),  # in the middle of the 20,000-byte line
            ("BODY alternative", []), ("TEXT alternative", [2]),
            ("BODY AAECAwQF", []),  # the base64 text of an attachment that is not text
            ("OR FROM alice TO carol", [1, 2]),
            ("NOT SEEN", [1, 3, 4, 5]),
            ("NOT (OR SEEN FLAGGED)", [1, 4, 5]),
            ("OR (SEEN BODY kumquat) (FLAGGED BODY pomegranate)", [2, 3]),
            ("OR NOT BODY zebra DELETED", [2, 3, 4, 5]),
            ("NOT OR NOT FLAGGED NOT ANSWERED", [3]),
            ("(FROM alice SUBJECT plain) UNSEEN", [1]),
            ("CHARSET US-ASCII ALL", everything),
            (b"CHARSET UTF-8 SUBJECT {8+}\r\nr\xc3\xa9sum\xc3\xa9", [5]),
            (b"CHARSET UTF-8 BODY {5+}\r\ncaf\xc3\xa9", [2]),  # after quoted-printable
            # Header keys compare the text of RFC 2047 encoded words decoded.
            (b"CHARSET UTF-8 SUBJECT {10+}\r\n\xc3\x9cbersicht", [5]),
            (b"CHARSET UTF-8 FROM {6+}\r\nRen\xc3\xa9e", [5]),
            ("CC gina", [3]), ("BCC undisclosed", [3]),
        )
        for keys, expected in cases:
            with self.subTest(keys=keys):
                command = keys if isinstance(keys, bytes) else keys.encode()
                self.assertEqual(self.imap.search(b"SEARCH " + command), expected)
                self.assertEqual(self.imap.search(b"UID SEARCH " + command),
                                 [self.uids[n - 1] for n in expected])
        # Cheap keys are tested first whatever the order: the answer stays the same.
        for first, second in (("SUBJECT line", "UNSEEN"), ("BODY kumquat", "SEEN"),
                              ("TEXT zebra", "NOT DELETED"), ("BODY needle", "LARGER 100")):
            with self.subTest(order=(first, second)):
                forward = self.imap.search("SEARCH %s %s" % (first, second))
                self.assertEqual(forward, self.imap.search("SEARCH %s %s" % (second, first)))
                self.assertTrue(forward)
        for bad in ("SEARCH (SEEN", "SEARCH NOSUCHKEY", "SEARCH BEFORE 31-Feb-2026x",
                    "SEARCH OR SEEN", "SEARCH LARGER", "SEARCH CHARSET"):
            with self.subTest(bad=bad):
                self.assertTrue(self.imap.command(bad)[1].startswith(b"BAD"))
        self.assertTrue(self.imap.command("SEARCH CHARSET KOI8-R ALL")[1].startswith(b"NO"))


if __name__ == "__main__":
    zelmora_harness.main()
