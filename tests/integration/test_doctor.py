"""The deliverability check: `zelmora-admin doctor` through a running server, against the fake
name server publishing exactly the records `zelmora-admin dns-records` proposes (read back by
dnspython), says ok to every check and exits 0; a broken world (no PTR, the MX elsewhere,
DMARC p=none, the public address listed on one block list and the other refusing the query
as Spamhaus does from a public resolver) gives exactly the expected warn and fail lines and
exit status 1; `doctor --port25 DOMAIN` connects to that domain's first mail exchanger (a
listener on loopback port 25) and fails once nobody listens. The Deliverability page shows the same lines and runs the checks again with
its button; the results survive a restart (Queue/doctor.json). The start page's dashboard
counts a message received and delivered today, and the metrics carry the same figures in a
text format python3-prometheus-client reads."""

import html
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from test_dns_records import tables_of, zone_of  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

DOMAIN = mail.DOMAIN
PUBLIC_ADDRESS = "192.0.2.25"
REVERSE = "25.2.0.192.in-addr.arpa"
MASTER_PASSWORD = "master pass 1"
LISTS = ["zen.test 127.0.0.2-127.0.0.11", "refusing.test"]


def doctor_lines(output):
    """The doctor's lines as [(status, check, text)]."""
    lines = []
    for line in output.splitlines():
        status, check, text = re.match(r"(\w+) +(\S+)  (.*)$", line).groups()
        lines.append((status, check, text))
    return lines


def page_lines(body):
    """The Deliverability page's (or the dashboard's) lines as [(status, check, text)]."""
    lines = []
    for status, check, text in re.findall(
            r'<li class="doctor-\w+"><b>(\w+)</b> <span class="check">([^<]*)</span> ([^<]*)</li>',
            body):
        lines.append((html.unescape(status), html.unescape(check), html.unescape(text)))
    return lines


class DoctorTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer({}, {})
        self.addCleanup(self.dns.stop)
        self.server_ = mail.prepare(self, accounts=("user",), dns=self.dns, main={
            "PublicAddress": PUBLIC_ADDRESS, "DoctorBlocklists": LISTS})
        mail.run_admin(self.server_.base, "account-password", "postmaster",
                       stdin=MASTER_PASSWORD + "\n")
        self.server_.write_settings("Access", {"postmaster": ["Master"]})
        self.admin("dkim-keygen", "*", "--algorithm", "ed25519")
        mail.start(self, self.server_)
        self.web = WebClient(self.server_.ports["HTTP"], "postmaster", MASTER_PASSWORD)
        self.publish_proposed_records()

    def admin(self, *args, code=0):
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base] +
                                list(args), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, code, " ".join(args) + ": " + result.stdout +
                         result.stderr)
        return result

    def publish_proposed_records(self):
        """The fake name server answers with the records dns-records proposes, the host's
        address and its PTR; the block lists know nothing."""
        exchangers, texts, services, aliases, tlsa = tables_of(
            zone_of(self.admin("dns-records").stdout))
        self.dns.exchangers, self.dns.texts, self.dns.services = exchangers, texts, services
        self.dns.tlsa = tlsa
        # The policy proposed is p=none, a start the doctor warns about; a domain in order
        # has moved on.
        self.dns.texts["_dmarc." + DOMAIN] = ["v=DMARC1; p=quarantine"]
        self.dns.pointers = {REVERSE: [DOMAIN]}
        addresses = {DOMAIN: [PUBLIC_ADDRESS]}
        for alias, target in aliases.items():
            addresses[alias] = addresses.get(target, [])
        self.dns.addresses = addresses

    def break_world(self):
        self.dns.pointers = {}
        self.dns.exchangers = {DOMAIN: [(10, "mx.elsewhere.test")]}
        self.dns.texts["_dmarc." + DOMAIN] = ["v=DMARC1; p=none"]
        self.dns.addresses["25.2.0.192.zen.test"] = ["127.0.0.2"]
        self.dns.addresses["25.2.0.192.refusing.test"] = ["127.255.255.254"]

    def test_healthy_and_broken_worlds(self):
        healthy = doctor_lines(self.admin("doctor").stdout)
        self.assertEqual([(s, c) for s, c, _ in healthy if s != "ok"], [], healthy)
        self.assertEqual([c for _, c, _ in healthy],
                         ["ADDRESS", "PTR", "TLSA", "CERT", "DNSBL", "DNSBL", "MX", "SPF", "DKIM",
                          "DMARC"])
        self.assertIn(("ok", "DNSBL", PUBLIC_ADDRESS + " is not listed on zen.test"), healthy)

        self.break_world()
        failed = self.admin("doctor", code=1)
        self.assertIn("check(s) failed", failed.stderr)
        broken = [line for line in doctor_lines(failed.stdout) if line[0] != "ok"]
        fix = "ask your hosting provider to set it to " + DOMAIN
        self.assertEqual(broken, [
            ("fail", "PTR", PUBLIC_ADDRESS + " has no PTR record: " + fix),
            ("fail", "DNSBL", PUBLIC_ADDRESS + " is listed on zen.test (127.0.0.2): find out why "
             "and ask for removal at the list's web site"),
            ("warn", "DNSBL", "cannot check from this resolver: refusing.test refused the query "
             "(127.255.255.254); ask it through a resolver of your own (DNSServers)"),
            ("fail", "MX", "the MX records of %s name mx.elsewhere.test, not this server: "
             "publish %s. 3600 IN MX 10 %s." % (DOMAIN, DOMAIN, DOMAIN)),
            ("warn", "DMARC", "the DMARC policy of %s is p=none, so forged mail in its name is "
             "delivered: move to p=quarantine once the reports show your own mail passing"
             % DOMAIN),
        ])
        # A domain that is not ours is refused, not checked.
        self.assertIn("unknown domain", self.admin("doctor", "nowhere.test", code=1).stderr)

        # The page shows the results of that full run, the same lines.
        page = self.web.get("/Monitor/Doctor")
        self.assertEqual(page.status, 200)
        self.assertIn(html.escape("zen.test 127.0.0.2-127.0.0.11; refusing.test 127.0.0.2")
                      .replace(" ", "&#32;"), page.body)
        self.assertEqual(page_lines(page.body), doctor_lines(failed.stdout))
        # The start page lists what needs attention and links to the page.
        start = self.web.get("/")
        self.assertEqual(page_lines(start.body), broken)
        self.assertIn('href="/Monitor/Doctor"', start.body)

        # Mended, the button runs the checks again: nothing fails any more.
        self.publish_proposed_records()
        ran = self.web.post("/Monitor/Doctor", {"Run": "1"})
        self.assertEqual(ran.status, 200, ran.body)
        self.assertEqual([s for s, _, _ in page_lines(ran.body)], ["ok"] * len(healthy))

        # Kept in Queue/doctor.json: a restarted server shows the same results.
        self.server_.stop()
        mail.start(self, self.server_)
        again = self.web.get("/Monitor/Doctor")
        self.assertEqual(page_lines(again.body), page_lines(ran.body))

    def test_port25_to_a_named_domain(self):
        self.dns.exchangers["remote.test"] = [(10, "mx.remote.test"), (20, "mx2.remote.test")]
        self.dns.addresses["mx.remote.test"] = ["127.0.0.9"]
        try:
            listener = socket.create_server(("127.0.0.9", 25))
        except OSError as e:
            self.skipTest("port 25 of 127.0.0.9 cannot be bound here: %s" % e)
        with listener:
            lines = doctor_lines(self.admin("doctor", "--port25", "remote.test").stdout)
        self.assertIn(("ok", "PORT25", "connected to mx.remote.test port 25"), lines)
        # Nobody listens any more: the connection is refused, and the fix names the cause.
        lines = doctor_lines(self.admin("doctor", "--port25", "remote.test", code=1).stdout)
        port25 = [line for line in lines if line[1] == "PORT25"]
        self.assertEqual(len(port25), 1)
        self.assertEqual(port25[0][0], "fail")
        self.assertIn("cannot connect to mx.remote.test port 25 (127.0.0.9: Connection refused)",
                      port25[0][2])
        self.assertIn("relay through a smart host", port25[0][2])

    def test_on_the_files_without_a_server(self):
        through_server = doctor_lines(self.admin("doctor").stdout)
        self.server_.stop()
        # The tool's own resolver, the certificate files and the stored keys: the same lines.
        on_files = doctor_lines(self.admin("doctor").stdout)
        self.assertEqual([(s, c) for s, c, _ in on_files], [(s, c) for s, c, _ in through_server])
        self.assertEqual({s for s, _, _ in on_files}, {"ok"})

    def test_a_broken_result_file_is_replaced(self):
        self.server_.stop()
        with open(self.server_.path("Queue", "doctor.json"), "w") as out:
            out.write('{"time": "yesterday"')
        mail.start(self, self.server_)
        self.assertIn("Not checked yet", self.web.get("/Monitor/Doctor").body)
        self.assertIn("is not a result file", self.server_.log_text())
        self.admin("doctor")
        with open(self.server_.path("Queue", "doctor.json")) as stored:
            self.assertIn('"lines"', stored.read())

    def test_a_form_without_the_token_runs_nothing(self):
        refused = self.web.post("/Monitor/Doctor", {"Run": "1"}, token="wrong")
        self.assertEqual(refused.status, 403)
        self.assertFalse(os.path.exists(self.server_.path("Queue", "doctor.json")))

    def test_dashboard_and_metrics_count_today(self):
        anonymous = WebClient(self.server_.ports["HTTP"], "nobody", "x")
        self.assertNotIn('id="queue-length"', anonymous.get("/").body)
        before = self.figures()
        text = "Subject: hi\r\n\r\nhello\r\n"
        with mail.SMTPConversation(self.server_.smtp_port) as smtp:
            self.assertTrue(smtp.deliver("someone@client.test", ["nobody@" + DOMAIN],
                                         text).startswith("5"))
            self.assertTrue(smtp.command("RSET").startswith("250"))
            self.assertTrue(smtp.deliver("someone@client.test", ["user@" + DOMAIN],
                                         text).startswith("250"))
        mail.wait_until(lambda: self.figures()["delivered-today"] == before["delivered-today"] + 1)
        after = self.figures()
        self.assertEqual(after["received-today"], before["received-today"] + 1)
        self.assertEqual(after["refused-today"], before["refused-today"] + 1)
        self.assertEqual(after["queue-length"], 0)
        self.assertIn("disk-free", after)

        metrics = self.web.get("/Monitor/metrics")
        samples = {}
        for family in text_string_to_metric_families(metrics.body):
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
        self.assertEqual(samples[("zelmora_messages_today", (("kind", "received"),))],
                         after["received-today"])
        self.assertEqual(samples[("zelmora_messages_today", (("kind", "delivered"),))],
                         after["delivered-today"])
        self.assertGreater(samples[("zelmora_disk_free_bytes", ())], 0)
        expiry = samples[("zelmora_certificate_expiry_seconds", (("name", DOMAIN),))]
        self.assertGreater(expiry, 80 * 86400)  # the test certificate lasts 90 days

        # After a run the metrics count its results.
        self.admin("doctor")
        metrics = self.web.get("/Monitor/metrics").body
        self.assertIn('zelmora_doctor_checks{status="fail"} 0\n', metrics)
        self.assertRegex(metrics, r'zelmora_doctor_checks\{status="ok"\} [1-9]')

    def figures(self):
        """The dashboard's figures on the start page: {id: number}."""
        body = self.web.get("/").body
        figures = {}
        for name, value in re.findall(r'<span class="figure" id="([\w-]+)">([^<]*)</span>', body):
            figures[name] = int(value) if value.isdigit() else value
        self.assertIn("received-today", figures, body)
        return figures


if __name__ == "__main__":
    zelmora_harness.main()
