"""A small client of the administration web port for the integration tests: raw HTTP/1.0
requests with Basic credentials, form fields in the query string."""

import base64
import html
import re
import socket
import urllib.parse


def basic(name, password):
    return "Basic " + base64.b64encode((name + ":" + password).encode()).decode()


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
    def __init__(self, port, name, password):
        self.port = port
        self.authorization = basic(name, password)

    def get(self, path, fields=None, timeout=20):
        """GET path, with the fields (a dict or a list of pairs) as the query string."""
        target = urllib.parse.quote(path, safe="/*.")
        if fields:
            target += "?" + urllib.parse.urlencode(fields, doseq=True)
        request = ("GET %s HTTP/1.0\r\nHost: test\r\nAuthorization: %s\r\n\r\n"
                   % (target, self.authorization))
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as connection:
            connection.sendall(request.encode("latin-1"))
            chunks = []
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return WebAnswer(b"".join(chunks))
