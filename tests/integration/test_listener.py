"""Listeners of the real server: a connection turned away at the channel limit is told so
before it is closed (SMTP 421, POP3 -ERR [SYS/TEMP]), loopback peers are spared the limit per
address, a session kept busy without logging in or sending a message ends at its deadline,
a port that cannot be bound is named, with the reason, in the log and on the console, and at
the open-file limit a port is kept, never let go."""

import errno
import os
import re
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

SMTP_BUSY = re.compile(r"^421 %s too many connections, try later\r\n$" % re.escape(mail.DOMAIN))
POP_BUSY = re.compile(r"^-ERR \[SYS/TEMP\] too many connections, try later\r\n$")


def first_line(port, source="127.0.0.1"):
    """The first line the server sends on a new connection ("" when it closed at once)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30,
                                  source_address=(source, 0)) as sock:
        reader = sock.makefile("rb")
        line = reader.readline(8192).decode("latin-1")
        reader.close()
        return line


def everything(sock):
    """All the server sends until it closes (every read bounded by the socket time-out)."""
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


class BusyReplyTest(zelmora_harness.ZelmoraTestCase):

    def test_a_connection_over_the_channel_limit_is_told_to_try_later(self):
        server = mail.start(self, mail.prepare(self, smtp={"Listener": {"MaxInputChannels": "1"}},
                                               pop={"Listener": {"MaxInputChannels": "1"}}))
        cases = [
            # (module, port, greeting of the admitted session, busy reply)
            ("SMTP", server.smtp_port, "220", SMTP_BUSY),
            ("POP", server.pop_port, "+OK", POP_BUSY),
        ]
        for name, port, greeting, busy in cases:
            with self.subTest(module=name):
                # The start-up probe may still hold the one channel for a moment.
                holder = mail.wait_until(lambda: self.greeted(port, greeting))
                self.assertIsNotNone(holder, "no session admitted on " + name)
                try:
                    for attempt in range(3):
                        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                            told = everything(sock).decode("latin-1")
                        self.assertRegex(told, busy, "attempt %d" % attempt)
                finally:
                    holder.close()
                # The channel is free again once the session has gone.
                self.assertIsNotNone(mail.wait_until(
                    lambda: first_line(port).startswith(greeting)), name)
        self.assertIsNotNone(server.wait_for_log("too many streams open, rejecting connection"))

    def greeted(self, port, greeting):
        """A connection whose first line is the greeting, left open; None otherwise."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        line = sock.makefile("rb").readline(8192).decode("latin-1")
        if line.startswith(greeting):
            return sock
        sock.close()
        return None

    def test_loopback_peers_are_spared_the_limit_per_address(self):
        server = mail.start(self, mail.prepare(self, smtp={
            "Listener": {"MaxInputChannels": "10", "MaxChannelsPerAddress": "2"}}))
        sessions = []
        self.addCleanup(lambda: [s.close() for s in sessions])
        # 127.0.0.2 is not one of this machine's interface addresses, yet it is loopback.
        for number in range(4):
            session = mail.SMTPConversation(server.smtp_port, source="127.0.0.2")
            sessions.append(session)
            self.assertTrue(session.greeting.startswith("220"),
                            "session %d: %r" % (number, session.greeting))
        self.assertNotIn("too many connections from", server.log_text())


class BusySessionTest(zelmora_harness.ZelmoraTestCase):

    def until_closed(self, sock, command):
        """Sends `command` every quarter second and gathers the answers until the server
        closes; None when it is still open after 15 seconds."""
        seen = b""
        sock.settimeout(0.25)
        started = time.monotonic()
        while time.monotonic() - started < 15:
            try:
                sock.sendall(command)
            except OSError:
                return seen
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return seen
                    seen += chunk
            except socket.timeout:
                continue
            except ConnectionResetError:
                return seen
        return None

    def test_a_session_that_never_logs_in_or_sends_a_message_ends(self):
        # A NOOP (or CAPA) every few seconds held a channel for ever.
        server = mail.prepare(self, smtp={"MaxTimeWithoutMessage": "2"},
                              pop={"PreLoginTimeOut": "2", "MaxPreLoginTime": "2"})
        sieve_port = zelmora_harness.free_port()
        server.write_settings("SIEVE", {"Listener": server.listener_settings(sieve_port),
                                        "MaxPreLoginTime": "2"})
        mail.start(self, server)
        self.assertIsNotNone(server.wait_for_greeting(sieve_port))
        cases = [
            # (module, port, a command that does nothing, the last words before the close)
            ("SMTP", server.smtp_port, b"NOOP\r\n",
             rb"\r\n421 \S+ no message in time, closing connection\r\n$"),
            ("POP3", server.pop_port, b"CAPA\r\n",
             rb"\r\n-ERR login time-out, closing connection\r\n$"),
            ("ManageSieve", sieve_port, b"NOOP\r\n",
             rb'\r\nBYE "login time-out, closing connection"\r\n$'),
        ]
        for name, port, command, last in cases:
            with self.subTest(module=name):
                with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                    told = self.until_closed(sock, command)
                self.assertIsNotNone(told, name + " kept the busy session open")
                self.assertRegex(told, last)


