"""The SPF table (tests/data/spf_cases.txt) evaluated by an independent implementation:
Debian's pyspf (python3-spf), with its DNS replaced by the table's own records. The server's
engine runs the same rows in mailauth/VSPF_test.cpp, so both agree on every row.

Needs no server: the binary given as the first argument (as to every integration file) is
not used."""

import ipaddress
import os
import sys
import unittest

try:
    import spf
except ImportError:  # Debian's package, when another interpreter runs the tests
    sys.path.append("/usr/lib/python3/dist-packages")
    import spf

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "spf_cases.txt")


class Zone:
    """The zone lines of the table: answers in the shape pyspf's DNSLookup returns."""

    def __init__(self):
        self.records = {}  # (name, type) -> [value]
        self.names = set()
        self.timeouts = set()

    def add(self, kind, rest):
        if kind == "TIMEOUT":
            name, qtype = rest.split()
            self.timeouts.add((name.lower(), qtype))
            return
        name, value = rest.split(" ", 1)
        if kind == "TXT":
            value = [value.encode()]
        elif kind == "MX":
            preference, host = value.split()
            value = (int(preference), host)
        elif kind == "PTR":
            name = ipaddress.ip_address(name).reverse_pointer
        self.records.setdefault((name.lower(), kind), []).append(value)
        self.names.add(name.lower())

    def lookup(self, name, qtype, strict=True, timeout=None):
        name = name.lower().rstrip(".")
        if (name, qtype) in self.timeouts:
            raise spf.TempError("DNS time-out for %s %s" % (name, qtype))
        return [((name, qtype), value) for value in self.records.get((name, qtype), [])]


def read_table(path):
    zone = Zone()
    cases = []
    with open(path, encoding="ascii") as table:
        for number, line in enumerate(table, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if " => " in line:
                left, right = line.split(" => ", 1)
                ip, helo, sender = left.split()
                result, _, explanation = right.partition(" ")
                cases.append((number, ip, helo, "" if sender == "<>" else sender, result,
                              explanation))
            else:
                kind, rest = line.split(" ", 1)
                zone.add(kind, rest)
    return zone, cases


class SPFTableTest(unittest.TestCase):
    def test_pyspf_agrees_with_every_row(self):
        zone, cases = read_table(TABLE)
        self.assertGreater(len(cases), 150)
        saved = spf.DNSLookup
        spf.DNSLookup = zone.lookup
        try:
            for number, ip, helo, sender, result, explanation in cases:
                with self.subTest(line=number, ip=ip, sender=sender or "<>"):
                    got, _, text = spf.query(i=ip, s=sender, h=helo, querytime=0).check()
                    self.assertEqual(got, result, text)
                    if explanation:
                        self.assertEqual(text, explanation)
        finally:
            spf.DNSLookup = saved


if __name__ == "__main__":
    # The binary the integration entries are given is not needed here.
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
