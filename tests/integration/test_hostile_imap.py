"""Hostile IMAP clients against the real server: huge literals before and after login,
unbalanced parentheses, enormous message sets, a storm of IDLE sessions and a client that
never reads what it asked for. The server must answer or close, stay up, leave the mailbox
as it was, and keep a polite client (from another address, so the per-address channel limit
that the storm meets does not touch it) served throughout. Two cases measure the server's
peak memory: a FETCH that names sections many times, and the structure of a message of
millions of empty parts, each must cost a bounded amount whatever the size of the message."""

import errno
import os
import re
import signal
import socket
import sys
import threading
import time
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import imap_wire  # noqa: E402  (needs the path above)
import zelmora_harness  # noqa: E402
import zelmora_mail as mail  # noqa: E402

MESSAGES = 5
LARGE_LINES = 30000  # about 2 MB: a FETCH of it fills the socket buffers of a non-reader
PER_ADDRESS = 20  # the listener's default channels per client address


class Connection(imap_wire.RawIMAP):
    """A raw IMAP connection from a chosen loopback source address."""

    def __init__(self, port, source="127.0.0.1", timeout=30):  # noqa: super not called
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0))
        self.reader = self.sock.makefile("rb")
        self.greeting = self.reader.readline()
        self.counter = 0

    def login(self, account="user"):
        self.ok('LOGIN %s "%s"' % (account, mail.PASSWORD))
        return self

    def rest(self):
        """Every byte until the server closes the connection."""
        chunks = []
        while True:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


class HostileIMAPTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.mail_server = mail.start(self, mail.prepare(self, accounts=("user", "other")))
        self.port = self.mail_server.imap_port
        self.assertIsNotNone(self.mail_server.wait_for_greeting(self.port))
        large = "".join("large line %06d %s\r\n" % (n, "l" * 50) for n in range(LARGE_LINES))
        self.texts = ["Subject: small %d\r\n\r\nsmall body %d\r\n" % (n, n)
                      for n in range(MESSAGES - 1)] + ["Subject: large\r\n\r\n" + large]
        for text in self.texts:
            with mail.SMTPConversation(self.mail_server.smtp_port) as client:
                answer = client.deliver("s@client.test", ["user@" + mail.DOMAIN], text)
            self.assertTrue(answer.startswith("250 "), answer)
        inbox = mail.inbox_path(self.mail_server, "user")
        self.assertTrue(mail.wait_until(lambda: len(mail.inbox_messages(inbox)) == MESSAGES))
        self.inbox_before = mail.settled_content(inbox)
        self.polite = Connection(self.port, source="127.0.0.2").login("other")
        self.addCleanup(self.polite.close)
        self.polite.ok("SELECT INBOX")

    def assert_still_serving(self, label):
        self.assertTrue(self.mail_server.running(), label)
        self.polite.ok("NOOP")
        client = Connection(self.port, source="127.0.0.2").login()
        try:
            untagged = client.ok("EXAMINE INBOX")
            self.assertIn(b"* %d EXISTS\r\n" % MESSAGES, untagged, label)
            body = client.fetch("FETCH %d BODY.PEEK[TEXT]" % MESSAGES)[MESSAGES]
            self.assertEqual(body[b"BODY[TEXT]"], self.texts[-1].split("\r\n\r\n", 1)[1].encode(),
                             label)
        finally:
            client.close()
        # Flags set and cleared again leave new mod-sequences behind, and nothing else.
        def without_modseqs(data):
            return re.sub(rb" M\d{16} K", b" M K", data)
        self.assertEqual(
            without_modseqs(mail.settled_content(mail.inbox_path(self.mail_server, "user"))),
            without_modseqs(self.inbox_before), label + ": the mailbox changed")

    def test_huge_literals(self):
        cases = [
            # (label, log in first, what is sent, what the server must answer before closing)
            ("above the limit before login", False, b"a LOGIN {8193}\r\n",
             rb"\* BAD literal too large\r\n\* BYE "),
            ("a count past 64 bits before login", False,
             b"a LOGIN {999999999999999999999999}\r\n", rb"^a BAD "),
            ("non-synchronizing above the limit before login", False,
             b"a LOGIN {100000+}\r\n" + b"x" * 100000, rb"\* BAD literal too large"),
            ("above 2 GB after login", True, b"a APPEND INBOX {2147483648}\r\n",
             rb"\* BAD literal too large\r\n\* BYE "),
            # Within the message size limit, announced in full and sent only in part: the
            # session ends when the client goes.
            ("8 MB announced, 4 MB sent", True,
             b"a APPEND INBOX {8000000}\r\n" + b"y" * (4 << 20), rb"^\+ "),
            ("non-synchronizing, 8 MB announced, 4 MB sent", True,
             b"a APPEND INBOX {8000000+}\r\n" + b"z" * (4 << 20), rb"^$"),
            ("above the message size limit, sent anyway", True,
             b"a APPEND INBOX {2147483647+}\r\n" + b"w" * (1 << 20), rb"^$"),
        ]
        for label, login, data, expected in cases:
            with self.subTest(case=label):
                client = Connection(self.port)
                try:
                    if login:
                        client.login()
                    try:
                        client.sock.sendall(data)
                        # Nothing more comes (half a literal, for some): the client goes.
                        # The server may have closed first; what it sent is still read.
                        try:
                            client.sock.shutdown(socket.SHUT_WR)
                        except OSError as e:
                            if e.errno != errno.ENOTCONN:
                                raise
                        answer = client.rest()
                    except (BrokenPipeError, ConnectionResetError):
                        answer = b""
                finally:
                    client.close()
                if expected != rb"^$":
                    self.assertRegex(answer, expected)
                self.assert_still_serving(label)

    def server_memory_kb(self, field="VmRSS"):
        with open("/proc/%d/status" % self.mail_server.process.pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        self.fail("no %s of the server" % field)

    def send_append(self, client, mailbox, size):
        """APPEND of a `size`-byte message (synchronizing), sent in pieces; the tagged reply."""
        client.sock.sendall(b"m APPEND %s {%d}\r\n" % (mailbox, size))
        self.assertTrue(client.reader.readline().startswith(b"+ "))
        line = b"x" * 998 + b"\r\n"
        piece = line * 1024
        sent = 0
        while sent < size:
            chunk = piece[:size - sent]
            client.sock.sendall(chunk)
            sent += len(chunk)
        client.sock.sendall(b"\r\n")
        reply = client.reader.readline()
        while reply.startswith(b"* "):
            reply = client.reader.readline()
        return reply

    def test_a_large_literal_leaves_no_memory_behind(self):
        # The message size limit (50 MB by default) in one literal, refused and then stored;
        # each time the session lives on, and the server must not keep the literal's memory.
        size = 50 * 1024 * 1024
        bound_kb = 16 * 1024
        client = Connection(self.port).login("other")
        self.addCleanup(client.close)
        before = self.server_memory_kb()
        for label, mailbox, expected in (("refused", b"Missing", rb"^m NO \[TRYCREATE\]"),
                                         ("stored", b"INBOX", rb"^m OK ")):
            with self.subTest(case=label):
                self.assertRegex(self.send_append(client, mailbox, size), expected)
                client.ok("NOOP")
                grown = self.server_memory_kb() - before
                self.assertLess(grown, bound_kb, "%s: the server kept %d kB" % (label, grown))
        self.assert_still_serving("large literals")

    def test_bad_syntax_is_answered_and_the_session_goes_on(self):
        client = Connection(self.port).login()
        self.addCleanup(client.close)
        client.ok("SELECT INBOX")
        commands = [
            "FETCH 1 (FLAGS",
            "FETCH 1 ((((((((((FLAGS",
            "FETCH 1 FLAGS)",
            "FETCH 1 )",
            "SEARCH " + "(" * 5000 + "ALL",
            "SEARCH " + "(" * 5000 + "ALL" + ")" * 5000,
            "SEARCH " + "NOT " * 5000 + "ALL",
            "SEARCH " + "OR ALL " * 3000 + "ALL",
            "STORE 1 +FLAGS (\\Seen",
            "STORE 1 +FLAGS \\Seen)",
            "APPEND INBOX (\\Seen",
            "APPEND INBOX (\\Seen) \"garbage",
            "FETCH 1 BODY[HEADER.FIELDS (Subject]",
            "FETCH 1 BODY[" + "1." * 3000 + "1]",
            "FETCH 0 FLAGS",
            "FETCH 4294967296 FLAGS",
            "FETCH 1:99999999999999999999 FLAGS",
            "LIST \"\" (",
            "LIST (SUBSCRIBED",
            "LIST () \"\" (" + "x " * 200 + ")",
            "LIST \"\" * RETURN (STATUS (MESSAGES",
            "LIST \"\" * RETURN (STATUS (" + "MESSAGES " * 3000 + "))",
            "CREATE x (USE (\\Sent",
            "CREATE \"" + "&" * 500 + "\"",
            "CREATE \"&" + "A" * 600 + "-\"",
            "GETQUOTAROOT \"" + "a/" * 300 + "\"",
            "ID (" + "\"a\" \"b\" " * 40 + ")",
            "ID (\"a\" \"" + "v" * 2000 + "\")",
            "ENABLE " + "X " * 3000,
            "AUTHENTICATE PLAIN " + "A" * 4000,
        ]
        for command in commands:
            with self.subTest(command=command[:40]):
                started = time.monotonic()
                _, done = client.command(command)
                self.assertRegex(done, rb"^(BAD|NO|OK) ", command[:40])
                self.assertLess(time.monotonic() - started, 10, "slow answer")
                client.ok("NOOP")
        # What one SEARCH may cost is bounded: refused with the limit named.
        for command, expected in (
                ("SEARCH" + " TEXT x" * 33,
                 b"BAD too many header and text keys in one SEARCH (at most 32)"),
                ("SEARCH" + " NOT SUBJECT x" * 20 + " OR BODY y HEADER X-A z" * 7,
                 b"BAD too many header and text keys in one SEARCH (at most 32)"),
                ('SEARCH BODY "%s"' % ("b" * 1001), b"BAD search text too long (at most 1000 bytes)")):
            with self.subTest(command=command[:40]):
                _, done = client.command(command)
                self.assertEqual(done.rstrip(b"\r\n"), expected)
                client.ok("NOOP")
        # No flag was stored by any of it.
        flags = client.fetch("FETCH 1:* FLAGS")
        self.assertTrue(all(b"\\Seen" not in items[b"FLAGS"] for items in flags.values()),
                        flags)
        self.assert_still_serving("bad syntax")

    def test_enormous_message_sets(self):
        client = Connection(self.port).login()
        try:
            client.ok("SELECT INBOX")
            # Ten thousand elements fit in a command line and are answered in time.
            many = ",".join(str(n) for n in range(1, 20000, 2))
            for command, expected in (("FETCH %s FLAGS" % many, 3),
                                      ("UID FETCH %s FLAGS" % many, 3),
                                      ("STORE %s +FLAGS.SILENT (\\Flagged)" % many, 0),
                                      ("UID SEARCH UID %s" % many, 1),
                                      ("FETCH 1:4294967295 FLAGS", MESSAGES),
                                      ("UID FETCH *:1 FLAGS", MESSAGES)):
                with self.subTest(command=command[:30]):
                    started = time.monotonic()
                    untagged = client.ok(command)
                    self.assertLess(time.monotonic() - started, 10, "slow answer")
                    if command.startswith(("FETCH", "UID FETCH")):
                        self.assertEqual(len(untagged), expected, untagged)
            self.assertIn(b"\\Flagged", client.fetch("FETCH 5 FLAGS")[5][b"FLAGS"])
            client.ok("STORE 1:* -FLAGS.SILENT (\\Flagged)")
            # A hundred thousand are more than a command line may hold: refused, then closed.
            huge = ",".join(str(n) for n in range(1, 200001, 2))
            client.sock.sendall(b"h FETCH " + huge.encode() + b" FLAGS\r\n")
            self.assertRegex(client.rest(), rb"^\* BAD command line too long\r\n\* BYE ")
        finally:
            client.close()
        self.assert_still_serving("message sets")

    def test_idle_storm(self):
        idlers = []
        try:
            for _ in range(PER_ADDRESS):
                client = Connection(self.port).login()
                client.ok("SELECT INBOX")
                client.sock.sendall(b"i IDLE\r\n")
                self.assertEqual(client.reader.readline(), b"+ idling\r\n")
                idlers.append(client)
            # Others enter and leave IDLE as fast as they can meanwhile.
            stormers = [Connection(self.port, source="127.0.0.3").login() for _ in range(4)]
            failures = []

            def storm(client):
                try:
                    client.ok("SELECT INBOX")
                    for _ in range(100):
                        client.sock.sendall(b"s IDLE\r\n")
                        if client.reader.readline() != b"+ idling\r\n":
                            raise AssertionError("no continuation")
                        client.sock.sendall(b"DONE\r\n")
                        line = client.reader.readline()
                        while line.startswith(b"* "):
                            line = client.reader.readline()
                        if not line.startswith(b"s OK"):
                            raise AssertionError(line)
                except (AssertionError, OSError) as error:
                    failures.append(error)

            threads = [threading.Thread(target=storm, args=(c,)) for c in stormers]
            for thread in threads:
                thread.start()
            self.polite.ok("NOOP")
            with mail.SMTPConversation(self.mail_server.smtp_port, source="127.0.0.2") as smtp:
                self.assertTrue(smtp.deliver("s@client.test", ["user@" + mail.DOMAIN],
                                             "Subject: wake\r\n\r\nwake\r\n").startswith("250"))
            for thread in threads:
                thread.join(60)
            self.assertEqual(failures, [])
            for client in stormers:
                client.close()
            # Every idler hears of the new message, and DONE ends each IDLE.
            for client in idlers:
                self.assertEqual(client.reader.readline(), b"* %d EXISTS\r\n" % (MESSAGES + 1))
                client.sock.sendall(b"DONE\r\n")
                line = client.reader.readline()
                while line.startswith(b"* "):
                    line = client.reader.readline()
                self.assertTrue(line.startswith(b"i OK"), line)
        finally:
            for client in idlers:
                client.close()
        self.assertTrue(self.mail_server.running())
        self.polite.ok("NOOP")

    def test_a_client_that_never_reads(self):
        greedy = Connection(self.port).login()
        try:
            greedy.ok("EXAMINE INBOX")
            greedy.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # Twenty copies of 2 MB asked for and none read: the server's writes block.
            greedy.sock.sendall(b"".join(b"g%d FETCH %d BODY.PEEK[]\r\n" % (n, MESSAGES)
                                         for n in range(20)))
            for round_ in range(3):
                self.assert_still_serving("while a client does not read, round %d" % round_)
        finally:
            greedy.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   b"\x01\x00\x00\x00\x00\x00\x00\x00")
            greedy.close()
        self.assert_still_serving("after the client went away")


