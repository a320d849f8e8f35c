"""The DNS records a domain should publish: `zelmora-admin dns-records` prints zone-file lines
that an independent parser (dnspython's zone reader) reads back with the values the server's
settings give, the DKIM keys `zelmora-admin dkim-keygen` makes included (their "p=" checked
against the key files by openssl); `zelmora-admin dns-check` looks each record up, through
the fake name server, and reports ok, missing or differs with what it found, on the files and
through a running server, with exit code 0 only when every required record (MX, SPF, DKIM,
DMARC) is ok; the domain's web page shows the same records and, after "Check", the same
results."""

import base64
import copy
import html
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian package, under any Python
import dns.rdataset  # noqa: E402  (python3-dnspython)
import dns.rdatatype  # noqa: E402
import dns.zone  # noqa: E402

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

DOMAIN = mail.DOMAIN
PUBLIC_ADDRESS = "192.0.2.25"
REVERSE = "25.2.0.192.in-addr.arpa"
MASTER_PASSWORD = "master pass 1"


def zone_of(text):
    """The zone dnspython reads from `text` (no SOA or NS needed: it is a part of a zone)."""
    return dns.zone.from_text(text, origin=DOMAIN + ".", relativize=False, check_origin=False)


def tables_of(zone):
    """The fake name server's tables that publish every record of `zone` as it stands; the
    aliases (CNAME) by their owners, which the publisher resolves itself."""
    exchangers, texts, services, aliases, tlsa = {}, {}, {}, {}, {}
    for name, node in zone.nodes.items():
        owner = name.to_text(omit_final_dot=True).lower()
        for rdataset in node.rdatasets:
            for rdata in rdataset:
                if rdataset.rdtype == dns.rdatatype.MX:
                    exchangers.setdefault(owner, []).append(
                        (rdata.preference, rdata.exchange.to_text(omit_final_dot=True)))
                elif rdataset.rdtype == dns.rdatatype.TXT:
                    texts.setdefault(owner, []).append(list(rdata.strings))
                elif rdataset.rdtype == dns.rdatatype.SRV:
                    target = rdata.target.to_text(omit_final_dot=True) or "."
                    services.setdefault(owner, []).append(
                        (rdata.priority, rdata.weight, rdata.port, target))
                elif rdataset.rdtype == dns.rdatatype.CNAME:
                    aliases[owner] = rdata.target.to_text(omit_final_dot=True)
                elif rdataset.rdtype == dns.rdatatype.TLSA:
                    tlsa.setdefault(owner, []).append(
                        (rdata.usage, rdata.selector, rdata.mtype, rdata.cert.hex()))
    return exchangers, texts, services, aliases, tlsa


def dkim_texts(zone, selector):
    """The joined TXT texts published for a DKIM selector of DOMAIN."""
    rdataset = zone.get_rdataset("%s._domainkey.%s." % (selector, DOMAIN), "TXT")
    return [b"".join(r.strings).decode() for r in rdataset or []]


def public_key_of(path):
    """The "p=" value of a DKIM key file, by openssl: the DER public key in base64 for RSA,
    its last 32 bytes (the raw key) for Ed25519 (RFC 8463)."""
    der = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True, timeout=60).stdout
    text = subprocess.run(["openssl", "pkey", "-in", path, "-noout", "-text"],
                          capture_output=True, text=True, check=True, timeout=60).stdout
    return base64.b64encode(der[-32:] if "ED25519" in text else der).decode()


def check_lines(output):
    """dns-check's lines as {(name, type): (state, found)}."""
    lines = {}
    for line in output.splitlines():
        name, rtype, state, found = (line.split(" ", 3) + [""])[:4]
        lines[(name, rtype)] = (state, found)
    return lines


class DNSRecordsTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer({}, {})
        self.addCleanup(self.dns.stop)
        self.server_ = mail.prepare(self, accounts=(), dns=self.dns,
                                    main={"PublicAddress": PUBLIC_ADDRESS})
        # The IMAP listener of implicit TLS is off: its SRV record says so with ".".
        imap = {"Listener": {"PortNumber": str(self.server_.imap_port), "Address": "127.0.0.1"},
                "TLSListener": {"PortNumber": str(zelmora_harness.free_port()),
                                "Address": "127.0.0.1", "MaxInputChannels": "0"}}
        self.server_.write_settings("IMAP", imap)

    def admin(self, *args, code=0):
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base] +
                                list(args), capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, code, " ".join(args) + ": " + result.stdout +
                         result.stderr)
        return result

    def records(self):
        """dns-records of the main domain, read by dnspython, with the output itself."""
        output = self.admin("dns-records").stdout
        return zone_of(output), output

    def publish(self, zone):
        """The fake name server answers with exactly the records of `zone`, and the PTR."""
        exchangers, texts, services, aliases, tlsa = tables_of(zone)
        self.dns.exchangers, self.dns.texts, self.dns.services = exchangers, texts, services
        self.dns.tlsa = tlsa
        self.dns.pointers = {REVERSE: [DOMAIN]}
        # The server's host has the public address; an alias answers with its target's
        # address, as a resolver following the CNAME would.
        addresses = {DOMAIN: [PUBLIC_ADDRESS]}
        for alias, target in aliases.items():
            addresses[alias] = addresses.get(target, [])
        self.dns.addresses = addresses

    def check(self, code):
        result = self.admin("dns-check", code=code)
        return check_lines(result.stdout)

    def assert_records_as_configured(self, zone, output):
        def rdatas(name, rtype):
            rdataset = zone.get_rdataset(name + ".", rtype)
            return [] if rdataset is None else list(rdataset)

        self.assertEqual([(r.preference, r.exchange.to_text()) for r in rdatas(DOMAIN, "MX")],
                         [(10, DOMAIN + ".")])
        self.assertEqual([b"".join(r.strings) for r in rdatas(DOMAIN, "TXT")],
                         [b"v=spf1 mx ip4:192.0.2.25 -all"])
        self.assertEqual([b"".join(r.strings) for r in rdatas("_dmarc." + DOMAIN, "TXT")],
                         [("v=DMARC1; p=none; rua=mailto:postmaster@" + DOMAIN).encode()])
        ports = self.server_.ports
        expected = {"_submission": (ports["Submission"], DOMAIN + "."),
                    "_submissions": (ports["Submissions"], DOMAIN + "."),
                    "_imap": (self.server_.imap_port, DOMAIN + "."),
                    "_imaps": (0, "."),
                    "_pop3": (self.server_.pop_port, DOMAIN + "."),
                    "_pop3s": (ports["POPTLS"], DOMAIN + ".")}
        for service, (port, target) in expected.items():
            found = [(r.port, r.target.to_text()) for r in
                     rdatas("%s._tcp.%s" % (service, DOMAIN), "SRV")]
            self.assertEqual(found, [(port, target)], service)
        for alias in ("autoconfig", "autodiscover"):
            self.assertEqual([r.target.to_text() for r in
                              rdatas("%s.%s" % (alias, DOMAIN), "CNAME")], [DOMAIN + "."])
        # Every TXT string fits the 255 bytes of a character-string.
        for rdataset in (zone.get_rdataset(n, "TXT") for n in zone.nodes):
            for rdata in rdataset or []:
                self.assertTrue(all(len(s) <= 255 for s in rdata.strings))
        # The PTR belongs to the reverse zone: a comment line here.
        self.assertIn("; %s. 3600 IN PTR %s." % (REVERSE, DOMAIN), output)

    def make_key(self, *options, code=0):
        """dkim-keygen for the main domain; the selector and the record it printed."""
        made = self.admin("dkim-keygen", "*", *options, code=code)
        if code != 0:
            return made, None
        selector = made.stdout.split(".", 1)[0]
        return selector, dkim_texts(zone_of(made.stdout), selector)

    def assert_key_published(self, zone, selector, algorithm):
        path = self.server_.path("Accounts", selector + ".dkim")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(dkim_texts(zone, selector), ["v=DKIM1; k=%s; p=%s"
                                                      % (algorithm, public_key_of(path))])

    def assert_failing_set_reported(self, lines):
        self.assertEqual(lines[(DOMAIN + ".", "MX")], ("ok", "10 %s." % DOMAIN))
        dkim = [value for (name, _), value in lines.items() if "._domainkey." in name]
        self.assertTrue(dkim)
        for state, found in dkim:
            self.assertEqual((state, found), ("differs", 'another key: "v=DKIM1; p=AAAA"'))
        self.assertEqual(lines[("_dmarc.%s." % DOMAIN, "TXT")], ("missing", "nothing published"))
        self.assertEqual(lines[(DOMAIN + ".", "TXT")],
                         ("differs", '"v=spf1 a -all" lacks mx'))
        self.assertEqual(lines[("_pop3._tcp.%s." % DOMAIN, "SRV")],
                         ("differs", "0 1 1 %s." % DOMAIN))

    def break_some(self, zone):
        """A copy of `zone` with DMARC gone, another SPF policy, other DKIM keys and the POP3
        port wrong."""
        broken = copy.deepcopy(zone)
        for name in list(broken.nodes):
            if "._domainkey." in name.to_text():
                broken.replace_rdataset(name, dns.rdataset.from_text("IN", "TXT", 3600,
                                                                     '"v=DKIM1; p=AAAA"'))
        broken.delete_node("_dmarc." + DOMAIN + ".")
        broken.replace_rdataset(DOMAIN + ".", dns.rdataset.from_text("IN", "TXT", 3600,
                                                                     '"v=spf1 a -all"'))
        broken.replace_rdataset("_pop3._tcp.%s." % DOMAIN, dns.rdataset.from_text(
            "IN", "SRV", 3600, "0 1 1 %s." % DOMAIN))
        return broken

    def test_records_and_check_on_the_files(self):
        self.make_key("--selector", "spare", "--algorithm", "ed25519", "--inactive")
        with open(self.server_.path("Accounts", "spare.dkim"), "rb") as handle:
            spare = handle.read()
        selector, record = self.make_key()
        self.assertRegex(selector, r"^z\d{6}$")  # dated: z and the year and month
        zone, output = self.records()
        self.assert_records_as_configured(zone, output)
        self.assert_key_published(zone, selector, "rsa")
        self.assertEqual(dkim_texts(zone, selector), record)  # what dkim-keygen printed
        self.assertEqual(dkim_texts(zone, "spare"), [])  # inactive: not published yet
        # A selector's key is never replaced.
        refused, _ = self.make_key("--selector", "spare", code=1)
        self.assertIn("the selector has a key already", refused.stderr)
        with open(self.server_.path("Accounts", "spare.dkim"), "rb") as handle:
            self.assertEqual(handle.read(), spare)
        self.make_key("--algorithm", "dsa", code=2)
        self.publish(zone)
        lines = self.check(0)
        self.assertEqual({state for state, _ in lines.values()}, {"ok"}, lines)
        self.assertEqual(lines[(REVERSE + ".", "PTR")], ("ok", DOMAIN + "."))

        self.publish(self.break_some(zone))
        self.assert_failing_set_reported(self.check(1))
        # Only recommended records wrong: still exit code 0.
        recommended_only = copy.deepcopy(zone)
        recommended_only.delete_node("_imap._tcp.%s." % DOMAIN)
        self.publish(recommended_only)
        self.dns.pointers = {}
        lines = self.check(0)
        self.assertEqual(lines[("_imap._tcp.%s." % DOMAIN, "SRV")], ("missing",
                                                                     "nothing published"))
        self.assertEqual(lines[(REVERSE + ".", "PTR")], ("missing", "nothing published"))
        failed = self.admin("dns-check", "nowhere.test", code=1)
        self.assertIn("unknown secondary domain name", failed.stderr)

    def test_records_and_check_through_the_running_server_and_its_web_page(self):
        subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                        "account-password", "postmaster"], input=MASTER_PASSWORD + "\n",
                       text=True, capture_output=True, timeout=60, check=True)
        self.server_.write_settings("Access", {"postmaster": ["Master"]})
        _, offline_output = self.records()
        mail.start(self, self.server_)
        # The server made the main domain's first key at its start; another comes over the
        # control socket.
        selector, record = self.make_key("--selector", "live2", "--algorithm", "ed25519")
        zone, output = self.records()
        self.assertEqual(dkim_texts(zone, "live2"), record)
        self.assert_key_published(zone, "zelmora", "rsa")
        self.assert_key_published(zone, "live2", "ed25519")
        without_keys = re.sub(r"(?m)^.*_domainkey.*\n", "", output)
        self.assertEqual(without_keys, offline_output)  # the same listeners, live
        self.assert_records_as_configured(zone, output)
        self.publish(self.break_some(zone))
        self.assert_failing_set_reported(self.check(1))

        web = WebClient(self.server_.ports["HTTP"], "postmaster", MASTER_PASSWORD)
        page = web.get("/Accounts/Domain/*.html")
        self.assertEqual(page.status, 200)
        shown = html.unescape(page.body)
        self.assertIn(output.strip(), shown)  # the zone lines, exactly
        self.assertNotIn("dnscheck", page.body)
        checked = html.unescape(web.post("/Accounts/Domain/*.html", {"Check": "1"}).body)
        self.assertRegex(checked, r"_dmarc\.%s</td><td>TXT</td><td>required</td><td>missing"
                         % DOMAIN.replace(".", r"\."))
        self.assertIn("<td>differs</td><td>\"v=spf1 a -all\" lacks mx</td>", checked)
        self.assertIn("A required record (MX, SPF, DKIM or DMARC) is missing or differs.",
                      checked)
        # Every record but the new key's: that one is required too.
        without_new_key = copy.deepcopy(zone)
        without_new_key.delete_node("live2._domainkey.%s." % DOMAIN)
        self.publish(without_new_key)
        lines = self.check(1)
        self.assertEqual(lines[("live2._domainkey.%s." % DOMAIN, "TXT")],
                         ("missing", "nothing published"))
        self.assertEqual(lines[("zelmora._domainkey.%s." % DOMAIN, "TXT")][0], "ok")
        self.publish(zone)
        self.check(0)
        checked = html.unescape(web.post("/Accounts/Domain/*.html", {"Check": "1"}).body)
        self.assertIn("Every required record is published.", checked)
        self.assertNotIn("<td>missing</td>", checked)


if __name__ == "__main__":
    zelmora_harness.main()
