"""Local delivery with real clients: smtplib and swaks send to accounts of the main domain; the
INBOX files are checked byte for byte, as are the failure reports that reach the sender's own
local mailbox, the domain's choices for unknown accounts and for "all", disabled and full
accounts, and the queue files that must be gone afterwards. Accounts are made beforehand
with zelmora-admin."""

import glob
import os
import re
import shutil
import smtplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)

DOMAIN = "mail.zelmora.test"
STARTED = r"SYSTEM.*server mail\.zelmora\.test initiated"
SENDER = "sender@" + DOMAIN
SEPARATOR = re.compile(r"^From <[^>]*> .*\r\n", re.M)


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


class LocalDeliveryTest(zelmora_harness.ZelmoraTestCase):

    def prepare(self, domain_settings=None, accounts=("user", "sender", "other")):
        """A server base with accounts and main-domain settings, not yet started."""
        server = self.server()
        os.makedirs(server.base, exist_ok=True)
        for name in accounts:
            self.admin(server, "account-create", name)
        if domain_settings:
            self.admin(server, "domain-set", "*",
                       *["%s=%s" % item for item in domain_settings.items()])
        self.port = zelmora_harness.free_port()
        server.write_settings("Main", {"DomainName": DOMAIN, "DNSServers": ["127.0.0.1:9"],
                                       "DNSTimeout": "2"})
        server.write_settings("SMTP", {"Listener": {"PortNumber": str(self.port),
                                                    "Address": "127.0.0.1"}})
        return server

    def admin(self, server, *args, stdin=""):
        result = subprocess.run([admin_binary(), "--ZelmBase", server.base] + list(args),
                                input=stdin, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def start(self, server):
        server.start()
        self.assertIsNotNone(server.wait_for_log(STARTED), server.console())
        self.assertIsNotNone(server.wait_for_greeting(self.port), server.console())
        return server

    def send(self, recipients, text, source="127.0.0.1", sender=SENDER):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30,
                          source_address=(source, 0)) as client:
            return client.sendmail(sender, recipients, text)

    @staticmethod
    def inbox_path(server, account):
        return server.path("Accounts", account + ".macnt", "INBOX.mbox")

    def messages(self, server, account, count, timeout=zelmora_harness.DEFAULT_TIMEOUT):
        """The stored messages of the INBOX (without separators) once it holds `count`."""
        def read():
            with open(self.inbox_path(server, account), "rb") as handle:
                text = handle.read().decode("latin-1")
            parts = [part for part in SEPARATOR.split(text) if part]
            return parts if len(parts) >= count else None
        parts = zelmora_harness.wait_until(read, timeout)
        self.assertIsNotNone(parts, "%s has fewer than %d messages\n%s" % (
            account, count, server.log_text()))
        return parts

    def assert_queue_empties(self, server):
        gone = zelmora_harness.wait_until(
            lambda: not glob.glob(server.path("Queue", "*.msg")))
        self.assertTrue(gone, os.listdir(server.path("Queue")))

    def stored_text(self, message):
        """The text after the Received header the server added, as the client sent it."""
        match = re.search(r"\r\n  with ESMTP id [^\r]*\r\n", message)
        self.assertIsNotNone(match, message)
        return message[match.end():]

    def test_smtplib_message_lands_byte_for_byte(self):
        server = self.start(self.prepare())
        body = ("From the start\r\n.a line with a leading dot\r\n..two dots\r\n" + "L" * 2000 +
                "\r\nlast line\r\n")
        text = ("Subject: local test\r\nDate: Sat, 01 Feb 2020 10:00:00 +0000\r\n"
                "Message-ID: <local-1@client.test>\r\n\r\n" + body)
        self.assertEqual(self.send(["user@" + DOMAIN, "USER@" + DOMAIN], text), {})
        (message,) = self.messages(server, "user", 1)
        self.assertTrue(message.startswith(
            "Return-Path: <%s>\r\nX-Real-To: user@%s, USER@%s\r\nReceived: from " %
            (SENDER, DOMAIN, DOMAIN)), message[:200])
        # Only the "From " line is escaped; the dots are as the client meant them.
        self.assertEqual(self.stored_text(message), text.replace("\r\nFrom the", "\r\n>From the"))
        self.assert_queue_empties(server)
        # The line is logged after the mailbox is written: under load it may come a moment later.
        self.assertIsNotNone(server.wait_for_log(r"LOCAL.*delivered to \(user\)"),
                             server.log_text())

    @unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
    def test_swaks_message_lands_in_the_inbox(self):
        server = self.start(self.prepare())
        result = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.port), "--from", SENDER,
             "--to", "other@" + DOMAIN, "--header", "Subject: over swaks",
             "--body", "hello over swaks", "--timeout", "30"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        (message,) = self.messages(server, "other", 1)
        self.assertTrue(message.startswith("Return-Path: <%s>\r\nX-Real-To: other@%s\r\n" %
                                           (SENDER, DOMAIN)), message[:200])
        self.assertIn("Subject: over swaks\r\n", message)
        # swaks ends its body with blank lines of its own; the text itself is unchanged.
        self.assertRegex(message, r"\r\n\r\nhello over swaks\r\n(\r\n)*$")
        self.assert_queue_empties(server)

    def assert_report(self, server, recipient, reason, count=1):
        """A failure report for `recipient` with `reason` reached the sender's INBOX."""
        # Once the queue is empty the report is stored whole, not being written.
        self.assert_queue_empties(server)
        reports = self.messages(server, "sender", count)
        report = reports[-1]
        self.assertIn("Return-Path: <>\r\n", report)
        self.assertIn("X-Real-To: " + SENDER, report)
        self.assertIn("multipart/report", report)
        self.assertIn(reason, report)
        self.assertIn("Final-Recipient: rfc822;" + recipient, report)
        self.assertIn("Action: failed", report)

    def test_unknown_accounts_under_each_choice(self):
        cases = [
            ("Rejected", {}, "refused"),
            ("Accepted and Bounced", {}, "bounced"),
            ("Discarded", {}, "discarded"),
            ("Rerouted to", {"MailRerouteAddress": "other@" + DOMAIN}, "rerouted"),
        ]
        for action, extra, outcome in cases:
            with self.subTest(action=action):
                settings = {"MailToUnknown": action}
                settings.update(extra)
                server = self.start(self.prepare(settings))
                recipient = "nobody@" + DOMAIN
                if outcome == "refused":
                    with self.assertRaises(smtplib.SMTPRecipientsRefused) as refused:
                        self.send([recipient], "Subject: x\r\n\r\nto nobody\r\n")
                    self.assertEqual(refused.exception.recipients[recipient],
                                     (550, ("<%s> account unknown" % recipient).encode()))
                    continue
                self.assertEqual(self.send([recipient], "Subject: x\r\n\r\nto nobody\r\n"), {})
                if outcome == "bounced":
                    self.assert_report(server, recipient, "unknown user account")
                elif outcome == "rerouted":
                    (message,) = self.messages(server, "other", 1)
                    self.assertIn("to nobody\r\n", message)
                self.assert_queue_empties(server)
                if outcome == "discarded":
                    for account in ("user", "other", "sender"):
                        self.assertEqual(os.path.getsize(self.inbox_path(server, account)), 0)
                server.stop()

    def test_all_under_each_choice(self):
        everybody = ("user", "sender", "other", "postmaster")
        cases = [
            ("Rejected", "127.0.0.1", "refused"),
            ("Distributed", "127.0.0.2", "everybody"),
            ("Distributed for Clients Only", "127.0.0.1", "everybody"),
            ("Distributed for Clients Only", "127.0.0.2", "prohibited"),
        ]
        for action, source, outcome in cases:
            with self.subTest(action=action, source=source):
                server = self.start(self.prepare({"MailToAll": action}))
                recipient = "all@" + DOMAIN
                text = "From: %s\r\nSubject: all\r\n\r\nto all of you\r\n" % SENDER
                if outcome == "refused":
                    with self.assertRaises(smtplib.SMTPRecipientsRefused):
                        self.send([recipient], text, source)
                    continue
                self.assertEqual(self.send([recipient], text, source), {})
                if outcome == "everybody":
                    for account in everybody:
                        (message,) = self.messages(server, account, 1)
                        self.assertIn("X-Real-To: " + recipient + "\r\n", message)
                        self.assertTrue(message.endswith("to all of you\r\n"), account)
                else:
                    self.assert_report(server, recipient, "distribution prohibited")
                    for account in ("user", "other"):
                        self.assertEqual(os.path.getsize(self.inbox_path(server, account)), 0)
                self.assert_queue_empties(server)
                server.stop()

    def test_disabled_and_full_accounts_bounce(self):
        server = self.prepare()
        self.admin(server, "account-set", "user", "AccountEnabled=NO")
        self.admin(server, "account-set", "other", "MaxAccountSize=300")
        self.start(server)
        self.assertEqual(self.send(["user@" + DOMAIN], "Subject: a\r\n\r\nfor a disabled one\r\n"),
                         {})
        self.assert_report(server, "user@" + DOMAIN, "account disabled")
        self.assertEqual(self.send(["other@" + DOMAIN], "Subject: b\r\n\r\n" + "x" * 400 + "\r\n"),
                         {})
        self.assert_report(server, "other@" + DOMAIN, "account is full (quota exceeded)", 2)
        self.assertEqual(os.path.getsize(self.inbox_path(server, "user")), 0)
        self.assertEqual(os.path.getsize(self.inbox_path(server, "other")), 0)
        self.assert_queue_empties(server)


if __name__ == "__main__":
    zelmora_harness.main()
