"""What the tests of the administration web server share: a server with a Master and a Monitor
login, raw HTTP exchanges, and readers of answers, metrics and navigation."""

import os
import re
import urllib.parse
from html import unescape

import zelmora_harness
from zelmora_mail import admin_binary, run_admin  # noqa: F401 (shared)
from zelmora_web import basic, exchange, post_request, token_of  # noqa: F401 (shared)

DOMAIN = "web.zelmora.test"
STARTED = r"SYSTEM.*server web\.zelmora\.test initiated"
PASSWORD = "admin pass 1"
VIEWER = "viewer"
VIEWER_PASSWORD = "viewer pass"


def pages_folder(name):
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), name)


def answers(port):
    """Whether the web port at `port` serves the start page."""
    try:
        return exchange(port, get("/default.html"), timeout=2).startswith(b"HTTP/1.0 200")
    except OSError:
        return False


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


METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*$")
SAMPLE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\.)*)"(?:,|$)')


def parse_metrics(text):
    """A strict reader of the Prometheus text format: {(name, ((label, value), ...)): number}.
    Every sample needs a TYPE line for its family first; names, labels and numbers must be
    well formed; a sample appears once."""
    types = {}
    samples = {}
    for line in text.split("\n"):
        if not line:
            continue
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if parts[1] == "TYPE":
                assert METRIC_NAME.match(parts[2]), line
                assert parts[3] in ("counter", "gauge", "untyped"), line
                assert parts[2] not in types, "TYPE given twice: " + line
                types[parts[2]] = parts[3]
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample: " + line
        name, labels_text, value = match.groups()
        assert name in types, "no TYPE before " + line
        labels = []
        if labels_text:
            position = 0
            while position < len(labels_text):
                label = LABEL.match(labels_text, position)
                assert label, "bad labels: " + line
                labels.append(label.groups())
                position = label.end()
        key = (name, tuple(labels))
        assert key not in samples, "sample twice: " + line
        samples[key] = float(value)
        if types[name] == "counter":
            assert name.endswith("_total"), name
    return samples


NAVIGATION = re.compile(rb'<nav class="site"[^>]*>.*?</nav>', re.S)
LINK = re.compile(rb'<a href="([^"]+)"', re.I)


def navigations(body):
    return NAVIGATION.findall(body)


def links_of(html, base):
    """The addresses the links of `html` lead to, resolved against the page `base`."""
    return [urllib.parse.urljoin(base, unescape(href.decode("latin-1")))
            for href in LINK.findall(html)]


class WebCase(zelmora_harness.ZelmoraTestCase):
    """A server with a Master ("postmaster") and a Monitor login, its web ports answering."""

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
        # The two web listeners start one after the other: wait for both.
        for port in (self.admin_port, self.user_port):
            self.assertTrue(zelmora_harness.wait_until(lambda: self.answers(port)))
        self.master = basic("postmaster", PASSWORD)

    def admin(self, *args, stdin=""):
        return run_admin(self.server_.base, *args, stdin=stdin)

    def answers(self, port):
        return answers(port)

    def post(self, page, query, authorization=None, token=None, extra=""):
        """Sends the form `query` to `page` as its page does: a POST with the login's token
        (read from the page unless given)."""
        authorization = authorization or self.master
        if token is None:
            token = token_of(exchange(self.admin_port, get(page, authorization))) or ""
        return exchange(self.admin_port,
                        post_request(page, "Token=%s&%s" % (token, query), authorization, extra))

    def settings_text(self, name):
        with open(self.server_.path("Settings", name + ".settings"), encoding="latin-1") as f:
            return f.read()

    def settings_if_any(self, name):
        path = self.server_.path("Settings", name + ".settings")
        return self.settings_text(name) if os.path.exists(path) else None

    def page_file(self, folder, name):
        with open(os.path.join(pages_folder(folder), name), "rb") as handle:
            return handle.read().replace(b"^$", DOMAIN.encode())
