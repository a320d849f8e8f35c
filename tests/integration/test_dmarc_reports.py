"""DMARC aggregate reports (RFC 7489) sent by the real binary.

The fake name server publishes "_dmarc" records with rua= for fake domains, and their MX is a
scripted SMTP server on 127.0.0.3 that takes the reports. Strangers on 127.0.0.2 and 127.0.0.4
send mail to a local account: sender.test's is SPF-aligned and DKIM-signed with dkimpy, one
more of it comes through a bounce domain unsigned (DMARC fails under p=none), a forged
bank.test message is refused under p=reject (DMARCEnforce), quiet.test asks for no reports.
outsourced.test and authorised.test send their reports to vendor.test, another organization:
only authorised.test has the consenting "_report._dmarc" record. limited.test names two
addresses, one with a size limit no report fits in.

"zelmora-admin dmarc-reports send TODAY" sends at once. Each report that reaches the sink is
a DKIM-signed mail (verified with dkimpy) whose gzipped attachment validates against RFC
7489's schema (xmllint, tests/data/dmarc-rfc7489.xsd) and counts what was sent; Debian's
Mail::DMARC (libmail-dmarc-perl) parses it to the same counts. What was sent is not sent
again, and the day's file starts afresh from then; it survives a restart. A finished day's
file (written as the server keeps it) is sent as that whole day; a domain whose consent record
cannot be read (SERVFAIL) stays in the file for the next round. With "DMARCReportSending" NO
nothing is counted or sent and finished days are dropped."""

import base64
import datetime
import email
import email.policy
import gzip
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
import dkim  # noqa: E402  (python3-dkim)

STRANGER = "127.0.0.2"
OTHER_STRANGER = "127.0.0.4"
REMOTE_ADDRESS = "127.0.0.3"
HELO = "mta.sender.test"
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                      "dmarc-rfc7489.xsd")
REPORTER = "dmarc-reports@" + mail.DOMAIN

# Reads a report with Mail::DMARC's own parser (its Receive module without the SQL store) and
# prints what it understood, as JSON.
PERL_READER = r"""
use strict;
use warnings;
use JSON::PP;
use XML::LibXML;
use Mail::DMARC::Report::Receive;
local $/;
my $xml = <STDIN>;
my $receive = Mail::DMARC::Report::Receive->new;
my $dom = XML::LibXML->load_xml(string => $xml);
$receive->do_node_report_metadata($dom->findnodes("/feedback/report_metadata"));
$receive->do_node_policy_published($dom->findnodes("/feedback/policy_published"));
$receive->do_node_record($_) for $dom->findnodes("/feedback/record");
my $aggregate = $receive->report->aggregate;
my @records = map { {
    source_ip => $_->row->source_ip, count => $_->row->count + 0,
    disposition => $_->row->policy_evaluated->disposition,
    dkim => $_->row->policy_evaluated->dkim, spf => $_->row->policy_evaluated->spf,
    header_from => $_->identifiers->header_from } } @{ $aggregate->record };
print JSON::PP->new->canonical->encode({
    report_id => $aggregate->metadata->report_id, org_name => $aggregate->metadata->org_name,
    domain => $aggregate->policy_published->domain, p => $aggregate->policy_published->p,
    records => \@records });
"""


def today():
    return datetime.datetime.now(datetime.timezone.utc).date().isoformat()


def yesterday():
    return (datetime.datetime.now(datetime.timezone.utc).date() -
            datetime.timedelta(days=1)).isoformat()


def day_file(day):
    """A finished day of counts as the server keeps them: sender.test's, and flaky.test's,
    whose reports go to another organization."""
    def domain(name, rua):
        return {"policy_published": {"adkim": "r", "aspf": "r", "p": "none", "sp": "",
                                     "pct": 100, "fo": ""},
                "rua": rua, "omitted": 0,
                "records": [{"source_ip": "192.0.2.9", "count": 7, "disposition": "none",
                             "dkim": "pass", "spf": "fail", "reasons": [],
                             "header_from": name, "envelope_from": "", "envelope_to": "",
                             "dkim_results": [{"domain": name, "selector": "s1",
                                               "result": "pass"}],
                             "spf_results": [{"domain": "helo.test", "scope": "helo",
                                              "result": "none"}]}]}
    return {"day": day, "domains": {
        "sender.test": domain("sender.test", "mailto:dmarc@sender.test"),
        "flaky.test": domain("flaky.test", "mailto:agg@vendor.test")}}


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
    return pem, "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode("ascii")


