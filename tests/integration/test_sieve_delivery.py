"""An account's Sieve script acting at local delivery, against the real binary. Scripts are
uploaded and activated with Debian's sieve-connect (over STARTTLS), messages arrive over SMTP,
and what leaves the server is caught by a scripted SMTP server standing in for the remote
domain's exchanger. Checked: fileinto a folder (IMAP sees it), discard, redirect (the
original envelope sender kept, the copy marked), a redirect loop between two accounts that
stops, reject (a report to the sender, with the message's header only), vacation (once per
period to a normal sender, again once the clock moves past it, also across a restart; never
to a list, a bounce or an automatic reply; from the account's own address whatever :from
says), nothing at all back to a return path our SPF check found forged, a broken script that
keeps the message in INBOX, and the vacation reply and forwarding set on the account's own
page acting the same way."""

import base64
import glob
import imaplib
import http.client
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

try:
    import dkim
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import dkim

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

USER = "filterer"
OTHER = "mirror"
ADDRESS = "%s@%s" % (USER, mail.DOMAIN)
REMOTE = "remote.test"
REMOTE_ADDRESS = "127.0.0.3"
STRANGER = "stranger@" + REMOTE
# A domain whose SPF record allows no one: mail with its return path is forged.
FORGED_DOMAIN = "forged.test"
FORGED = "victim@" + FORGED_DOMAIN
UNTRUSTED_CLIENT = "127.0.0.2"  # a loopback address the server does not trust: checked
CLIENT_TIMEOUT = 60
DAY = 86400

ACTIONS = """require ["fileinto", "mailbox", "reject", "imap4flags"];
if header :contains "subject" "work" { fileinto :create :flags "\\\\Flagged" "Work"; stop; }
if header :contains "subject" "junk" { discard; stop; }
if header :contains "subject" "forward" { redirect "friend@remote.test"; stop; }
if header :contains "subject" "refuse" { reject "No thanks, I am full."; stop; }
"""
VACATION = """require "vacation";
vacation :days 7 :subject "Out of office" "I am away until Monday.";
"""


class SieveDeliveryTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.require("sieve-connect")
        self.dns = FakeNameServer({"mx.remote.test": [REMOTE_ADDRESS], mail.DOMAIN: ["127.0.0.1"],
                                   "client.test": ["127.0.0.1"]},
                                  {REMOTE: [(10, "mx.remote.test")],
                                   FORGED_DOMAIN: [(10, "mx.remote.test")]},
                                  texts={FORGED_DOMAIN: ["v=spf1 -all"]})
        self.addCleanup(self.dns.stop)
        self.relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        self.srv = mail.prepare(self, accounts=(USER, OTHER), dns=self.dns,
                                smtp={"RelayPort": str(self.relay.port), "DelayFailedTime": "1"})
        self.start_server()
        self.work = tempfile.mkdtemp(prefix="zelmora-sieve-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])

    def start_server(self, clock_offset=0):
        """Starts (or restarts) the server with Sieve's clock moved by `clock_offset`."""
        settings = {"DomainName": mail.DOMAIN, "DNSServers": [self.dns.address],
                    "DNSTimeout": "2", "LoginFailureDelay": "0",
                    "SieveClockOffset": str(clock_offset)}
        settings.update(mail.install_certificate(self.srv))
        self.srv.write_settings("Main", settings)
        mail.start(self, self.srv)
        self.assertIsNotNone(self.srv.wait_for_greeting(self.srv.ports["SIEVE"]),
                             self.srv.console())

    def activate(self, text, account=USER):
        """Uploads `text` with sieve-connect and makes it the active script."""
        path = os.path.join(self.work, account + ".sieve")
        with open(path, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        for action in (["--upload", "--localsieve", path, "--remotesieve", "rules"],
                       ["--activate", "--remotesieve", "rules"]):
            result = subprocess.run(
                ["sieve-connect", "--nosrv", "--server", "127.0.0.1",
                 "--port", str(self.srv.ports["SIEVE"]), "--user", account, "--passwordfd", "0",
                 "--authmech", "PLAIN", "--noclearchan", "--tlscafile", self.srv.tls_certificate]
                + action, input=mail.PASSWORD + "\n", capture_output=True, text=True,
                timeout=CLIENT_TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def send(self, subject, sender=STRANGER, headers="", recipient=ADDRESS, source="127.0.0.1"):
        text = ("From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\nMessage-ID: <%s@remote.test>\r\n%s"
                "\r\nHello.\r\n" % (sender or "mailer-daemon@remote.test", recipient, subject,
                                    subject.replace(" ", "."), headers)).encode()
        with mail.SMTPConversation(self.srv.smtp_port, source=source) as client:
            self.assertTrue(client.command("EHLO client.test").startswith("250"))
            answer = client.deliver(sender, [recipient], text)
            self.assertTrue(answer.startswith("250"), answer)

    def settle(self):
        self.assertTrue(mail.wait_for_empty_queue(self.srv), "left in the queue: %s\n%s" % (
            mail.queue_files(self.srv), self.srv.log_text()[-6000:]))

    def outgoing(self):
        """What left the server: (MAIL FROM argument, recipients, text) per message."""
        sent = []
        with self.relay.lock:
            for session in self.relay.sessions:
                envelope = [c for c in session.commands if re.match(r"(?i)(MAIL|RCPT) ", c)]
                texts = list(session.texts)
                while texts and envelope:
                    sender = re.search(r"<([^>]*)>", envelope.pop(0)).group(1)
                    recipients = []
                    while envelope and envelope[0].upper().startswith("RCPT"):
                        recipients.append(re.search(r"<([^>]*)>", envelope.pop(0)).group(1))
                    raw = texts.pop(0)
                    sent.append((sender, recipients, raw.decode("utf-8", "replace"), raw))
        return sent

    def subjects(self, account, folder="INBOX"):
        """The subjects of the messages an IMAP client finds in the folder."""
        client = imaplib.IMAP4("127.0.0.1", self.srv.imap_port, timeout=CLIENT_TIMEOUT)
        try:
            client.login(account, mail.PASSWORD)
            status, _ = client.select('"%s"' % folder, readonly=True)
            self.assertEqual(status, "OK", folder)
            _, data = client.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            found = {}
            for item in data:
                if isinstance(item, tuple):
                    subject = item[1].decode().strip().split(":", 1)[1].strip()
                    found[subject] = item[0].decode()
            return found
        finally:
            client.logout()

    def verified_domain(self, text):
        """The domain of the DKIM signature of `text`, verified by dkimpy against the public
        keys of the main domain's key files."""
        records = {}
        for path in glob.glob(self.srv.path("Accounts", "*.dkim")):
            der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                                 capture_output=True, check=True).stdout
            selector = os.path.basename(path)[:-len(".dkim")]
            records["%s._domainkey.%s" % (selector, mail.DOMAIN)] = (
                b"v=DKIM1; k=rsa; p=" + base64.b64encode(der))
        self.assertTrue(records, "the main domain has no key")
        verifier = dkim.DKIM(text)
        self.assertTrue(verifier.verify(dnsfunc=lambda name, timeout=5: records.get(
            (name.decode() if isinstance(name, bytes) else name).rstrip("."))), text[:1500])
        return verifier.domain.decode()

    def test_fileinto_discard_redirect_and_reject(self):
        self.activate(ACTIONS)
        for subject in ("work plan", "junk offer", "forward this", "refuse that", "plain"):
            self.send(subject)
        self.settle()
        # fileinto :create made the folder; the copy there carries its flag.
        work = self.subjects(USER, "Work")
        self.assertEqual(list(work), ["work plan"])
        self.assertIn("\\Flagged", work["work plan"])
        # Only the message the script left alone is in INBOX: discard, redirect and reject
        # stored nothing.
        self.assertEqual(list(self.subjects(USER)), ["plain"])
        sent = self.outgoing()
        self.assertEqual(len(sent), 2, sent)
        redirected = [m for m in sent if m[1] == ["friend@remote.test"]]
        self.assertEqual(len(redirected), 1, sent)
        sender, _, text, _ = redirected[0]
        self.assertEqual(sender, STRANGER)  # the original return path
        self.assertIn("X-Sieve-Redirected-By: %s\r\n" % ADDRESS, text)
        self.assertIn("Subject: forward this\r\n", text)
        reports = [m for m in sent if m[1] == [STRANGER]]
        self.assertEqual(len(reports), 1, sent)
        sender, _, text, _ = reports[0]
        self.assertEqual(sender, "")  # a report has no return path
        self.assertIn("No thanks, I am full.", text)
        self.assertIn("Subject: refuse that", text)  # the rejected message's header comes back
        # ... but not its text, and the report's own subject is ours alone.
        self.assertIn("Content-Type: text/rfc822-headers", text)
        self.assertNotIn("Hello.", text)
        self.assertIn("\r\nSubject: Undeliverable mail\r\n", text)
        self.assertNotIn("+++", self.srv.console())

    def test_redirect_loop_between_two_accounts_stops(self):
        other = "%s@%s" % (OTHER, mail.DOMAIN)
        self.activate('redirect "%s";\n' % other, USER)
        self.activate('redirect "%s";\n' % ADDRESS, OTHER)
        self.send("ping pong")
        self.settle()
        # USER -> OTHER -> USER: the copy carries USER's mark and stays in USER's INBOX.
        self.assertEqual(list(self.subjects(USER)), ["ping pong"])
        self.assertEqual(self.subjects(OTHER), {})
        log = self.srv.log_text()
        self.assertRegex(log, r"not redirected by \(%s\) to <%s>: it was redirected by %s before"
                         % (USER, re.escape(other), re.escape(ADDRESS)))
        self.assertEqual(self.outgoing(), [])

    def test_vacation_replies_once_per_period(self):
        self.activate(VACATION)
        cases = [
            # (what comes in: subject, envelope sender, extra headers; whether it is answered)
            ("first", STRANGER, "", True),
            ("second", STRANGER, "", False),                          # within the period
            ("digest", "list-owner@remote.test", "List-Id: <talk.remote.test>\r\n", False),
            ("bounce", "", "", False),
            ("robot", "robot@remote.test", "Auto-Submitted: auto-replied\r\n", False),
        ]
        for subject, sender, headers, _ in cases:
            self.send(subject, sender, headers)
        self.settle()
        replies = self.outgoing()
        self.assertEqual([m[1] for m in replies], [[STRANGER]], replies)
        sender, _, text, raw = replies[0]
        self.assertEqual(sender, "")
        self.assertEqual(self.verified_domain(raw), mail.DOMAIN)
        for line in ("From: %s" % ADDRESS, "Subject: Out of office",
                     "In-Reply-To: <first@remote.test>", "References: <first@remote.test>",
                     "Auto-Submitted: auto-replied"):
            self.assertIn(line + "\r\n", text)
        self.assertIn("I am away until Monday.", text)
        # Every message was kept too.
        self.assertEqual(sorted(self.subjects(USER)), sorted(c[0] for c in cases))

        # The memory survives a restart: still within the period, no second reply.
        self.srv.stop()
        self.start_server()
        self.send("third")
        self.settle()
        self.assertEqual(len(self.outgoing()), 1)
        # Eight days on, the same sender is answered again.
        self.srv.stop()
        self.start_server(clock_offset=8 * DAY)
        self.send("fourth")
        self.settle()
        replies = self.outgoing()
        self.assertEqual(len(replies), 2, replies)
        self.assertIn("In-Reply-To: <fourth@remote.test>\r\n", replies[1][2])

    def test_nothing_goes_back_to_a_sender_our_checks_found_forged(self):
        # The return path's domain allows no one to send (SPF fail): the reject sends no
        # report and the vacation no reply; the messages are handled otherwise as usual.
        self.activate(VACATION)
        self.send("forged away", sender=FORGED, source=UNTRUSTED_CLIENT)
        self.settle()
        self.activate(ACTIONS)
        self.send("refuse forged", sender=FORGED, source=UNTRUSTED_CLIENT)
        self.settle()
        self.assertEqual(self.outgoing(), [])
        self.assertEqual(list(self.subjects(USER)), ["forged away"])
        log = self.srv.log_text()
        self.assertRegex(log, r"no vacation reply: the return path %s is likely forged: our SPF "
                         r"check gave fail" % re.escape(FORGED))
        self.assertRegex(log, r"no report to <%s>: our SPF check gave fail" % re.escape(FORGED))
        # A sender that does not fail gets its report.
        self.send("refuse honest", source=UNTRUSTED_CLIENT)
        self.settle()
        self.assertEqual([m[1] for m in self.outgoing()], [[STRANGER]])

    def test_vacation_from_another_address_replies_from_the_account(self):
        # A script stored behind ManageSieve's back (which would refuse it) names another
        # account as :from: the reply comes from the account itself, signed for its domain.
        folder = self.srv.path("Accounts", USER + ".macnt", "sieve")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "boss.sieve"), "w", encoding="utf-8") as out:
            out.write('require "vacation";\nvacation :from "CEO <postmaster@%s>" "Away.";\n'
                      % mail.DOMAIN)
        with open(os.path.join(folder, "active"), "w", encoding="utf-8") as out:
            out.write("boss")
        self.send("who answers")
        self.settle()
        replies = self.outgoing()
        self.assertEqual([m[1] for m in replies], [[STRANGER]], replies)
        _, _, text, raw = replies[0]
        self.assertIn("\r\nFrom: %s\r\n" % ADDRESS, text)
        self.assertNotIn("postmaster@", text)
        self.assertIn("\r\nSubject: Automatic reply\r\n", text)  # not the sender's subject
        self.assertEqual(self.verified_domain(raw), mail.DOMAIN)
        self.assertRegex(self.srv.log_text(), r":from .* is not an address of the account; the "
                         r"reply comes from %s" % re.escape(ADDRESS))

    def page_form(self, fields):
        """Sends one form of the account's own page on the user port, with its login's token."""
        credentials = base64.b64encode(("%s:%s" % (ADDRESS, mail.PASSWORD)).encode()).decode()
        headers = {"Authorization": "Basic " + credentials}
        connection = http.client.HTTPConnection("127.0.0.1", self.srv.ports["HTTPUser"],
                                                timeout=30)
        try:
            connection.request("GET", "/account/", headers=headers)
            page = connection.getresponse().read().decode()
            token = re.search(r'name="Token" value="([^"]+)"', page).group(1)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            connection.request("POST", "/account/", headers=headers,
                               body=urllib.parse.urlencode(dict(fields, Token=token)))
            response = connection.getresponse()
            text = response.read().decode()
        finally:
            connection.close()
        self.assertIn('class="result ok"', text)

    def test_vacation_and_forwarding_set_on_the_users_page_act_at_delivery(self):
        self.page_form({"Action": "Vacation", "VacationOn": "1", "Subject": "Away",
                        "Reply": "Back on Monday."})
        self.page_form({"Action": "Forward", "ForwardTo": "friend@remote.test", "Keep": "1"})
        self.send("from the page")
        self.settle()
        sent = sorted(self.outgoing(), key=lambda m: m[1])
        self.assertEqual([m[1] for m in sent], [["friend@remote.test"], [STRANGER]], sent)
        forwarded, reply = sent
        self.assertEqual(forwarded[0], STRANGER)  # the original return path
        self.assertIn("Subject: from the page\r\n", forwarded[2])
        self.assertEqual(reply[0], "")
        self.assertIn("Subject: Away\r\n", reply[2])
        self.assertIn("Back on Monday.", reply[2])
        self.assertEqual(list(self.subjects(USER)), ["from the page"])  # the copy kept

    def test_broken_script_keeps_the_message(self):
        # A script written on disk behind ManageSieve's back (an older version, an edit by
        # hand) may not compile; one that compiles may fail while it runs (five redirects).
        folder = self.srv.path("Accounts", USER + ".macnt", "sieve")
        os.makedirs(folder, exist_ok=True)
        redirects = "".join('redirect "r%d@remote.test";\n' % i for i in range(5))
        for name, text, logged in (("broken", "if true { discard;\n", "line 2"),
                                   ("greedy", redirects, "more than 4 redirects")):
            with self.subTest(name):
                with open(os.path.join(folder, name + ".sieve"), "w", encoding="utf-8") as out:
                    out.write(text)
                with open(os.path.join(folder, "active"), "w", encoding="utf-8") as out:
                    out.write(name)
                self.send("kept " + name)
                self.settle()
                self.assertIn("kept " + name, self.subjects(USER))
                self.assertRegex(self.srv.log_text(),
                                 r"Sieve script '%s' of \(%s\) failed, message kept in INBOX: .*%s"
                                 % (name, USER, logged))
        self.assertEqual(self.outgoing(), [])


if __name__ == "__main__":
    zelmora_harness.main()
