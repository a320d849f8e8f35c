"""The POP3 server with real clients against the real binary: Python's poplib (USER/PASS,
APOP, STAT, LIST, UIDL, RETR, TOP, DELE), fetchmail (keep mode with UIDL over two runs, then
flush mode) and curl's pop3:// support. Mail arrives over SMTP and local delivery, so every
client must read it exactly as it was sent, plus the headers local delivery adds. The
POP-before-SMTP rule is checked from 127.0.0.2, an address the server does not trust."""

import os
import poplib
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
from zelmora_dns import FakeNameServer  # noqa: E402

DOMAIN = "mail.zelmora.test"
STARTED = r"SYSTEM.*server mail\.zelmora\.test initiated"
USER = "reader"
PASSWORD = "pass word 1"
STRANGER = "127.0.0.2"

MESSAGES = [
    "Subject: first\r\nMessage-ID: <pop-1@client.test>\r\nDate: Sat, 01 Feb 2020 10:00:00 +0000"
    "\r\n\r\nline one\r\n.a line with a leading dot\r\n..two dots\r\n.\r\nlast line\r\n",
    "Subject: second\r\nMessage-ID: <pop-2@client.test>\r\nDate: Sat, 01 Feb 2020 10:00:01 +0000"
    "\r\n\r\n" + "".join("body line %05d %s\r\n" % (n, "x" * (n % 120)) for n in range(3000)),
    "Subject: third\r\nMessage-ID: <pop-3@client.test>\r\nDate: Sat, 01 Feb 2020 10:00:02 +0000"
    "\r\n\r\nshort\r\n",
]


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


def sent_part(retrieved):
    """What the SMTP client sent, from a retrieved text: the part after the Received header
    the server added in front of it."""
    match = re.search(r"\r\n  with ESMTP id [^\r]*\r\n", retrieved)
    return retrieved[match.end():] if match else None


class StrangerPOP3(poplib.POP3):
    """A POP3 client that connects from 127.0.0.2."""

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout,
                                        source_address=(STRANGER, 0))


