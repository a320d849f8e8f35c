"""Hostile HTTP clients against the real server: requests that trickle in a byte at a time and
never end, oversized requests and bodies, and queries with thousands of parameters. The
server must answer or close, stay up, and keep serving polite requests on both ports
meanwhile; a request that has not arrived within the read time-out (30 seconds) is closed
however steadily it trickles."""

import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
from test_web import (DOMAIN, PASSWORD, STARTED, admin_binary, basic, exchange,  # noqa: E402
                      get, split_answer)

REQUEST_TIME_OUT = 30  # seconds, the server's bound on the arrival of one request
TRICKLERS = 4  # fewer than the administrator port's 10 channels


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
        self.web.start()
        self.assertIsNotNone(self.web.wait_for_log(STARTED), self.web.console())
        self.admin_port = self.web.ports["HTTP"]
        self.user_port = self.web.ports["HTTPUser"]
        self.master = basic("postmaster", PASSWORD)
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

        many = "&".join("f%d=%d" % (n, n) for n in range(5000))  # about 55 KB of query
        same = "&".join(["POPChannels=7"] * 4000)
        cases = [
            # (label, port, request, expected status line, None for a close without an answer, or
            # "any" for either)
            ("a request line of a megabyte", self.user_port, "GET /" + "a" * (1 << 20), None),
            ("a header of a megabyte", self.admin_port,
             "GET /default.html HTTP/1.0\r\nX-Big: " + "b" * (1 << 20) + "\r\n\r\n", None),
            # Answered with the header alone (an unknown method) or closed while it streams.
            ("a body of ten megabytes", self.user_port,
             "POST /default.html HTTP/1.0\r\nContent-Length: 10485760\r\n\r\n" +
             "c" * (10 << 20), "any"),
            ("thousands of parameters on a static page", self.user_port,
             get("/default.html?" + many), "HTTP/1.0 200 OK"),
            ("thousands of parameters on a settings page", self.admin_port,
             get("/Settings/Access.html?" + many, self.master), "HTTP/1.0 200 OK"),
            ("one field thousands of times", self.admin_port,
             get("/Settings/Access.html?" + same, self.master), "HTTP/1.0 200 OK"),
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
        self.assertIn("request not complete in 30 seconds", self.web.log_text())
        self.assertTrue(self.serves("after"))


if __name__ == "__main__":
    zelmora_harness.main()
