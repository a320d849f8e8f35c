"""The fake name server of the integration tests, read by dnspython (Debian's
python3-dnspython), an implementation of DNS other than ours: the TXT, SRV, PTR and AAAA
records (also over ::1),
truncation over UDP and whole answers over TCP, empty answers, NXDOMAIN and silence that the
tests of mail authentication and of the DNS records rely on are what a real resolver makes of
them. The resolver's own reading of the same cases is checked by its unit tests against the C++
fake server."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
from zelmora_dns import FakeNameServer  # noqa: E402

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian package, under any Python
import dns.exception  # noqa: E402
import dns.flags  # noqa: E402
import dns.message  # noqa: E402
import dns.query  # noqa: E402
import dns.rcode  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.reversename  # noqa: E402

KEY = "p=" + "A" * 400  # a DKIM key longer than one character-string
TEXTS = {
    "one.test": [["v=spf1 mx -all"]],
    "split.test": [["v=DKIM1; ", "k=rsa; ", KEY]],
    "several.test": [["first"], ["second", "third"], [""]],
    "long.test": ["v=DKIM1; k=rsa; " + KEY + KEY],  # one str: sent as strings of 255
    "cut.test": [["short"]],
}


class FakeNameServerTest(unittest.TestCase):

    def setUp(self):
        self.dns = FakeNameServer({"host.test": ["192.0.2.1"]},
                                  {"host.test": [(10, "mx.host.test")]}, texts=TEXTS,
                                  silent=["silent.test"], truncated=["cut.test"])
        self.addCleanup(self.dns.stop)
        self.port = int(self.dns.address.rsplit(":", 1)[1])

    def ask(self, name, rdtype, tcp=False, timeout=2.0):
        query = dns.message.make_query(name, rdtype)
        send = dns.query.tcp if tcp else dns.query.udp
        return send(query, "127.0.0.1", port=self.port, timeout=timeout)

    @staticmethod
    def texts(response):
        """Each TXT record's strings joined, as RFC 7208 3.3 reads them."""
        return [b"".join(rdata.strings).decode() for rrset in response.answer
                for rdata in rrset if rdata.rdtype == dns.rdatatype.TXT]

    def test_answers_as_dnspython_reads_them(self):
        cases = [
            # name, type, over TCP, response code, TC, joined TXT texts
            ("one.test", "TXT", False, dns.rcode.NOERROR, False, ["v=spf1 mx -all"]),
            ("split.test", "TXT", True, dns.rcode.NOERROR, False, ["v=DKIM1; k=rsa; " + KEY]),
            ("several.test", "TXT", False, dns.rcode.NOERROR, False,
             ["first", "secondthird", ""]),
            ("long.test", "TXT", False, dns.rcode.NOERROR, True, []),
            ("long.test", "TXT", True, dns.rcode.NOERROR, False, ["v=DKIM1; k=rsa; " + KEY + KEY]),
            ("cut.test", "TXT", False, dns.rcode.NOERROR, True, []),
            ("cut.test", "TXT", True, dns.rcode.NOERROR, False, ["short"]),
            ("host.test", "TXT", False, dns.rcode.NOERROR, False, []),
            ("one.test", "A", False, dns.rcode.NOERROR, False, []),
            ("missing.test", "TXT", False, dns.rcode.NXDOMAIN, False, []),
            ("missing.test", "TXT", True, dns.rcode.NXDOMAIN, False, []),
        ]
        for name, rdtype, tcp, rcode, truncated, texts in cases:
            with self.subTest(name=name, tcp=tcp):
                response = self.ask(name, rdtype, tcp=tcp)
                self.assertEqual(response.rcode(), rcode)
                self.assertEqual(bool(response.flags & dns.flags.TC), truncated)
                self.assertEqual(self.texts(response), texts)
        # The strings of a long text are of 255 bytes but the last, as a zone file writes them.
        rdata = self.ask("long.test", "TXT", tcp=True).answer[0][0]
        self.assertEqual([len(s) for s in rdata.strings][:-1], [255] * (len(rdata.strings) - 1))
        self.assertEqual(self.dns.tcp_questions, 5)

    def test_services_and_pointers_as_dnspython_reads_them(self):
        server = FakeNameServer({}, {}, services={
            "_imaps._tcp.host.test": [(0, 1, 993, "mail.host.test"), (10, 5, 8993, "b.host.test")],
            "_pop3._tcp.host.test": [(0, 0, 0, ".")]},
            pointers={"1.2.0.192.in-addr.arpa": ["mail.host.test"]})
        self.addCleanup(server.stop)
        port = int(server.address.rsplit(":", 1)[1])

        def answer(name, rdtype):
            query = dns.message.make_query(name, rdtype)
            response = dns.query.udp(query, "127.0.0.1", port=port, timeout=2.0)
            return response.rcode(), [rdata.to_text() for rrset in response.answer
                                      for rdata in rrset]

        self.assertEqual(answer("_imaps._tcp.host.test", "SRV"),
                         (dns.rcode.NOERROR, ["0 1 993 mail.host.test.", "10 5 8993 b.host.test."]))
        self.assertEqual(answer("_pop3._tcp.host.test", "SRV"), (dns.rcode.NOERROR, ["0 0 0 ."]))
        self.assertEqual(answer("_pop3._tcp.host.test", "TXT"), (dns.rcode.NOERROR, []))
        self.assertEqual(answer("_imap._tcp.host.test", "SRV"), (dns.rcode.NXDOMAIN, []))
        self.assertEqual(answer("1.2.0.192.in-addr.arpa", "PTR"),
                         (dns.rcode.NOERROR, ["mail.host.test."]))

    def test_other_types_still_answered(self):
        response = self.ask("host.test", "A")
        self.assertEqual([r.address for rrset in response.answer for r in rrset], ["192.0.2.1"])
        response = self.ask("host.test", "MX", tcp=True)
        self.assertEqual([(r.preference, r.exchange.to_text()) for rrset in response.answer
                          for r in rrset], [(10, "mx.host.test.")])

    def test_addresses_of_both_families_over_ipv6(self):
        """On ::1, over UDP and TCP: A and AAAA records of a name with both, a name with AAAA
        only (an empty A answer, not NXDOMAIN), and a PTR record under ip6.arpa."""
        server = FakeNameServer(
            {"both.test": ["192.0.2.1"]}, {"v6.test": [(10, "mx.v6.test")]},
            addresses6={"both.test": ["2001:db8::1"],
                        "mx.v6.test": ["::1", "2001:DB8:0:0::25"]},
            pointers={dns.reversename.from_address("2001:db8::25").to_text(True):
                      ["mx.v6.test"]},
            ipv6=True)
        self.addCleanup(server.stop)
        self.assertTrue(server.address.startswith("[::1]:"), server.address)
        port = int(server.address.rsplit(":", 1)[1])

        def answer(name, rdtype, tcp):
            query = dns.message.make_query(name, rdtype)
            send = dns.query.tcp if tcp else dns.query.udp
            response = send(query, "::1", port=port, timeout=2.0)
            return response.rcode(), [rdata.to_text() for rrset in response.answer
                                      for rdata in rrset]

        cases = [
            ("both.test", "A", (dns.rcode.NOERROR, ["192.0.2.1"])),
            ("both.test", "AAAA", (dns.rcode.NOERROR, ["2001:db8::1"])),
            ("mx.v6.test", "AAAA", (dns.rcode.NOERROR, ["::1", "2001:db8::25"])),
            ("mx.v6.test", "A", (dns.rcode.NOERROR, [])),
            ("v6.test", "MX", (dns.rcode.NOERROR, ["10 mx.v6.test."])),
            ("missing.test", "AAAA", (dns.rcode.NXDOMAIN, [])),
            (dns.reversename.from_address("2001:db8::25").to_text(), "PTR",
             (dns.rcode.NOERROR, ["mx.v6.test."])),
        ]
        for name, rdtype, expected in cases:
            for tcp in (False, True):
                with self.subTest(name=name, rdtype=rdtype, tcp=tcp):
                    self.assertEqual(answer(name, rdtype, tcp), expected)

    def test_silent_names_get_no_answer(self):
        for tcp in (False, True):
            with self.subTest(tcp=tcp), self.assertRaises(dns.exception.Timeout):
                self.ask("silent.test", "TXT", tcp=tcp, timeout=0.3)


if __name__ == "__main__":
    zelmora_harness.main()
