"""SPF, DKIM and DMARC of mail from strangers, end to end. The server's resolver asks a fake name
server that publishes the sender domains' records; messages come from 127.0.0.2, a loopback
address the server does not trust. Good mail is signed by dkimpy (python3-dkim) with keys made
by openssl. Each delivered message must carry the "Authentication-Results:" field the checks
give (and a forged field claiming the server's name must be gone); with "DMARCEnforce" and
"SPFRejectFail" the policies decide the SMTP replies, a quarantined message lands in the Junk
folder, and a DNS failure defers the message instead of losing it. zelmora-admin check-message
must print the same field the server added."""

import email
import email.policy
import imaplib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
import dkim  # noqa: E402  (python3-dkim)

STRANGER = "127.0.0.2"
HELO = "mta.sender.test"
RESULTS = re.compile(rb"^Authentication-Results:.*?\r\n(?![ \t])", re.M | re.S | re.I)


def openssl(*arguments, data=None):
    return subprocess.run(["openssl"] + list(arguments), input=data, capture_output=True,
                          check=True).stdout


def make_key(directory):
    """A private RSA key (PEM) and its DKIM record."""
    path = os.path.join(directory, "sel.pem")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)
    with open(path, "rb") as handle:
        pem = handle.read()
    der = openssl("pkey", "-pubout", "-outform", "DER", data=pem)
    import base64
    return pem, "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode("ascii")


def message(sender, subject, extra=b""):
    return (b"From: " + sender.encode() + b"\r\nTo: user@" + mail.DOMAIN.encode() +
            b"\r\nSubject: " + subject.encode() +
            b"\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" +
            subject.replace(" ", ".").encode() + b"@sender.test>\r\n" + extra +
            b"\r\nHello,\r\nthe body.\r\n")


def results_field(text):
    """The first results field of a stored message, unfolded, trailing blanks dropped."""
    found = RESULTS.search(text)
    if found is None:
        return None
    return re.sub(rb"[ \t]*\r\n[ \t]*", b" ", found.group(0)).strip().decode("latin-1")


