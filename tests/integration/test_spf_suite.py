"""RFC 7208's test suite (tests/data/rfc7208-tests.yml, release 2014.04 as the pyspf project
keeps it; its licence is beside it), every case through `zelmora-admin check-spf`: the server's
resolver asks a fake name server that publishes the case's zone, as real name servers would
answer it. pyspf (python3-spf) asks the same name server for every case too, so a case where
both disagree with the suite points at the zone's translation, not at our engine.

How the suite's zones become DNS: an "SPF" record is published as TXT unless the name has TXT
entries of its own (the suite's drivers do the same, as RFC 7208 dropped the SPF type); a
"TIMEOUT" entry makes every type without a record listed before it fail, here with SERVFAIL at
once (a temporary error like a time-out, without the wait); "CNAME" entries are aliases."""

import os
import subprocess
import sys
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
import dns.resolver  # noqa: E402  (python3-dnspython, which pyspf asks through)
import spf  # noqa: E402  (python3-spf)
import yaml  # noqa: E402  (python3-yaml)

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_dns import FakeNameServer, point_dnspython_at  # noqa: E402

SUITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                     "rfc7208-tests.yml")
TYPE_NUMBERS = {"A": 1, "AAAA": 28, "MX": 15, "TXT": 16, "PTR": 12, "CNAME": 5}

# Cases pyspf 2.0.14 gets wrong through a real name server (its own driver emulates DNS and
# passes them); our engine must still give the suite's result.
PYSPF_KNOWN_FAILURES = {
    # The PTR name is a CNAME loop. dnspython refuses the answer ("the CNAME chain is too
    # long") and pyspf takes that for a temporary error; the suite wants the name to count as
    # unvalidated, so that "ptr" does not match (neutral).
    "ptr-cname-loop",
}
# Cases whose explanation holds an IPv6 address's nibbles (%{i}): the suite writes their hex
# digits in upper case, RFC 7208 7.4's example in lower case, as we do. DNS names and the
# explanation's meaning are the same in either case.
NIBBLE_CASE_FREE = {"v-macro-ip6"}


def load_suite(path=SUITE):
    with open(path, encoding="utf-8") as handle:
        return list(yaml.safe_load_all(handle))


class Zone:
    """The tables of FakeNameServer for one scenario's "zonedata"."""

    def __init__(self, zonedata):
        self.addresses, self.addresses6, self.exchangers = {}, {}, {}
        self.texts, self.pointers, self.cnames = {}, {}, {}
        self.servfail = set()
        for owner, entries in zonedata.items():
            self._add(owner.rstrip(".").lower(), entries)

    def _add(self, name, entries):
        has_txt = any(isinstance(e, dict) and "TXT" in e for e in entries)
        answered = set()
        spf_texts = []
        for entry in entries:
            if entry == "TIMEOUT":
                self.servfail.update((name, number) for kind, number in TYPE_NUMBERS.items()
                                    if kind not in answered)
                continue
            for kind, value in entry.items():
                if value == "NONE":
                    continue  # no record of the type (and none made from SPF)
                if kind == "SPF":
                    spf_texts.append(self._text(value))
                    continue
                answered.add(kind)
                if kind == "A":
                    self.addresses.setdefault(name, []).append(value)
                elif kind == "AAAA":
                    self.addresses6.setdefault(name, []).append(value)
                elif kind == "MX":
                    self.exchangers.setdefault(name, []).append((value[0], value[1]))
                elif kind == "TXT":
                    self.texts.setdefault(name, []).append(self._text(value))
                elif kind == "PTR":
                    self.pointers.setdefault(name, []).append(value)
                elif kind == "CNAME":
                    self.cnames[name] = value
        if spf_texts and not has_txt:
            self.texts.setdefault(name, []).extend(spf_texts)
        # A name with entries exists, even when none of them is a record.
        self.texts.setdefault(name, [])

    @staticmethod
    def _text(value):
        """A TXT record as FakeNameServer takes it: its character-strings."""
        return list(value) if isinstance(value, list) else [value]

    def publish(self, server):
        for table in ("addresses", "addresses6", "exchangers", "texts", "pointers", "cnames",
                      "servfail"):
            setattr(server, table, getattr(self, table))


def expected_results(case):
    result = case["result"]
    return list(result) if isinstance(result, list) else [result]


def pyspf_check(case):
    """pyspf's result word and explanation ("DEFAULT" when the domain gives none)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # pyspf calls dns.resolver.query
        query = spf.query(i=case["host"], s=case["mailfrom"], h=case["helo"],
                          strict=case.get("strict", True), querytime=4)
        query.set_default_explanation("DEFAULT")
        result, _, explanation = query.check()
    return {"unknown": "permerror", "error": "temperror"}.get(result, result), explanation


class SPFSuiteTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer({}, {})
        self.addCleanup(self.dns.stop)
        self.server_ = mail.prepare(self, accounts=(), dns=self.dns, main={"DNSTimeout": "1"})
        # pyspf asks dnspython's default resolver: the fake name server only.
        point_dnspython_at(self, self.dns)

    def check_spf(self, case):
        """Our result word and explanation ("DEFAULT" when none is printed)."""
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                                 "check-spf", case["host"], case["helo"], case["mailfrom"]],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        self.assertGreaterEqual(len(lines), 2, lines)
        explained = [line[len("explanation: "):] for line in lines[2:]
                     if line.startswith("explanation: ")]
        return lines[0], (explained[0] if explained else "DEFAULT"), lines[1]

    def test_every_case_gives_the_suites_result(self):
        scenarios = load_suite()
        self.assertEqual(sum(len(s["tests"]) for s in scenarios), 203)
        for scenario in scenarios:
            Zone(scenario["zonedata"]).publish(self.dns)
            for name, case in sorted(scenario["tests"].items()):
                expected = expected_results(case)
                with self.subTest(case=name):
                    result, explanation, reason = self.check_spf(case)
                    self.assertIn(result, expected, reason)
                    if "explanation" in case and result == "fail":
                        wanted = case["explanation"]
                        if name in NIBBLE_CASE_FREE:
                            explanation, wanted = explanation.upper(), wanted.upper()
                        self.assertEqual(explanation, wanted)
                with self.subTest(case=name, checker="pyspf"):
                    if name in PYSPF_KNOWN_FAILURES:
                        continue
                    result, explanation = pyspf_check(case)
                    self.assertIn(result, expected, "pyspf, through the fake name server")
                    if "explanation" in case and result == "fail":
                        self.assertEqual(explanation, case["explanation"])


if __name__ == "__main__":
    zelmora_harness.main()
