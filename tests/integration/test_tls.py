"""TLS on every protocol with real clients: Python's smtplib, poplib and imaplib (STARTTLS, STLS
and the ports of implicit TLS), swaks and AUTH on the submission ports, curl, openssl s_client
and fetchmail; the server's certificate is checked wherever the client can. Also the STARTTLS
injection, the AUTH rules (no AUTH before TLS, a wrong password refused after the delay, relaying
only for a session that logged in), the certificate made at the first start and reloaded on
SIGHUP without dropping a session, and handshakes that fail or stall."""

import base64
import hashlib
import imaplib
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_web as web  # noqa: E402

USER = "user@" + mail.DOMAIN
SENDER = "sender@client.test"
TIMEOUT = 30
LOGIN_DELAY = 1  # seconds; the refusal delay of this test's servers
WRONG_PASSWORD = "not the Secret 42"
TEAM = "team@client.test"
# An address literal outside this machine: relaying to it needs no DNS, only the right to relay.
REMOTE = "someone@[192.0.2.1]"


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=TIMEOUT * 2, **kwargs)


def message(subject, sender=SENDER):
    return "From: %s\r\nTo: %s\r\nSubject: %s\r\n\r\nbody of %s\r\n" % (sender, USER, subject,
                                                                         subject)


def plain_credentials(user, password):
    return base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()


class TLSTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.mail_server = mail.prepare(self, accounts=("user", "boss"), smtp={"LogLevel": "5"},
                                        main={"LoginFailureDelay": str(LOGIN_DELAY),
                                              "TLSHandshakeTimeOut": "1"})
        # "user" may also send as the team; "boss" may send as anyone.
        mail.run_admin(self.mail_server.base, "account-set", "user", "SendAs=" + TEAM)
        self.mail_server.write_settings("Access", {"postmaster": ["Master"], "boss": ["Master"]})
        mail.start(self, self.mail_server)
        self.ports = self.mail_server.ports
        for name in ("Submission", "Submissions", "POPTLS", "IMAPTLS", "HTTPAdminTLS"):
            self.assertTrue(zelmora_harness.accepts_connections(self.ports[name]), name)
        self.context = ssl.create_default_context(cafile=self.mail_server.tls_certificate)
        self.scratch = tempfile.mkdtemp(prefix="zelmora-tls-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def arrived(self, subjects):
        inbox = mail.inbox_path(self.mail_server, "user")

        def all_there():
            texts = b"\n".join(mail.inbox_messages(inbox))
            return all(("Subject: " + s).encode() in texts for s in subjects)
        return mail.wait_until(all_there)

    # ---- Python's clients ------------------------------------------------------------------

    def test_python_clients_over_starttls_and_implicit_tls(self):
        port = self.mail_server.smtp_port
        with smtplib.SMTP("127.0.0.1", port, "client.test", timeout=TIMEOUT) as client:
            client.starttls(context=self.context)
            self.assertEqual(client.sendmail(SENDER, [USER], message("starttls 25")), {})
        with smtplib.SMTP("127.0.0.1", self.ports["Submission"], "client.test",
                          timeout=TIMEOUT) as client:
            client.starttls(context=self.context)
            client.login("user", mail.PASSWORD)
            self.assertEqual(client.sendmail(USER, [USER], message("submission 587", USER)), {})
        with smtplib.SMTP_SSL("127.0.0.1", self.ports["Submissions"], "client.test",
                              timeout=TIMEOUT, context=self.context) as client:
            client.login("user", mail.PASSWORD)
            self.assertEqual(client.sendmail(USER, [USER], message("submissions 465", USER)), {})
        subjects = ["starttls 25", "submission 587", "submissions 465"]
        self.assertTrue(self.arrived(subjects))
        self.assertIsNotNone(self.mail_server.wait_for_log(
            r"authenticated sender 'user': MAIL FROM <%s>" % re.escape(USER)))

        pop = poplib.POP3("127.0.0.1", self.mail_server.pop_port, timeout=TIMEOUT)
        self.assertIn("STLS", pop.capa())
        pop.stls(context=self.context)
        pop.user("user")
        pop.pass_(mail.PASSWORD)
        self.assertEqual(pop.stat()[0], 3)
        pop.quit()
        pop = poplib.POP3_SSL("127.0.0.1", self.ports["POPTLS"], timeout=TIMEOUT,
                              context=self.context)
        pop.user("user")
        pop.pass_(mail.PASSWORD)
        self.assertEqual(pop.stat()[0], 3)
        pop.quit()

        imap = imaplib.IMAP4("127.0.0.1", self.mail_server.imap_port, timeout=TIMEOUT)
        self.assertIn("STARTTLS", imap.capabilities)
        imap.starttls(ssl_context=self.context)
        imap.login("user", mail.PASSWORD)
        self.assertEqual(imap.select("INBOX"), ("OK", [b"3"]))
        imap.logout()
        imap = imaplib.IMAP4_SSL("127.0.0.1", self.ports["IMAPTLS"], ssl_context=self.context,
                                 timeout=TIMEOUT)
        imap.login("user", mail.PASSWORD)
        self.assertEqual(imap.select("INBOX"), ("OK", [b"3"]))
        imap.logout()
        # Every connection logged its protocol and cipher.
        self.assertIsNotNone(self.mail_server.wait_for_log(r"TLS started as server: TLSv1\.3 "))

    # ---- swaks and AUTH --------------------------------------------------------------------

    def test_swaks_submits_with_auth_on_587_and_465(self):
        self.require("swaks")
        cases = [("Submission", "--tls", "PLAIN"), ("Submission", "--tls", "LOGIN"),
                 ("Submissions", "--tls-on-connect", "PLAIN"),
                 ("Submissions", "--tls-on-connect", "LOGIN")]
        subjects = []
        for port_name, tls, mechanism in cases:
            with self.subTest(port=port_name, auth=mechanism):
                subject = "swaks %s %s" % (port_name, mechanism)
                subjects.append(subject)
                result = run(["swaks", "--server", "127.0.0.1", "--port",
                              str(self.ports[port_name]), tls, "--auth", mechanism,
                              "--auth-user", "user", "--auth-password", mail.PASSWORD,
                              "--helo", "client.test", "--from", USER, "--to", USER,
                              "--header", "Subject: " + subject, "--timeout", str(TIMEOUT)])
                output = result.stdout.decode("latin-1")
                self.assertEqual(result.returncode, 0, output + result.stderr.decode())
                self.assertIn("235 authentication successful", output)
                # AUTH was offered only once TLS was on.
                if tls == "--tls":
                    before_tls = output.split("STARTTLS", 1)[0]
                    self.assertNotIn("AUTH PLAIN", before_tls)
        self.assertTrue(self.arrived(subjects))

    def test_auth_rules_on_the_submission_port(self):
        port = self.ports["Submission"]
        with mail.SMTPConversation(port) as plain:
            ehlo = plain.command("EHLO client.test")
            self.assertIn("250-STARTTLS", ehlo)
            self.assertNotIn("AUTH", ehlo)
            self.assertEqual(plain.command("AUTH PLAIN " + plain_credentials("user",
                                                                             mail.PASSWORD)),
                             "530 Must issue a STARTTLS command first\r\n")
        # A wrong password is refused after the delay; the right one is then taken.
        with smtplib.SMTP("127.0.0.1", port, "client.test", timeout=TIMEOUT) as client:
            client.starttls(context=self.context)
            client.ehlo("client.test")
            started = time.monotonic()
            with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                client.login("user", WRONG_PASSWORD)
            self.assertGreaterEqual(time.monotonic() - started, LOGIN_DELAY)
            self.assertEqual(refused.exception.smtp_code, 535)
            client.login("user", mail.PASSWORD)
        self.assertNotIn(WRONG_PASSWORD, self.mail_server.log_text())
        self.assertNotIn(mail.PASSWORD, self.mail_server.log_text())

    def submitted(self, login, sender, header_from, subject):
        """A message submitted on 587 after STARTTLS and a login as `login`: the replies to
        MAIL FROM and to the end of the text (None when MAIL was refused)."""
        with smtplib.SMTP("127.0.0.1", self.ports["Submission"], "client.test",
                          timeout=TIMEOUT) as client:
            client.starttls(context=self.context)
            client.ehlo("client.test")
            client.login(login, mail.PASSWORD)
            mail_reply = client.docmd("MAIL FROM:<%s>" % sender)
            if mail_reply[0] != 250:
                return mail_reply, None
            self.assertEqual(client.rcpt(USER)[0], 250)
            text = "Subject: %s\r\n\r\nbody\r\n" % subject
            if header_from is not None:
                text = "From: %s\r\n" % header_from + text
            try:
                return mail_reply, client.data(text.encode())
            except smtplib.SMTPDataError as refused:
                return mail_reply, (refused.smtp_code, refused.smtp_error)

    def test_a_logged_in_user_sends_only_as_itself(self):
        other = "boss@" + mail.DOMAIN
        cases = [
            # (login, MAIL FROM, From: header or None, reply to MAIL, reply to the text)
            ("user", USER, USER, 250, 250),
            ("user", USER.upper(), '"The User" <%s>' % USER, 250, 250),
            ("user", TEAM, "Team <%s>" % TEAM, 250, 250),
            ("user", "", USER, 250, 250),
            ("user", USER, None, 250, 553),
            ("user", other, None, 553, None),
            ("user", "user@client.test", None, 553, None),
            ("user", USER, other, 250, 553),
            ("user", USER, "%s,\r\n ceo@bank.test" % USER, 250, 553),
            ("user", USER, "%s\r\nFrom: ceo@bank.test" % USER, 250, 553),
            ("user", USER, "undisclosed:;", 250, 553),
            ("user", USER, "%s\r\nSender: ceo@bank.test" % USER, 250, 553),
            ("user", USER, "%s\r\nResent-From: ceo@bank.test" % USER, 250, 553),
            # A source route is no part of the address readers show: this is the user's own.
            ("user", USER, "<@bank.test:%s>" % USER, 250, 250),
            ("boss", "ceo@bank.test", "The CEO <ceo@bank.test>", 250, 250),
        ]
        delivered, refused = [], []
        for number, (login, sender, header_from, mail_code, text_code) in enumerate(cases):
            subject = "sent as %d" % number
            with self.subTest(login=login, sender=sender, header_from=header_from):
                mail_reply, text_reply = self.submitted(login, sender, header_from, subject)
                self.assertEqual(mail_reply[0], mail_code, mail_reply)
                final = text_reply if text_code is not None else mail_reply
                if final[0] == 553:
                    self.assertTrue(final[1].startswith(b"5.7.1 "), final)
                    refused.append(subject)
                else:
                    self.assertEqual(text_reply[0], text_code, text_reply)
                    delivered.append(subject)
        self.assertTrue(self.arrived(delivered))
        texts = b"\n".join(mail.inbox_messages(mail.inbox_path(self.mail_server, "user")))
        for subject in refused:
            self.assertNotIn(("Subject: %s\r\n" % subject).encode(), texts)
        # The trace header tells the login and TLS (RFC 3848).
        self.assertEqual(texts.count(b"\r\n  with ESMTPSA id "), len(delivered))

    def test_auth_secrets_never_reach_the_log(self):
        secret = "Tr0ub4dor&3 horse"
        b64 = lambda text: base64.b64encode(text.encode()).decode()  # noqa: E731
        plain = plain_credentials("user", secret)
        smtp, submission = self.mail_server.smtp_port, self.ports["Submission"]
        cases = [
            # (port, STARTTLS first, the lines sent, one reply each)
            (smtp, False, ["AUTH PLAIN " + plain]),
            (smtp, False, ["AUTH LOGIN", b64("user"), b64(secret)]),
            (smtp, False, ["auth login " + b64("user"), b64(secret)]),
            (submission, False, ["AUTH PLAIN " + plain]),
            (submission, False, ["AUTH PLAIN", plain]),
            (submission, False, ["AUTH LOGIN", b64("user"), b64(secret)]),
            (submission, True, ["AUTH LOGIN", b64("user"), b64(secret)]),
            (submission, True, ["AUTH CRAM-MD5", b64("user " + secret)]),
            (submission, True, ["AUTH LOGIN " + b64("user"), "*", b64(secret)]),
        ]
        for port, tls, lines in cases:
            with self.subTest(port=port, tls=tls, lines=lines[0]):
                with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
                    sock = raw
                    reader = sock.makefile("rb")
                    while not reader.readline().startswith(b"220 "):
                        pass
                    if tls:
                        sock.sendall(b"STARTTLS\r\n")
                        self.assertTrue(reader.readline().startswith(b"220 "))
                        sock = self.context.wrap_socket(raw, server_hostname="127.0.0.1")
                        reader = sock.makefile("rb")
                    for line in lines + ["NOOP"]:
                        sock.sendall(line.encode() + b"\r\n")
                        self.assertTrue(reader.readline(), line)
                    sock.sendall(b"QUIT\r\n")
                    self.assertTrue(reader.readline().startswith(b"221 "))
        # The commands around the exchanges are still logged whole (the log is written by a
        # thread of its own: the last session's lines are waited for).
        self.assertTrue(mail.wait_until(
            lambda: self.mail_server.log_text().count("Input: NOOP") == len(cases)))
        log = self.mail_server.log_text()
        for hidden in (secret, b64(secret), plain, b64("user " + secret)):
            self.assertNotIn(hidden, log)
        self.assertEqual(len(re.findall(r"Input: (?i:auth) (PLAIN|LOGIN|login|CRAM-MD5) \*\*\*",
                                        log)), len(cases))

    def test_refused_smtp_and_password_logins_are_counted(self):
        def refused(protocol):
            answer = web.WebClient(self.ports["HTTP"], "boss", mail.PASSWORD).get(
                "/Monitor/metrics")
            self.assertEqual(answer.status, 200, answer.status_line)
            found = re.search(r'^zelmora_logins_refused_total\{protocol="%s"\} (\d+)$'
                              % protocol, answer.body, re.M)
            self.assertIsNotNone(found, answer.body)
            return int(found.group(1))
        before = refused("smtp"), refused("password")
        with smtplib.SMTP("127.0.0.1", self.ports["Submission"], "client.test",
                          timeout=TIMEOUT) as client:
            client.starttls(context=self.context)
            client.ehlo("client.test")
            self.assertEqual(client.docmd("AUTH PLAIN " + plain_credentials(
                "user", WRONG_PASSWORD))[0], 535)
        with socket.create_connection(("127.0.0.1", self.ports["PWD"]), timeout=TIMEOUT) as pwd:
            reader = pwd.makefile("rb")
            self.assertTrue(reader.readline().startswith(b"200 "))
            pwd.sendall(b"USER user\r\n")
            self.assertTrue(reader.readline().startswith(b"300 "))
            pwd.sendall(("PASS %s\r\n" % WRONG_PASSWORD).encode())
            self.assertTrue(reader.readline().startswith(b"500 "))
        self.assertEqual((refused("smtp"), refused("password")), (before[0] + 1, before[1] + 1))

    def test_only_a_logged_in_session_relays_for_a_stranger(self):
        port = self.ports["Submission"]
        for login in (False, True):
            with self.subTest(login=login):
                with smtplib.SMTP("127.0.0.1", port, "client.test", timeout=TIMEOUT,
                                  source_address=("127.0.0.2", 0)) as client:
                    client.starttls(context=self.context)
                    client.ehlo("client.test")
                    if login:
                        client.login("user", mail.PASSWORD)
                    self.assertEqual(client.mail(USER if login else SENDER)[0], 250)
                    code, text = client.rcpt(REMOTE)
                    self.assertEqual(code, 250 if login else 571, text)
        # Port 25 is unchanged: no AUTH, and the stranger may not relay there.
        with mail.SMTPConversation(self.mail_server.smtp_port, source="127.0.0.2") as plain:
            self.assertNotIn("AUTH", plain.command("EHLO client.test"))
            self.assertTrue(plain.command("MAIL FROM:<%s>" % SENDER).startswith("250"))
            self.assertTrue(plain.command("RCPT TO:<%s>" % REMOTE).startswith("571"))

    # ---- The STARTTLS injection ------------------------------------------------------------

    def test_command_pipelined_behind_starttls_gets_no_reply(self):
        with socket.create_connection(("127.0.0.1", self.mail_server.smtp_port),
                                      timeout=TIMEOUT) as raw:
            reader = raw.makefile("rb")
            self.assertTrue(reader.readline().startswith(b"220-"))
            reader.readline()
            raw.sendall(b"EHLO client.test\r\n")
            while not reader.readline().startswith(b"250 "):
                pass
            raw.sendall(b"STARTTLS\r\nRSET\r\n")
            self.assertEqual(reader.readline(), b"220 Ready to start TLS\r\n")
            # Nothing more in the clear: a plain "250" here would also break the handshake.
            raw.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                raw.recv(100)
            raw.settimeout(TIMEOUT)
            with self.context.wrap_socket(raw, server_hostname="127.0.0.1") as secure:
                secure.sendall(b"NOOP\r\n")
                self.assertEqual(secure.recv(100), b"250 OK\r\n")
        self.assertIsNotNone(self.mail_server.wait_for_log(
            r"bytes sent before the TLS handshake dropped"))

    # ---- Command-line clients --------------------------------------------------------------

    def test_curl_over_tls(self):
        self.require("curl")
        common = ["curl", "-sS", "--max-time", str(TIMEOUT), "--cacert",
                  self.mail_server.tls_certificate]
        source = os.path.join(self.scratch, "message")
        with open(source, "w") as handle:
            handle.write(message("curl smtp"))
        sent = run(common + ["--ssl-reqd", "smtp://127.0.0.1:%d/client.test"
                             % self.mail_server.smtp_port, "--mail-from", SENDER,
                             "--mail-rcpt", USER, "--upload-file", source])
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertTrue(self.arrived(["curl smtp"]))
        login = ["-u", "user:" + mail.PASSWORD, "--ssl-reqd"]
        # curl prefers SASL (AUTH PLAIN) to the greeting's APOP: the account keeps its hash.
        listing = run(common + login + ["pop3://127.0.0.1:%d/" % self.mail_server.pop_port])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertRegex(listing.stdout.decode(), r"^1 \d+")
        fetched = run(common + login + ["imap://127.0.0.1:%d/INBOX;UID=1"
                                        % self.mail_server.imap_port])
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        self.assertIn(b"Subject: curl smtp", fetched.stdout)
        for name in ("HTTPAdminTLS", "HTTPUserTLS"):
            page = run(common + ["-o", os.devnull, "-w", "%{http_code}",
                                 "https://127.0.0.1:%d/" % self.ports[name]])
            self.assertEqual(page.returncode, 0, page.stderr)
            self.assertIn(page.stdout, (b"200", b"401"), name)

    def test_openssl_s_client_starttls(self):
        for protocol, port in (("smtp", self.mail_server.smtp_port),
                               ("pop3", self.mail_server.pop_port),
                               ("imap", self.mail_server.imap_port)):
            with self.subTest(protocol=protocol):
                result = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                              "-starttls", protocol, "-CAfile", self.mail_server.tls_certificate,
                              "-verify_return_error", "-brief"], stdin=subprocess.DEVNULL)
                output = (result.stdout + result.stderr).decode("latin-1")
                self.assertIn("Protocol version: TLSv1.3", output)
                self.assertIn("Verification: OK", output)
                for old in ("-tls1", "-tls1_1"):
                    refused = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                                   "-starttls", protocol, old, "-cipher", "ALL:@SECLEVEL=0",
                                   "-brief"], stdin=subprocess.DEVNULL)
                    self.assertNotEqual(refused.returncode, 0, old)

    def test_fetchmail_over_implicit_tls(self):
        self.require("fetchmail")
        with smtplib.SMTP("127.0.0.1", self.mail_server.smtp_port, "client.test") as client:
            client.sendmail(SENDER, [USER], message("for fetchmail"))
        self.assertTrue(self.arrived(["for fetchmail"]))
        folder = os.path.join(self.scratch, "fetchmail")
        os.makedirs(folder)
        settings = os.path.join(folder, "fetchmailrc")
        with open(settings, "w") as handle:
            # The certificate names the domain: fetchmail checks names, not addresses.
            handle.write('set no syslog\npoll 127.0.0.1 protocol pop3 port %d timeout %d\n'
                         '  user "user" password "%s" is root here fetchall\n'
                         '  mda "/bin/sh -c \'cat > $(mktemp %s/message.XXXXXX)\'"\n'
                         '  ssl sslcertck sslcertfile "%s" sslcommonname "%s"\n'
                         % (self.ports["POPTLS"], TIMEOUT, mail.PASSWORD, folder,
                            self.mail_server.tls_certificate, mail.DOMAIN))
        os.chmod(settings, 0o600)
        result = run(["fetchmail", "-f", settings, "--pidfile", os.path.join(folder, "pid")],
                     env=dict(os.environ, HOME=folder))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        fetched = [name for name in os.listdir(folder) if name.startswith("message.")]
        self.assertEqual(len(fetched), 1)

    # ---- Handshakes that fail --------------------------------------------------------------

    def test_failed_or_stalled_handshake_costs_at_most_the_time_out(self):
        cases = [("garbage", b"EHLO not a ClientHello\r\n"),
                 ("half a record", b"\x16\x03\x01\x02\x00\x01"),
                 ("silent", b"")]
        for label, data in cases:
            with self.subTest(case=label):
                with socket.create_connection(("127.0.0.1", self.ports["Submissions"]),
                                              timeout=TIMEOUT) as raw:
                    started = time.monotonic()
                    if data:
                        raw.sendall(data)
                    # The server closes the connection: at once, or after the 1 s time-out.
                    try:
                        while raw.recv(4096):
                            pass
                    except ConnectionResetError:
                        pass
                    self.assertLess(time.monotonic() - started, 5)
        self.assertIsNotNone(self.mail_server.wait_for_log(
            r" 3 SMTP-\d+\(\[127\.0\.0\.1\]\) TLS handshake with \[127\.0\.0\.1\] failed"))


