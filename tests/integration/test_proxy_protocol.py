"""The server behind a real HAProxy: listeners with "ProxyProtocol" take the client address
from the PROXY protocol header HAProxy sends (version 1 with send-proxy, version 2 with
send-proxy-v2), so the "Received:" line and the log name the client, not the balancer; a
connection from an address that is not a trusted proxy, or with a header that is cut short,
malformed or missing, is closed before any greeting, with a log line saying why."""

import os
import re
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

CLIENT = "127.0.0.5"    # the original client, as HAProxy sees it
PROXY = "127.0.0.1"     # HAProxy's own address towards the server: the trusted proxy
STRANGER = "127.0.0.3"  # connects directly, and is not trusted

PROXIED = {"ProxyProtocol": [PROXY], "ProxyProtocolTimeOut": "1"}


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


def read_line(reader):
    return reader.readline(8192).decode("latin-1")


class HAProxy:
    """HAProxy in the foreground on loopback, with a private configuration: one frontend
    per (name, backend port, server option), each on a free port (self.ports[name])."""

    def __init__(self, case, routes, bind=PROXY):
        self.folder = case.server_folder
        self.bind = bind
        self.ports = {name: zelmora_harness.free_port() for name, _, _ in routes}
        lines = ["defaults", "  mode tcp", "  timeout connect 5s", "  timeout client 60s",
                 "  timeout server 60s", ""]
        where = "[%s]" % bind if ":" in bind else bind
        for name, backend_port, option in routes:
            lines += ["frontend %s" % name, "  bind %s:%d" % (where, self.ports[name]),
                      "  default_backend %s_servers" % name, "",
                      "backend %s_servers" % name,
                      "  server zelmora %s:%d %s" % (PROXY, backend_port, option), ""]
        self.config = os.path.join(self.folder, "haproxy.cfg")
        with open(self.config, "w", encoding="ascii") as out:
            out.write("\n".join(lines))
        self.output = open(os.path.join(self.folder, "haproxy.out"), "wb")
        self.process = subprocess.Popen(["haproxy", "-f", self.config, "-db"],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        case.addCleanup(self.stop)
        for port in self.ports.values():
            case.assertTrue(mail.wait_until(lambda: self.listening(port)), self.console())

    def listening(self, port):
        if self.process.poll() is not None:
            return True  # ended: the assertion shows its output
        family = socket.AF_INET6 if ":" in self.bind else socket.AF_INET
        with socket.socket(family) as probe:
            return probe.connect_ex((self.bind, port)) == 0

    def console(self):
        with open(os.path.join(self.folder, "haproxy.out"), "rb") as handle:
            return handle.read().decode("latin-1")

    def stop(self):
        zelmora_harness.stop_process(self.process)
        self.output.close()


class ProxyProtocolTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.require("haproxy")

    def start_server(self):
        imap_tls = zelmora_harness.free_port()
        server = mail.prepare(
            self, smtp={"Listener": dict(PROXIED), "LogLevel": "5"},
            imap={"Listener": dict(PROXIED), "LogLevel": "5",
                  "TLSListener": dict(PROXIED, PortNumber=str(imap_tls), Address="127.0.0.1")})
        server.ports["IMAPTLS"] = imap_tls
        self.server_folder = server.root
        server.start()
        self.assertIsNotNone(server.wait_for_log(mail.STARTED), server.console())
        return server

    def connect(self, port, source=CLIENT):
        return socket.create_connection((PROXY, port), timeout=30, source_address=(source, 0))

    def test_haproxy_passes_the_client_address_to_smtp_and_imap(self):
        server = self.start_server()
        proxy = HAProxy(self, [
            ("smtp_v1", server.smtp_port, "send-proxy"),
            ("smtp_v2", server.smtp_port, "send-proxy-v2"),
            ("imap_v1", server.imap_port, "send-proxy"),
            # HAProxy's health checks carry a header too (check-send-proxy), as the guide
            # in docs/operations.md has them.
            ("imap_v2", server.imap_port, "send-proxy-v2 check check-send-proxy inter 200ms"),
            ("imaps_v2", server.ports["IMAPTLS"], "send-proxy-v2"),
        ])
        for name in ("smtp_v1", "smtp_v2"):
            with self.subTest(frontend=name):
                conversation = mail.SMTPConversation(proxy.ports[name], source=CLIENT)
                with conversation:
                    self.assertTrue(conversation.greeting.startswith("220"),
                                    conversation.greeting + proxy.console())
                    self.assertTrue(conversation.command("EHLO client.test").startswith("250"))
                    text = "Subject: through %s\r\n\r\nhello\r\n" % name
                    answer = conversation.deliver("someone@client.test",
                                                  ["user@" + mail.DOMAIN], text.encode())
                    self.assertTrue(answer.startswith("250"), answer)
                    conversation.command("QUIT")
        inbox = mail.inbox_path(server, "user")
        content = mail.wait_until(
            lambda: (lambda c: c if c.count(b"Subject: through") == 2 else None)(
                mail.settled_content(inbox)))
        self.assertIsNotNone(content, "both messages delivered")
        received = re.findall(rb"^Received: from [^\r\n]*(?:\r\n[ \t][^\r\n]*)*", content, re.M)
        self.assertEqual(len(received), 2, content)
        for line in received:
            self.assertIn(b"[" + CLIENT.encode() + b"]", line)
            self.assertNotIn(b"[" + PROXY.encode() + b"]", line)
        for version in (1, 2):
            self.assertIsNotNone(server.wait_for_log(
                r"SMTP-\d+\(\[%s\]\) PROXY protocol v%d: client %s:\d+ through proxy \[%s\]"
                % (re.escape(CLIENT), version, re.escape(CLIENT), re.escape(PROXY))),
                server.log_text())

        for name in ("imap_v1", "imap_v2", "imaps_v2"):
            with self.subTest(frontend=name):
                sock = self.connect(proxy.ports[name])
                if name == "imaps_v2":
                    context = ssl.create_default_context(cafile=server.tls_certificate)
                    sock = context.wrap_socket(sock, server_hostname=mail.DOMAIN)
                with sock:
                    reader = sock.makefile("rb")
                    self.assertTrue(read_line(reader).startswith("* OK"), proxy.console())
                    sock.sendall(b'a1 LOGIN user "%s"\r\n' % mail.PASSWORD.encode())
                    line = read_line(reader)
                    while line.startswith("*"):
                        line = read_line(reader)
                    self.assertTrue(line.startswith("a1 OK"), line)
                    sock.sendall(b"a2 LOGOUT\r\n")
                    reader.close()
        # Each IMAP session logs the login under the client's address, none under the proxy's.
        login = re.compile(r"IMAP-\d+\(\[%s\]\) user 'user' connected" % re.escape(CLIENT))
        self.assertTrue(mail.wait_until(lambda: len(login.findall(server.log_text())) == 3),
                        server.log_text())
        self.assertNotRegex(server.log_text(),
                            r"\(\[%s\]\) user 'user' connected" % re.escape(PROXY))
        # HAProxy's checks come as v2 LOCAL headers, and nothing it sent was refused.
        self.assertIsNotNone(server.wait_for_log(
            r"IMAP-\d+\(\[%s\]\) PROXY protocol v2: the proxy's own connection"
            % re.escape(PROXY)), server.log_text())
        self.assertNotRegex(server.log_text(), r"closed: .*PROXY protocol|not a trusted proxy")

    def test_an_ipv6_client_through_haproxy_is_named_in_the_received_line(self):
        # HAProxy takes the client on ::1 and speaks to the server over IPv4, as a balancer
        # with an IPv6 front and a private IPv4 back does: only the header carries the client.
        server = self.start_server()
        proxy = HAProxy(self, [("smtp_v1", server.smtp_port, "send-proxy"),
                               ("smtp_v2", server.smtp_port, "send-proxy-v2")], bind="::1")
        for name in ("smtp_v1", "smtp_v2"):
            with self.subTest(frontend=name):
                with mail.SMTPConversation(proxy.ports[name], source="::1") as conversation:
                    self.assertTrue(conversation.greeting.startswith("220"), proxy.console())
                    self.assertTrue(conversation.command("EHLO client.test").startswith("250"))
                    text = "Subject: over IPv6 %s\r\n\r\nhello\r\n" % name
                    answer = conversation.deliver("someone@client.test",
                                                  ["user@" + mail.DOMAIN], text.encode())
                    self.assertTrue(answer.startswith("250"), answer)
        content = mail.wait_until(
            lambda: (lambda c: c if c.count(b"Subject: over IPv6") == 2 else None)(
                mail.settled_content(mail.inbox_path(server, "user"))))
        self.assertIsNotNone(content, "both messages delivered")
        received = re.findall(rb"^Received: from [^\r\n]*", content, re.M)
        self.assertEqual(len(received), 2, content)
        for line in received:
            self.assertIn(b"[IPv6:::1]", line)
        for version in (1, 2):
            self.assertIsNotNone(server.wait_for_log(
                r"PROXY protocol v%d: client \[::1\]:\d+ through proxy \[%s\]"
                % (version, re.escape(PROXY))), server.log_text())

    def test_connections_without_a_valid_header_from_a_trusted_proxy_are_closed_unanswered(self):
        server = self.start_server()
        v1 = "PROXY TCP4 %s %s 41234 %d\r\n" % (CLIENT, PROXY, server.smtp_port)
        cases = [
            # (case, source address, bytes sent, then close the sending side, log line)
            ("a valid header from an untrusted address", STRANGER, v1 + "EHLO x\r\n", False,
             r"connection from \[?%s\]? closed: not a trusted proxy" % re.escape(STRANGER)),
            ("a truncated header", PROXY, v1[:20], True,
             r"closed: the peer closed before the PROXY protocol header was complete"),
            ("garbage", PROXY, "EHLO client.test\r\n", False,
             r"PROXY protocol header refused: no PROXY protocol header"),
            ("a header with a leading zero in a port", PROXY, v1.replace(" 41234 ", " 041234 "),
             False, r"PROXY protocol header refused: a port is not a number"),
            ("no header within the time-out", PROXY, "", False,
             r"no complete PROXY protocol header within the time-out \(0 bytes\)"),
            # The unspecified address is no client's: the proxy's own connection is LOCAL.
            ("an unspecified IPv4 client", PROXY, v1.replace(CLIENT, "0.0.0.0"), False,
             r"PROXY protocol header refused: the source address is unspecified"),
            ("an unspecified IPv6 client", PROXY,
             "PROXY TCP6 :: ::1 41234 %d\r\n" % server.smtp_port, False,
             r"PROXY protocol header refused: the source address is unspecified"),
        ]
        for name, source, sent, close, logged in cases:
            with self.subTest(case=name):
                started = time.monotonic()
                with self.connect(server.smtp_port, source=source) as sock:
                    if sent:
                        sock.sendall(sent.encode())
                    if close:
                        sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(everything(sock), b"", "no greeting, nothing at all")
                # Closed at once, or after the one-second time-out, never later.
                self.assertLess(time.monotonic() - started, 10)
                self.assertIsNotNone(server.wait_for_log(r"SMTP.*" + logged), server.log_text())
        self.assertTrue(zelmora_harness.wait_until(
            lambda: len(re.findall("source address is unspecified", server.log_text())) == 2),
            server.log_text())
        # The same header sent directly by the trusted proxy is taken: the session greets.
        sock = self.connect(server.smtp_port, source=PROXY)
        with sock:
            sock.sendall(v1.encode())
            self.assertTrue(sock.makefile("rb").readline().startswith(b"220"))


if __name__ == "__main__":
    zelmora_harness.main()
