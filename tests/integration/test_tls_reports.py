"""SMTP TLS reports (RFC 8460) with the real binary.

Sending: a day file of yesterday's results is written into the queue folder before the server
starts (successes under an MTA-STS policy, a certificate-host-mismatch, a
starttls-not-supported). The fake name server publishes "_smtp._tls" records: remote.test
wants its report by mail (its MX is a scripted SMTP server on 127.0.0.3), web.test by HTTPS
POST to a local server whose certificate comes from a test authority the server trusts through
"TLSTrustFile", quiet.test publishes none. "zelmora-admin tls-reports send" sends at once: the
mail's attachment gunzips to JSON that validates against the RFC's schema (tests/data) and
carries the day's counts, its DKIM signature verifies with dkimpy, and the HTTPS server gets
the same report. later.test's record cannot be read (SERVFAIL): the day's file keeps that
domain alone, and the next round sends it and removes the file. With "TLSReportSending" NO
nothing leaves and the day is dropped.

Receiving: the main domain's "TLSReportAddress" names the account "tls"; dns-records proposes
the _smtp._tls record. A report made here as a large provider sends it (gzipped JSON, base64,
in a multipart/report) is delivered over SMTP: it lands in the account's INBOX and its counts
appear on the domain's page; a broken one is kept in the INBOX too and only logged."""

import base64
import datetime
import email
import email.policy
import gzip
import http.server
import json
import os
import ssl
import subprocess
import sys
import html
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

try:
    import dkim
    import jsonschema
except ImportError:  # Debian's packages, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import dkim
    import jsonschema

REMOTE = "remote.test"
REMOTE_ADDRESS = "127.0.0.3"
SECONDARY = "reports.test"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                      "tlsrpt-schema.json")
STS = ["version: STSv1", "mode: enforce", "mx: mx.remote.test", "max_age: 86400"]


def yesterday():
    return (datetime.datetime.now(datetime.timezone.utc).date() -
            datetime.timedelta(days=1)).isoformat()


def day_file(day):
    """A day of results as the server keeps them."""
    def sts(successes, groups):
        return {"policy-type": "sts", "policy-string": STS, "mx-host": ["mx.remote.test"],
                "successes": successes, "failures": sum(g["count"] for g in groups),
                "failure-groups": groups}
    mismatch = {"result-type": "certificate-host-mismatch", "count": 2,
                "sending-mta-ip": "192.0.2.1", "receiving-ip": "198.51.100.25",
                "receiving-mx-hostname": "mx.remote.test",
                "additional-information": "the certificate names other.example"}
    no_tls = {"result-type": "starttls-not-supported", "count": 1,
              "sending-mta-ip": "192.0.2.1", "receiving-mx-hostname": "mx.web.test"}
    return {"day": day, "domains": {
        REMOTE: [sts(7, [mismatch])],
        "web.test": [sts(3, [no_tls])],
        "quiet.test": [sts(1, [])],
        "later.test": [sts(2, [])]}}


def openssl(*arguments, data=None):
    return subprocess.run(["openssl"] + list(arguments), input=data, capture_output=True,
                          check=True).stdout


def public_record(key_path):
    with open(key_path, "rb") as handle:
        der = openssl("pkey", "-pubout", "-outform", "DER", data=handle.read())
    return b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


class ReportReceiver(http.server.BaseHTTPRequestHandler):
    """Keeps what was POSTed (content type and body) on its server."""

    def do_POST(self):  # noqa: N802 (the name http.server calls)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.posts.append((self.path, self.headers.get("Content-Type"), body))
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *arguments):
        pass


class HTTPSSink:
    def __init__(self, case, certificate):
        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), ReportReceiver)
        self.httpd.posts = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        thread.start()
        case.addCleanup(self.httpd.server_close)
        case.addCleanup(self.httpd.shutdown)


