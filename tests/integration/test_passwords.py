"""Stored passwords and guessing, against the real binary: a password set now is stored as a
yescrypt hash and logs in over POP3, IMAP, SMTP AUTH, the password server and the web; a clear
password of an older version becomes a hash at its first right login; hashes made by mkpasswd
(the whois package) are imported and log in; APOP works only for an account that allows it;
the postmaster's first password comes from its owner-only file, which goes when the password
is changed. Then the login throttle: a table of attempts from one address across protocols,
after which the accounts it failed on are refused everywhere, even with the right password,
while another account goes on until the address limit, all logged once and counted, and
another loopback address goes on; loopback and a client host (a webmail) counted for their
accounts only; and the slowdown of an account guessed at from many places.
The window's end is tested with a clock of its own in auth/VLoginThrottle_test.cpp. Last, the
daily sending limits of a logged-in sender (the day's end has its clock in
accounts/VAccount_Sending_test.cpp) and the account page that shows them and the last
logins."""

import base64
import html
import imaplib
import os
import poplib
import re
import smtplib
import socket
import ssl
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_web import basic  # noqa: E402

USER = "user"
WRONG = "not the password"
TIMEOUT = 30
OTHER_ADDRESS = "127.0.0.2"  # loopback too, but another client address


def stored(server, name):
    with open(server.path("Accounts", name + ".macnt", "account.settings"),
              encoding="latin-1") as handle:
        return handle.read()


class Logins:
    """One login attempt per protocol against a running server; each returns True when the
    server let the login in."""

    def __init__(self, server, source="127.0.0.1"):
        self.server = server
        self.source = source
        self.context = ssl.create_default_context(cafile=server.tls_certificate)

    def connect(self, port):
        return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                        source_address=(self.source, 0))

    def pop(self, user, password):
        client = poplib.POP3("127.0.0.1", self.server.pop_port, timeout=TIMEOUT)
        try:
            client.user(user)
            client.pass_(password)
            return True
        except poplib.error_proto:
            return False
        finally:
            client.quit()

    def imap(self, user, password):
        client = imaplib.IMAP4("127.0.0.1", self.server.imap_port, timeout=TIMEOUT)
        try:
            client.login(user, password)
            return True
        except imaplib.IMAP4.error:
            return False
        finally:
            client.logout()

    def smtp(self, user, password):
        with smtplib.SMTP("127.0.0.1", self.server.ports["Submission"], "client.test",
                          timeout=TIMEOUT) as client:
            client.starttls(context=self.context)
            client.ehlo("client.test")
            plain = base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()
            return client.docmd("AUTH PLAIN " + plain)[0] == 235

    def pwd(self, user, password):
        with self.connect(self.server.ports["PWD"]) as sock:
            reader = sock.makefile("rb")
            reader.readline()
            sock.sendall(("USER %s\r\n" % user).encode())
            reader.readline()
            sock.sendall(("PASS %s\r\n" % password).encode())
            return reader.readline().startswith(b"200 ")

    def sieve(self, user, password):
        with self.connect(self.server.ports["SIEVE"]) as sock:
            reader = sock.makefile("rb")
            line = reader.readline()
            while line and not line.startswith(b"OK"):  # the capabilities, then OK
                line = reader.readline()
            token = base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()
            sock.sendall(('AUTHENTICATE "PLAIN" "%s"\r\n' % token).encode())
            return reader.readline().startswith(b"OK")

    def web(self, user, password, path="/Monitor/metrics"):
        return self.http_get(path, user, password)[0] == 200

    def http_get(self, path, user, password):
        with self.connect(self.server.ports["HTTP"]) as sock:
            sock.sendall(("GET %s HTTP/1.0\r\nHost: test\r\nAuthorization: %s\r\n\r\n"
                          % (path, basic(user, password))).encode())
            answer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split()[1]), body.decode("utf-8", "replace")


class PasswordStorageTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.server_ = mail.prepare(self, accounts=(USER, "legacy", "apop", "imported"))
        mail.run_admin(self.server_.base, "account-set", "apop", "AllowAPOP=YES")
        mail.run_admin(self.server_.base, "account-password", "apop",
                       stdin=mail.PASSWORD + "\n")
        # A clear password, as an older version stored every one.
        with open(self.server_.path("Accounts", "legacy.macnt", "account.settings"), "w",
                  encoding="latin-1") as handle:
            handle.write('{\n    UseAppPassword = YES;\n    Password = "legacy pass";\n}\n')
        self.server_.write_settings("Access", {USER: ["Monitor"]})
        mail.start(self, self.server_)
        self.logins = Logins(self.server_)

    def test_a_new_password_is_a_yescrypt_hash_and_logs_in_everywhere(self):
        text = stored(self.server_, USER)
        self.assertRegex(text, r'PasswordHash = "?\$y\$')
        self.assertNotIn(mail.PASSWORD, text)
        self.assertNotRegex(text, r"\bPassword =")
        for protocol in ("pop", "imap", "smtp", "pwd", "web"):
            with self.subTest(protocol):
                login = getattr(self.logins, protocol)
                self.assertTrue(login(USER, mail.PASSWORD))
                self.assertFalse(login(USER, WRONG))
        self.assertNotIn(mail.PASSWORD, self.server_.log_text())

    def test_a_clear_password_becomes_a_hash_at_its_first_right_login(self):
        self.assertFalse(self.logins.imap("legacy", "legacy pasS"))
        self.assertIn('Password = "legacy pass"', stored(self.server_, "legacy"))
        self.assertTrue(self.logins.imap("legacy", "legacy pass"))
        text = stored(self.server_, "legacy")
        self.assertNotIn("legacy pass", text)
        self.assertRegex(text, r'PasswordHash = "?\$y\$')
        self.assertTrue(self.logins.pop("legacy", "legacy pass"))
        self.assertIsNotNone(self.server_.wait_for_log("the clear password is stored as a hash"))

    def test_hashes_made_by_mkpasswd_are_imported(self):
        self.require("mkpasswd")
        for method in ("yescrypt", "sha-512", "bcrypt"):
            with self.subTest(method):
                password = "imported by " + method
                made = subprocess.run(["mkpasswd", "-m", method, "--stdin"], input=password,
                                      capture_output=True, text=True, timeout=60, check=True)
                hash_text = made.stdout.strip()
                mail.run_admin(self.server_.base, "account-password", "imported", "--hash",
                               stdin=hash_text + "\n")
                self.assertIn(hash_text, stored(self.server_, "imported"))
                self.assertTrue(self.logins.imap("imported", password))
                self.assertTrue(self.logins.smtp("imported", password))
                self.assertFalse(self.logins.imap("imported", password + "x"))

    def test_apop_only_for_an_account_that_allows_it(self):
        self.assertIn('Password = "%s"' % mail.PASSWORD, stored(self.server_, "apop"))
        for name, works in (("apop", True), (USER, False)):
            with self.subTest(name):
                client = poplib.POP3("127.0.0.1", self.server_.pop_port, timeout=TIMEOUT)
                try:
                    if works:
                        self.assertIn(b"+OK", client.apop(name, mail.PASSWORD))
                    else:
                        with self.assertRaises(poplib.error_proto) as refused:
                            client.apop(name, mail.PASSWORD)
                        # The answer of a wrong password.
                        self.assertEqual(str(refused.exception),
                                         "b'-ERR [AUTH] authentication failed'")
                finally:
                    client.quit()
        self.assertTrue(self.logins.pop(USER, mail.PASSWORD))


class FirstPasswordTest(zelmora_harness.ZelmoraTestCase):

    def test_the_first_password_is_printed_kept_in_its_file_and_gone_when_changed(self):
        server = mail.prepare(self, accounts=())
        mail.start(self, server)
        path = server.path("Accounts", "postmaster.macnt", "first-password.txt")
        with open(path, encoding="ascii") as handle:
            password = handle.read().strip()
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertIn("its first password is " + password, server.console())
        self.assertNotIn(password, stored(server, "postmaster"))
        # A backup holds no password: the file stays out of it.
        archive = os.path.join(server.root, "backup.tar")
        mail.run_admin(server.base, "backup", archive)
        with tarfile.open(archive) as backup:
            names = backup.getnames()
        self.assertIn("Accounts/postmaster.macnt/account.settings", names)
        self.assertFalse([name for name in names if "first-password" in name], names)
        logins = Logins(server)
        self.assertTrue(logins.imap("postmaster", password))
        with logins.connect(server.ports["PWD"]) as sock:
            reader = sock.makefile("rb")
            reader.readline()
            for line, answer in (("USER postmaster", b"300 "), ("PASS " + password, b"200 "),
                                 ("NEWPASS my own now", b"200 ")):
                sock.sendall(line.encode() + b"\r\n")
                self.assertTrue(reader.readline().startswith(answer), line)
        self.assertFalse(os.path.exists(path))
        self.assertTrue(logins.imap("postmaster", "my own now"))
        self.assertFalse(logins.imap("postmaster", password))