def public_record(key_path):
    with open(key_path, "rb") as handle:
        der = openssl("pkey", "-pubout", "-outform", "DER", data=handle.read())
    return b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


def message(sender, subject):
    return (b"From: " + sender.encode() + b"\r\nTo: user@" + mail.DOMAIN.encode() +
            b"\r\nSubject: " + subject.encode() +
            b"\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" +
            subject.replace(" ", ".").encode() + b"@sender.test>\r\n\r\nHello,\r\nthe body.\r\n")


def records_of(root):
    """The report's records as comparable tuples: source, count, disposition, aligned DKIM and
    SPF, header From, envelope From, the DKIM (domain, selector, result) and SPF (domain,
    scope, result) results."""
    rows = []
    for record in root.findall("record"):
        evaluated = record.find("row/policy_evaluated")
        rows.append((
            record.findtext("row/source_ip"), int(record.findtext("row/count")),
            evaluated.findtext("disposition"), evaluated.findtext("dkim"),
            evaluated.findtext("spf"), record.findtext("identifiers/header_from"),
            record.findtext("identifiers/envelope_from"),
            tuple((d.findtext("domain"), d.findtext("selector"), d.findtext("result"))
                  for d in record.findall("auth_results/dkim")),
            tuple((s.findtext("domain"), s.findtext("scope"), s.findtext("result"))
                  for s in record.findall("auth_results/spf"))))
    return sorted(rows)


