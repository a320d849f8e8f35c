"""Records kept current by dynamic updates, against a real primary name server: a knotd
started here on a loopback port (the same setup as test_dns_update.py), authoritative for the
main domain's zone and updatable with a TSIG key. With "DNSUpdateRecords" on, the server
publishes at its start what dns-records proposes and the server owns: the DKIM TXT record,
`_mta-sts`, `_smtp._tls` and the TLSA record of the mail host; SPF and DMARC only on request
(`zelmora-admin dns-publish * --spf --dmarc`). kdig reads knotd's records back. A wrong
secret is refused by knotd and the refusal is logged; once the key is right the next
publication goes through. A DKIM rotation runs through its steps on a clock of the test's
own (`dkim-rotation * step --now T`): the next key is published, seen, then signs (dkimpy
verifies a delivered message against the key knotd serves), and a week later the old record
is gone from knotd and its key file from the domain's folder."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from test_dns_update import (KEY_FILE, KEY_NAME, OTHER_SECRET, SECRET, Knot,  # noqa: E402
                             Resolver, write_key_file)

try:
    import dkim
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import dkim

ZONE = mail.DOMAIN
DKIM_NAME = "zelmora._domainkey." + ZONE
REPORTS = "tls@" + ZONE
DAY = 86400
# Where the rotation test's message is relayed (only relayed mail of ours is signed): a
# scripted SMTP server, found by an MX record at knotd.
REMOTE = "remote." + ZONE
RELAY_ADDRESS = "127.0.0.3"


def zone_records(text):
    """The records of dns-records' zone-file lines: {(name, type): [value, ...]}, TXT values
    with their strings joined; comment lines left out."""
    records = {}
    for line in text.splitlines():
        if line.startswith(";"):
            continue
        fields = line.split(None, 4)
        if len(fields) < 5:
            continue
        name, rtype, value = fields[0].rstrip("."), fields[3], fields[4].split("  ;")[0]
        if rtype == "TXT":
            value = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', value))
        records.setdefault((name, rtype), []).append(value.strip())
    return records


class DNSPublishTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.require("knotd", "kdig", "knsupdate")
        self.knot = Knot(self, zone=ZONE)

    def knot_update(self, *lines):
        """Changes knotd's zone with knsupdate, signed with the test's key."""
        script = "server 127.0.0.1 %d\nkey hmac-sha256:%s %s\nzone %s\n%s\nsend\n" % (
            self.knot.port, KEY_NAME, SECRET, ZONE, "\n".join("update " + l for l in lines))
        subprocess.run(["knsupdate"], input=script, text=True, check=True,
                       capture_output=True, timeout=30)

    def prepare(self, secret=SECRET, domain_settings=(), smtp=None):
        """The server, not started, keeping the main domain's records current at knotd."""
        server = "127.0.0.1:%d" % self.knot.port
        self.server_ = mail.prepare(self, dns=Resolver(server), smtp=smtp, main={
            "DNSServers": [server], "DNSTimeout": "5",
            "DNSUpdateServer": server, "DNSUpdateKeyName": KEY_NAME,
            "DNSUpdateKeyFile": KEY_FILE})
        write_key_file(self.server_, secret)
        mail.run_admin(self.server_.base, "domain-set", "*", "DNSUpdateRecords=YES",
                       "MTASTSMode=testing", "TLSReportAddress=" + REPORTS, *domain_settings)

    def admin(self, *args, code=0):
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base] +
                                list(args), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, code, " ".join(args) + ": " + result.stdout +
                         result.stderr + self.server_.log_text()[-4000:])
        return result.stdout

    def proposed(self):
        return zone_records(self.admin("dns-records"))

    def tlsa(self, name):
        records = []
        for line in self.knot.dig("TLSA", name).splitlines():
            fields = line.split()
            if not line.startswith(";") and len(fields) >= 8 and fields[3] == "TLSA":
                records.append("%s %s %s %s" % (fields[4], fields[5], fields[6],
                                                "".join(fields[7:]).lower()))
        return sorted(records)

    def assert_logged(self, pattern):
        self.assertIsNotNone(self.server_.wait_for_log(pattern), self.server_.log_text())

    def test_owned_records_appear_and_spf_dmarc_on_request(self):
        self.prepare()
        mail.start(self, self.server_)
        self.assert_logged(r"dns: published %s TXT" % re.escape(DKIM_NAME))
        self.assert_logged(r"dns: published _smtp\._tls\.%s TXT" % re.escape(ZONE))
        proposed = self.proposed()
        owned = [(DKIM_NAME, "TXT"), ("_mta-sts." + ZONE, "TXT"), ("_smtp._tls." + ZONE, "TXT")]
        for key in owned:
            with self.subTest(record=key):
                self.assertIn(key, proposed)
                self.assertEqual(self.knot.texts(key[0]), sorted(proposed[key]))
        self.assertEqual(self.knot.texts("_smtp._tls." + ZONE),
                         ["v=TLSRPTv1; rua=mailto:" + REPORTS])
        tlsa_key = ("_25._tcp." + ZONE, "TLSA")
        self.assertIn(tlsa_key, proposed)
        self.assertEqual(self.tlsa(tlsa_key[0]), sorted(v.lower() for v in proposed[tlsa_key]))
        # The owner's records wait for a request.
        self.assertEqual(self.knot.texts(ZONE), [])
        self.assertEqual(self.knot.texts("_dmarc." + ZONE), [])
        output = self.admin("dns-publish", "*", "--spf", "--dmarc")
        self.assertIn("dns: published %s TXT" % ZONE, output)
        self.assertIn("dns: published _dmarc.%s TXT" % ZONE, output)
        self.assertIn("dns: %s TXT is current" % DKIM_NAME, output)
        self.assertEqual(self.knot.texts(ZONE), proposed[(ZONE, "TXT")])
        self.assertEqual(self.knot.texts("_dmarc." + ZONE), proposed[("_dmarc." + ZONE, "TXT")])
        # A record changed by hand is put back by the next publication.
        self.knot_update("delete _smtp._tls.%s TXT" % ZONE,
                         'add _smtp._tls.%s 60 TXT "v=TLSRPTv1; rua=mailto:other@example.test"'
                         % ZONE)
        self.assertIn("dns: published _smtp._tls.%s TXT" % ZONE, self.admin("dns-publish", "*"))
        self.assertEqual(self.knot.texts("_smtp._tls." + ZONE),
                         ["v=TLSRPTv1; rua=mailto:" + REPORTS])
        self.assertNotIn(SECRET, self.server_.log_text())

    def test_a_wrong_key_is_refused_and_reported(self):
        self.prepare(secret=OTHER_SECRET)
        mail.start(self, self.server_)
        self.assert_logged(r"dns: update of %s refused: BADSIG" % re.escape(DKIM_NAME))
        self.assertEqual(self.knot.texts(DKIM_NAME), [])
        refused = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                                  "dns-publish", "*"], capture_output=True, text=True,
                                 timeout=120)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("dns: update of %s refused: BADSIG" % DKIM_NAME, refused.stderr)
        # With the right secret the next publication goes through.
        write_key_file(self.server_, SECRET)
        self.assertIn("dns: published %s TXT" % DKIM_NAME, self.admin("dns-publish", "*"))
        self.assertEqual(self.knot.texts(DKIM_NAME), self.proposed()[(DKIM_NAME, "TXT")])
        for secret in (SECRET, OTHER_SECRET):
            self.assertNotIn(secret, self.server_.log_text())

    def test_a_domains_own_update_settings(self):
        # Nothing in the main settings: the domain names the server and the key itself.
        self.server_ = mail.prepare(self, dns=Resolver("127.0.0.1:%d" % self.knot.port),
                                    main={"DNSServers": ["127.0.0.1:%d" % self.knot.port]})
        write_key_file(self.server_, SECRET)
        mail.run_admin(self.server_.base, "domain-set", "*", "DNSUpdateRecords=YES",
                       "DNSUpdateServer=127.0.0.1:%d" % self.knot.port,
                       "DNSUpdateKeyName=" + KEY_NAME, "DNSUpdateKeyFile=" + KEY_FILE,
                       "DNSUpdateZone=" + ZONE)
        # On the files, without a server, as the server would (with the key the first start
        # would have made).
        mail.run_admin(self.server_.base, "dkim-keygen", "*", "--selector", "zelmora")
        self.assertIn("dns: published %s TXT" % DKIM_NAME, self.admin("dns-publish", "*"))
        self.assertEqual(self.knot.texts(DKIM_NAME), self.proposed()[(DKIM_NAME, "TXT")])
        mail.start(self, self.server_)
        self.assertIn("dns: %s TXT is current" % DKIM_NAME, self.admin("dns-publish", "*"))
        # The main settings still have no updates: dns-update says so.
        refused = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                                  "dns-update", "set-txt", "x." + ZONE, "v"],
                                 capture_output=True, text=True, timeout=60)
        self.assertIn("DNSUpdateServer is empty", refused.stderr)

    def test_without_updates_the_rotation_waits_for_the_published_record(self):
        self.prepare(domain_settings=("DNSUpdateRecords=NO", "DKIMRotation=1"))
        mail.start(self, self.server_)
        start = int(time.time()) + 40 * DAY
        made = self.admin("dkim-rotation", "*", "step", "--now", str(start))
        self.assertIn("publish the record dns-records shows", made)
        selector = re.search(r"made the next key (zelmora-\d{6})", made).group(1)
        next_name = "%s._domainkey.%s" % (selector, ZONE)
        listed = self.admin("dns-records")
        self.assertRegex(listed, r"(?m)^%s\. 3600 IN TXT .*; the next key, published ahead"
                         % re.escape(next_name))
        self.assertEqual(self.knot.texts(next_name), [])
        # Not published: no switch, however long the wait.
        waiting = self.admin("dkim-rotation", "*", "step", "--now", str(start + 30 * DAY))
        self.assertIn("waiting for the record of %s to be seen" % selector, waiting)
        # The administrator publishes it; the next step sees it through the resolver.
        value = self.proposed()[(next_name, "TXT")][0]
        strings = " ".join('"%s"' % value[i:i + 255] for i in range(0, len(value), 255))
        self.knot_update("add %s 3600 TXT %s" % (next_name, strings))
        seen = self.admin("dkim-rotation", "*", "step", "--now", str(start + 30 * DAY + 1))
        self.assertIn("the record of %s is seen" % selector, seen)
        self.assertIn("next: " + selector, self.admin("dkim-rotation", "*", "status"))

    def dns_txt(self, name, timeout=5):
        """dkimpy's lookup, answered by knotd."""
        texts = self.knot.texts(name.decode().rstrip("."))
        return texts[0].encode() if texts else None

    def relayed_text(self, subject):
        """Sends a message of the main domain from this machine to the relay and returns the
        text the relay received."""
        text = ("From: user@%s\r\nTo: someone@%s\r\nSubject: %s\r\n"
                "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@test>\r\n\r\n"
                "A message signed with the key in service.\r\n"
                % (ZONE, REMOTE, subject, subject)).encode()
        with mail.SMTPConversation(self.server_.smtp_port) as client:
            answer = client.deliver("user@" + ZONE, ["someone@" + REMOTE], text)
            self.assertTrue(answer.startswith("250"), answer)
        texts = self.relay.wait_for_texts(1)
        self.assertEqual(len(texts), 1, self.server_.log_text()[-3000:])
        return texts[0]

    def test_a_rotation_runs_through_its_steps(self):
        self.relay = peers.ScriptedRelay(self, RELAY_ADDRESS)
        self.knot_update("add %s 3600 MX 10 mx.%s" % (REMOTE, ZONE),
                         "add mx.%s 3600 A %s" % (ZONE, RELAY_ADDRESS))
        self.prepare(domain_settings=("DKIMRotation=6",),
                     smtp={"RelayPort": str(self.relay.port)})
        mail.start(self, self.server_)
        self.assert_logged(r"dns: published %s TXT" % re.escape(DKIM_NAME))
        # Past the six months, on the test's clock.
        start = int(time.time()) + 200 * DAY
        made = self.admin("dkim-rotation", "*", "step", "--now", str(start))
        found = re.search(r"made the next key (zelmora-\d{6})", made)
        self.assertIsNotNone(found, made)
        self.assertIn("published by dynamic update", made)
        selector = found.group(1)
        next_name = "%s._domainkey.%s" % (selector, ZONE)
        proposed = self.proposed()
        self.assertEqual(self.knot.texts(next_name), proposed[(next_name, "TXT")])
        self.assertIn("phase: next-key", self.admin("dkim-rotation", "*"))
        # Nothing switches before the record is seen and two TTLs have passed.
        seen = self.admin("dkim-rotation", "*", "step", "--now", str(start + 60))
        self.assertIn("the record of %s is seen" % selector, seen)
        waiting = self.admin("dkim-rotation", "*", "step", "--now", str(start + 60 + 7199))
        self.assertIn("signing switches to %s at" % selector, waiting)
        self.assertIn("signing: zelmora", self.admin("dkim-rotation", "*"))
        switched = self.admin("dkim-rotation", "*", "step", "--now", str(start + 60 + 7200))
        self.assertIn("signing switched to " + selector, switched)
        # A message now carries the new selector's signature, verified against knotd's record.
        message = self.relayed_text("after-the-switch")
        verifier = dkim.DKIM(message)
        self.assertTrue(verifier.verify(dnsfunc=self.dns_txt), message[:2000])
        self.assertEqual(verifier.selector.decode(), selector)
        # The old record stays a week for messages on their way.
        self.assertNotEqual(self.knot.texts(DKIM_NAME), [])
        early = self.admin("dkim-rotation", "*", "step", "--now", str(start + 7 * DAY))
        self.assertIn("the old records are withdrawn at", early)
        withdrawn = self.admin("dkim-rotation", "*", "step", "--now",
                               str(start + 60 + 7200 + 7 * DAY))
        self.assertIn("withdrew the old key", withdrawn)
        self.assertEqual(self.knot.texts(DKIM_NAME), [])
        self.assertEqual(self.knot.texts(next_name), proposed[(next_name, "TXT")])
        self.assertFalse(os.path.exists(self.server_.path("Accounts", "zelmora.dkim")))
        self.assertIn("; %s. TXT: can be removed" % DKIM_NAME, self.admin("dns-records"))
        self.assert_logged(r"dns: withdrew %s TXT" % re.escape(DKIM_NAME))


if __name__ == "__main__":
    zelmora_harness.main()