class PreLoginLimitsTest(zelmora_harness.ZelmoraTestCase):
    """Connections that never log in: short time-outs (short settings here, 60 s and 5 minutes
    by default) and at most half of the listener's channels."""

    def start(self, **imap):
        server = mail.start(self, mail.prepare(self, imap=imap))
        self.assertIsNotNone(server.wait_for_greeting(server.imap_port))
        return server

    def closed_within(self, client, seconds):
        """What the server sent until it closed the connection, or None if it did not close
        within `seconds`."""
        client.sock.settimeout(seconds)
        chunks = []
        while True:
            try:
                chunk = client.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)

    def test_silent_and_slow_clients_are_closed_before_login(self):
        server = self.start(PreLoginTimeOut="1", MaxPreLoginTime="3")
        silent = Connection(server.imap_port)
        self.addCleanup(silent.close)
        started = time.monotonic()
        self.assertRegex(self.closed_within(silent, 15) or b"<not closed>",
                         rb"^\* BYE login time-out")
        self.assertLess(time.monotonic() - started, 10)
        # Busy, but never logged in: the overall limit ends it.
        busy = Connection(server.imap_port)
        self.addCleanup(busy.close)
        started = time.monotonic()
        answer = None
        while answer is None and time.monotonic() - started < 15:
            try:
                busy.sock.sendall(b"n NOOP\r\n")
            except OSError:
                answer = b""
                break
            answer = self.closed_within(busy, 0.5)
        self.assertIsNotNone(answer, "still open after 15 s of NOOPs")
        self.assertLess(time.monotonic() - started, 10)
        # A line dripped in a byte at a time, each well within the idle time-out.
        dripping = Connection(server.imap_port)
        self.addCleanup(dripping.close)
        started = time.monotonic()
        answer = None
        for byte in b"d LOGIN user " + b"x" * 100:
            try:
                dripping.sock.sendall(bytes([byte]))
            except OSError:
                answer = b""
                break
            answer = self.closed_within(dripping, 0.3)
            if answer is not None:
                break
        self.assertRegex(answer if answer is not None else b"<not closed>", rb"^(\* BYE |$)")
        self.assertLess(time.monotonic() - started, 10)
        # A client that logs in in time is not touched by either limit afterwards.
        user = Connection(server.imap_port).login()
        self.addCleanup(user.close)
        self.assertIsNone(self.closed_within(user, 3.5))
        user.ok("NOOP")

    def admitted(self, port):
        """A connection greeted with OK. The start-up probe's session may not have seen its
        client go yet and still hold a place: a refused one is tried again for a while."""
        deadline = time.monotonic() + 10
        while True:
            client = Connection(port)
            self.addCleanup(client.close)
            if client.greeting.startswith(b"* OK ") or time.monotonic() > deadline:
                self.assertTrue(client.greeting.startswith(b"* OK "), client.greeting)
                return client
            client.close()
            time.sleep(0.05)

    def test_clients_not_logged_in_hold_at_most_half_the_channels(self):
        server = self.start(Listener={"MaxInputChannels": "4"})
        waiting = [self.admitted(server.imap_port), self.admitted(server.imap_port)]
        third = Connection(server.imap_port)
        self.addCleanup(third.close)
        self.assertRegex(third.greeting, rb"^\* BYE \[UNAVAILABLE\] too many connections that "
                                         rb"have not logged in")
        # Once one of them logs in, another may come and log in, up to the whole limit.
        waiting[0].login()
        self.admitted(server.imap_port).login()
        waiting[1].login()
        self.admitted(server.imap_port)

    def test_clients_sending_half_a_line_hold_nobody_back(self):
        """199 clients that send half a LOGIN line and stop: a new client is greeted and a
        logged-in client's NOOP answered within a few seconds all the same (the half lines
        may wait a minute), and the half lines are still taken whole when they are finished."""
        server = self.start(Listener={"MaxInputChannels": "500", "MaxChannelsPerAddress": "0"})
        user = Connection(server.imap_port).login()
        self.addCleanup(user.close)
        stalling = []
        for _ in range(199):
            client = self.admitted(server.imap_port)
            stalling.append(client)
        # The half lines come in together, as from a crowd: the server is held while they go.
        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            for client in stalling:
                client.sock.sendall(b"a LOGIN user")
        finally:
            os.kill(server.process.pid, signal.SIGCONT)
        try:
            newcomer = Connection(server.imap_port, timeout=5)
        except socket.timeout:
            self.fail("a new client was not greeted within 5 s")
        self.addCleanup(newcomer.close)
        self.assertTrue(newcomer.greeting.startswith(b"* OK "), newcomer.greeting)
        user.sock.settimeout(5)
        try:
            user.ok("NOOP")
        except socket.timeout:
            self.fail("a logged-in client's NOOP was not answered within 5 s")
        for client in stalling[:5]:
            client.sock.sendall(b' "wrong"\r\n')
        for client in stalling[:5]:
            self.assertRegex(client.reader.readline(), rb"^a NO ")


