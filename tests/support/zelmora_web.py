"""A small client of the administration web port for the integration tests: raw HTTP/1.0
requests with Basic credentials. Pages are read with GET; a form that changes something is
sent as the browser sends it: a POST whose body holds the fields and the login's form token,
read from the page's hidden "Token" field."""

import base64
import html
import re
import socket
import urllib.parse


def basic(name, password):
    return "Basic " + base64.b64encode((name + ":" + password).encode()).decode()


TOKEN = re.compile(rb'<input type="hidden" name="Token" value="([0-9a-f]*)">')


def token_of(page):
    """The form token of a page's bytes (answer included), or None when it has none."""
    match = TOKEN.search(page)
    return match.group(1).decode() if match else None


def post_request(target, body, authorization, extra=""):
    """A raw form POST: `body` is the urlencoded text (bytes or str)."""
    body = body if isinstance(body, bytes) else body.encode("latin-1")
    auth = "Authorization: %s\r\n" % authorization if authorization else ""
    head = ("POST %s HTTP/1.0\r\nHost: test\r\n%s%sContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
            % (target, auth, extra, len(body)))
    return head.encode("latin-1") + body


def read_until_closed(connection):
    """Every byte the peer sends until it closes (or resets) the connection."""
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


def exchange(port, request, timeout=20, host="127.0.0.1"):
    """Sends the raw request and reads until the server closes; the bytes it answered."""
    with socket.create_connection((host, port), timeout=timeout) as connection:
        connection.sendall(request if isinstance(request, bytes) else request.encode("latin-1"))
        return read_until_closed(connection)


class WebAnswer:
    def __init__(self, raw):
        head, _, body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split()[1]) if len(lines[0].split()) > 1 else 0
        self.raw_body = body
        self.body = body.decode("utf-8", "replace")

    def result(self):
        """The text of the result line (^M), or '' when it is empty."""
        match = re.search(r'<p class="result">(.*?)</p>', self.body, re.S)
        return html.unescape(re.sub(r"<[^>]+>", "", match.group(1))).strip() if match else ""


class WebClient:
    def __init__(self, port, name, password, host="127.0.0.1"):
        self.port = port
        self.host = host  # "::1" for a server listening on IPv6 loopback
        self.authorization = basic(name, password)

    def get(self, path, fields=None, timeout=20):
        """GET path, with the fields (a dict or a list of pairs) as the query string: only
        a page that reads its fields (a log view) takes them from a GET."""
        target = urllib.parse.quote(path, safe="/*.")
        if fields:
            target += "?" + urllib.parse.urlencode(fields, doseq=True)
        request = ("GET %s HTTP/1.0\r\nHost: test\r\nAuthorization: %s\r\n\r\n"
                   % (target, self.authorization))
        return WebAnswer(exchange(self.port, request, timeout, self.host))

    def token(self):
        """This login's form token, from the first page of a realm it may open that has a
        form (every realm page with a form carries the same token)."""
        for path in ("/Monitor/LogList.html", "/Accounts/Domains.html",
                     "/Settings/General.html"):
            token = token_of(self.get(path).raw_body)
            if token:
                return token
        return None

    def post(self, path, fields=None, timeout=20, token=None):
        """Sends the form fields of `path` by POST with this login's token (read from the
        page itself unless given)."""
        if token is None:
            token = token_of(self.get(path).raw_body) or self.token() or ""
        pairs = list(fields.items()) if isinstance(fields, dict) else list(fields or [])
        body = urllib.parse.urlencode([("Token", token)] + pairs, doseq=True)
        target = urllib.parse.quote(path, safe="/*.")
        return WebAnswer(exchange(self.port, post_request(target, body, self.authorization),
                                  timeout, self.host))