class SendingCase(zelmora_harness.ZelmoraTestCase):
    """The server, the name server with the domains' records and the sink of their reports."""

    MAIN = {"DMARCReportSender": REPORTER}  # main settings

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        cls.pem, cls.dkim_record = make_key(cls.keys.name)

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        super().setUp()
        self.relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        remote = [(10, "mx.remote.test")]
        texts = {
            "sender.test": ["v=spf1 ip4:%s -all" % STRANGER],
            "bounces.test": ["v=spf1 ?all"],
            "_dmarc.sender.test": ["v=DMARC1; p=none; rua=mailto:dmarc@sender.test"],
            "sel._domainkey.sender.test": [self.dkim_record],
            "bank.test": ["v=spf1 ip4:192.0.2.1 -all"],
            "_dmarc.bank.test": ["v=DMARC1; p=reject; adkim=s; rua=mailto:dmarc@bank.test"],
            "_dmarc.quiet.test": ["v=DMARC1; p=none"],
            "_dmarc.outsourced.test": ["v=DMARC1; p=none; rua=mailto:agg@vendor.test"],
            "_dmarc.authorised.test": ["v=DMARC1; p=quarantine; pct=0; "
                                       "rua=mailto:agg@vendor.test"],
            "authorised.test._report._dmarc.vendor.test": ["v=DMARC1"],
            "_dmarc.limited.test": ["v=DMARC1; p=none; rua=mailto:small@limited.test!100, "
                                    "https://reports.limited.test/, "
                                    "mailto:big@limited.test!1m"],
        }
        self.dns = FakeNameServer(
            {"mx.remote.test": [REMOTE_ADDRESS], mail.DOMAIN: ["127.0.0.1"]},
            {domain: remote for domain in ("sender.test", "bank.test", "vendor.test",
                                           "limited.test")},
            texts=texts)
        self.addCleanup(self.dns.stop)
        server = mail.prepare(self, dns=self.dns, main=self.MAIN,
                              smtp={"RelayPort": str(self.relay.port), "DMARCEnforce": "YES",
                                    "LogLevel": "5"})
        self.server = mail.start(self, server)

    def tearDown(self):
        self.server.stop()
        self.assertNotIn("+++", self.server.console())

    def signed(self, text):
        return dkim.sign(text, b"sel", b"sender.test", self.pem,
                         include_headers=[b"from", b"to", b"subject", b"date"]) + text

    def send(self, mail_from, text, source=STRANGER):
        with mail.SMTPConversation(self.server.smtp_port, source=source) as smtp:
            smtp.command("EHLO " + HELO)
            return smtp.deliver(mail_from, ["user@" + mail.DOMAIN], text)

    def send_the_days_mail(self):
        accepted = [
            ("ann@sender.test", self.signed(message("Ann <ann@sender.test>", "one"))),
            ("ann@sender.test", self.signed(message("Ann <ann@sender.test>", "two"))),
            ("x@bounces.test", message("Ann <ann@sender.test>", "through a bounce domain")),
            ("x@bounces.test", message("Quiet <q@quiet.test>", "no reports wanted")),
            ("x@bounces.test", message("O <o@outsourced.test>", "outsourced")),
            ("x@bounces.test", message("A <a@authorised.test>", "authorised")),
            ("x@bounces.test", message("L <l@limited.test>", "limited")),
        ]
        for mail_from, text in accepted:
            answer = self.send(mail_from, text)
            self.assertTrue(answer.startswith("250"), answer)
        answer = self.send("x@bounces.test", message("CEO <ceo@bank.test>", "forged"),
                           source=OTHER_STRANGER)
        self.assertTrue(answer.startswith("550"), answer)

    def report_of(self, text):
        """The mail's report XML, checked against the schema and by Mail::DMARC's parser."""
        message_ = email.message_from_bytes(text, policy=email.policy.default)
        [attachment] = [part for part in message_.iter_attachments()]
        self.assertEqual(attachment.get_content_type(), "application/gzip")
        xml = gzip.decompress(attachment.get_content())
        with tempfile.NamedTemporaryFile(suffix=".xml") as handle:
            handle.write(xml)
            handle.flush()
            checked = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, handle.name],
                                     capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr + xml.decode())
        perl = subprocess.run(["perl", "-e", PERL_READER], input=xml, capture_output=True)
        self.assertEqual(perl.returncode, 0, perl.stderr.decode())
        return message_, attachment.get_filename(), ElementTree.fromstring(xml), json.loads(
            perl.stdout)

    def verify_signature(self, text):
        records = {}
        folder = self.server.path("Accounts")
        for name in os.listdir(folder):
            if name.endswith(".dkim"):
                records["%s._domainkey.%s" % (name[:-5], mail.DOMAIN)] = public_record(
                    os.path.join(folder, name))
        self.assertTrue(records)
        self.assertTrue(dkim.verify(text, dnsfunc=lambda name, timeout=5: records.get(
            name.decode().rstrip("."))), text[:2000])



