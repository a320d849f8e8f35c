"""`zelmora-admin check-spf IP HELO MAIL-FROM` through the server's resolver: a small set of SPF
policies published by the fake name server, each row checked by the tool (on the files, the
tool running the resolver itself, and one row through a running server) and by Debian's pyspf
(python3-spf) with its DNS going to the same fake name server; both must give the same result
word, and the tool prints it alone on its first line with a reason after it."""

import os
import subprocess
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
import dns.resolver  # noqa: E402  (python3-dnspython, which pyspf asks through)
import spf  # noqa: E402  (python3-spf)

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_dns import FakeNameServer, point_dnspython_at  # noqa: E402

ADDRESSES = {
    "mx1.spf.test": ["192.0.2.20"],
    "host.spf.test": ["192.0.2.30"],
    "host.ptr.spf.test": ["192.0.2.40"],
    "192.0.2.50.ex.spf.test": ["127.0.0.2"],
}
ADDRESSES6 = {"mx1.spf.test": ["2001:db8::20"]}
EXCHANGERS = {"mx.spf.test": [(10, "mx1.spf.test"), (20, "mx2.spf.test")]}
TEXTS = {
    "pass4.spf.test": ["v=spf1 ip4:192.0.2.10 -all"],
    "soft.spf.test": ["v=spf1 ip4:192.0.2.10 ~all"],
    "neutral.spf.test": ["v=spf1 ?all"],
    "inc.spf.test": ["v=spf1 include:pass4.spf.test -all"],
    "redir.spf.test": ["v=spf1 redirect=soft.spf.test"],
    "mx.spf.test": [["v=spf1 mx", " -all"]],  # two strings, joined
    "a.spf.test": ["v=spf1 a:host.spf.test/24 -all"],
    "ip6.spf.test": ["v=spf1 ip6:2001:db8:1::/48 -all"],
    "ptr.spf.test": ["v=spf1 ptr -all"],
    "exists.spf.test": ["v=spf1 exists:%{i}.ex.spf.test -all"],
    "temp.spf.test": ["v=spf1 a:silent.spf.test -all"],
    "bad.spf.test": ["v=spf1 ip4:300.1.1.1 -all"],
    "nospf.spf.test": ["some other text"],
    "helo.spf.test": ["v=spf1 ip4:192.0.2.60 -all"],
    "exp.spf.test": ["v=spf1 -all exp=why.spf.test"],
    "why.spf.test": ["%{i} may not send for %{d}"],
}
POINTERS = {"40.2.0.192.in-addr.arpa": ["host.ptr.spf.test"]}

# (client, HELO, MAIL FROM, result, explanation)
ROWS = [
    ("192.0.2.10", "mail.sender.test", "u@pass4.spf.test", "pass", ""),
    ("192.0.2.11", "mail.sender.test", "<u@pass4.spf.test>", "fail", ""),
    ("192.0.2.11", "mail.sender.test", "u@soft.spf.test", "softfail", ""),
    ("192.0.2.11", "mail.sender.test", "u@neutral.spf.test", "neutral", ""),
    ("192.0.2.10", "mail.sender.test", "u@inc.spf.test", "pass", ""),
    ("192.0.2.11", "mail.sender.test", "u@redir.spf.test", "softfail", ""),
    ("192.0.2.20", "mail.sender.test", "u@mx.spf.test", "pass", ""),
    ("2001:db8::20", "mail.sender.test", "u@mx.spf.test", "pass", ""),
    ("192.0.2.21", "mail.sender.test", "u@mx.spf.test", "fail", ""),
    ("192.0.2.77", "mail.sender.test", "u@a.spf.test", "pass", ""),
    ("192.0.3.77", "mail.sender.test", "u@a.spf.test", "fail", ""),
    ("2001:db8:1::5", "mail.sender.test", "u@ip6.spf.test", "pass", ""),
    ("2001:db8:2::5", "mail.sender.test", "u@ip6.spf.test", "fail", ""),
    ("192.0.2.40", "mail.sender.test", "u@ptr.spf.test", "pass", ""),
    ("192.0.2.41", "mail.sender.test", "u@ptr.spf.test", "fail", ""),
    ("192.0.2.50", "mail.sender.test", "u@exists.spf.test", "pass", ""),
    ("192.0.2.51", "mail.sender.test", "u@exists.spf.test", "fail", ""),
    ("192.0.2.10", "mail.sender.test", "u@temp.spf.test", "temperror", ""),
    ("192.0.2.10", "mail.sender.test", "u@bad.spf.test", "permerror", ""),
    ("192.0.2.10", "mail.sender.test", "u@nospf.spf.test", "none", ""),
    ("192.0.2.10", "mail.sender.test", "u@nowhere.spf.test", "none", ""),
    ("192.0.2.60", "helo.spf.test", "<>", "pass", ""),
    ("192.0.2.61", "helo.spf.test", "", "fail", ""),
    ("192.0.2.9", "mail.sender.test", "u@exp.spf.test", "fail",
     "192.0.2.9 may not send for exp.spf.test"),
]


def pyspf_result(ip, helo, mail_from):
    """pyspf's result word and its text (the explanation of a "fail") for one row."""
    sender = "" if mail_from in ("", "<>") else mail_from.strip("<>")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # pyspf calls dns.resolver.query
        result, _, text = spf.query(i=ip, s=sender, h=helo, querytime=4).check()
    return result, text


class CheckSPFTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer(ADDRESSES, EXCHANGERS, texts=TEXTS, pointers=POINTERS,
                                  addresses6=ADDRESSES6, silent={"silent.spf.test"})
        self.addCleanup(self.dns.stop)
        # One second per attempt: the silent name costs three of them.
        self.server_ = mail.prepare(self, accounts=(), dns=self.dns, main={"DNSTimeout": "1"})
        # pyspf asks dnspython's default resolver: the fake name server only.
        point_dnspython_at(self, self.dns)

    def check_spf(self, ip, helo, mail_from, code=0):
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                                 "check-spf", ip, helo, mail_from],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)
        return result.stdout.splitlines()

    def assert_row(self, row):
        ip, helo, mail_from, expected, explanation = row
        word, text = pyspf_result(ip, helo, mail_from)
        self.assertEqual(word, expected, "pyspf disagrees with the table: " + text)
        if explanation:
            self.assertEqual(text, explanation)
        lines = self.check_spf(ip, helo, mail_from)
        self.assertGreaterEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], expected, lines)
        self.assertTrue(lines[1].strip(), "no reason given: %r" % lines)
        if explanation:
            self.assertIn("explanation: " + explanation, lines[2:])

    def test_every_row_agrees_with_pyspf_on_the_files(self):
        for row in ROWS:
            with self.subTest(ip=row[0], mail_from=row[2]):
                self.assert_row(row)

    def test_a_running_server_answers_the_same(self):
        mail.start(self, self.server_)
        for row in (ROWS[6], ROWS[7], ROWS[-1]):
            with self.subTest(ip=row[0], mail_from=row[2]):
                self.assert_row(row)

    def test_a_malformed_address_is_a_usage_error(self):
        for ip in ("192.0.2.300", "mail.sender.test", "2001:db8::g"):
            with self.subTest(ip=ip):
                result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                                         "check-spf", ip, "helo.spf.test", "<>"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("not an IPv4 or IPv6 address", result.stderr)


if __name__ == "__main__":
    zelmora_harness.main()
