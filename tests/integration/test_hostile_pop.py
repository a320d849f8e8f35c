"""Hostile POP3 clients against the real server: over-long lines, binary garbage, wrong
passwords, and sessions dropped in the middle of a command or of a transfer. The server must
answer or close, keep a logged-in polite session working throughout, leave the mailbox
untouched by sessions that never said QUIT, and still let the owner in."""

import os
import poplib
import random
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

LARGE_LINES = 20000  # about 1.4 MB, so a dropped RETR leaves the server mid-transfer


class POPConversation:
    """A raw POP3 connection; every read is bounded by the socket time-out."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.reader = self.sock.makefile("rb")
        self.greeting = self.line()

    def close(self):
        self.reader.close()
        self.sock.close()

    def line(self):
        return self.reader.readline(8192).decode("latin-1")

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()


class HostilePOPTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.mail_server = mail.start(self, mail.prepare(self, accounts=("user", "other")))
        self.port = self.mail_server.pop_port
        texts = [("Subject: small %d\r\n\r\nsmall body %d\r\n" % (n, n)) for n in range(2)]
        large = "".join("large line %06d %s\r\n" % (n, "l" * 50) for n in range(LARGE_LINES))
        texts.append("Subject: large\r\n\r\n" + large)
        for account in ("user", "other"):
            for text in texts:
                with mail.SMTPConversation(self.mail_server.smtp_port) as client:
                    answer = client.deliver("s@client.test", [account + "@" + mail.DOMAIN], text)
                self.assertTrue(answer.startswith("250 "), answer)
        for account in ("user", "other"):
            inbox = mail.inbox_path(self.mail_server, account)
            self.assertTrue(mail.wait_until(lambda: len(mail.inbox_messages(inbox)) == 3))
        self.large_body = large
        # A polite client of another account stays logged in through every attack.
        self.polite = POPConversation(self.port)
        self.addCleanup(self.polite.close)
        self.assertTrue(self.polite.command("USER other").startswith("+OK"))
        self.assertTrue(self.polite.command("PASS " + mail.PASSWORD).startswith("+OK"))

    def assert_still_serving(self, label):
        self.assertTrue(self.mail_server.running(), label)
        self.assertTrue(self.polite.command("NOOP").startswith("+OK"), label)
        client = poplib.POP3("127.0.0.1", self.port, timeout=30)
        try:
            client.user("user")
            client.pass_(mail.PASSWORD)
            self.assertEqual(client.stat()[0], 3, label + ": the mailbox lost messages")
            _, lines, _ = client.retr(3)
            body = b"\r\n".join(lines).split(b"\r\n\r\n", 1)[1] + b"\r\n"
            self.assertEqual(body, self.large_body.encode(), label)
        finally:
            client.quit()

    def test_over_long_lines_and_garbage(self):
        cases = [
            # (what is sent, the session survives to answer QUIT)
            ("5000-byte line", b"X" * 5000 + b"\r\n", True),
            ("60000-byte line", b"Y" * 60000 + b"\r\n", True),
            ("70000-byte line", b"Z" * 70000 + b"\r\n", False),
            ("a million bytes without a line end", b"W" * 1000000, False),
        ]
        generator = random.Random(1939)
        garbage = b"".join(bytes(generator.randrange(256) for _ in range(generator.randrange(1,
                                                                                    200)))
                           .replace(b"\n", b" ") + b"\r\n" for _ in range(100))
        cases.append(("binary garbage", garbage, True))
        for label, data, survives in cases:
            with self.subTest(case=label):
                client = POPConversation(self.port)
                try:
                    self.assertTrue(client.greeting.startswith("+OK"))
                    try:
                        client.sock.sendall(data + b"QUIT\r\n")
                        answers = [client.line() for _ in range(data.count(b"\n") + 1)]
                    except ConnectionResetError:
                        answers = [""]
                finally:
                    client.close()
                if survives:
                    self.assertTrue(all(a.startswith("-ERR") for a in answers[:-1]), answers)
                    self.assertTrue(answers[-1].startswith("+OK"), answers[-1])
                else:
                    self.assertEqual(answers[-1], "", "a line beyond the limit ends the session")
                self.assert_still_serving(label)

    def test_wrong_passwords_then_the_owner(self):
        client = POPConversation(self.port)
        try:
            # Guessing accounts gets nowhere either: USER takes every name, and every refusal
            # has the same text.
            for attempt, user in enumerate(("user", "nobody", "user", "../user", "x" * 500)):
                self.assertEqual(client.command("USER " + user), "+OK please send the PASS\r\n")
                self.assertEqual(client.command("PASS wrong %d" % attempt),
                                 "-ERR [AUTH] authentication failed\r\n", user)
            # Nothing of the mailbox is shown before a login.
            self.assertTrue(client.command("STAT").startswith("-ERR"))
            self.assertTrue(client.command("RETR 1").startswith("-ERR"))
        finally:
            client.close()
        self.assert_still_serving("wrong passwords")

    def test_sessions_dropped_midway_change_nothing(self):
        login = "USER user\r\nPASS %s\r\n" % mail.PASSWORD
        cases = [
            ("before a command ends", "US"),
            ("after USER", "USER user\r\n"),
            ("inside PASS", "USER user\r\nPASS pass"),
            ("after DELE, without QUIT", login + "DELE 1\r\nDELE 2\r\nDELE 3\r\n"),
            ("in the middle of RETR", login + "RETR 3\r\n"),
            ("in the middle of TOP", login + "TOP 3 15000\r\n"),
        ]
        for label, data in cases:
            with self.subTest(case=label):
                for reset in (False, True):
                    with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
                        sock.recv(4096)
                        sock.sendall(data.encode())
                        if "RETR" in data or "TOP" in data:
                            sock.recv(65536)  # the transfer has begun
                        if reset:
                            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                            struct.pack("ii", 1, 0))
                self.assert_still_serving(label)


if __name__ == "__main__":
    zelmora_harness.main()