class SenderChecksTest(zelmora_harness.ZelmoraTestCase):

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        cls.pem, record = make_key(cls.keys.name)
        cls.texts = {
            "sender.test": ["v=spf1 ip4:" + STRANGER + " -all"],
            "_dmarc.sender.test": ["v=DMARC1; p=reject"],
            "sel._domainkey.sender.test": [record],
            "bank.test": ["v=spf1 ip4:192.0.2.1 -all"],
            "_dmarc.bank.test": ["v=DMARC1; p=reject"],
            "shop.test": ["v=spf1 ip4:192.0.2.1 -all"],
            "_dmarc.shop.test": ["v=DMARC1; p=quarantine"],
            "stranger.test": ["v=spf1 ?all"],
            "counted.test": ["v=spf1 a:h1.counted.test a:h2.counted.test ?all"],
            "explained.test": ["v=spf1 -all exp=why.%{d}"],
            # 60,000 bytes of macros, each the URL-encoded sender: megabytes if expanded whole.
            "why.explained.test": ["%{S}" * 15000],
        }

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def start_server(self, enforce):
        self.dns = FakeNameServer({}, {}, texts=self.texts,
                                  silent={"slow.test", "_dmarc.slow.test"})
        self.addCleanup(self.dns.stop)
        smtp = {"DMARCEnforce": "YES", "SPFRejectFail": "YES"} if enforce else {}
        server = mail.prepare(self, accounts=("user", "junky"), dns=self.dns, smtp=smtp,
                              main={"DNSTimeout": "1"})
        self.server_ = mail.start(self, server)
        with imaplib.IMAP4("127.0.0.1", server.imap_port) as imap:
            imap.login("junky", mail.PASSWORD)
            imap.create("Junk")
        return server

    def signed(self, text):
        signature = dkim.sign(text, b"sel", b"sender.test", self.pem,
                              include_headers=[b"from", b"to", b"subject", b"date"])
        return signature + text

    def send(self, mail_from, text, recipient="user", source=STRANGER):
        with mail.SMTPConversation(self.server_.smtp_port, source=source) as smtp:
            smtp.command("EHLO " + HELO)
            return smtp.deliver(mail_from, ["%s@%s" % (recipient, mail.DOMAIN)], text)

    def stored(self, account, mailbox="INBOX", count=1):
        path = self.server_.path("Accounts", account + ".macnt", mailbox + ".mbox")
        self.assertTrue(mail.wait_until(lambda: len(mail.inbox_messages(path)) >= count),
                        self.server_.console()[-2000:])
        return mail.inbox_messages(path)

    def check_message(self, text, mail_from):
        with tempfile.NamedTemporaryFile(suffix=".eml") as handle:
            handle.write(text.replace(b"\r\n", b"\n"))
            handle.flush()
            result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                                     "check-message", handle.name, "--ip", STRANGER, "--helo",
                                     HELO, "--mail-from", mail_from],
                                    capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_results_field_of_each_case_without_enforcement(self):
        server = self.start_server(enforce=False)
        prefix = "Authentication-Results: " + mail.DOMAIN + "; "
        forged = (b"Authentication-Results: " + mail.DOMAIN.upper().encode() +
                  b"; dkim=pass header.d=bank.test\r\n"
                  b"Authentication-Results: elsewhere.test; spf=pass\r\n")
        cases = [
            ("signed, aligned", "ann@sender.test",
             self.signed(message("Ann <ann@sender.test>", "good one")),
             "spf=pass smtp.mailfrom=ann@sender.test; dkim=pass header.i=@sender.test "
             "header.d=sender.test header.s=sel header.a=rsa-sha256 header.b="),
            ("forged From of a reject domain", "x@stranger.test",
             message("CEO <ceo@bank.test>", "forged bank", forged),
             "spf=neutral (stranger.test: ?all) smtp.mailfrom=x@stranger.test; dkim=none; "
             "dmarc=fail (p=reject dis=reject) header.from=bank.test"),
            ("name servers silent", "y@slow.test", message("Y <y@slow.test>", "slow one"),
             "spf=temperror"),
        ]
        for number, (name, mail_from, text, expected) in enumerate(cases, 1):
            with self.subTest(name):
                self.assertTrue(self.send(mail_from, text).startswith("250"))
                stored = self.stored("user", count=number)[-1]
                field = results_field(stored)
                self.assertIsNotNone(field, stored[:600])
                self.assertTrue(field.startswith(prefix + expected), field)
                self.assertEqual(field, results_field(self.check_message(text, mail_from)))
        good, bank, slow = self.stored("user", count=3)
        self.assertIn("dmarc=pass (p=reject dis=none) header.from=sender.test",
                      results_field(good))
        self.assertIn("dmarc=temperror", results_field(slow))
        # The forged field claiming this server's name is gone; another server's stays.
        self.assertEqual(len(RESULTS.findall(bank)), 2, bank[:800])
        self.assertIn(b"Authentication-Results: elsewhere.test; spf=pass", bank)
        self.assertNotIn(b"X-Spam:", bank)
        # Mail from this machine (trusted) is not checked, and a results field claiming this
        # server's name goes from it too.
        self.assertTrue(self.send("me@sender.test", message("me@sender.test", "own", forged),
                                  source="127.0.0.1").startswith("250"))
        own = self.stored("user", count=4)[-1]
        self.assertEqual(RESULTS.findall(own),
                         [b"Authentication-Results: elsewhere.test; spf=pass\r\n"], own[:800])
        self.assertIn("sender checks: spf=", server.log_text())
        # A header block too long to look through cannot have its forged fields removed,
        # whoever sends it.
        huge = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"f" * 200) for i in range(1400))
        for source in (STRANGER, "127.0.0.1"):
            answer = self.send("x@stranger.test", message("a@stranger.test", "huge", huge),
                               source=source)
            self.assertTrue(answer.startswith("552 5.3.4"), (source, answer))
        self.assertEqual(mail.queue_files(server), [])
        self.assertEqual(len(self.stored("user", count=4)), 4)

    def test_from_fields_shown_as_a_protected_domain_are_refused(self):
        """From fields that mail readers show as bank.test (p=reject), or that name no single
        author, fail DMARC: refused under enforcement, and the results field (as check-message
        prints it) names the domain that failed."""
        self.start_server(enforce=True)
        bank = "dmarc=fail (p=reject dis=reject) header.from=bank.test"
        rows = [
            ("obs-route", "From: CEO <@evil.test:ceo@bank.test>\r\n", bank),
            ("trailing comma", "From: CEO <ceo@bank.test>,\r\n", bank),
            ("a second address", "From: CEO <ceo@bank.test>, x@stranger.test\r\n", bank),
            ("a second From field", "From: CEO <ceo@bank.test>\r\nFrom: x@stranger.test\r\n",
             "dmarc=fail (several From fields) header.from=bank.test"),
            ("no From field", "", "dmarc=fail (no From field)"),
        ]
        for number, (name, fields, expected) in enumerate(rows):
            with self.subTest(name):
                text = (fields + "To: user@%s\r\nSubject: bypass %d\r\n"
                        "Message-ID: <bypass.%d@stranger.test>\r\n\r\nPay now.\r\n"
                        % (mail.DOMAIN, number, number)).encode()
                answer = self.send("x@stranger.test", text)
                self.assertTrue(answer.startswith("550 5.7.1"), answer)
                printed = self.check_message(text, "x@stranger.test")
                field = results_field(printed)
                self.assertTrue(field.endswith(expected), field)
                self.assertIn(b"550 5.7.1", printed)
        self.assertEqual(mail.queue_files(self.server_), [])
        inbox = self.server_.path("Accounts", "user.macnt", "INBOX.mbox")
        self.assertEqual(mail.inbox_messages(inbox), [])

    def test_enforced_policies_decide_the_replies(self):
        self.start_server(enforce=True)
        # SPF "fail" for MAIL FROM is refused at MAIL.
        with mail.SMTPConversation(self.server_.smtp_port, source=STRANGER) as smtp:
            smtp.command("EHLO " + HELO)
            self.assertTrue(smtp.command("MAIL FROM:<a@bank.test>").startswith("550 5.7.23"))
        rows = [
            ("reject policy", "x@stranger.test", message("ceo@bank.test", "bank"), "user",
             "550 5.7.1"),
            ("DNS failure", "x@stranger.test", message("y@slow.test", "slow"), "user",
             "451 4.7.5"),
            ("quarantine, Junk exists", "x@stranger.test", message("s@shop.test", "shop 1"),
             "junky", "250"),
            ("quarantine, no Junk yet", "x@stranger.test", message("s@shop.test", "shop 2"),
             "user", "250"),
            ("good", "ann@sender.test", self.signed(message("ann@sender.test", "good")), "user",
             "250"),
        ]
        for name, mail_from, text, recipient, reply in rows:
            with self.subTest(name):
                answer = self.send(mail_from, text, recipient)
                self.assertTrue(answer.startswith(reply), answer)
        junk = self.stored("junky", "Junk")
        self.assertIn(b"X-Spam: Yes\r\n", junk[0])
        self.assertIn("dmarc=fail (p=quarantine dis=quarantine)", results_field(junk[0]))
        # An account without a Junk folder gets one made for it.
        made = self.stored("user", "Junk")
        self.assertIn(b"Subject: shop 2", made[0])
        self.assertIn(b"X-Spam: Yes\r\n", made[0])
        inbox = self.stored("user")
        self.assertEqual(len(inbox), 1, inbox)
        self.assertIn(b"Subject: good", inbox[0])
        self.assertIn("dmarc=pass", results_field(inbox[0]))
        self.assertEqual(mail.queue_files(self.server_), [])
        self.assertEqual(mail.inbox_messages(self.server_.path(
            "Accounts", "junky.macnt", "INBOX.mbox")), [])

    def test_spf_verdicts_are_kept_and_explanations_cut(self):
        self.start_server(enforce=True)
        # Eight pipelined MAIL FROM/RSET pairs (within a session's limits on transactions
        # without a message) in each of two sessions, each with another local-part: the
        # sender's name servers are asked once.
        for _ in range(2):
            with mail.SMTPConversation(self.server_.smtp_port, source=STRANGER) as smtp:
                smtp.command("EHLO " + HELO)
                smtp.send("".join("MAIL FROM:<u%d@counted.test>\r\nRSET\r\n" % i
                                  for i in range(8)))
                replies = [smtp.reply() for _ in range(16)]
                self.assertTrue(all(r.startswith("250") for r in replies), replies)
        for question in (("counted.test", 16), ("h1.counted.test", 1), ("h2.counted.test", 1)):
            self.assertEqual(self.dns.questions.count(question), 1, (question, self.dns.questions))
        # The refusal shows the start of the domain's explanation, expanded for this sender.
        local = "q" * 60
        with mail.SMTPConversation(self.server_.smtp_port, source=STRANGER) as smtp:
            smtp.command("EHLO " + HELO)
            answer = smtp.command("MAIL FROM:<%s@explained.test>" % local)
        self.assertTrue(answer.startswith("550 5.7.23 SPF check failed: " + local +
                                          "%40explained.test" + local), answer)
        self.assertLess(len(answer), 512)


if __name__ == "__main__":
    zelmora_harness.main()