class CertificateTest(zelmora_harness.ZelmoraTestCase):
    """The certificate a server makes for itself, and a new one taken on SIGHUP."""

    @staticmethod
    def unchecked_context():
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context

    @staticmethod
    def colon_hex(der):
        digest = hashlib.sha256(der).hexdigest().upper()
        return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))

    def fingerprint(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
            with self.unchecked_context().wrap_socket(raw) as secure:
                return self.colon_hex(secure.getpeercert(binary_form=True))

    def test_first_start_makes_a_certificate_and_sighup_reloads_without_dropping(self):
        server = self.server()
        server.write_settings("Main", {"DomainName": mail.DOMAIN, "LogLevel": "5"})
        server.write_settings("IMAP", {"Listener": {"PortNumber": str(zelmora_harness.free_port()),
                                                    "Address": "127.0.0.1"}})
        server.start()
        self.assertIsNotNone(server.wait_for_console(r"SHA-256 fingerprint [0-9A-F:]{95}"),
                             server.console())
        printed = re.search(r"SHA-256 fingerprint ([0-9A-F:]{95})", server.console()).group(1)
        key = server.path("Settings", "TLSPrivateKey.pem")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        port = server.ports["IMAPTLS"]
        self.assertTrue(zelmora_harness.accepts_connections(port))
        self.assertEqual(self.fingerprint(port), printed)

        # A session under TLS stays open across the reload.
        open_session = self.unchecked_context().wrap_socket(
            socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
        self.addCleanup(open_session.close)
        self.assertTrue(open_session.recv(200).startswith(b"* OK"))
        # The administrator names a certificate of his own and sends SIGHUP.
        main = {"DomainName": mail.DOMAIN, "LogLevel": "5"}
        main.update(mail.install_certificate(server))
        server.write_settings("Main", main)
        os.kill(server.process.pid, signal.SIGHUP)
        self.assertIsNotNone(server.wait_for_log(r"SIGHUP received"))
        with open(mail.test_certificate()[0]) as handle:
            expected = self.colon_hex(ssl.PEM_cert_to_DER_cert(handle.read()))
        self.assertTrue(zelmora_harness.wait_until(lambda: self.fingerprint(port) == expected))
        open_session.sendall(b"a NOOP\r\n")
        self.assertEqual(open_session.recv(200), b"a OK completed\r\n")


if __name__ == "__main__":
    zelmora_harness.main()