class POP3Test(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        # remote.test has an exchanger, so the SMTP server's answer is about relaying only.
        self.dns = FakeNameServer({"mx.remote.test": ["192.0.2.25"]},
                                  {"remote.test": [(10, "mx.remote.test")]})
        self.addCleanup(self.dns.stop)
        self.server_ = self.server()
        os.makedirs(self.server_.base, exist_ok=True)
        self.admin("account-create", USER)
        # poplib's APOP needs the password kept in the clear, which only an account that
        # allows APOP does.
        self.admin("account-set", USER, "AllowAPOP=YES")
        self.admin("account-password", USER, stdin=PASSWORD + "\n")
        self.smtp_port = zelmora_harness.free_port()
        self.pop_port = zelmora_harness.free_port()
        self.write_main_settings(login_failure_delay=0)
        self.server_.write_settings("SMTP", {"Listener": {"PortNumber": str(self.smtp_port),
                                                          "Address": "127.0.0.1"}})
        self.server_.write_settings("POP", {"Listener": {"PortNumber": str(self.pop_port)}})

    def write_main_settings(self, login_failure_delay):
        """Refused logins are answered at once unless a test wants to see the delay."""
        self.server_.write_settings("Main", {"DomainName": DOMAIN, "DNSServers": [self.dns.address],
                                             "DNSTimeout": "2",
                                             "LoginFailureDelay": str(login_failure_delay)})

    def admin(self, *args, stdin=""):
        result = subprocess.run([admin_binary(), "--ZelmBase", self.server_.base] + list(args),
                                input=stdin, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def start(self):
        self.server_.start()
        self.assertIsNotNone(self.server_.wait_for_log(STARTED), self.server_.console())
        self.assertIsNotNone(self.server_.wait_for_greeting(self.pop_port), self.server_.console())

    def deliver(self, texts):
        """Sends the texts to the account and waits until they are all in its INBOX, beside
        what it held before."""
        before = self.stat()[0]
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            for text in texts:
                self.assertEqual(client.sendmail("sender@" + DOMAIN, [USER + "@" + DOMAIN], text),
                                 {})
        self.assertTrue(
            zelmora_harness.wait_until(lambda: self.stat()[0] >= before + len(texts)),
            self.server_.log_text())

    def pop(self):
        client = poplib.POP3("127.0.0.1", self.pop_port, timeout=30)
        client.user(USER)
        client.pass_(PASSWORD)
        return client

    def stat(self):
        client = self.pop()
        try:
            return client.stat()
        finally:
            client.quit()

    def relay_allowed(self):
        """Whether the SMTP server takes a remote recipient from 127.0.0.2."""
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30,
                          source_address=(STRANGER, 0)) as client:
            client.ehlo()
            client.mail("a@" + DOMAIN)
            code, reply = client.rcpt("b@remote.test")
            client.rset()
        self.assertIn(code, (250, 571), reply)
        return code == 250

    # ---- poplib -------------------------------------------------------------------------

    def test_poplib_reads_and_deletes_mail_as_sent(self):
        self.start()
        self.deliver(MESSAGES)
        client = self.pop()
        count, total = client.stat()
        self.assertEqual(count, len(MESSAGES))
        _, listing, _ = client.list()
        sizes = [int(line.split()[1]) for line in listing]
        self.assertEqual(sum(sizes), total)
        _, uidls, _ = client.uidl()
        uids = [line.split()[1] for line in uidls]
        self.assertEqual(len(set(uids)), len(MESSAGES))
        for number, text in enumerate(MESSAGES, 1):
            _, lines, octets = client.retr(number)
            retrieved = b"\r\n".join(lines).decode("latin-1") + "\r\n"
            self.assertEqual(sent_part(retrieved), text, "message %d" % number)
            # poplib undoes the dot-stuffing; LIST counts the text as stored, unstuffed.
            self.assertEqual(len(retrieved), sizes[number - 1], "message %d" % number)
            _, top, _ = client.top(number, 0)
            self.assertEqual(top[-1], b"")  # the header, then the empty line that ends it
            self.assertNotIn(b"line one", top)
        self.assertEqual(client.dele(2), b"+OK marked deleted")
        with self.assertRaises(poplib.error_proto):
            client.retr(2)
        self.assertEqual(client.quit(), b"+OK Zelmora POP3 Server connection closed")

        client = self.pop()
        self.assertEqual(client.stat()[0], len(MESSAGES) - 1)
        _, after, _ = client.uidl()
        # The remaining messages keep their identifiers; numbers close up after a removal.
        self.assertEqual([line.split()[1] for line in after], [uids[0], uids[2]])
        client.quit()

    def test_poplib_apop_and_refusals(self):
        delay = 1
        self.write_main_settings(login_failure_delay=delay)
        self.start()
        client = poplib.POP3("127.0.0.1", self.pop_port, timeout=30)
        self.assertRegex(client.getwelcome(), rb"^\+OK Zelmora POP3 Server 1\.0b5 ready <\d+\.\d+@")
        self.assertIn(b"+OK", client.apop(USER, PASSWORD))
        client.quit()
        client = poplib.POP3("127.0.0.1", self.pop_port, timeout=30)
        # A wrong password, an unknown account and an illegal name look the same from outside:
        # the same text after the same delay. Only the log tells them apart.
        attempts = [("apop", USER, "wrong"), ("pass", USER, "wrong"),
                    ("pass", "nobody", PASSWORD), ("pass", "../" + USER, PASSWORD),
                    ("apop", "nobody", PASSWORD)]
        for kind, user, password in attempts:
            with self.subTest(kind=kind, user=user):
                if kind == "pass":
                    self.assertEqual(client.user(user), b"+OK please send the PASS")
                started = time.monotonic()
                with self.assertRaises(poplib.error_proto) as refused:
                    if kind == "pass":
                        client.pass_(password)
                    else:
                        client.apop(user, password)
                self.assertGreaterEqual(time.monotonic() - started, delay)
                self.assertEqual(str(refused.exception), "b'-ERR [AUTH] authentication failed'")
        for reason in ("incorrect password", "unknown user account",
                       "illegal name for an account"):
            self.assertIsNotNone(self.server_.wait_for_log("refused: " + reason), reason)
        capabilities = client.capa()
        # STLS too: the server makes its own certificate at the first start.
        self.assertEqual(set(capabilities),
                         {"USER", "SASL", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "STLS"})
        client.quit()
        self.assertNotIn(PASSWORD, self.server_.log_text())

    # ---- fetchmail ------------------------------------------------------------------------

    @unittest.skipUnless(shutil.which("fetchmail"), "fetchmail is not installed")
    def test_fetchmail_keeps_with_uidl_then_flushes(self):
        self.start()
        self.deliver(MESSAGES[:2])
        work = tempfile.mkdtemp(prefix="zelmora-fetchmail-")
        self.addCleanup(shutil.rmtree, work, True)
        out = os.path.join(work, "out")
        os.makedirs(out)

        def fetch(*options):
            rc = os.path.join(work, "fetchmailrc")
            with open(rc, "w") as handle:
                handle.write('poll 127.0.0.1 service %d protocol pop3 uidl auth password\n'
                             '  user "%s" password "%s" is root here\n'
                             '  mda "/bin/sh -c \'cat > %s/$$.$(date +%%s%%N)\'"\n'
                             % (self.pop_port, USER, PASSWORD, out))
            os.chmod(rc, 0o600)
            environment = dict(os.environ, HOME=work, FETCHMAILHOME=work)
            result = subprocess.run(
                ["fetchmail", "-f", rc, "-i", os.path.join(work, "ids"), "--nosyslog",
                 "--sslproto", "", "--timeout", "30"] + list(options),
                capture_output=True, text=True, timeout=120, env=environment)
            # 0: mail was fetched, 1: there was no new mail.
            self.assertIn(result.returncode, (0, 1), result.stdout + result.stderr)
            return result.returncode

        def fetched():
            texts = []
            for name in sorted(os.listdir(out)):
                with open(os.path.join(out, name), "rb") as handle:
                    texts.append(handle.read().decode("latin-1").replace("\n", "\r\n"))
            return texts

        self.assertEqual(fetch("--keep"), 0)
        self.assertEqual(sorted(sent_part(t) for t in fetched()), sorted(MESSAGES[:2]))
        self.assertEqual(self.stat()[0], 2)
        # The second run knows both identifiers and fetches nothing.
        self.assertEqual(fetch("--keep"), 1)
        self.assertEqual(len(fetched()), 2)
        # Flush: the messages seen before are removed, the new one fetched and removed.
        self.deliver(MESSAGES[2:])
        self.assertEqual(fetch("--nokeep", "--flush"), 0)
        self.assertEqual(sorted(sent_part(t) for t in fetched()), sorted(MESSAGES))
        self.assertEqual(self.stat()[0], 0)

    # ---- curl -----------------------------------------------------------------------------

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_lists_retrieves_and_deletes(self):
        self.start()
        self.deliver(MESSAGES[:2])
        url = "pop3://127.0.0.1:%d/" % self.pop_port

        def curl(path="", *options):
            result = subprocess.run(
                ["curl", "--silent", "--show-error", "--max-time", "60", "--user",
                 "%s:%s" % (USER, PASSWORD), url + path] + list(options),
                capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout.decode("latin-1")

        listing = curl()
        self.assertEqual([line.split()[0] for line in listing.splitlines()], ["1", "2"])
        for number in (1, 2):
            self.assertEqual(sent_part(curl(str(number))), MESSAGES[number - 1])
        curl("1", "--request", "DELE", "--list-only")
        self.assertEqual(self.stat()[0], 1)
        self.assertEqual(sent_part(curl("1")), MESSAGES[1])

    # ---- POP-before-SMTP ------------------------------------------------------------------

    def test_relay_follows_logins_only(self):
        self.start()
        self.assertFalse(self.relay_allowed())
        # A connection that does not log in gives nothing.
        stranger = StrangerPOP3("127.0.0.1", self.pop_port, timeout=30)
        stranger.user(USER)
        with self.assertRaises(poplib.error_proto):
            stranger.pass_("wrong")
        self.assertFalse(self.relay_allowed())
        stranger.quit()
        self.assertFalse(self.relay_allowed())
        # During a session, and shortly after it.
        client = StrangerPOP3("127.0.0.1", self.pop_port, timeout=30)
        client.user(USER)
        client.pass_(PASSWORD)
        self.assertTrue(self.relay_allowed())
        client.quit()
        self.assertTrue(self.relay_allowed())
        # The end of that trust a minute later is checked where a test clock can be moved
        # (VPOPSessionTest.RelayTrustFollowsLoginsOnly, VIPListsTest): the server here runs on
        # the wall clock, and the suite does not wait a minute for it.

    def test_pop_before_smtp_is_asked_for_and_its_mail_is_checked(self):
        """POP-before-SMTP trusts an address, not a user: anyone behind the same address (a
        shared NAT) may use it. It relays only with POPBeforeSMTP, and what comes from such
        an address is checked as a stranger's mail (that it is never signed is checked in
        VSMTPInputTest). A base of an older version, whose SMTP.settings lacks the key, keeps
        relaying: its file gets the key."""
        self.start()
        with open(self.server_.path("Settings", "SMTP.settings")) as handle:
            self.assertIn("POPBeforeSMTP = YES;", handle.read())
        self.assertIsNotNone(self.server_.wait_for_log(r"POPBeforeSMTP = YES written"))
        self.server_.stop()
        for allowed in (False, True):
            with self.subTest(POPBeforeSMTP=allowed):
                self.server_.write_settings("SMTP", {
                    "Listener": {"PortNumber": str(self.smtp_port), "Address": "127.0.0.1"},
                    "POPBeforeSMTP": allowed})
                self.start()
                reader = StrangerPOP3("127.0.0.1", self.pop_port, timeout=30)
                reader.user(USER)
                reader.pass_(PASSWORD)
                self.assertEqual(self.relay_allowed(), allowed)
                subject = "from the reader's address %s" % allowed
                with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30,
                                  source_address=(STRANGER, 0)) as client:
                    client.sendmail("a@" + DOMAIN, [USER + "@" + DOMAIN],
                                    "From: a@%s\r\nSubject: %s\r\n\r\nbody\r\n"
                                    % (DOMAIN, subject))
                reader.quit()
                self.assertTrue(zelmora_harness.wait_until(
                    lambda: self.stat()[0] >= (2 if allowed else 1)), self.server_.log_text())
                client = self.pop()
                count = client.stat()[0]
                text = b"\r\n".join(client.retr(count)[1]).decode("latin-1")
                client.quit()
                self.assertIn("Subject: " + subject, text)
                self.assertIn("Authentication-Results: " + DOMAIN + ";", text)
                self.server_.stop()


if __name__ == "__main__":
    zelmora_harness.main()