class SendingTest(SendingCase):

    def test_the_days_reports_reach_each_domain_that_asked(self):
        self.send_the_days_mail()
        day = today()
        output = mail.run_admin(self.server.base, "dmarc-reports", "send", day)
        for line in ("%s sender.test: mail to dmarc@sender.test: sent",
                     "%s bank.test: mail to dmarc@bank.test: sent",
                     "%s authorised.test: mail to agg@vendor.test: sent",
                     "%s limited.test: mail to big@limited.test: sent",
                     "%s limited.test: skipped https://reports.limited.test/: not a mailto: "
                     "address",
                     "%s outsourced.test: mail to agg@vendor.test: not sent: another "
                     "organization, and outsourced.test._report._dmarc.vendor.test has no "
                     "\"v=DMARC1\" record"):
            self.assertIn(line % day, output)
        self.assertRegex(output, r"limited.test: mail to small@limited.test: not sent: the "
                                 r"report \(\d+ bytes\) exceeds the address's limit of 100")
        self.assertNotIn("quiet.test", output)

        texts = self.relay.wait_for_texts(4)
        self.assertEqual(len(texts), 4, self.server.log_text()[-5000:])
        reports = {}
        for text in texts:
            self.verify_signature(text)
            message_, filename, root, perl = self.report_of(text)
            domain = root.findtext("policy_published/domain")
            reports[domain] = (message_, filename, root, perl)
        self.assertEqual(sorted(reports), ["authorised.test", "bank.test", "limited.test",
                                           "sender.test"])

        message_, filename, root, perl = reports["sender.test"]
        self.assertEqual(message_["From"].addresses[0].addr_spec, REPORTER)
        self.assertEqual(message_["To"].addresses[0].addr_spec, "dmarc@sender.test")
        report_id = root.findtext("report_metadata/report_id")
        self.assertEqual(message_["Subject"], "Report Domain: sender.test Submitter: %s "
                         "Report-ID: <%s>" % (mail.DOMAIN, report_id))
        begin = int(root.findtext("report_metadata/date_range/begin"))
        end = int(root.findtext("report_metadata/date_range/end"))
        midnight = int(datetime.datetime.fromisoformat(day + "T00:00:00+00:00").timestamp())
        self.assertEqual(begin, midnight)
        self.assertTrue(begin < end <= begin + 86400)
        self.assertRegex(filename, r"^%s!sender\.test!%d!%d!\w+\.xml\.gz$" % (
            mail.DOMAIN.replace(".", r"\."), begin, end))
        self.assertEqual(root.findtext("report_metadata/org_name"), mail.DOMAIN)
        self.assertEqual(root.findtext("report_metadata/email"), REPORTER)
        self.assertEqual([root.findtext("policy_published/" + tag) for tag in
                          ("p", "sp", "pct", "adkim", "aspf")], ["none", "none", "100", "r", "r"])
        self.assertEqual(records_of(root), [
            (STRANGER, 1, "none", "fail", "fail", "sender.test", "bounces.test", (),
             (("bounces.test", "mfrom", "neutral"),)),
            (STRANGER, 2, "none", "pass", "pass", "sender.test", "sender.test",
             (("sender.test", "sel", "pass"),), (("sender.test", "mfrom", "pass"),)),
        ])
        self.assertEqual(perl["report_id"], report_id)
        self.assertEqual((perl["domain"], perl["p"], perl["org_name"]),
                         ("sender.test", "none", mail.DOMAIN))
        self.assertEqual(sorted((r["source_ip"], r["count"], r["dkim"], r["spf"])
                                for r in perl["records"]),
                         [(STRANGER, 1, "fail", "fail"), (STRANGER, 2, "pass", "pass")])

        # The refused message is counted with what was done to it.
        _, _, root, perl = reports["bank.test"]
        self.assertEqual(records_of(root), [
            (OTHER_STRANGER, 1, "reject", "fail", "fail", "bank.test", "bounces.test", (),
             (("bounces.test", "mfrom", "neutral"),))])
        self.assertEqual(root.findtext("policy_published/adkim"), "s")
        self.assertEqual([(r["disposition"], r["header_from"]) for r in perl["records"]],
                         [("reject", "bank.test")])

        # pct=0 left the failure out of the quarantine sample: said as the reason.
        _, _, root, _ = reports["authorised.test"]
        self.assertEqual(root.findtext("record/row/policy_evaluated/disposition"), "none")
        self.assertEqual(root.findtext("record/row/policy_evaluated/reason/type"), "sampled_out")
        self.assertEqual(reports["limited.test"][0]["To"].addresses[0].addr_spec,
                         "big@limited.test")

        # What was sent is not sent again; what comes later today is reported from then on.
        self.assertIn("no DMARC reports to send",
                      mail.run_admin(self.server.base, "dmarc-reports", "send"))
        day_path = self.server.path("Queue", "DMARCReports", day + ".json")
        with open(day_path) as handle:
            kept = json.load(handle)
        self.assertEqual(kept["domains"], {})
        self.assertEqual(kept["since"], end)
        answer = self.send("ann@sender.test", self.signed(message("Ann <ann@sender.test>", "3")))
        self.assertTrue(answer.startswith("250"), answer)

        # The count waits in the day's file across a restart.
        self.server.stop()
        with open(day_path) as handle:
            kept = json.load(handle)
        self.assertEqual(kept["domains"]["sender.test"]["records"][0]["count"], 1)
        mail.start(self, self.server)
        again = mail.run_admin(self.server.base, "dmarc-reports", "send", day)
        self.assertEqual(again.strip(), "%s sender.test: mail to dmarc@sender.test: sent" % day)
        texts = self.relay.wait_for_texts(5)
        _, _, root, _ = self.report_of(texts[-1])
        self.assertEqual(int(root.findtext("report_metadata/date_range/begin")), end)
        self.assertEqual([row[1] for row in records_of(root)], [1])

    def test_a_finished_day_is_sent_and_a_dns_failure_waits_for_the_next_round(self):
        day = yesterday()
        folder = self.server.path("Queue", "DMARCReports")
        os.makedirs(folder, exist_ok=True)
        day_path = os.path.join(folder, day + ".json")
        with open(day_path, "w") as out:
            json.dump(day_file(day), out)
        consent = "flaky.test._report._dmarc.vendor.test"
        self.dns.servfail.add(consent)
        output = mail.run_admin(self.server.base, "dmarc-reports", "send")
        self.assertIn("%s sender.test: mail to dmarc@sender.test: sent" % day, output)
        self.assertIn("%s flaky.test: DNS failed, tried again later" % day, output)
        with open(day_path) as handle:
            self.assertEqual(list(json.load(handle)["domains"]), ["flaky.test"])
        [text] = self.relay.wait_for_texts(1)
        _, filename, root, perl = self.report_of(text)
        midnight = int(datetime.datetime.fromisoformat(day + "T00:00:00+00:00").timestamp())
        self.assertEqual((int(root.findtext("report_metadata/date_range/begin")),
                          int(root.findtext("report_metadata/date_range/end"))),
                         (midnight, midnight + 86399))
        self.assertTrue(filename.startswith("%s!sender.test!%d!%d!" % (
            mail.DOMAIN, midnight, midnight + 86399)), filename)
        self.assertEqual(records_of(root), [
            ("192.0.2.9", 7, "none", "pass", "fail", "sender.test", "",
             (("sender.test", "s1", "pass"),), (("helo.test", "helo", "none"),))])
        self.assertEqual([r["count"] for r in perl["records"]], [7])

        # Once the consent can be read, the rest goes and the day is done.
        self.dns.servfail.clear()
        self.dns.texts[consent] = ["v=DMARC1;"]
        again = mail.run_admin(self.server.base, "dmarc-reports", "send")
        self.assertEqual(again.strip(), "%s flaky.test: mail to agg@vendor.test: sent" % day)
        self.assertFalse(os.path.exists(day_path))
        self.assertEqual(len(self.relay.wait_for_texts(2)), 2)

    def test_a_wrong_day_is_refused(self):
        with self.assertRaises(AssertionError) as refused:
            mail.run_admin(self.server.base, "dmarc-reports", "send", "yesterday")
        self.assertIn("not a day", str(refused.exception))
        self.assertIn("no DMARC reports to send",
                      mail.run_admin(self.server.base, "dmarc-reports", "send"))


class SendingOffTest(SendingCase):
    MAIN = dict(SendingCase.MAIN, DMARCReportSending="NO")

    def test_nothing_is_kept_or_sent_and_finished_days_are_dropped(self):
        folder = self.server.path("Queue", "DMARCReports")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, yesterday() + ".json"), "w") as out:
            json.dump(day_file(yesterday()), out)
        self.send_the_days_mail()
        output = mail.run_admin(self.server.base, "dmarc-reports", "send")
        self.assertEqual(output.strip(), "%s: not sent, DMARCReportSending is off" % yesterday())
        self.assertEqual(os.listdir(folder), [])
        self.assertIn("no DMARC reports to send",
                      mail.run_admin(self.server.base, "dmarc-reports", "send", today()))
        self.assertEqual(self.relay.texts(), [])


if __name__ == "__main__":
    zelmora_harness.main()
