"""Hostile HTTP clients against the real server: requests that trickle in a byte at a time and
never end, connections that send nothing, more connections from one address than it may
have, a log view that would follow the log for ever, oversized requests and bodies, and forms
with thousands of fields. The server must answer or close, stay up, and keep serving polite
requests on both ports meanwhile; a request that has not arrived within the request time-out
is closed however steadily it trickles. The time-outs are settings, shortened here."""

import os
import re
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
from zelmora_webadmin import (DOMAIN, PASSWORD, STARTED, admin_binary, basic, exchange,  # noqa: E402
                      get, split_answer)
from zelmora_web import post_request, token_of  # noqa: E402

REQUEST_TIME_OUT = 4  # seconds, "RequestTimeOut": the bound on the arrival of one request
IDLE_TIME_OUT = 2  # "IdleTimeOut": how long a connection may send nothing
STREAM_TIME_LIMIT = 2  # "StreamTimeLimit": how long a page sent in pieces may go on
TRICKLERS = 4  # fewer than the administrator port's 10 channels
PER_ADDRESS = 3  # the administrator port's default limit per address


class Trickler(threading.Thread):
    """Sends a request header one byte every `pause` seconds and never ends it; notes when
    the server closed the connection."""

    def __init__(self, port, pause=0.5):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.pause = pause
        self.started = time.monotonic()
        self.closed_after = None
        self.answer = b""
        self.stop = threading.Event()

    def run(self):
        header = b"GET /default.html HTTP/1.0\r\nX-Slow: " + b"s" * 100000
        try:
            for byte in header:
                if self.stop.is_set():
                    return
                self.sock.sendall(bytes([byte]))
                self.sock.settimeout(self.pause)
                try:
                    data = self.sock.recv(4096)
                    if not data:
                        break
                    self.answer += data
                except socket.timeout:
                    continue
        except OSError:
            pass
        self.closed_after = time.monotonic() - self.started
        self.sock.close()


class HostileWebTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.web = self.server()
        os.makedirs(self.web.base, exist_ok=True)
        result = subprocess.run([admin_binary(), "--ZelmBase", self.web.base,
                                 "account-password", "postmaster"], input=PASSWORD + "\n",
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.web.write_settings("Access", {"postmaster": ["Master"]})
        self.web.write_settings("Main", {"DomainName": DOMAIN, "LoginFailureDelay": "0"})
        self.admin_port = zelmora_harness.free_port()
        self.user_port = zelmora_harness.free_port()
        self.web.ports.update({"HTTP": self.admin_port, "HTTPUser": self.user_port})
        self.master = basic("postmaster", PASSWORD)
        self.start_web()

    def start_web(self, **extra):
        """(Re)starts the server with the shortened time-outs and `extra` HTTP settings."""
        if self.web.running():
            self.web.stop()
        settings = {
            "AdminListener": {"PortNumber": str(self.admin_port), "Address": "127.0.0.1"},
            "UserListener": {"PortNumber": str(self.user_port), "Address": "127.0.0.1"},
            "IdleTimeOut": str(IDLE_TIME_OUT), "RequestTimeOut": str(REQUEST_TIME_OUT),
            "StreamTimeLimit": str(STREAM_TIME_LIMIT)}
        settings.update(extra)
        self.web.write_settings("HTTP", settings)
        self.web.start()
        self.assertIsNotNone(self.web.wait_for_log(STARTED), self.web.console())
        # Each listener opens on a thread of its own, after the start is logged.
        for port in (self.user_port, self.admin_port):
            self.assertTrue(zelmora_harness.accepts_connections(port), self.web.console())
        self.assertTrue(zelmora_harness.wait_until(lambda: self.serves("start")))

    def serves(self, label):
        """Both ports answer a polite request at once."""
        for port, request in ((self.user_port, get("/default.html")),
                              (self.admin_port, get("/default.html", self.master))):
            try:
                answer = exchange(port, request, timeout=5)
            except OSError as error:
                raise AssertionError("%s: %s" % (label, error))
            if not answer.startswith(b"HTTP/1.0 200"):
                return False
        return self.web.running()

    def test_hostile_requests(self):
        tricklers = [Trickler(self.admin_port) for _ in range(TRICKLERS)]
        tricklers.append(Trickler(self.user_port))
        for trickler in tricklers:
            trickler.start()
        self.addCleanup(lambda: [t.stop.set() for t in tricklers])

        many = "&".join("f%d=%d" % (n, n) for n in range(5000))  # about 55 KB of fields
        same = "&".join(["POPChannels=7"] * 4000)
        token = token_of(exchange(self.admin_port, get("/Settings/Access.html", self.master)))
        cases = [
            # (label, port, request, expected status line, None for a close without an answer, or
            # "any" for either)
            ("a request line of a megabyte", self.user_port, "GET /" + "a" * (1 << 20),
             "HTTP/1.0 414 URI Too Long"),
            ("a header of a megabyte", self.admin_port,
             "GET /default.html HTTP/1.0\r\nX-Big: " + "b" * (1 << 20) + "\r\n\r\n",
             "HTTP/1.0 431 Request Header Fields Too Large"),
            # Answered from the header alone, or closed while it streams.
            ("a body of ten megabytes", self.user_port,
             "POST /default.html HTTP/1.0\r\nContent-Length: 10485760\r\n\r\n" +
             "c" * (10 << 20), "any"),
            ("hundreds of parameters on a static page", self.user_port,
             get("/default.html?" + many[:7000]), "HTTP/1.0 200 OK"),
            ("thousands of fields in a settings form", self.admin_port,
             post_request("/Settings/Access.html", "Token=%s&%s" % (token, many), self.master),
             "HTTP/1.0 200 OK"),
            ("one field thousands of times", self.admin_port,
             post_request("/Settings/Access.html", "Token=%s&%s" % (token, same), self.master),
             "HTTP/1.0 200 OK"),
            ("thousands of headers", self.user_port,
             "GET /default.html HTTP/1.0\r\n" + "X-H: v\r\n" * 7000 + "\r\n",
             "HTTP/1.0 200 OK"),
        ]
        for label, port, request, status in cases:
            with self.subTest(case=label):
                started = time.monotonic()
                try:
                    answer = exchange(port, request)
                except (BrokenPipeError, ConnectionResetError):
                    answer = b""
                self.assertLess(time.monotonic() - started, 10, "slow answer")
                if status is None:
                    self.assertEqual(answer, b"")
                elif status != "any":
                    self.assertEqual(split_answer(answer)[0], status)
                self.assertTrue(self.serves(label), label)

        # The tricklers are closed once their time is up, polite requests served meanwhile.
        deadline = time.monotonic() + REQUEST_TIME_OUT + 15
        while any(t.is_alive() for t in tricklers) and time.monotonic() < deadline:
            self.assertTrue(self.serves("while requests trickle"))
            time.sleep(1)
        for trickler in tricklers:
            trickler.join(5)
            self.assertIsNotNone(trickler.closed_after, "a trickling request is still open")
            self.assertLess(trickler.closed_after, REQUEST_TIME_OUT + 5)
            self.assertEqual(trickler.answer, b"")
        self.assertIn("request not complete in time", self.web.log_text())
        self.assertTrue(self.serves("after"))

    def test_silent_connections_are_closed(self):
        # As many as the administrator port has channels: everyone else would be locked out
        # for as long as they stay.
        silent = [socket.create_connection(("127.0.0.1", self.admin_port), timeout=15)
                  for _ in range(10)]
        # On the HTTPS port a client that never starts its handshake is let go as soon.
        silent += [socket.create_connection(("127.0.0.1", self.web.ports["HTTPAdminTLS"]),
                                            timeout=15) for _ in range(3)]
        started = time.monotonic()
        for connection in silent:
            with connection:
                self.assertEqual(connection.recv(100), b"")
        self.assertLess(time.monotonic() - started, IDLE_TIME_OUT + 3)
        self.assertTrue(self.serves("after silent connections"))

    def test_one_address_takes_a_few_channels(self):
        # Loopback is spared unless "LimitLoopback" says otherwise; the test connects from it.
        self.start_web(LimitLoopback="YES", IdleTimeOut="30")
        held = self.hold_admin_connections(PER_ADDRESS)
        try:
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", self.admin_port), timeout=15) as extra:
                extra.sendall(get("/default.html").encode())
                self.assertEqual(extra.recv(100), b"")  # turned away, not kept waiting
            self.assertLess(time.monotonic() - started, 10)
        finally:
            for connection in held:
                connection.close()
        self.assertTrue(self.web.wait_for_log(r"too many connections from"))
        self.assertTrue(zelmora_harness.wait_until(lambda: self.serves("after")))

    def hold_admin_connections(self, count):
        """`count` connections to the administrator port that the server kept. The session of
        the start-up probe may not have let its place go yet, and a connection made meanwhile
        is turned away at once: then all are closed and tried again."""
        deadline = time.monotonic() + 10
        while True:
            held = [socket.create_connection(("127.0.0.1", self.admin_port), timeout=15)
                    for _ in range(count)]
            turned_away, _, _ = select.select(held, [], [], 0.3)
            if not turned_away:
                return held
            for connection in held:
                connection.close()
            self.assertLess(time.monotonic(), deadline, "the probe's session kept its place")
            time.sleep(0.1)

    def test_followed_log_view_ends(self):
        log_list = exchange(self.admin_port, get("/Monitor/LogList.html", self.master))
        active = re.search(rb'<B>\*</B></TH><TD><A HREF="Log/([^"]+)\.html"', log_list)
        self.assertIsNotNone(active, log_list)
        # A "Till" ahead follows the file being written: the view still ends in time.
        deadline = time.monotonic() + STREAM_TIME_LIMIT + 8
        answer = b""
        with socket.create_connection(("127.0.0.1", self.admin_port), timeout=5) as connection:
            connection.sendall(get("/Monitor/Log/%s.html?Till=23:59:59"
                                   % active.group(1).decode(), self.master).encode())
            while time.monotonic() < deadline:
                try:
                    chunk = connection.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                answer += chunk
            else:
                self.fail("the log view went on for longer than its limit")
        self.assertTrue(answer.endswith(b"</PRE></FORM></BODY></HTML>"), answer[-200:])


if __name__ == "__main__":
    zelmora_harness.main()