class LoginThrottleTest(zelmora_harness.ZelmoraTestCase):

    def start(self, main, client_hosts=""):
        self.server_ = mail.prepare(self, accounts=(USER, "watcher"), main=main)
        self.server_.write_settings("Access", {"watcher": ["Monitor"]})
        with open(self.server_.path("Settings", "ClientHosts.data"), "w") as hosts:
            hosts.write(client_hosts)
        mail.start(self, self.server_)
        self.logins = Logins(self.server_)

    def metric(self, name, label=None):
        """A counter of /Monitor/metrics, read from another address than the guesser's."""
        status, body = Logins(self.server_, OTHER_ADDRESS).http_get(
            "/Monitor/metrics", "watcher", mail.PASSWORD)
        self.assertEqual(status, 200)
        pattern = name + (r'\{protocol="%s"\}' % label if label else "") + r" (\d+)$"
        found = re.search("^" + pattern, body, re.M)
        self.assertIsNotNone(found, body)
        return int(found.group(1))

    def test_an_address_is_refused_the_accounts_it_failed_on_and_slowed_for_others(self):
        self.start({"LoginFailureLimit": "4", "AddressLoginFailureLimit": "6",
                    "AccountLoginFailureLimit": "0", "AccountLoginSlowdown": "100",
                    "LoginThrottleExemptTrusted": "NO"})
        # (protocol, user, password, let in): four failures over four protocols (an unknown
        # account counts too), then the accounts failed on are refused everywhere, even with
        # the right password, while another account from the same address is still let in;
        # two more failures on other names reach the address limit, which shuts it all.
        table = [
            ("sieve", USER, mail.PASSWORD, True),
            ("imap", USER, WRONG, False),
            ("pop", USER, mail.PASSWORD, True),
            ("pop", USER, WRONG, False),
            ("smtp", USER, WRONG, False),
            ("imap", USER, mail.PASSWORD, True),
            ("pwd", "nobody", WRONG, False),
            ("imap", USER, mail.PASSWORD, False),
            ("pop", USER, mail.PASSWORD, False),
            ("smtp", USER, mail.PASSWORD, False),
            ("pwd", USER, mail.PASSWORD, False),
            ("sieve", USER, mail.PASSWORD, False),
            ("pwd", "Nobody", WRONG, False),
            ("web", "watcher", mail.PASSWORD, True),
            ("sieve", "watcher", mail.PASSWORD, True),
            ("pwd", "carol", WRONG, False),
            ("sieve", "dave", WRONG, False),
            ("web", "watcher", mail.PASSWORD, False),
            ("pwd", "watcher", mail.PASSWORD, False),
        ]
        for number, (protocol, user, password, let_in) in enumerate(table):
            with self.subTest(number=number, protocol=protocol, user=user):
                self.assertEqual(getattr(self.logins, protocol)(user, password), let_in)
        # Another address is not affected; the refusals are counted, and each step is logged
        # once.
        self.assertTrue(Logins(self.server_, OTHER_ADDRESS).pwd(USER, mail.PASSWORD))
        for protocol, refusals in (("http", 1), ("imap", 1), ("pop3", 1), ("smtp", 1),
                                   ("password", 3), ("sieve", 1)):
            self.assertEqual(self.metric("zelmora_logins_throttled_total", protocol), refusals,
                             protocol)
        self.assertEqual(self.metric("zelmora_logins_slowed_total"), 4)
        log = self.server_.log_text()
        self.assertEqual(len(re.findall(r"logins from \[127\.0\.0\.1\] throttled for \d+ "
                                        r"seconds: 4 failed logins", log)), 1, log)
        self.assertEqual(len(re.findall(r"logins from \[127\.0\.0\.1\] refused for \d+ "
                                        r"seconds: 6 failed logins \(login throttle\)", log)),
                         1, log)

    def test_loopback_and_client_hosts_count_for_their_accounts_only(self):
        # A webmail on this machine or on a client host speaks for all its users: guesses
        # through it slow the account, but lock nobody out of it. Any other address is
        # refused at the limit.
        self.start({"LoginFailureLimit": "2", "AccountLoginFailureLimit": "0"},
                   client_hosts="127.0.0.3\r\n")
        for source, exempt in (("127.0.0.1", True), ("127.0.0.3", True), ("127.0.0.4", False)):
            with self.subTest(source=source):
                logins = Logins(self.server_, source)
                for _ in range(3):
                    self.assertFalse(logins.pwd(USER, WRONG))
                self.assertEqual(logins.pwd(USER, mail.PASSWORD), exempt)

    def test_an_account_guessed_at_is_slowed_not_locked(self):
        slowdown = 0.4
        self.start({"LoginFailureLimit": "0", "AccountLoginFailureLimit": "3",
                    "AccountLoginSlowdown": str(int(slowdown * 1000))})
        for protocol in ("imap", "pop", "smtp"):
            self.assertFalse(getattr(self.logins, protocol)("USER", WRONG))
        self.assertIsNotNone(self.server_.wait_for_log(
            r"logins of account 'user' are slowed: too many failed logins"))
        for protocol in ("imap", "pwd"):
            started = time.monotonic()
            self.assertTrue(getattr(self.logins, protocol)(USER, mail.PASSWORD), protocol)
            self.assertGreaterEqual(time.monotonic() - started, slowdown, protocol)
        self.assertEqual(self.metric("zelmora_logins_slowed_total"), 2)
        self.assertEqual(len(re.findall("are slowed", self.server_.log_text())), 1)


class SendingLimitsTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.server_ = mail.prepare(self, accounts=(USER, "heavy", "fourth"))
        mail.run_admin(self.server_.base, "account-password", "postmaster",
                       stdin=mail.PASSWORD + "\n")
        mail.run_admin(self.server_.base, "domain-set", "*", "MaxMessagesPerDay=2",
                       "MaxNewRecipientsPerDay=3")
        mail.run_admin(self.server_.base, "account-set", "heavy", "MaxMessagesPerDay=0")
        self.server_.write_settings("Access", {"postmaster": ["Master"]})
        mail.start(self, self.server_)
        self.logins = Logins(self.server_)

    def session(self, user):
        client = smtplib.SMTP("127.0.0.1", self.server_.ports["Submission"], "client.test",
                              timeout=TIMEOUT)
        client.starttls(context=self.logins.context)
        client.ehlo("client.test")
        client.login(user, mail.PASSWORD)
        return client

    def test_message_and_new_recipient_limits(self):
        sender = "%s@%s" % (USER, mail.DOMAIN)
        local = lambda name: "%s@%s" % (name, mail.DOMAIN)  # noqa: E731
        with self.session(USER) as client:
            # (recipients, the code of each RCPT, the code of DATA or None): three new
            # recipients at most; one sent to before is never new again.
            table = [
                ([local(USER), local("heavy")], [250, 250], 250),
                ([local("heavy"), local("postmaster"), local("fourth")], [250, 250, 451], 250),
            ]
            for recipients, codes, data in table:
                self.assertEqual(client.docmd("MAIL FROM:<%s>" % sender)[0], 250)
                for recipient, code in zip(recipients, codes):
                    answer = client.docmd("RCPT TO:<%s>" % recipient)
                    self.assertEqual(answer[0], code, recipient)
                    if code == 451:
                        self.assertEqual(answer[1].decode(), "4.7.1 daily limit of new "
                                         "recipients of the account reached (3)")
                self.assertEqual(client.docmd("DATA")[0], 354)
                client.send("From: %s\r\nSubject: limits\r\n\r\nbody\r\n.\r\n" % sender)
                self.assertEqual(client.getreply()[0], data)
            answer = client.docmd("MAIL FROM:<%s>" % sender)
            self.assertEqual(answer, (451, b"4.7.1 daily message limit of the account reached "
                                           b"(2)"))
        # The account's own setting (0: no limit) overrides the domain's.
        with self.session("heavy") as client:
            for _ in range(3):
                self.assertEqual(client.sendmail("heavy@" + mail.DOMAIN, [local(USER)],
                                                 "From: heavy@%s\r\nSubject: many\r\n\r\n"
                                                 "body\r\n" % mail.DOMAIN), {})
        self.assertIsNotNone(self.server_.wait_for_log("daily message limit of the account"))
        # The account page shows the day's counts, the last refusal and the last logins.
        self.assertFalse(self.logins.imap(USER, WRONG))
        status, page = self.logins.http_get("/Accounts/User/*/%s.html" % USER, "postmaster",
                                            mail.PASSWORD)
        self.assertEqual(status, 200)
        text = re.sub(r"\s+", " ", html.unescape(re.sub(r"<[^>]+>", "", page)))
        self.assertIn("Sent today (GMT): 2 messages of at most 2, 3 new recipients of at most 3",
                      text)
        self.assertRegex(text, r"Last refusal by a sending limit: [-0-9: ]+: daily message "
                               r"limit of the account reached \(2\)")
        self.assertRegex(text, r"Last login: [-0-9: ]+ GMT from 127\.0\.0\.1 over SMTP")
        self.assertRegex(text, r"Last refused login: [-0-9: ]+ GMT from 127\.0\.0\.1 over IMAP")
        status, metrics = self.logins.http_get("/Monitor/metrics", "postmaster", mail.PASSWORD)
        self.assertRegex(metrics, r"(?m)^zelmora_sending_limited_total 2$")


if __name__ == "__main__":
    zelmora_harness.main()