class SendingCase(zelmora_harness.ZelmoraTestCase):
    """The server with yesterday's day file, the relay, the HTTPS sink and the name server."""

    MAIN = {}  # main settings on top

    def setUp(self):
        super().setUp()
        authority = peers.certificates(["localhost"])
        self.https = HTTPSSink(self, authority["good"])
        self.relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        self.dns = FakeNameServer(
            {"mx.remote.test": [REMOTE_ADDRESS], mail.DOMAIN: ["127.0.0.1"]},
            {REMOTE: [(10, "mx.remote.test")]},
            texts={"_smtp._tls." + REMOTE: ["v=TLSRPTv1; rua=mailto:tls-reports@" + REMOTE],
                   "_smtp._tls.web.test": [
                       "v=TLSRPTv1; rua=https://localhost:%d/tlsrpt" % self.https.port],
                   "_smtp._tls.quiet.test": ["v=spf1 -all"]},
            servfail=["_smtp._tls.later.test"])
        self.addCleanup(self.dns.stop)
        server = mail.prepare(self, dns=self.dns,
                              main=dict(self.MAIN, TLSTrustFile=authority["ca"]),
                              smtp={"RelayPort": str(self.relay.port), "LogLevel": "5"})
        self.day = yesterday()
        folder = server.path("Queue", "TLSReports")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, self.day + ".json"), "w") as out:
            json.dump(day_file(self.day), out)
        self.server = mail.start(self, server)

    def tearDown(self):
        self.server.stop()
        self.assertNotIn("+++", self.server.console())

    def report_of(self, gzipped):
        report = json.loads(gzip.decompress(gzipped))
        with open(SCHEMA) as handle:
            jsonschema.validate(report, json.load(handle))
        return report



class SendingTest(SendingCase):
    MAIN = {"TLSReportSender": "tls-reports@" + mail.DOMAIN}

    def test_reports_go_by_mail_and_https_and_the_day_is_done(self):
        output = mail.run_admin(self.server.base, "tls-reports", "send")
        self.assertIn("mail to tls-reports@remote.test: sent", output)
        self.assertIn("POST to https://localhost:%d/tlsrpt: sent" % self.https.port, output)
        self.assertIn("quiet.test: no TLS reporting record", output)
        self.assertIn("later.test: DNS failed, tried again later", output)
        # Only the domain whose record could not be read is left for the next round.
        day_path = self.server.path("Queue", "TLSReports", self.day + ".json")
        with open(day_path) as handle:
            self.assertEqual(list(json.load(handle)["domains"]), ["later.test"])

        texts = self.relay.wait_for_texts(1)
        self.assertEqual(len(texts), 1, self.server.log_text()[-5000:])
        text = texts[0]
        message = email.message_from_bytes(text, policy=email.policy.default)
        submitter = mail.DOMAIN
        report_id = "%s.%s@%s" % (self.day, REMOTE, submitter)
        self.assertEqual(message["Subject"], "Report Domain: %s Submitter: %s Report-ID: <%s>" % (
            REMOTE, submitter, report_id))
        self.assertEqual(message["TLS-Report-Domain"], REMOTE)
        self.assertEqual(message["TLS-Report-Submitter"], submitter)
        self.assertEqual(message.get_content_type(), "multipart/report")
        self.assertEqual(message.get_param("report-type"), "tlsrpt")
        parts = list(message.iter_parts())
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "application/tlsrpt+gzip"])
        begin = int(datetime.datetime.fromisoformat(self.day + "T00:00:00+00:00").timestamp())
        self.assertEqual(parts[1].get_filename(), "%s!%s!%d!%d.json.gz" % (
            submitter, REMOTE, begin, begin + 86400))
        report = self.report_of(parts[1].get_content())
        self.assertEqual(report["report-id"], report_id)
        self.assertEqual(report["contact-info"], "tls-reports@" + mail.DOMAIN)
        self.assertEqual(message["From"].addresses[0].addr_spec, "tls-reports@" + mail.DOMAIN)
        self.assertEqual(report["date-range"]["start-datetime"], self.day + "T00:00:00Z")
        [entry] = report["policies"]
        self.assertEqual(entry["policy"], {"policy-type": "sts", "policy-string": STS,
                                           "policy-domain": REMOTE,
                                           "mx-host": ["mx.remote.test"]})
        self.assertEqual(entry["summary"], {"total-successful-session-count": 7,
                                            "total-failure-session-count": 2})
        self.assertEqual(entry["failure-details"], [{
            "result-type": "certificate-host-mismatch", "failed-session-count": 2,
            "sending-mta-ip": "192.0.2.1", "receiving-ip": "198.51.100.25",
            "receiving-mx-hostname": "mx.remote.test",
            "additional-information": "the certificate names other.example"}])

        # Signed with the main domain's key, as the server's other mail is.
        records = {}
        folder = self.server.path("Accounts")
        for name in os.listdir(folder):
            if name.endswith(".dkim"):
                records["%s._domainkey.%s" % (name[:-5], mail.DOMAIN)] = public_record(
                    os.path.join(folder, name))
        self.assertTrue(records)
        self.assertTrue(dkim.verify(text, dnsfunc=lambda name, timeout=5: records.get(
            name.decode().rstrip("."))), text[:2000])

        [(path, content_type, body)] = self.https.httpd.posts
        self.assertEqual((path, content_type), ("/tlsrpt", "application/tlsrpt+gzip"))
        posted = self.report_of(body)
        [entry] = posted["policies"]
        self.assertEqual(entry["policy"]["policy-domain"], "web.test")
        self.assertEqual(entry["summary"], {"total-successful-session-count": 3,
                                            "total-failure-session-count": 1})
        self.assertEqual(entry["failure-details"][0]["result-type"], "starttls-not-supported")

        # The next round tries that domain alone; once its record reads, the day is done.
        self.dns.servfail.clear()
        self.dns.texts["_smtp._tls.later.test"] = ["v=TLSRPTv1; rua=mailto:tls@" + REMOTE]
        again = mail.run_admin(self.server.base, "tls-reports", "send")
        self.assertEqual(again.strip(), "%s later.test: mail to tls@%s: sent" % (self.day, REMOTE))
        self.assertFalse(os.path.exists(day_path))
        self.assertEqual(len(self.relay.wait_for_texts(2)), 2)
        self.assertIn("no TLS reports to send", mail.run_admin(self.server.base, "tls-reports",
                                                                "send"))

    def test_a_wrong_day_is_refused_and_today_is_kept(self):
        with self.assertRaises(AssertionError) as refused:
            mail.run_admin(self.server.base, "tls-reports", "send", "yesterday")
        self.assertIn("not a day", str(refused.exception))
        today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
        self.assertIn("no TLS reports to send",
                      mail.run_admin(self.server.base, "tls-reports", "send", today))
        self.assertTrue(os.path.exists(self.server.path("Queue", "TLSReports",
                                                        self.day + ".json")))


