"""The password-change server against the real binary over a real socket: the conversation
table (USER, PASS, NEWPASS, QUIT, wrong order, wrong password, over-long and empty
passwords), a change seen by POP3 and IMAP (only the new password logs in), the delay after
a refused password, no password in the log, and the same conversation over the port of TLS
from the first byte."""

import imaplib
import os
import poplib
import socket
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail  # noqa: E402

DOMAIN = "pwd.zelmora.test"
STARTED = r"SYSTEM.*server pwd\.zelmora\.test initiated"
USER = "changer"
PASSWORD = "old pass word"

INVALID = "500 Invalid command; use HELP"
SEND_PASS = "300 please send the PASS"
LOGIN_OK = "200 login OK, proceed"
REFUSED = "500 incorrect password"
UPDATED = "200 Password updated"
CLOSED = "200 Zelmora PWD Server connection closed"


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


class PWDClient:
    """One connection to the password server; every read is bounded in time."""

    def __init__(self, port, context=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        if context is not None:
            self.sock = context.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.reader = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.reader.readline().decode("latin-1").rstrip("\r\n")

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def close(self):
        self.reader.close()
        self.sock.close()


class PWDTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.server_ = self.server()
        os.makedirs(self.server_.base, exist_ok=True)
        self.admin("account-create", USER)
        self.admin("account-password", USER, stdin=PASSWORD + "\n")

    def admin(self, *args, stdin=""):
        result = subprocess.run([admin_binary(), "--ZelmBase", self.server_.base] + list(args),
                                input=stdin, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def start(self, login_failure_delay=0, main=None):
        self.server_.write_settings("Main", dict({"DomainName": DOMAIN,
                                                  "LoginFailureDelay": str(login_failure_delay)},
                                                 **(main or {})))
        self.server_.start()
        self.assertIsNotNone(self.server_.wait_for_log(STARTED), self.server_.console())
        self.port = self.server_.ports["PWD"]
        for module in ("PWD", "POP", "IMAP"):
            self.assertIsNotNone(self.server_.wait_for_greeting(self.server_.ports[module]),
                                 self.server_.console())

    def connect(self):
        client = PWDClient(self.port)
        self.addCleanup(client.close)
        return client

    def run_steps(self, steps):
        client = self.connect()
        self.assertEqual(client.greeting, "200 Zelmora at %s PWD Server 1.0b5 ready" % DOMAIN)
        for sent, expected in steps:
            self.assertEqual(client.command(sent), expected, "C: " + sent)
        self.assertEqual(client.line(), "")  # the server closed after QUIT

    def pop_accepts(self, password):
        client = poplib.POP3("127.0.0.1", self.server_.ports["POP"], timeout=30)
        try:
            client.user(USER)
            client.pass_(password)
            return True
        except poplib.error_proto:
            return False
        finally:
            client.quit()

    def imap_accepts(self, password):
        client = imaplib.IMAP4("127.0.0.1", self.server_.ports["IMAP"], timeout=30)
        try:
            client.login(USER, password)
            client.logout()
            return True
        except imaplib.IMAP4.error:
            client.logout()
            return False

    def assert_only_password(self, password, others):
        self.assertTrue(self.pop_accepts(password))
        self.assertTrue(self.imap_accepts(password))
        for other in others:
            self.assertFalse(self.pop_accepts(other), other)
            self.assertFalse(self.imap_accepts(other), other)

    def test_conversation_table(self):
        self.start()
        long_password = "L" * 99
        cases = [
            ("help and commands out of their state",
             [("HELP", "200 Valid commands: USER, QUIT, HELP"),
              ("NEWPASS x", INVALID),
              ("PASS " + PASSWORD, INVALID),
              ("USER " + USER, SEND_PASS),
              ("HELP", "200 Valid commands: PASS, QUIT, HELP"),
              ("NOOP", INVALID),
              ("PASS " + PASSWORD, INVALID),
              ("QUIT", CLOSED)], PASSWORD),
            ("wrong password, then unknown user",
             [("USER " + USER, SEND_PASS),
              ("PASS old pass", REFUSED),
              ("PASS " + PASSWORD, INVALID),
              ("USER nobody", SEND_PASS),
              ("PASS " + PASSWORD, REFUSED),
              ("USER " + USER, SEND_PASS),
              ("PASS " + "x" * 100, REFUSED),
              ("QUIT", CLOSED)], PASSWORD),
            ("empty and over-long new passwords",
             [("USER " + USER, SEND_PASS),
              ("PASS " + PASSWORD, LOGIN_OK),
              ("HELP", "200 Valid commands: QUIT, NOOP, NEWPASS, HELP"),
              ("NOOP", "200 cool"),
              ("NEWPASS", "500 the new password is empty"),
              ("NEWPASS " + long_password + "!",
               "500 the new password is longer than 99 characters"),
              ("QUIT", CLOSED)], PASSWORD),
            ("two changes in a row",
             [("USER " + USER, SEND_PASS),
              ("PASS " + PASSWORD, LOGIN_OK),
              ("NEWPASS first new", UPDATED),
              ("NEWPASS " + long_password, UPDATED),
              ("QUIT", CLOSED)], long_password),
            ("back to a password with blanks",
             [("USER " + USER, SEND_PASS),
              ("PASS " + long_password, LOGIN_OK),
              ("NEWPASS new pass word", UPDATED),
              ("QUIT", CLOSED)], "new pass word"),
        ]
        for name, steps, password in cases:
            with self.subTest(name):
                self.run_steps(steps)
                self.assertTrue(self.pop_accepts(password), name)
        self.assert_only_password("new pass word", [PASSWORD, "first new", long_password, "new"])
        log = self.server_.log_text()
        for secret in (PASSWORD, "first new", long_password, "new pass word"):
            self.assertNotIn(secret, log)

    def test_refused_password_waits_for_the_login_delay(self):
        self.start(login_failure_delay=1)
        client = self.connect()
        self.assertEqual(client.command("USER " + USER), SEND_PASS)
        began = time.monotonic()
        self.assertEqual(client.command("PASS wrong"), REFUSED)
        self.assertGreaterEqual(time.monotonic() - began, 0.9)
        self.assertEqual(client.command("USER " + USER), SEND_PASS)
        self.assertEqual(client.command("PASS " + PASSWORD), LOGIN_OK)

    def test_a_password_changes_over_tls_on_the_tls_port(self):
        """The module listens with TLS by default (9106 unless the settings name a port), so
        old and new passwords need not cross the network in clear."""
        self.start(main=zelmora_mail.install_certificate(self.server_))
        self.assertIn("PWDTLS", self.server_.ports)
        context = ssl.create_default_context(cafile=self.server_.tls_certificate)
        client = PWDClient(self.server_.ports["PWDTLS"], context)
        self.addCleanup(client.close)
        self.assertEqual(client.greeting, "200 Zelmora at %s PWD Server 1.0b5 ready" % DOMAIN)
        self.assertEqual(client.sock.version()[:3], "TLS")
        for sent, expected in (("USER " + USER, SEND_PASS), ("PASS " + PASSWORD, LOGIN_OK),
                               ("NEWPASS changed over tls", UPDATED), ("QUIT", CLOSED)):
            self.assertEqual(client.command(sent), expected, "C: " + sent)
        self.assert_only_password("changed over tls", [PASSWORD])


if __name__ == "__main__":
    zelmora_harness.main()