class BindFailureTest(zelmora_harness.ZelmoraTestCase):

    def test_a_port_in_use_is_named_with_the_reason(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as blocker:
            blocker.bind(("127.0.0.1", 0))
            blocker.listen(1)
            port = blocker.getsockname()[1]
            server = self.server()
            server.write_settings("SMTP", {"Listener": {"PortNumber": str(port),
                                                        "Address": "127.0.0.1"}})
            server.start()
            line = (r"SMTP.*failed to start listener on 127\.0\.0\.1:%d: "
                    r"failed to bind the port: Address already in use" % port)
            self.assertIsNotNone(server.wait_for_log(line), server.console())
            self.assertIsNotNone(server.wait_for_console(line), "not on the console")
            self.assertTrue(server.running(), "a busy port does not stop the server")
        self.assertEqual(server.stop(), 0)


IMAP_BUSY = b"* BYE [UNAVAILABLE] "


def lowest_free_descriptor(pid):
    """The number the process's next descriptor gets (lowest free first)."""
    taken = {int(name) for name in os.listdir("/proc/%d/fd" % pid)}
    number = 0
    while number in taken:
        number += 1
    return number


def first_lines(socks, timeout=10):
    """The first line each connection is sent (b"" when it is closed without one)."""
    lines = []
    for sock in socks:
        sock.settimeout(timeout)
        try:
            lines.append(sock.makefile("rb").readline(8192))
        except (socket.timeout, ConnectionResetError):
            lines.append(b"<none>")
    return lines


class OpenFilesLimitTest(zelmora_harness.ZelmoraTestCase):
    """Connections beyond what the open-file limit allows: the port stays the server's (no
    other program may bind it), the log says so once, and clients are served again once
    descriptors are free. The limit is lowered on the running server (prlimit)."""

    def setUp(self):
        super().setUp()
        self.srv = mail.start(self, mail.prepare(self, imap={
            "Listener": {"MaxInputChannels": "1000", "MaxChannelsPerAddress": "0"}}))
        self.port = self.srv.imap_port
        self.pid = self.srv.process.pid
        self.limits = resource.prlimit(self.pid, resource.RLIMIT_NOFILE)
        self.addCleanup(self.restore_limit)

    def restore_limit(self):
        if self.srv.running():
            resource.prlimit(self.pid, resource.RLIMIT_NOFILE, self.limits)

    def lower_limit(self, soft):
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (soft, self.limits[1]))

    def connect_many(self, count):
        socks = [socket.create_connection(("127.0.0.1", self.port), timeout=10)
                 for _ in range(count)]
        self.addCleanup(lambda: [sock.close() for sock in socks])
        return socks

    def assert_port_held(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as thief:
            thief.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            with self.assertRaises(OSError) as caught:
                thief.bind(("127.0.0.1", self.port))
            self.assertEqual(caught.exception.errno, errno.EADDRINUSE)

    def lines_with(self, text):
        return [line for line in self.srv.log_text().splitlines() if text in line]

    def test_no_descriptor_left_keeps_the_port_and_the_waiting_clients(self):
        # Below descriptors the server holds since its start: none is free under the limit,
        # even when one it opened later closes meanwhile.
        self.lower_limit(lowest_free_descriptor(self.pid) // 2)
        waiting = self.connect_many(40)
        where = "127.0.0.1:%d" % self.port
        self.assertIsNotNone(self.srv.wait_for_log(
            "cannot accept connections on %s for now: Too many open files" % re.escape(where)))
        self.assert_port_held()
        self.assertTrue(self.srv.running())
        self.restore_limit()
        lines = first_lines(waiting)
        self.assertEqual([line for line in lines if not line.startswith(b"* OK ")], [],
                         "the waiting clients were not all greeted")
        self.assertIsNotNone(self.srv.wait_for_log(
            "accepting connections on %s again" % re.escape(where)))
        self.assertEqual(len(self.lines_with("cannot accept connections on " + where)), 1)
        self.assertEqual(self.lines_with("listener aborted"), [])
        self.assertEqual(self.lines_with("failed to start listener"), [])

    def test_connections_stop_short_of_the_limit(self):
        self.lower_limit(lowest_free_descriptor(self.pid) + 60)
        clients = self.connect_many(100)
        lines = first_lines(clients)
        greeted = [line for line in lines if line.startswith(b"* OK ")]
        refused = [line for line in lines if line.startswith(IMAP_BUSY)]
        self.assertEqual(len(greeted) + len(refused), len(lines), lines)
        self.assertGreater(len(greeted), 0)
        self.assertGreater(len(refused), 0)
        self.assert_port_held()
        # The descriptors kept for files were never needed for a connection: accept() did
        # not fail, and the refusals were logged as one episode.
        # The log is written by its own thread: the line may follow the refusals it announced.
        self.assertIsNotNone(self.srv.wait_for_log("open files limit nearly reached"))
        self.assertEqual(self.lines_with("cannot accept connections on"), [])
        # Not a line per refusal: an episode ends only when descriptors are well clear of the
        # reserve, which a busy machine's own files may briefly allow once or twice.
        episodes = self.lines_with("open files limit nearly reached")
        self.assertGreaterEqual(len(episodes), 1)
        self.assertLessEqual(len(episodes), 3, episodes)
        for sock in clients:
            sock.close()
        self.assertIsNotNone(mail.wait_until(
            lambda: first_line(self.port).startswith("* OK ")), "not served after they closed")
        self.assertIsNotNone(self.srv.wait_for_log("connections on .* are admitted again"))


if __name__ == "__main__":
    zelmora_harness.main()