def peak_memory(pid):
    """The process's peak resident size (VmHWM) in bytes."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for process %d" % pid)


def reset_peak_memory(pid):
    """Starts the peak anew at the present size, so that what follows is measured alone (the
    delivery of a large message before it may have peaked higher). Where the kernel does not
    allow it, the peak so far stays the starting point."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as clear:
            clear.write("5")
    except OSError:
        pass


class IMAPPeakMemoryTest(zelmora_harness.ZelmoraTestCase):
    """Requests that once made the server hold a copy of the message per section named, or a
    tree and a structure text far larger than the message, cost it a bounded amount now."""

    # The rise of the server's peak resident size a request may cause. It was about 900 MB
    # for 300 copies of 1 MB and some GB for the structure of 50 MB of empty parts; built in
    # memory the 50 MB of BODY[] alone would be more than this.
    BOUND = 32 << 20

    def setUp(self):
        super().setUp()
        # The sanitizer build keeps freed memory aside (256 MB by default) before using it
        # again, which would count as peak memory here; a small quarantine still catches use
        # after free. The release build ignores the variable.
        asan = os.environ.get("ASAN_OPTIONS", "")
        patch = mock.patch.dict(os.environ, {
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=1"})
        patch.start()
        self.addCleanup(patch.stop)
        self.mail_server = mail.start(self, mail.prepare(self))
        self.assertIsNotNone(self.mail_server.wait_for_greeting(self.mail_server.imap_port))

    def deliver(self, texts):
        for text in texts:
            with mail.SMTPConversation(self.mail_server.smtp_port, timeout=120) as client:
                answer = client.deliver("s@client.test", ["user@" + mail.DOMAIN], text)
            self.assertTrue(answer.startswith("250 "), answer)
        inbox = mail.inbox_path(self.mail_server, "user")
        self.assertTrue(mail.wait_until(lambda: len(mail.inbox_messages(inbox)) == len(texts)))
        client = Connection(self.mail_server.imap_port, timeout=120).login()
        self.addCleanup(client.close)
        client.ok("EXAMINE INBOX")
        return client

    def measured(self, label, action):
        """Runs `action` and asserts that the server's peak memory rose by less than BOUND."""
        pid = self.mail_server.process.pid
        reset_peak_memory(pid)
        before = peak_memory(pid)
        result = action()
        rise = peak_memory(pid) - before
        print("%s: peak memory rose by %.1f MB" % (label, rise / (1 << 20)), file=sys.stderr)
        self.assertLess(rise, self.BOUND, label)
        self.assertTrue(self.mail_server.running(), label)
        return result

    def test_sections_named_many_times(self):
        body = "".join("body line %06d %s\r\n" % (n, "b" * 50) for n in range(16000))
        text = "Subject: one megabyte\r\n\r\n" + body
        client = self.deliver([text])
        size = len(text.encode())
        self.assertGreater(size, 1 << 20)
        # Above the item limit: refused, and the session goes on.
        _, done = self.measured("300 items", lambda: client.command(
            "FETCH 1 (" + " ".join(["BODY.PEEK[]"] * 300) + ")"))
        self.assertEqual(done, b"BAD too many FETCH items\r\n")
        # Literals in a field list may not carry the item list past the size of a line.
        _, done = client.command(b"FETCH 1 (BODY.PEEK[HEADER.FIELDS ({70000+}\r\n" +
                                 b"X" * 70000 + b")])")
        self.assertEqual(done, b"BAD FETCH item list too long\r\n")
        # One answer per section, however many times it is named, and BODY[] sets \Seen
        # even when it comes after its PEEK form.
        client.ok("SELECT INBOX")
        untagged = self.measured("64 copies of one section", lambda: client.ok(
            "FETCH 1 (" + " ".join(["BODY.PEEK[]"] * 63) + " BODY[])"))
        self.assertEqual(len(untagged), 1, [response[:80] for response in untagged])
        _, items = imap_wire.parse_fetch(untagged[0])
        self.assertEqual(sorted(items), [b"BODY[]", b"FLAGS"])
        stored = items[b"BODY[]"]  # the server adds header lines of its own
        self.assertTrue(stored.endswith(b"\r\n\r\n" + body.encode()), stored[:300])
        self.assertIn(b"\\Seen", items[b"FLAGS"])
        # Sixty distinct sections of about 1 MB each: 60 MB of answer, sent as it is read.
        ranges = ["BODY.PEEK[]<%d.%d>" % (n, size) for n in range(58)]
        untagged = self.measured("60 distinct sections of 1 MB", lambda: client.ok(
            "FETCH 1 (BODY.PEEK[TEXT] " + " ".join(ranges) + " BODY.PEEK[1])"))
        _, items = imap_wire.parse_fetch(untagged[0])
        self.assertEqual(len(items), 60)
        self.assertEqual(items[b"BODY[TEXT]"], body.encode())
        self.assertEqual(items[b"BODY[1]"], body.encode())
        for n in range(58):
            self.assertEqual(items[b"BODY[]<%d>" % n], stored[n:n + size], n)

    def test_structure_of_millions_of_empty_parts(self):
        header = "Subject: empty parts\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n"
        parts = (50_000_000 - len(header)) // len("--p\r\n\r\n")
        body = ("--p\r\n\r\n" * parts + "--p--\r\n").encode()
        text = header + body.decode()
        client = self.deliver([text])

        def structure():
            return client.fetch("FETCH 1 (BODYSTRUCTURE BODY ENVELOPE)")[1]

        items = self.measured("BODYSTRUCTURE of %d empty parts" % parts, structure)
        for name, extended in ((b"BODYSTRUCTURE", True), (b"BODY", False)):
            tree = imap_wire.check_body(items[name], extended)
            self.assertEqual(len(tree["parts"]), 1000, name)
            # The rest of the message is the text of the last part.
            self.assertGreater(int(tree["parts"][-1]["size"]), 49_000_000, name)
        # The whole text goes out as it is read, not built first.
        untagged = self.measured("BODY[] of 50 MB", lambda: client.ok("FETCH 1 BODY.PEEK[]"))
        stored = imap_wire.parse_fetch(untagged[0])[1][b"BODY[]"]
        self.assertTrue(stored.endswith(b"\r\n\r\n" + body), stored[:300])


if __name__ == "__main__":
    zelmora_harness.main()
