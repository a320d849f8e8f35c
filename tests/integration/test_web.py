"""The web server against the real binary over raw sockets: the request and answer rules of
both ports (status lines, headers, realms and their 401 pages, HEAD, methods that are refused,
version-less requests, static names), settings changed through a page (a POST with the
login's form token) and seen applied and written, and tables of hostile requests (markup and
carets in form values, forms without the token or from another site, changes sent by GET or
by another method, oversized requests, path tricks)."""

import base64
import os
import poplib
import re
import smtplib
import socket
import ssl
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
from zelmora_web import post_request, token_of  # noqa: E402
from zelmora_webadmin import (  # noqa: E402
    WebCase, DOMAIN, STARTED, PASSWORD, VIEWER, VIEWER_PASSWORD, basic, exchange, split_answer,
    get, parse_metrics)


class WebTest(WebCase):

    def test_requests_and_answers(self):
        default_user = self.page_file("WebUser", "default.html")
        # The start page is its file with the navigation under the header.
        default_admin = split_answer(exchange(self.admin_port, get("/default.html")))[2]
        self.assertTrue(default_admin.startswith(
            self.page_file("WebAdmin", "default.html").split(b"</header>")[0]))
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
              "referrer-policy": "same-origin", "x-content-type-options": "nosniff",
              "contains": b'<SELECT NAME="HTTPAdminChannels">'}),
            ("right of another realm", self.admin_port,
             get("/Monitor/Nothing.html", basic(VIEWER, VIEWER_PASSWORD)),
             "HTTP/1.0 404 Not found", {}),
            ("HEAD", self.admin_port, get("/default.html", method="HEAD"), "HTTP/1.0 200 OK",
             {"content-length": str(len(default_admin)), "body": b""}),
            ("POST to a file", self.admin_port, get("/default.html", method="POST"),
             "HTTP/1.0 405 Method Not Allowed", {"allow": "GET, HEAD"}),
            ("POST on the user port", self.user_port, get("/", method="POST"),
             "HTTP/1.0 405 Method Not Allowed", {"allow": "GET, HEAD"}),
            ("missing html", self.admin_port, get("/missing.html"), "HTTP/1.0 404 Not found",
             {"body": self.page_file("WebAdmin", "Error.html")}),
            ("missing gif", self.admin_port, get("/missing.gif"), None, {}),
            # Allow names what the resource takes: a file takes no POST on either port.
            ("PROPFIND to a file", self.admin_port, get("/default.html", method="PROPFIND"),
             "HTTP/1.0 405 Method Not Allowed", {"allow": "GET, HEAD"}),
            ("PROPFIND on the user port", self.user_port, get("/", method="PROPFIND"),
             "HTTP/1.0 405 Method Not Allowed", {"allow": "GET, HEAD"}),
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
        refused = "User 'postmaster': password '***' is incorrect"
        self.assertTrue(zelmora_harness.wait_until(lambda: refused in self.server_.log_text()))
        log = self.server_.log_text()
        for secret in ("guess", PASSWORD, base64.b64encode(b"postmaster:guess").decode()):
            self.assertNotIn(secret, log)

    def test_ordinary_client_requests_are_not_logged_as_failures(self):
        """A browser's favicon.ico and a mail program's PROPFIND probe are ordinary requests:
        logged (the module logs everything here), but never at level 1, the failure level."""
        exchange(self.user_port, get("/favicon.ico"))
        exchange(self.user_port, get("/.well-known/carddav", method="PROPFIND"))
        for pattern in (r"favicon\.ico'", r"Method not allowed: PROPFIND"):
            found = self.server_.wait_for_log(r"(?m)^\d\d:\d\d:\d\d\.\d\d \d .*%s" % pattern)
            self.assertIsNotNone(found, pattern)
            self.assertNotRegex(found.group(0), r"^\S+ 1 ")

    def test_settings_change_is_applied_and_written(self):
        new_user_port = zelmora_harness.free_port()
        answer = self.post("/Settings/Access.html",
                           "POPChannels=5&POPLog=2&HTTPUserPort=%d&HTTPUserChannels=25"
                           % new_user_port)
        line, _, body = split_answer(answer)
        self.assertEqual(line, "HTTP/1.0 200 OK")
        self.assertIn(b"Updated", body)
        self.assertIn(b'<OPTION VALUE="5" SELECTED', body)
        self.assertTrue(zelmora_harness.wait_until(lambda: self.answers(new_user_port)))
        self.assertRegex(self.settings_text("POP"), r"MaxInputChannels = 5;")
        self.assertRegex(self.settings_text("POP"), r"LogLevel = 2;")
        self.assertRegex(self.settings_text("HTTP"), r"PortNumber = %d;" % new_user_port)
        # The trusted proxies of a listener: shown as one text, written as a list, and turned
        # off again by an empty field.
        answer = self.post("/Settings/Access.html", "IMAPProxyProtocol=10.0.0.0/8,+192.0.2.1")
        self.assertIn(b"Updated", answer)
        self.assertIn(b'NAME="IMAPProxyProtocol" VALUE="10.0.0.0/8,&#32;192.0.2.1"', answer)
        self.assertRegex(self.settings_text("IMAP"),
                         r'ProxyProtocol = \(\s*"?10\.0\.0\.0/8"?,\s*"?192\.0\.2\.1"?\s*\);')
        answer = self.post("/Settings/Access.html", "IMAPProxyProtocol=")
        self.assertIn(b"Updated", answer)
        self.assertNotIn("ProxyProtocol", self.settings_text("IMAP"))
        # A module page writes its log level.
        answer = self.post("/Settings/SMTP.html", "Log=1")
        self.assertIn(b"Updated", answer)
        self.assertRegex(self.settings_text("SMTP"), r"LogLevel = 1;")

    def test_every_settings_page_and_its_form(self):
        # (page, form query, text of the answer, settings file, what the file must hold)
        relay = "relay.web.zelmora.test"
        cases = [
            ("/Settings/General.html", "DomainName=other.zelmora.test&Log=4&LoginFailureDelay=0"
             "&PublicAddress=198.51.100.7",
             b"other.zelmora.test", "Main",
             r"(?s)^(?=.*DomainName = other\.zelmora\.test;)"
             r"(?=.*PublicAddress = 198\.51\.100\.7;)"),
            # The ACME client's settings; the CA is never reached here (nothing listens).
            ("/Settings/General.html", "Log=4&ACMEDirectoryURL=https%3A%2F%2F127.0.0.1%3A9%2Fdir"
             "&ACMEContact=postmaster%40zelmora.test&ACMEChallenge=tls-alpn-01"
             "&ACMEKeyType=rsa-2048&ACMEReuseKey=1",
             b"tls-alpn-01", "Main",
             r"(?s)^(?=.*ACMEDirectoryURL = \"?https://127\.0\.0\.1:9/dir\"?;)"
             r"(?=.*ACMEChallenge = tls-alpn-01;)(?=.*ACMEKeyType = rsa-2048;)"
             r"(?=.*ACMEReuseKey = YES;)"),
            ("/Settings/Obscure.html",
             "TempFilesLogLevel=1&DNRLogLevel=2&DNSTimeout=7&DequeuerWaitTime=60"
             "&DequeuerLogLevel=2&EnqueuerLogLevel=1&DNSServers=&QueueSizeLimit=7000"
             "&QueueMemoryLimit=3000&InFlowDelay=250&DNSUpdateServer=127.0.0.1%3A5353"
             "&DNSUpdateZone=&DNSUpdateKeyName=zelmora-key&DNSUpdateKeyAlgorithm=hmac-sha512"
             "&DNSUpdateKeyFile=Settings%2Fdns-update.key",
             b'NAME="DNSServers" VALUE=""', "Main",
             r"(?s)^(?=.*DNSTimeout = 7s;)(?=.*QueueSizeLimit = 7000;)"
             r"(?=.*QueueMemoryLimit = 3000;)(?=.*InFlowDelay = 250;)"
             r'(?=.*DNSUpdateServer = "?127\.0\.0\.1:5353"?;)'
             r"(?=.*DNSUpdateKeyAlgorithm = \"?hmac-sha512\"?;)(?!.*DNSUpdateZone)"),
            ("/Settings/IPAddresses.html",
             "BlackListed=10.0.0.1%0D%0A10.1.0.0+-+10.1.255.255+%3B+a+range%0D%0A"
             "&ClientHosts=&RBLDomain=rbl.example",
             b"10.1.0.0", "IPLists", r"RBLDomain = rbl\.example;"),
            ("/Settings/Router.html", "Router=postmaster+%3D+admin%0D%0A&Log=2",
             b"postmaster&#32;=&#32;admin", "Router", r"LogLevel = 2;"),
            ("/Settings/SMTP.html",
             "Log=3&ForeignServer=%s&UseForeignServer=1&RelayStrangers=1&InputSizeLimit=1048576"
             "&MaxOutputChannels=5&ChannelsPerHost=2&MaxAttemptsTime=86400&DelayFailedTime=900"
             "&StartParallel=60&WakeupInterval=600&BackupServer=&MaxRecipients=200"
             "&PortNumber=%d&MaxInputChannels=10&DMARCEnforce=1&RelayAddressOrder=1"
             % (relay, self.server_.ports["SMTP"]),
             relay.encode(), "SMTP",
             r"(?s)^(?=.*ForeignServer = %s;)(?=.*DMARCEnforce = YES;)(?=.*SenderChecks = NO;)"
             r"(?=.*RelayAddressOrder = \"IPv6 first\";)" % re.escape(relay)),
            ("/Monitor/LogList.html", "Set=1&SwapInterval=3600&DeleteInterval=259200&SizeLimit=-1",
             b'<OPTION VALUE="3600" SELECTED', "Log", r"SwapInterval = 1h;"),
        ]
        for page, query, shown, settings, stored in cases:
            with self.subTest(page=page):
                line, headers, body = split_answer(exchange(self.admin_port, get(page, self.master)))
                self.assertEqual(line, "HTTP/1.0 200 OK", body)
                self.assertNotIn(b"^", body.replace(b"^$", b""))
                line, _, body = split_answer(self.post(page, query))
                self.assertEqual(line, "HTTP/1.0 200 OK")
                self.assertIn(b"Updated", body)
                self.assertIn(shown, body)
                self.assertRegex(self.settings_text(settings), stored)
        # The list texts are kept as they were sent, in files of their own.
        with open(self.server_.path("Settings", "BlackListed.data"), "rb") as handle:
            self.assertEqual(handle.read(), b"10.0.0.1\r\n10.1.0.0 - 10.1.255.255 ; a range\r\n")
        # Applied to the running server, not only written: the relay switch and the name.
        self.assertIn(b'NAME="UseForeignServer" VALUE="1" CHECKED', exchange(
            self.admin_port, get("/Settings/SMTP.html", self.master)))
        with smtplib.SMTP("127.0.0.1", self.server_.ports["SMTP"], timeout=20) as client:
            code, text = client.ehlo("client.test")
        self.assertEqual(code, 250)
        self.assertTrue(text.startswith(b"other.zelmora.test"), text)

    def metrics(self):
        line, headers, body = split_answer(
            exchange(self.admin_port, get("/Monitor/metrics", basic(VIEWER, VIEWER_PASSWORD))))
        self.assertEqual(line, "HTTP/1.0 200 OK")
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"))
        text = body.decode("utf-8")
        samples = parse_metrics(text)
        if "/usr/lib/python3/dist-packages" not in sys.path:
            sys.path.append("/usr/lib/python3/dist-packages")  # the Debian package
        try:
            from prometheus_client.parser import text_string_to_metric_families
        except ImportError:
            text_string_to_metric_families = None
        if text_string_to_metric_families is not None:
            # The reference parser reads the same samples.
            count = sum(len(family.samples) for family in text_string_to_metric_families(text))
            self.assertEqual(count, len(samples))
        return samples

    def test_metrics_move_when_mail_is_sent(self):
        before = self.metrics()
        self.assertEqual(exchange(self.admin_port, get("/Monitor/metrics"))[:25],
                         b"HTTP/1.0 401 Unauthorized")
        with smtplib.SMTP("127.0.0.1", self.server_.ports["SMTP"], timeout=20) as client:
            client.ehlo("client.test")
            client.mail("sender@client.test")
            self.assertEqual(client.rcpt("nobody@" + DOMAIN)[0], 550)
            self.assertEqual(client.rcpt(VIEWER + "@" + DOMAIN)[0], 250)
            self.assertEqual(client.data(b"Subject: counted\r\n\r\nbody\r\n")[0], 250)
        client = poplib.POP3("127.0.0.1", self.server_.ports["POP"], timeout=20)
        try:
            client.user(VIEWER)
            with self.assertRaises(poplib.error_proto):
                client.pass_("wrong")
        finally:
            client.close()
        exchange(self.admin_port, get("/Monitor/metrics", basic(VIEWER, "wrong")))

        def grown(name, label=(), by=1):
            return self.metrics()[(name, label)] >= before[(name, label)] + by
        self.assertTrue(zelmora_harness.wait_until(
            lambda: grown("zelmora_recipients_delivered_locally_total")))
        for name, label in [
                ("zelmora_messages_received_total", ()),
                ("zelmora_smtp_refused_total", (("reason", "unknown_recipient"),)),
                ("zelmora_logins_refused_total", (("protocol", "pop3"),)),
                ("zelmora_logins_refused_total", (("protocol", "http"),))]:
            self.assertTrue(grown(name, label), (name, label))
        after = self.metrics()
        self.assertEqual(after[("zelmora_recipients_relayed_total", ())],
                         before[("zelmora_recipients_relayed_total", ())])
        # This request's own session is open while the page is made.
        self.assertGreaterEqual(after[("zelmora_open_sessions", (("protocol", "http"),))], 1)
        # A session on a TLS port is a session of its protocol too.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.server_.ports["POPTLS"]),
                                      timeout=20) as raw:
            with context.wrap_socket(raw) as pop_tls:
                self.assertTrue(pop_tls.recv(512).startswith(b"+OK"))
                self.assertEqual(
                    self.metrics()[("zelmora_open_sessions", (("protocol", "pop3"),))], 1)
        self.assertIn(("zelmora_queue_oldest_age_seconds", ()), after)

    def test_refused_values_change_nothing(self):
        # (page, query that holds one refused value)
        cases = [
            ("/Settings/General.html", "DomainName=not+a+host%3C&Log=1"),
            ("/Settings/General.html", "Log=9"),
            ("/Settings/General.html", "Log=1&PublicAddress=198.51.100.256"),
            ("/Settings/General.html", "Log=1&PublicAddress=mail.zelmora.test"),
            ("/Settings/General.html", "Log=1&ACMEChallenge=http-02"),
            ("/Settings/General.html", "Log=1&ACMEKeyType=ed25519"),
            ("/Settings/General.html", "Log=1&ACMEDirectoryURL=http%3A%2F%2Fca.example%2Fdir"),
            ("/Settings/Obscure.html", "DNRLogLevel=1&DNSTimeout=0"),
            ("/Settings/Obscure.html", "DNRLogLevel=1&DNSServers=not-an-address"),
            ("/Settings/Obscure.html", "DNRLogLevel=1&QueueMemoryLimit=99"),
            ("/Settings/Obscure.html", "DNRLogLevel=1&InFlowDelay=10001"),
            ("/Settings/Obscure.html", "DNRLogLevel=1&DNSUpdateKeyAlgorithm=hmac-md5"),
            ("/Settings/Obscure.html", "DNRLogLevel=1&DNSUpdateServer=ns.example.test"),
            ("/Settings/SMTP.html", "Log=3&ForeignServer=x.example&MaxOutputChannels=5"
                                    "&ChannelsPerHost=11"),
            ("/Settings/SMTP.html", "Log=3&ForeignServer=x.example&PortNumber=70000"),
            ("/Settings/SMTP.html", "Log=3&ForeignServer=x.example&ProxyProtocol=10.0.0.0/33"),
            # Cut at the field's 500 characters this would still be a list, of other addresses.
            ("/Settings/SMTP.html", "Log=3&ForeignServer=x.example&ProxyProtocol="
                                    + "10.0.0.1,+" * 50 + "10.0.0.123"),
            ("/Settings/Access.html", "IMAPChannels=5&IMAPProxyProtocol=proxy.example"),
            ("/Settings/SMTP.html", "Log=3&ForeignServer=x.example&RelayAddressOrder=3"),
            ("/Monitor/LogList.html", "Set=1&SwapInterval=60&DeleteInterval=259200&SizeLimit=-1"),
        ]
        for page, query in cases:
            with self.subTest(page=page, query=query):
                before = exchange(self.admin_port, get(page, self.master))
                answer = self.post(page, query)
                self.assertIn(b"Illegal&#32;Parameter&#32;Value", answer)
                after = exchange(self.admin_port, get(page, self.master))
                # The page shows the same settings as before (the clock on General moves, the
                # log files grow). The page writes the clock's spaces as "&#32;".
                strip = re.compile(rb"\w{3},(?: |&#32;)\d\d(?: |&#32;)\w{3}(?: |&#32;)\d{4}"
                                   rb"(?: |&#32;)[\d:]{8}(?: |&#32;)[+-]\d{4}|\d+K<")
                self.assertEqual(strip.sub(b"", after), strip.sub(b"", before))

    def test_hostile_requests(self):
        before = self.settings_text("POP") if os.path.exists(
            self.server_.path("Settings", "POP.settings")) else None
        hostile = "%3Cscript%3Ealert(%27x%27)%3C/script%3E%22%5E0"
        access = "/Settings/Access.html"
        token = token_of(exchange(self.admin_port, get(access, self.master)))
        viewer_token = token_of(exchange(self.admin_port, get(
            "/Monitor/LogList.html", basic(VIEWER, VIEWER_PASSWORD))))
        self.assertTrue(token and viewer_token and token != viewer_token)

        def form(query, form_token=token, extra=""):
            return post_request(access, "Token=%s&%s" % (form_token, query), self.master, extra)
        cases = [
            # (name, port, request, expected status line or None, texts the answer must lack)
            ("markup in a numeric field", self.admin_port, form("POPChannels=" + hostile),
             "HTTP/1.0 200 OK", [b"<script>", b"^0"]),
            ("out of range", self.admin_port, form("POPChannels=100001"), "HTTP/1.0 200 OK", []),
            ("cross-site referer", self.admin_port,
             form("POPChannels=0", extra="Referer: http://evil.example/page.html\r\n"),
             "HTTP/1.0 403 Forbidden", []),
            ("cross-site origin", self.admin_port,
             form("POPChannels=0", extra="Origin: http://127.0.0.1:1\r\n"),
             "HTTP/1.0 403 Forbidden", []),
            # A browser that names no origin at all: the token is what tells.
            ("no token", self.admin_port,
             post_request(access, "POPChannels=0", self.master), "HTTP/1.0 403 Forbidden", []),
            ("wrong token", self.admin_port, form("POPChannels=0", "0" * 32),
             "HTTP/1.0 403 Forbidden", []),
            ("another login's token", self.admin_port, form("POPChannels=0", viewer_token),
             "HTTP/1.0 403 Forbidden", []),
            ("a change sent by GET", self.admin_port,
             get(access + "?POPChannels=0&Token=" + token, self.master), "HTTP/1.0 200 OK", []),
            ("oversized header", self.admin_port,
             "GET /default.html HTTP/1.0\r\n" + "X-Fill: " + "a" * 70000 + "\r\n\r\n",
             "HTTP/1.0 431 Request Header Fields Too Large", []),
            ("oversized request line", self.admin_port,
             "GET /default.html?" + "a" * 70000 + " HTTP/1.0\r\n\r\n",
             "HTTP/1.0 414 URI Too Long", []),
            ("sub-folder name", self.user_port, get("/sub/default.gif"), None, []),
            ("parent folder", self.user_port, get("/../WebAdmin/style.css"), None, []),
            ("hidden name", self.admin_port, get("/.htaccess"), None, []),
            ("backslash", self.user_port, get("/..\\zelmora"), None, []),
        ]
        # Another method never runs a page, whatever it carries: the known ones are refused
        # with the methods that are served, the others are not implemented.
        for method in ("PUT", "DELETE", "TRACE", "PATCH", "CONNECT", "OPTIONS", "FOO", "get"):
            known = method.isupper() and method != "FOO"
            cases.append(("method " + method, self.admin_port,
                          get(access + "?POPChannels=0&Token=" + token, self.master,
                              method=method),
                          "HTTP/1.0 405 Method Not Allowed" if known
                          else "HTTP/1.0 501 Not Implemented", []))
        for name, port, request, status, absent in cases:
            with self.subTest(case=name):
                answer = exchange(port, request)
                if status is None:
                    self.assertEqual(answer, b"")
                    continue
                line, headers, _ = split_answer(answer)
                self.assertEqual(line, status)
                if name.startswith("method") and " 405 " in status:
                    self.assertEqual(headers.get("allow"), "GET, HEAD, POST")
                for text in absent:
                    self.assertNotIn(text, answer)
                if "range" in name or "markup" in name:
                    # The result text is escaped like any other, blanks included.
                    self.assertIn(b"Illegal&#32;Parameter&#32;Value", answer)
        after = self.settings_text("POP") if os.path.exists(
            self.server_.path("Settings", "POP.settings")) else None
        self.assertEqual(after, before)
        # The log is written by its own thread: wait for the line.
        self.assertTrue(zelmora_harness.wait_until(
            lambda: "Unknown Method" in self.server_.log_text()))

    def test_oversized_body_is_refused_unread(self):
        # The status comes from the header alone; the client that goes on sending reads it
        # instead of a reset.
        head = post_request("/Settings/Access.html", b"", self.master).replace(
            b"Content-Length: 0", b"Content-Length: %d" % (50 * 1024 * 1024))
        with socket.create_connection(("127.0.0.1", self.admin_port), timeout=20) as connection:
            connection.sendall(head + b"Token=x&POPChannels=0&" + b"a" * (256 * 1024))
            answer = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.0 413 Content Too Large\r\n"), answer[:100])

    def test_monitor_realm_only_looks_at_logs(self):
        old_log = self.server_.path("SystemLogs", "2001-01-01.log")
        with open(old_log, "w", encoding="ascii") as handle:
            handle.write("00:00:00.00 0 SYSTEM an old line\n")
        log_settings = "Set=1&SwapInterval=3600&DeleteInterval=259200&SizeLimit=-1"
        viewer = basic(VIEWER, VIEWER_PASSWORD)
        refused = b"Only&#32;an&#32;administrator&#32;with&#32;the&#32;ServerSettings&#32;right"
        for name, query in [("settings", log_settings), ("delete", "Delete=1&DLog=2001-01-01")]:
            with self.subTest(case=name):
                before = self.settings_if_any("Log")
                answer = self.post("/Monitor/LogList.html", query, viewer)
                self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK"), answer[:100])
                self.assertIn(refused, answer)
                self.assertEqual(self.settings_if_any("Log"), before)
        self.assertTrue(os.path.exists(old_log))
        # "ServerSettings" (here "Master") may.
        self.assertIn(b"Updated", self.post("/Monitor/LogList.html", "Delete=1&DLog=2001-01-01"))
        self.assertFalse(os.path.exists(old_log))
        self.assertIn(b"Updated", self.post("/Monitor/LogList.html", log_settings))
        self.assertRegex(self.settings_text("Log"), r"SwapInterval = 1h;")

    def test_hostile_text_is_shown_escaped(self):
        raw = '<script>"^0'
        encoded = urllib.parse.quote(raw, safe="")
        shown = b"&lt;script&gt;&quot;&#94;0"
        # A line in the log that holds the text: a refused POP3 login names its user. The
        # start waited for the HTTP port only; each listener opens on a thread of its own.
        self.assertTrue(zelmora_harness.accepts_connections(self.server_.ports["POP"]))
        client = poplib.POP3("127.0.0.1", self.server_.ports["POP"], timeout=20)
        try:
            client.user(raw)
            with self.assertRaises(poplib.error_proto):
                client.pass_("wrong")
        finally:
            client.close()
        self.assertTrue(zelmora_harness.wait_until(lambda: raw in self.server_.log_text()))
        log_list = exchange(self.admin_port, get("/Monitor/LogList.html", self.master))
        log_name = re.search(rb'HREF="Log/([^"]+)\.html"', log_list).group(1).decode()
        # (what stores or sends the text, the pages that must show it escaped, what they show:
        # the escaped text, or None where the text is refused and shown nowhere)
        marked = b"&lt;script&gt;*ERROR*&quot;&#94;0"
        # (the form's page and fields, or a log view's query read by GET)
        cases = [
            ("/Settings/SMTP.html", "Log=3&ForeignServer=" + encoded, ["/Settings/SMTP.html"],
             shown),
            ("/Settings/IPAddresses.html", "RBLDomain=%s&BlackListed=10.0.0.1+%%3B+%s"
             "&ClientHosts=" % (encoded, encoded), ["/Settings/IPAddresses.html"], shown),
            ("/Settings/IPAddresses.html", "BlackListed=" + encoded, [], b"*ERROR*&lt;script&gt;"),
            ("/Settings/Router.html", "Router=" + encoded, [], marked),
            ("/Settings/Router.html", "Test=1&TestType=0&TestAddress=" + encoded, [], shown),
            ("/Settings/General.html", "DomainName=" + encoded, ["/Settings/General.html"], None),
            ("/Monitor/LogList.html", "Filter=" + encoded, [], shown),
            ("/Monitor/Log/%s.html?" % log_name, "Filter=script&Log=5&From=*&Till=*", [], shown),
            ("/Monitor/Log/%s.html?" % log_name, "Filter=" + encoded, [], shown),
        ]
        for page, query, pages, expected in cases:
            with self.subTest(page=page, query=query):
                if page.endswith("?"):
                    answers = [exchange(self.admin_port, get(page + query, self.master))]
                else:
                    answers = [self.post(page, query)]
                answers += [exchange(self.admin_port, get(path, self.master)) for path in pages]
                for answer in answers:
                    self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK"), answer[:200])
                    if expected is not None:
                        self.assertIn(expected, answer)
                    self.assertNotIn(b"<script", answer.lower())
                    self.assertNotIn(b"^0", answer)
        # The refused domain name went nowhere.
        self.assertNotIn("script", self.settings_text("Main"))

    def test_refused_login_waits_the_login_delay(self):
        self.server_.write_settings("Main", {"DomainName": DOMAIN, "LoginFailureDelay": "1"})
        self.server_.stop()
        self.server_.start()
        self.assertIsNotNone(self.server_.wait_for_log(STARTED), self.server_.console())
        self.assertTrue(zelmora_harness.wait_until(lambda: self.answers(self.admin_port)))
        # Every refusal takes the same time, so the time tells nothing: a right password
        # without the realm's right is not told from a wrong one.
        for name, authorization, status in [
                ("wrong password", basic("postmaster", "x"), b"HTTP/1.0 401 Denied"),
                ("no such account", basic("nobody", "x"), b"HTTP/1.0 401 Denied"),
                ("right password, no right", basic(VIEWER, VIEWER_PASSWORD),
                 b"HTTP/1.0 401 Denied"),
                ("no credentials", None, b"HTTP/1.0 401 Unauthorized")]:
            with self.subTest(case=name):
                started = time.monotonic()
                answer = exchange(self.admin_port, get("/Settings/Access.html", authorization))
                self.assertTrue(answer.startswith(status), answer[:40])
                self.assertGreaterEqual(time.monotonic() - started, 0.9)


if __name__ == "__main__":
    zelmora_harness.main()
