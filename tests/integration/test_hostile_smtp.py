"""Hostile SMTP clients against the real server: over-long lines, binary garbage, DATA that
never ends, thousands of recipients, connections dropped in the middle of a command, and more
connections than the channel limit (told to try later, then closed). After each, the server
is still up, a well-behaved session that stayed open all along still gets answers, and a new
message is delivered."""

import os
import random
import re
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

USER = "user@" + mail.DOMAIN
SENDER = "sender@client.test"


def raw_exchange(port, data, linger_reset=False):
    """Connects, reads the greeting, sends `data` and closes (with a reset when asked)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.recv(4096)
        if data:
            sock.sendall(data)
        if linger_reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class HostileSMTPTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.mail_server = mail.start(self, mail.prepare(self, accounts=("user",)))
        self.port = self.mail_server.smtp_port
        # A polite client that keeps its session open through every attack.
        self.polite = mail.SMTPConversation(self.port)
        self.addCleanup(self.polite.close)
        self.delivered = 0

    def assert_still_serving(self, label):
        """The open session answers, and a new session's message reaches the INBOX whole."""
        self.assertTrue(self.mail_server.running(), label)
        self.assertEqual(self.polite.command("NOOP"), "250 OK\r\n", label)
        self.delivered += 1
        marker = "polite message %d after %s" % (self.delivered, label)
        text = "Subject: %s\r\n\r\n%s\r\n" % (marker, marker)
        with mail.SMTPConversation(self.port) as client:
            answer = client.deliver(SENDER, [USER], text)
        self.assertRegex(answer, r"^250 \d+ message accepted for delivery", label)
        inbox = mail.inbox_path(self.mail_server, "user")
        ending = ("\r\n\r\n" + marker + "\r\n").encode()

        def arrived():
            found = mail.inbox_messages(inbox)
            return found if any(m.endswith(ending) for m in found) else None

        stored = mail.wait_until(arrived)
        self.assertIsNotNone(stored, label + ": the polite message did not arrive whole")
        return stored

    def test_over_long_command_lines(self):
        cases = [
            # (line length, the session survives and answers 500)
            (1500, True),
            (5000, True),
            (60000, True),
            (70000, False),
            (1000000, False),
        ]
        for length, answered in cases:
            with self.subTest(length=length):
                with mail.SMTPConversation(self.port) as client:
                    try:
                        client.send(b"X" * length + b"\r\nNOOP\r\n")
                        first, second = client.reply(), client.reply()
                    except ConnectionResetError:  # unread input makes the close a reset
                        first, second = "", ""
                if answered:
                    self.assertEqual((first, second), ("500 Unknown command\r\n", "250 OK\r\n"))
                else:
                    self.assertEqual((first, second), ("", ""), "a line beyond the limit "
                                     "must end the session")
                self.assert_still_serving("a %d-byte line" % length)

    def test_binary_garbage_gets_refusals_only(self):
        generator = random.Random(20261213)
        for round_number in range(3):
            with self.subTest(round=round_number):
                lines = []
                for _ in range(200):
                    line = bytes(generator.randrange(256) for _ in range(generator.randrange(1,
                                                                                         300)))
                    lines.append(line.replace(b"\n", b" ") + b"\r\n")
                with mail.SMTPConversation(self.port) as client:
                    client.send(b"".join(lines) + b"QUIT\r\n")
                    replies = []
                    for _ in range(len(lines) + 1):
                        try:
                            answer = client.reply()
                        except ConnectionResetError:  # closed with garbage still unread
                            break
                        if not answer:
                            break
                        replies.append(answer)
                self.assertTrue(replies, "no reply to garbage")
                # Garbage never starts a transaction, and a session that does nothing else
                # is closed after MaxIdleCommands (20) of it.
                for answer in replies[:-1]:
                    self.assertRegex(answer, r"^5\d\d ", answer)
                self.assertEqual(len(replies), 21, replies)
                self.assertRegex(replies[-1], r"^421 .* too many commands without a message")
                self.assert_still_serving("garbage round %d" % round_number)

    def test_data_cut_off_is_never_delivered(self):
        envelope = ("EHLO client.test\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n"
                    % (SENDER, USER)).encode()
        endings = [
            ("no end line", b"Subject: cut 1\r\n\r\nbody of cut 1\r\n"),
            ("dot without line end", b"Subject: cut 2\r\n\r\nbody of cut 2\r\n."),
            ("dot and a lone CR", b"Subject: cut 3\r\n\r\nbody of cut 3\r\n.\r"),
            ("inside a header", b"Subject: cut 4\r\nX-Long: " + b"y" * 20000),
            ("stuffed dot only", b"Subject: cut 5\r\n\r\n..\r\n"),
        ]
        for reset in (False, True):
            for label, text in endings:
                with self.subTest(ending=label, reset=reset):
                    raw_exchange(self.port, envelope + text, linger_reset=reset)
                    stored = self.assert_still_serving("DATA cut off: " + label)
                    self.assertFalse([m for m in stored if b"Subject: cut " in m])
        for name in mail.queue_files(self.mail_server):
            with open(name, "rb") as handle:
                self.assertNotIn(b"Subject: cut ", handle.read(), name)

    def test_a_lone_cr_before_the_dot_smuggles_nothing(self):
        # Only CR LF "." CR LF ends the text: what follows a dot framed by lone CRs or bare
        # LFs is part of the message, never a second transaction.
        for label, end in [("cr dot", b"\r\n\r.\r\n"), ("cr cr dot", b"\r\n\r\r.\r\n"),
                           ("dot cr", b"\r\n.\r\r\n"), ("lf dot lf", b"\n.\n")]:
            with self.subTest(ending=label):
                smuggled = ("MAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n"
                            "Subject: smuggled %s\r\n\r\nevil\r\n.\r\n" % (SENDER, USER, label))
                with mail.SMTPConversation(self.port) as client:
                    client.send(("EHLO client.test\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\n"
                                 "DATA\r\n" % (SENDER, USER)).encode()
                                + b"Subject: carrier\r\n\r\nbody" + end + smuggled.encode())
                    replies = [client.reply() for _ in range(5)]
                    self.assertRegex(replies[4], r"^250 \d+ message accepted", replies)
                    self.assertEqual(client.command("NOOP"), "250 OK\r\n", "one transaction only")
                stored = self.assert_still_serving("lone CR " + label)
                carried = [m for m in stored if b"Subject: smuggled " + label.encode() in m]
                self.assertEqual(len(carried), 1, carried)
                self.assertIn(b"Subject: carrier", carried[0], "the smuggled text stays inside")

    def test_dropped_in_the_middle_of_a_command(self):
        hello = b"EHLO client.test\r\n"
        prefixes = [b"", b"HE", b"HELO client.te", hello + b"MAIL FR",
                    hello + ("MAIL FROM:<%s>\r\nRCPT TO:<us" % SENDER).encode(),
                    hello + ("MAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDA" % (SENDER, USER)).encode(),
                    hello + ("MAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n"
                             % (SENDER, USER)).encode(),
                    b"VRFY postmaster\r\nETRN some.domain\r\nRSET\r\nNO"]
        for prefix in prefixes:
            with self.subTest(prefix=prefix):
                for attempt in range(10):
                    raw_exchange(self.port, prefix, linger_reset=attempt % 2 == 1)
                self.assert_still_serving("dropped after %r" % prefix)

    def test_thousands_of_recipients(self):
        count, limit = 3000, 1000
        with mail.SMTPConversation(self.port) as client:
            self.assertTrue(client.command("EHLO client.test").startswith("250"))
            self.assertTrue(client.command("MAIL FROM:<%s>" % SENDER).startswith("250 "))
            # Sent in one piece, as a pipelining client would.
            client.send("".join("RCPT TO:<%s>\r\n" % USER for _ in range(count)))
            answers = [client.reply() for _ in range(count)]
            # The default limit keeps the first thousand; the rest are told to come back.
            self.assertEqual(set(answers[:limit]),
                             {"250 <%s> will leave the Internet\r\n" % USER})
            self.assertEqual(set(answers[limit:]), {"452 too many recipients\r\n"})
            self.assertTrue(client.command("DATA").startswith("354 "))
            client.send(b"Subject: crowd\r\n\r\nfor a crowd\r\n.\r\n")
            self.assertRegex(client.reply(), r"^250 \d+ message accepted for delivery")
            client.send("MAIL FROM:<%s>\r\n" % SENDER + "RCPT TO:<nobody@%s>\r\n" % mail.DOMAIN *
                        count + "RSET\r\n")
            self.assertTrue(client.reply().startswith("250 "))
            refusals = {client.reply() for _ in range(count)}
            self.assertEqual(refusals, {"550 <nobody@%s> account unknown\r\n" % mail.DOMAIN})
            self.assertEqual(client.reply(), "250 SMTP state reset\r\n")
        stored = self.assert_still_serving("thousands of recipients")
        crowd = [m for m in stored if b"Subject: crowd" in m]
        # One copy for the one account, however often it was named.
        self.assertEqual(len(crowd), 1)
        self.assertTrue(crowd[0].endswith(b"\r\n\r\nfor a crowd\r\n"))
        self.assertEqual(crowd[0].count(USER.encode()), limit)  # each taken one in X-Real-To
        self.assertTrue(mail.wait_for_empty_queue(self.mail_server))


