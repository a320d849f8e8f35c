"""The web server against the real binary over raw sockets: the request and answer rules of
both ports (status lines, headers, realms and their 401 pages, HEAD, version-less requests,
static names), settings changed through a page and seen applied and written, and a table of
hostile requests (markup and carets in form values, cross-site forms, oversized requests,
path tricks, unknown methods)."""

import base64
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)

DOMAIN = "web.zelmora.test"
STARTED = r"SYSTEM.*server web\.zelmora\.test initiated"
PASSWORD = "admin pass 1"
VIEWER = "viewer"
VIEWER_PASSWORD = "viewer pass"


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


def pages_folder(name):
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), name)


def basic(name, password):
    return "Basic " + base64.b64encode((name + ":" + password).encode()).decode()


def exchange(port, request, timeout=20):
    """Sends the raw request and reads until the server closes; the bytes it answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(request if isinstance(request, bytes) else request.encode("latin-1"))
        chunks = []
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def split_answer(answer):
    """(status line, headers dict with lower-case names, body) of an answer with a header."""
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def get(path, authorization=None, method="GET", extra=""):
    auth = "Authorization: %s\r\n" % authorization if authorization else ""
    return "%s %s HTTP/1.0\r\nHost: test\r\n%s%s\r\n" % (method, path, auth, extra)


class WebTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.server_ = self.server()
        os.makedirs(self.server_.base, exist_ok=True)
        self.admin("account-password", "postmaster", stdin=PASSWORD + "\n")
        self.admin("account-create", VIEWER)
        self.admin("account-password", VIEWER, stdin=VIEWER_PASSWORD + "\n")
        self.server_.write_settings("Access", {"postmaster": ["Master"], VIEWER: ["Monitor"]})
        self.server_.write_settings("Main", {"DomainName": DOMAIN, "LoginFailureDelay": "0"})
        self.server_.start()
        self.assertIsNotNone(self.server_.wait_for_log(STARTED), self.server_.console())
        self.admin_port = self.server_.ports["HTTP"]
        self.user_port = self.server_.ports["HTTPUser"]
        self.assertTrue(zelmora_harness.wait_until(lambda: self.answers(self.admin_port)))
        self.master = basic("postmaster", PASSWORD)

    def admin(self, *args, stdin=""):
        result = subprocess.run([admin_binary(), "--ZelmBase", self.server_.base] + list(args),
                                input=stdin, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def answers(self, port):
        try:
            return exchange(port, get("/default.html"), timeout=2).startswith(b"HTTP/1.0 200")
        except OSError:
            return False

    def settings_text(self, name):
        with open(self.server_.path("Settings", name + ".settings"), encoding="latin-1") as f:
            return f.read()

    def page_file(self, folder, name):
        with open(os.path.join(pages_folder(folder), name), "rb") as handle:
            return handle.read().replace(b"^$", DOMAIN.encode())

    def test_requests_and_answers(self):
        default_user = self.page_file("WebUser", "default.html")
        default_admin = self.page_file("WebAdmin", "default.html")
        # (name, port, request, expected status line or None for no answer, checks)
        cases = [
            ("user start page", self.user_port, get("/"), "HTTP/1.0 200 OK",
             {"content-type": "text/html", "content-length": str(len(default_user)),
              "body": default_user}),
            ("no credentials", self.admin_port, get("/Settings/Access.html"),
             "HTTP/1.0 401 Unauthorized",
             {"www-authenticate": 'Basic realm="Settings"',
              "body": self.page_file("WebAdmin", "Unauthorized.html")}),
            ("no access right", self.admin_port,
             get("/Settings/Access.html", basic(VIEWER, VIEWER_PASSWORD)), "HTTP/1.0 401 Denied",
             {"www-authenticate": 'Basic realm="Settings"',
              "body": self.page_file("WebAdmin", "Denied.html")}),
            ("wrong password", self.admin_port,
             get("/Settings/Access.html", basic("postmaster", "guess")), "HTTP/1.0 401 Denied", {}),
            ("realm page", self.admin_port, get("/settings/Access.html", self.master),
             "HTTP/1.0 200 OK",
             {"cache-control": "no-store", "x-frame-options": "DENY",
              "referrer-policy": "no-referrer", "x-content-type-options": "nosniff",
              "contains": b'<SELECT NAME="HTTPAdminChannels">'}),
            ("right of another realm", self.admin_port,
             get("/Monitor/Nothing.html", basic(VIEWER, VIEWER_PASSWORD)),
             "HTTP/1.0 404 Not found", {}),
            ("HEAD", self.admin_port, get("/default.html", method="HEAD"), "HTTP/1.0 200 OK",
             {"content-length": str(len(default_admin)), "body": b""}),
            ("POST is answered like HEAD", self.admin_port, get("/default.html", method="POST"),
             "HTTP/1.0 200 OK", {"content-length": str(len(default_admin)), "body": b""}),
            ("missing html", self.admin_port, get("/missing.html"), "HTTP/1.0 404 Not found",
             {"body": self.page_file("WebAdmin", "Error.html")}),
            ("missing gif", self.admin_port, get("/missing.gif"), None, {}),
            ("stylesheet", self.user_port, get("/style.css"), "HTTP/1.0 200 OK",
             {"content-type": "text/css"}),
        ]
        for name, port, request, status, checks in cases:
            with self.subTest(case=name):
                answer = exchange(port, request)
                if status is None:
                    self.assertEqual(answer, b"")
                    continue
                line, headers, body = split_answer(answer)
                self.assertEqual(line, status)
                self.assertEqual(headers.get("server"), "Zelmora/1.0b5")
                for key, value in checks.items():
                    if key == "body":
                        self.assertEqual(body, value)
                    elif key == "contains":
                        self.assertIn(value, body)
                    else:
                        self.assertEqual(headers.get(key), value, key)
        # A version-less request gets the body alone.
        self.assertEqual(exchange(self.admin_port, "GET /default.html\r\n"), default_admin)
        # Neither password nor credentials reach the log, at the level that logs requests.
        log = self.server_.log_text()
        self.assertIn("User 'postmaster': password '***' is incorrect", log)
        for secret in ("guess", PASSWORD, base64.b64encode(b"postmaster:guess").decode()):
            self.assertNotIn(secret, log)

    def test_settings_change_is_applied_and_written(self):
        new_user_port = zelmora_harness.free_port()
        answer = exchange(self.admin_port, get(
            "/Settings/Access.html?POPChannels=5&POPLog=2&HTTPUserPort=%d&HTTPUserChannels=25"
            % new_user_port, self.master))
        line, _, body = split_answer(answer)
        self.assertEqual(line, "HTTP/1.0 200 OK")
        self.assertIn(b"Updated", body)
        self.assertIn(b'<OPTION VALUE="5" SELECTED', body)
        self.assertTrue(zelmora_harness.wait_until(lambda: self.answers(new_user_port)))
        self.assertRegex(self.settings_text("POP"), r"MaxInputChannels = 5;")
        self.assertRegex(self.settings_text("POP"), r"LogLevel = 2;")
        self.assertRegex(self.settings_text("HTTP"), r"PortNumber = %d;" % new_user_port)
        # A module page writes its log level.
        answer = exchange(self.admin_port, get("/Settings/SMTP.html?Log=1", self.master))
        self.assertIn(b"Updated", answer)
        self.assertRegex(self.settings_text("SMTP"), r"LogLevel = 1;")

    def test_hostile_requests(self):
        before = self.settings_text("POP") if os.path.exists(
            self.server_.path("Settings", "POP.settings")) else None
        hostile = "%3Cscript%3Ealert(%27x%27)%3C/script%3E%22%5E0"
        cases = [
            # (name, port, request, expected status line or None, texts the answer must lack)
            ("markup in a numeric field", self.admin_port,
             get("/Settings/Access.html?POPChannels=" + hostile, self.master),
             "HTTP/1.0 200 OK", [b"<script>", b"^0"]),
            ("out of range", self.admin_port,
             get("/Settings/Access.html?POPChannels=600", self.master), "HTTP/1.0 200 OK", []),
            ("cross-site referer", self.admin_port,
             get("/Settings/Access.html?POPChannels=0", self.master,
                 extra="Referer: http://evil.example/page.html\r\n"), "HTTP/1.0 401 Denied", []),
            ("cross-site origin", self.admin_port,
             get("/Settings/Access.html?POPChannels=0", self.master,
                 extra="Origin: http://127.0.0.1:1\r\n"), "HTTP/1.0 401 Denied", []),
            ("oversized request", self.admin_port,
             "GET /default.html HTTP/1.0\r\n" + "X-Fill: " + "a" * 70000 + "\r\n\r\n", None, []),
            ("sub-folder name", self.user_port, get("/sub/default.gif"), None, []),
            ("parent folder", self.user_port, get("/../WebAdmin/style.css"), None, []),
            ("hidden name", self.admin_port, get("/.htaccess"), None, []),
            ("backslash", self.user_port, get("/..\\zelmora"), None, []),
            ("unknown method", self.admin_port, get("/missing.html", method="DELETE"),
             "HTTP/1.0 404 Not found", []),
        ]
        for name, port, request, status, absent in cases:
            with self.subTest(case=name):
                answer = exchange(port, request)
                if status is None:
                    self.assertEqual(answer, b"")
                    continue
                self.assertEqual(split_answer(answer)[0], status)
                for text in absent:
                    self.assertNotIn(text, answer)
                if "range" in name or "markup" in name:
                    # The result text is escaped like any other, blanks included.
                    self.assertIn(b"Illegal&#32;Parameter&#32;Value", answer)
        after = self.settings_text("POP") if os.path.exists(
            self.server_.path("Settings", "POP.settings")) else None
        self.assertEqual(after, before)
        # The log writer runs on its own thread: the line may land a moment after the answer.
        self.assertIsNotNone(self.server_.wait_for_log("Unknown Method"))

    def test_refused_login_waits_the_login_delay(self):
        self.server_.write_settings("Main", {"DomainName": DOMAIN, "LoginFailureDelay": "1"})
        self.server_.stop()
        self.server_.start()
        self.assertIsNotNone(self.server_.wait_for_log(STARTED), self.server_.console())
        self.assertTrue(zelmora_harness.wait_until(lambda: self.answers(self.admin_port)))
        started = time.monotonic()
        answer = exchange(self.admin_port, get("/Settings/Access.html", basic("postmaster", "x")))
        self.assertTrue(answer.startswith(b"HTTP/1.0 401 Denied"))
        self.assertGreaterEqual(time.monotonic() - started, 0.9)


if __name__ == "__main__":
    zelmora_harness.main()
