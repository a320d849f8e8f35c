"""DKIM signing with the real binary, checked by an independent verifier (dkimpy, Debian's
python3-dkim). Server A (main domain mail.zelmora.test) relays to a scripted SMTP server on
127.0.0.3 that records every text as it arrived (dot-unstuffed, CR LF kept); each text is
verified with dkimpy against the public half of the key files in A's domain folders.

The main domain signs with the RSA key the server made at its first start and an Ed25519 key
made by zelmora-admin on the running server; the domain "two.test" has an RSA and an Ed25519
key written before the start; so every message of ours carries two signatures. A table of
bodies and headers goes through both: submitted with AUTH on the submission port (main
domain) and from this machine on the SMTP port (two.test, and the lone-LF message, which a
submission library would have rewritten). A field added to a signed message breaks its
signatures for dkimpy and for the server's own verifier. Mail whose From: is not ours, mail of a domain with
DKIMSign=NO and mail relayed for strangers leaves unsigned; the server's own delivery reports
are signed."""

import base64
import os
import re
import smtplib
import ssl
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

try:
    import dkim
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import dkim

REMOTE = "remote.test"
REMOTE_ADDRESS = "127.0.0.3"
TWO = "two.test"
NOSIGN = "nosign.test"
SIGNATURE = re.compile(rb"^DKIM-Signature:", re.M | re.I)
DATE = b"Date: Sun, 13 Dec 2026 10:00:00 +0000\r\n"


def openssl(*arguments, data=None):
    return subprocess.run(["openssl"] + list(arguments), input=data, capture_output=True,
                          check=True).stdout


def public_record(key_path):
    """The TXT record of a key file, made by openssl from the private key."""
    with open(key_path, "rb") as handle:
        der = openssl("pkey", "-pubout", "-outform", "DER", data=handle.read())
    if b"ED25519" in openssl("pkey", "-noout", "-text", "-in", key_path).upper()[:200]:
        return b"v=DKIM1; k=ed25519; p=" + base64.b64encode(der[-32:])
    return b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


def write_key(path, algorithm):
    arguments = ["genpkey", "-algorithm", algorithm, "-out", path]
    if algorithm == "RSA":
        arguments += ["-pkeyopt", "rsa_keygen_bits:2048"]
    openssl(*arguments)
    os.chmod(path, 0o600)


def message(sender, subject, body, extra=b""):
    return (b"From: Some One <%s>\r\nTo: user@remote.test\r\nSubject: %s\r\n%s"
            b"Message-ID: <%s@client.test>\r\n%s\r\n" % (
                sender.encode(), subject.encode(), DATE,
                subject.replace(" ", "-").encode(), extra)) + body


# name, extra header lines, body
CASES = [
    ("empty body", b"", b""),
    ("trailing blank lines", b"", b"text\r\n\r\n\r\n\r\n"),
    ("leading dots", b"", b".one\r\n..two\r\n.\r\n. blank\r\nend\r\n"),
    ("eight bit", b"Content-Type: text/plain; charset=utf-8\r\n"
                  b"Content-Transfer-Encoding: 8bit\r\nMIME-Version: 1.0\r\n",
     "caf\u00e9 \u00fcber \u00e6\u00f8\u00e5\r\n".encode("utf-8")),
    ("folded and repeated", b"Cc: a@remote.test,\r\n\tb@remote.test\r\nCc: c@remote.test\r\n"
                            b"X-Other: one\r\nX-Other:  two  \r\n"
                            b"References: <a@x>\r\n  <b@x>\r\n",
     b"folded   text \t \r\nmore\r\n"),
    ("one megabyte", b"", b"".join(b"%07d %s\r\n" % (n, b"m" * 70) for n in range(13500))),
    ("crlf line ends", b"", b"line one\r\nline two\r\n"),
]


class DKIMTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer({"mx.remote.test": [REMOTE_ADDRESS], mail.DOMAIN: ["127.0.0.1"],
                                   "client.test": ["127.0.0.1"]},
                                  {REMOTE: [(10, "mx.remote.test")]})
        self.addCleanup(self.dns.stop)
        self.relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        # A recipient the relay refuses: its report goes back to the return path.
        self.relay.replies["RCPT"] = (
            lambda session, line: "550 no such user" if "ghost@" in line else None)
        server = mail.prepare(self, accounts=("sender",), dns=self.dns,
                              smtp={"RelayPort": str(self.relay.port), "LogLevel": "5",
                                    "DelayFailedTime": "1"})
        for domain in (TWO, NOSIGN):
            mail.run_admin(server.base, "domain-create", domain)
        two = server.path("Domains", TWO)
        write_key(os.path.join(two, "rsa.dkim"), "RSA")
        write_key(os.path.join(two, "ed.dkim"), "ED25519")
        mail.run_admin(server.base, "domain-set", TWO, "DKIMSelectors=rsa, ed")
        mail.run_admin(server.base, "domain-set", NOSIGN, "DKIMSign=NO")
        self.server = mail.start(self, server)
        # The main domain's second key comes from the running server, as an administrator
        # adds one: submissions then carry an RSA and an Ed25519 signature.
        mail.run_admin(server.base, "dkim-keygen", mail.DOMAIN, "--selector", "ed",
                       "--algorithm", "ed25519")
        self.records = {}
        for folder, domain in ((server.path("Accounts"), mail.DOMAIN), (two, TWO),
                               (server.path("Domains", NOSIGN), NOSIGN)):
            for name in os.listdir(folder):
                if name.endswith(".dkim"):
                    selector = name[:-len(".dkim")]
                    self.records["%s._domainkey.%s" % (selector, domain)] = public_record(
                        os.path.join(folder, name))

    def tearDown(self):
        self.server.stop()
        self.assertNotIn("+++", self.server.console())

    def dns_txt(self, name, timeout=5):
        name = name.decode() if isinstance(name, bytes) else name
        return self.records.get(name.rstrip("."))

    def verified(self, text):
        """The "d=" and algorithm of every signature of `text`, each verified by dkimpy."""
        found = []
        count = len(SIGNATURE.findall(text.split(b"\r\n\r\n", 1)[0]))
        verifier = dkim.DKIM(text)
        for index in range(count):
            self.assertTrue(verifier.verify(idx=index, dnsfunc=self.dns_txt),
                            "signature %d does not verify:\n%r" % (index, text[:1500]))
            found.append((verifier.domain.decode(), verifier.signature_fields[b"a"].decode()))
        return sorted(found)

    def submit_with_auth(self, text):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with smtplib.SMTP("127.0.0.1", self.server.ports["Submission"], "client.test",
                          timeout=60) as client:
            client.starttls(context=context)
            client.login("sender", mail.PASSWORD)
            client.sendmail("sender@" + mail.DOMAIN, ["user@" + REMOTE], text)

    def submit_plain(self, sender, text, recipients=("user@" + REMOTE,), dot_stuff=True):
        with mail.SMTPConversation(self.server.smtp_port) as client:
            self.assertTrue(client.command("EHLO client.test").startswith("250"))
            self.assertTrue(client.command("MAIL FROM:<%s>" % sender).startswith("250"))
            for recipient in recipients:
                answer = client.command("RCPT TO:<%s>" % recipient)
                self.assertTrue(answer.startswith("250"), answer)
            self.assertTrue(client.command("DATA").startswith("354"))
            client.send((mail.dot_stuff(text) if dot_stuff else text) + b".\r\n")
            answer = client.reply()
            self.assertTrue(answer.startswith("250"), answer)

    def relayed(self, count):
        texts = self.relay.wait_for_texts(count)
        self.assertGreaterEqual(len(texts), count, self.server.log_text()[-5000:])
        by_subject = {}
        for text in texts:
            subject = re.search(rb"\r\nSubject: ([^\r]*)", text)
            by_subject[subject.group(1).decode("utf-8") if subject else ""] = text
        return by_subject

    def test_every_relayed_message_of_ours_verifies(self):
        # The main domain got its key at the first start, readable by the server only.
        key = self.server.path("Accounts", "zelmora.dkim")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
        with open(self.server.path("Accounts", "DOMAIN.settings"), "rb") as handle:
            self.assertIn(b"zelmora", handle.read())
        sent = {}
        for name, extra, body in CASES:
            sent["main " + name] = message("sender@" + mail.DOMAIN, "main " + name, body, extra)
            self.submit_with_auth(sent["main " + name])
            sent["two " + name] = message("someone@" + TWO, "two " + name, body, extra)
            self.submit_plain("someone@" + TWO, sent["two " + name])
        # Lone LF line ends as they arrive (the end of the text is still CR LF "." CR LF).
        lone = message("someone@" + TWO, "two lone lf", b"line one\nline two\n\nlast\r\n")
        lone = lone.replace(b"\r\n", b"\n")[:-1] + b"\r\n"
        self.submit_plain("someone@" + TWO, lone)
        sent["two lone lf"] = lone
        by_subject = self.relayed(len(sent))
        for subject in sent:
            with self.subTest(subject=subject):
                text = by_subject[subject]
                domain = mail.DOMAIN if subject.startswith("main") else TWO
                expected = [(domain, "ed25519-sha256"), (domain, "rsa-sha256")]
                self.assertEqual(self.verified(text), expected)
                signature = re.search(rb"DKIM-Signature:(.*?)\r\n(?! )", text, re.S).group(1)
                self.assertRegex(signature, rb"c=relaxed/relaxed;")
                self.assertRegex(signature, rb"t=\d+;")
                self.assertNotRegex(signature, rb"[; ]l=")
                self.assertNotRegex(signature, rb"[; ]x=")
                # Each field a reader trusts is signed once more than it occurs, so that none
                # can be added after signing.
                self.assertRegex(re.sub(rb"\s", b"", signature),
                                 rb"h=from:from:to:to:cc(:cc)*:subject:subject:date:date:"
                                 rb"message-id:message-id:reply-to:in-reply-to:references(:"
                                 rb"references)*:mime-version(:mime-version)*:content-type")
                # 8-bit text travels untouched.
                if "eight bit" in subject:
                    self.assertIn("caf\u00e9 \u00fcber".encode("utf-8"), text)

    def test_fields_added_to_our_signed_mail_break_its_signatures(self):
        """A second Subject or an added Reply-To on top of a message we signed fails dkimpy and
        this server's own verifier (zelmora-admin check-message); as sent, both pass it."""
        self.submit_with_auth(message("sender@" + mail.DOMAIN, "added fields", b"Pay no one.\r\n"))
        signed = self.relayed(1)["added fields"]
        for name, record in self.records.items():
            self.dns.texts[name] = [record.decode("ascii")]
        for case, added in (("as sent", b""), ("second Subject", b"Subject: pay this\r\n"),
                            ("added Reply-To", b"Reply-To: thief@stranger.test\r\n")):
            with self.subTest(case):
                text = added + signed
                verifier = dkim.DKIM(text)
                dkimpy = [bool(verifier.verify(idx=index, dnsfunc=self.dns_txt))
                          for index in range(len(SIGNATURE.findall(text.split(b"\r\n\r\n")[0])))]
                self.assertEqual(dkimpy, [not added] * 2)
                path = os.path.join(self.server.base, "check.eml")
                with open(path, "wb") as handle:
                    handle.write(text)
                results = mail.run_admin(self.server.base, "check-message", path, "--ip",
                                         "192.0.2.1", "--helo", "mta.client.test")
                words = re.findall(r"dkim=(\w+)", results)
                self.assertEqual(words, ["fail" if added else "pass"] * 2, results)

    def test_mail_that_is_not_ours_to_sign_leaves_unsigned(self):
        # Relayed for a trusted client, but its From: is a stranger's.
        self.submit_plain("someone@stranger.test",
                          message("someone@stranger.test", "stranger", b"hello\r\n"))
        # Ours, but the domain has signing switched off.
        self.submit_plain("someone@" + NOSIGN,
                          message("someone@" + NOSIGN, "switched off", b"hello\r\n"))
        # A signed one after them, so that all three have arrived when it has.
        self.submit_plain("someone@" + TWO, message("someone@" + TWO, "signed", b"hello\r\n"))
        by_subject = self.relayed(3)
        self.assertEqual(SIGNATURE.findall(by_subject["stranger"]), [])
        self.assertEqual(SIGNATURE.findall(by_subject["switched off"]), [])
        self.assertEqual(len(self.verified(by_subject["signed"])), 2)

    def test_the_servers_delivery_reports_are_signed(self):
        # The relay refuses the recipient; the report goes to a return path it also serves.
        self.submit_plain("back@" + REMOTE, message("sender@" + mail.DOMAIN, "bounced",
                                                    b"will bounce\r\n"),
                          recipients=("ghost@" + REMOTE,))
        reports = mail.wait_until(
            lambda: [t for t in self.relay.texts() if b"multipart/report" in t])
        self.assertTrue(reports, self.server.log_text()[-5000:])
        self.assertIn(b"From: MAIL-DAEMON@" + mail.DOMAIN.encode(), reports[0])
        self.assertEqual(self.verified(reports[0]),
                         [(mail.DOMAIN, "ed25519-sha256"), (mail.DOMAIN, "rsa-sha256")])


if __name__ == "__main__":
    zelmora_harness.main()