class ChannelLimitTest(zelmora_harness.ZelmoraTestCase):

    def test_connections_beyond_the_channel_limit_are_told_and_closed(self):
        limit = 4
        server = mail.start(self, mail.prepare(
            self, accounts=("user",), smtp={"Listener": {"MaxInputChannels": str(limit)}}))
        sessions = []
        self.addCleanup(lambda: [s.close() for s in sessions])

        def admitted():
            """A greeted session, or None when the connection was closed without greeting
            (the probe of wait_for_greeting may hold a channel for a moment)."""
            try:
                client = mail.SMTPConversation(server.smtp_port)
            except OSError:
                return None
            if client.greeting.startswith("220-"):
                return client
            client.close()
            return None

        def over_the_limit():
            """Whether the connection was told to try later and then closed."""
            with socket.create_connection(("127.0.0.1", server.smtp_port), timeout=30) as sock:
                told = b""
                while True:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    told += chunk
            return re.match(rb"^421 \S+ too many connections, try later\r\n$", told) is not None

        for number in range(limit):
            sessions.append(mail.wait_until(admitted))
            self.assertIsNotNone(sessions[-1], "session %d was not admitted" % number)
        for attempt in range(5):
            self.assertTrue(over_the_limit(), "connection %d over the limit was served" % attempt)
        self.assertIsNotNone(server.wait_for_log("too many streams open, rejecting connection"))
        # Every admitted session still works.
        for session in sessions:
            self.assertEqual(session.command("NOOP"), "250 OK\r\n")
        # Once one leaves, a newcomer is served and its message is delivered.
        leaving = sessions.pop()
        self.assertTrue(leaving.command("QUIT").startswith("221 "))
        leaving.close()
        client = mail.wait_until(admitted)
        self.assertIsNotNone(client, "no channel came free")
        sessions.append(client)
        self.assertRegex(client.deliver(SENDER, [USER], "Subject: s\r\n\r\nnewcomer\r\n"),
                         r"^250 \d+ message accepted")
        stored = mail.wait_until(lambda: mail.inbox_messages(mail.inbox_path(server, "user")))
        self.assertTrue(stored and stored[0].endswith(b"\r\n\r\nnewcomer\r\n"), stored)


if __name__ == "__main__":
    zelmora_harness.main()