class SendingOffTest(SendingCase):
    MAIN = {"TLSReportSending": "NO"}

    def test_nothing_leaves_and_the_day_is_dropped(self):
        output = mail.run_admin(self.server.base, "tls-reports", "send")
        self.assertEqual(output.strip(), "%s: not sent, TLSReportSending is off" % self.day)
        self.assertFalse(os.path.exists(self.server.path("Queue", "TLSReports",
                                                         self.day + ".json")))
        self.assertEqual(self.https.httpd.posts, [])
        self.assertEqual(self.relay.texts(), [])


RECEIVED_REPORT = {
    "organization-name": "Big Provider Inc.",
    "date-range": {"start-datetime": "2026-12-12T00:00:00Z",
                   "end-datetime": "2026-12-12T23:59:59Z"},
    "contact-info": "smtp-tls-reporting@provider.example",
    "report-id": "2026-12-12T00:00:00Z_" + mail.DOMAIN,
    "policies": [{
        "policy": {"policy-type": "sts", "policy-domain": mail.DOMAIN,
                   "policy-string": ["version: STSv1", "mode: testing"],
                   "mx-host": [mail.DOMAIN]},
        "summary": {"total-successful-session-count": 481, "total-failure-session-count": 6},
        "failure-details": [
            {"result-type": "certificate-expired", "sending-mta-ip": "203.0.113.7",
             "receiving-ip": "127.0.0.1", "failed-session-count": 5},
            {"result-type": "starttls-not-supported", "sending-mta-ip": "203.0.113.8",
             "failed-session-count": 1}]}]}


def report_mail(subject, attachment):
    boundary = "----=_Part_tls"
    return ("From: noreply-smtp-tls-reporting@provider.example\r\n"
            "To: tls@%s\r\nSubject: %s\r\nDate: Sun, 13 Dec 2026 07:01:02 +0000\r\n"
            "Message-ID: <%s@provider.example>\r\n"
            "TLS-Report-Domain: %s\r\nTLS-Report-Submitter: provider.example\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/report; boundary=\"%s\"; report-type=tlsrpt\r\n\r\n"
            "--%s\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
            "This is an aggregate TLS report.\r\n"
            "--%s\r\nContent-Type: application/tlsrpt+gzip\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"provider.example!%s!1765497600!"
            "1765583999.json.gz\"\r\n\r\n%s\r\n--%s--\r\n" % (
                mail.DOMAIN, subject, subject.replace(" ", "-"), mail.DOMAIN, boundary,
                boundary, boundary, mail.DOMAIN,
                base64.encodebytes(attachment).decode().replace("\n", "\r\n"), boundary)
            ).encode("ascii")


class ReceivingTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        server = mail.prepare(self, accounts=("tls",))
        mail.run_admin(server.base, "account-password", "postmaster", stdin=mail.PASSWORD + "\n")
        mail.run_admin(server.base, "domain-set", "*", "TLSReportAddress=TLS@" + mail.DOMAIN)
        mail.run_admin(server.base, "domain-create", SECONDARY)
        mail.run_admin(server.base, "account-create", "tls@" + SECONDARY)
        mail.run_admin(server.base, "domain-set", SECONDARY, "TLSReportAddress=tls@" + SECONDARY)
        server.write_settings("Access", {"postmaster": ["Master"]})
        self.server = mail.start(self, server)

    def tearDown(self):
        self.server.stop()
        self.assertNotIn("+++", self.server.console())

    def deliver(self, text, domain=mail.DOMAIN):
        with mail.SMTPConversation(self.server.smtp_port) as client:
            self.assertTrue(client.command("EHLO provider.example").startswith("250"))
            self.assertTrue(client.command("MAIL FROM:<>").startswith("250"))
            answer = client.command("RCPT TO:<tls@%s>" % domain)
            self.assertTrue(answer.startswith("250"), answer)
            self.assertTrue(client.command("DATA").startswith("354"))
            client.send(mail.dot_stuff(text) + b".\r\n")
            answer = client.reply()
            self.assertTrue(answer.startswith("250"), answer)

    def test_the_address_is_published_and_its_reports_are_summarised(self):
        records = mail.run_admin(self.server.base, "dns-records")
        self.assertIn('_smtp._tls.%s. 3600 IN TXT "v=TLSRPTv1; rua=mailto:tls@%s"' % (
            mail.DOMAIN, mail.DOMAIN), records)
        with self.assertRaises(AssertionError) as refused:
            mail.run_admin(self.server.base, "domain-set", "*",
                           "TLSReportAddress=tls@elsewhere.example")
        self.assertIn("must be an address of the domain", str(refused.exception))

        self.deliver(report_mail("broken report", gzip.compress(b"{\"report-id\": ")))
        report = gzip.compress(json.dumps(RECEIVED_REPORT).encode())
        self.deliver(report_mail("good report", report))
        self.deliver(report_mail("good report again", report))  # counted once
        inbox = mail.inbox_path(self.server, "tls")
        self.assertTrue(mail.wait_until(lambda: len(mail.inbox_messages(inbox)) == 3),
                        self.server.log_text()[-4000:])
        summary = self.server.path("Accounts", "TLSReports", "2026-12-12.json")
        self.assertTrue(mail.wait_until(lambda: os.path.exists(summary) and
                                        "is no TLS report" in self.server.log_text()),
                        self.server.log_text()[-4000:])

        web = WebClient(self.server.ports["HTTP"], "postmaster", mail.PASSWORD)
        page = html.unescape(web.get("/Accounts/Domain/*.html").body)
        self.assertIn("2026-12-12", page)
        rows = [row for row in page.split("<tr>") if "Big Provider Inc." in row]
        self.assertEqual(len(rows), 1, page)
        self.assertIn("<td>sts %s</td><td>481</td><td>6</td>" % mail.DOMAIN, rows[0])
        self.assertIn("certificate-expired: 5, starttls-not-supported: 1", rows[0])
        self.assertIn("203.0.113.7: 5, 203.0.113.8: 1", rows[0])
        shown = html.unescape(web.post("/Accounts/Domain/*.html",
                                       {"TLSDay": "2026-12-12", "ShowTLSDay": "1"}).body)
        self.assertIn("Big Provider Inc.", shown)

        # A secondary domain's reports go to its own folder and page.
        self.deliver(report_mail("report of the other domain", report), SECONDARY)
        other = self.server.path("Domains", SECONDARY, "TLSReports", "2026-12-12.json")
        self.assertTrue(mail.wait_until(lambda: os.path.exists(other)),
                        self.server.log_text()[-4000:])
        page = html.unescape(web.get("/Accounts/Domain/%s.html" % SECONDARY).body)
        self.assertIn("Big Provider Inc.", page)


if __name__ == "__main__":
    zelmora_harness.main()
