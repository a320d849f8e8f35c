"""Received DMARC aggregate reports with the real binary.

The main domain's "DMARCReportAddress" names the account "dmarc"; dns-records proposes the
_dmarc record with its rua. Reports shaped as the large receivers send them (tests/data/dmarc:
Google's as a single-part application/zip, Outlook's gzip and Yahoo's zip as attachments of a
multipart) are delivered over SMTP: each lands in the INBOX and its counts appear on the
domain's page per reporter and sending address, the addresses that are not the server's
("PublicAddress" is 203.0.113.25) marked. The same report again counts once. Hostile reports
(billion laughs, an external entity naming /etc/passwd, a 100 MB zip bomb) are kept in the
INBOX too and only logged."""

import base64
import gzip
import html
import io
import json
import os
import re
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "dmarc")
PUBLIC_ADDRESS = "203.0.113.25"
DAY = "2026-12-12"


def sample(name):
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as file:
        return file.read().replace("example.org", mail.DOMAIN).encode()


def zipped(name, data, size=None):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        if size is None:
            archive.writestr(name, data)
        else:  # streamed: a bomb's unpacked bytes are never held at once
            with archive.open(name, "w", force_zip64=False) as entry:
                piece = b"\0" * (1024 * 1024)
                for _ in range(size // len(piece)):
                    entry.write(piece)
    return buffer.getvalue()


def head(sender, subject):
    return ("From: %s\r\nTo: dmarc@%s\r\nSubject: Report domain: %s Submitter: %s\r\n"
            "Date: Sun, 13 Dec 2026 07:01:02 +0000\r\nMessage-ID: <%s@reports.example>\r\n"
            "MIME-Version: 1.0\r\n" % (sender, mail.DOMAIN, mail.DOMAIN, subject,
                                       re.sub(r"\W", "-", subject)))


def base64_lines(data):
    return base64.encodebytes(data).decode().replace("\n", "\r\n")


def single_part(subject, data, filename):
    """Google's way: the whole message is the zip archive."""
    return (head("noreply-dmarc-support@google.com", subject) +
            "Content-Type: application/zip; name=\"%s\"\r\n"
            "Content-Disposition: attachment; filename=\"%s\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n%s" % (
                filename, filename, base64_lines(data))).encode("ascii")


def with_attachment(subject, data, content_type, filename):
    """Outlook's and Yahoo's way: a text part and the report attached."""
    return (head("dmarcreport@microsoft.com", subject) +
            "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            "This is a DMARC aggregate report.\r\n"
            "--b1\r\nContent-Type: %s; name=\"%s\"\r\n"
            "Content-Disposition: attachment; filename=\"%s\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--b1--\r\n" % (
                content_type, filename, filename, base64_lines(data))).encode("ascii")


def billion_laughs():
    entities = ['<!ENTITY lol "lol">'] + [
        '<!ENTITY lol%d "%s">' % (level, ("&lol%s;" % (level - 1 or "")) * 10)
        for level in range(1, 10)]
    return ('<?xml version="1.0"?>\n<!DOCTYPE feedback [\n%s\n]>\n'
            "<feedback><report_metadata><org_name>&lol9;</org_name></report_metadata>"
            "</feedback>\n" % "\n".join(entities)).encode()


def external_entity():
    return sample("google.xml").replace(
        b"<feedback>", b'<!DOCTYPE feedback [<!ENTITY xxe SYSTEM "file:///etc/passwd">]>\n'
        b"<feedback>").replace(b"<org_name>google.com", b"<org_name>&xxe;")


class ReceivingTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        server = mail.prepare(self, accounts=("dmarc",), main={"PublicAddress": PUBLIC_ADDRESS})
        mail.run_admin(server.base, "account-password", "postmaster", stdin=mail.PASSWORD + "\n")
        mail.run_admin(server.base, "domain-set", "*", "DMARCReportAddress=DMARC@" + mail.DOMAIN)
        server.write_settings("Access", {"postmaster": ["Master"]})
        self.server = mail.start(self, server)

    def tearDown(self):
        self.server.stop()
        self.assertNotIn("+++", self.server.console())

    def deliver(self, text):
        with mail.SMTPConversation(self.server.smtp_port) as client:
            self.assertTrue(client.command("EHLO reports.example").startswith("250"))
            self.assertTrue(client.command("MAIL FROM:<>").startswith("250"))
            answer = client.command("RCPT TO:<dmarc@%s>" % mail.DOMAIN)
            self.assertTrue(answer.startswith("250"), answer)
            self.assertTrue(client.command("DATA").startswith("354"))
            client.send(mail.dot_stuff(text) + b".\r\n")
            answer = client.reply()
            self.assertTrue(answer.startswith("250"), answer)

    def test_the_address_is_published(self):
        records = mail.run_admin(self.server.base, "dns-records")
        self.assertIn('_dmarc.%s. 3600 IN TXT "v=DMARC1; p=none; rua=mailto:dmarc@%s"' % (
            mail.DOMAIN, mail.DOMAIN), records)
        with self.assertRaises(AssertionError) as refused:
            mail.run_admin(self.server.base, "domain-set", "*",
                           "DMARCReportAddress=dmarc@elsewhere.example")
        self.assertIn("DMARCReportAddress must be an address of the domain",
                      str(refused.exception))

    def test_reports_are_summarised_and_hostile_ones_only_logged(self):
        google = zipped("google.com!%s!1797033600!1797119999.xml" % mail.DOMAIN,
                        sample("google.xml"))
        messages = [
            single_part("google report", google, "google.com!report.zip"),
            with_attachment("outlook report", gzip.compress(sample("outlook.xml")),
                            "application/gzip", "outlook.com!report.xml.gz"),
            with_attachment("yahoo report", zipped("yahoo.xml", sample("yahoo.xml")),
                            "application/zip", "yahoo.com!report.zip"),
            single_part("google report again", google, "google.com!report.zip"),
            with_attachment("laughs", gzip.compress(billion_laughs()), "application/gzip",
                            "laughs.xml.gz"),
            with_attachment("entity", zipped("r.xml", external_entity()), "application/zip",
                            "entity.zip"),
            single_part("bomb", zipped("bomb.xml", None, size=100 * 1024 * 1024), "bomb.zip"),
        ]
        for message in messages:
            self.deliver(message)
        inbox = mail.inbox_path(self.server, "dmarc")
        self.assertTrue(mail.wait_until(lambda: len(mail.inbox_messages(inbox)) == len(messages)),
                        self.server.log_text()[-4000:])
        self.assertTrue(mail.wait_until(
            lambda: self.server.log_text().count("is no DMARC report") == 3),
            self.server.log_text()[-4000:])
        log = self.server.log_text()
        self.assertEqual(log.count("the report declares a DTD or entities"), 2, log[-4000:])
        self.assertIn("zip: the entry unpacks to 104857600 bytes", log)
        self.assertNotIn("root:", log)

        summary_path = self.server.path("Accounts", "DMARCReports", DAY + ".json")
        with open(summary_path, encoding="utf-8") as file:
            summary = json.load(file)
        self.assertEqual(sorted(report["org-name"] for report in summary["reports"]),
                         ["Enterprise Outlook", "Yahoo", "google.com"])  # the copy counted once

        web = WebClient(self.server.ports["HTTP"], "postmaster", mail.PASSWORD)
        page = html.unescape(web.get("/Accounts/Domain/*.html").body)
        self.assertIn(DAY, page)
        self.assertNotIn("root:", page)

        def row(reporter, address):
            found = [r for r in page.split("<tr") if "<td>%s</td>" % reporter in r and
                     "<td>%s</td>" % address in r]
            self.assertEqual(len(found), 1, page)
            return re.sub(r' class="warning"', "", found[0])

        # Reporter, domain, address, ours, messages, SPF, DKIM and aligned pass and fail.
        cells = "<td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td>" + \
            "<td>%d</td><td>%d</td>" * 3 + "<td>%s</td>"
        self.assertIn(cells % ("google.com", mail.DOMAIN, PUBLIC_ADDRESS, "ours", 12,
                               12, 0, 12, 0, 12, 0, "none: 12"), row("google.com", PUBLIC_ADDRESS))
        google_other = row("google.com", "198.51.100.77")
        self.assertTrue(google_other.startswith(' class="notours">'), google_other)
        self.assertIn(cells % ("google.com", mail.DOMAIN, "198.51.100.77", "<strong>not ours</strong>",
                               3, 3, 0, 0, 3, 0, 3, "none: 3"), google_other)
        self.assertIn(cells % ("Yahoo", mail.DOMAIN, PUBLIC_ADDRESS, "ours", 8,
                               7, 1, 8, 0, 8, 0, "none: 8"), row("Yahoo", PUBLIC_ADDRESS))
        self.assertIn(cells % ("Yahoo", mail.DOMAIN, "198.51.100.77", "<strong>not ours</strong>",
                               5, 0, 5, 0, 5, 0, 5, "reject: 5"), row("Yahoo", "198.51.100.77"))
        self.assertIn(cells % ("Enterprise Outlook", mail.DOMAIN, "2001:db8::25",
                               "<strong>not ours</strong>", 4, 0, 4, 4, 0, 4, 0, "none: 4"),
                      row("Enterprise Outlook", "2001:db8::25"))
        self.assertIn("quarantine: 2", row("Enterprise Outlook", "192.0.2.99"))

        shown = html.unescape(web.post("/Accounts/Domain/*.html",
                                       {"DMARCDay": DAY, "ShowDMARCDay": "1"}).body)
        self.assertIn("<td>Enterprise Outlook</td>", shown)


if __name__ == "__main__":
    zelmora_harness.main()
