"""Outgoing MTA-STS with the real binary in a fake world on loopback: a name server with the
"_mta-sts" TXT records, MX and A records; a test authority ("TLSTrustFile"); an HTTPS policy
host on port 443 of 127.0.0.20 for every mta-sts.DOMAIN; and scripted MX hosts on other
loopback addresses, reached through "RelayPort". Checked: an enforced policy delivers only
under TLS with a certificate naming the MX host and never in the clear otherwise; MX hosts
the policy does not name are never tried; mode testing delivers all the same; a malformed or
too large policy, or one from a policy host whose certificate does not verify, is ignored; the policy file in the queue folder keeps a policy in force
across a restart while the policy host is down; a new id makes the policy be fetched again."""

import glob
import html
import http.server
import json
import os
import re
import ssl
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_relay import QUICK, head, RelayCase  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

POLICY_HOST = "127.0.0.20"
MASTER_PASSWORD = "master pass 1"
STARTTLS = ("relay.test", "STARTTLS", "SIZE 100000000")
PLAIN = ("relay.test", "SIZE 100000000")


def policy(mode, *mx, max_age=86400):
    lines = ["version: STSv1", "mode: " + mode] + ["mx: " + host for host in mx]
    return ("\r\n".join(lines + ["max_age: %d" % max_age]) + "\r\n").encode()


class PolicyHost:
    """HTTPS on POLICY_HOST:443 with the test authority's certificate for every mta-sts name
    but those in `impostors` (Host -> a certificate of their own); answers
    /.well-known/mta-sts.txt from `policies` (Host -> body) and counts the GETs per Host in
    `gets`."""

    def __init__(self, certificate, impostors=None):
        self.policies = {}
        self.gets = {}
        self.certificate = certificate
        self.impostors = impostors or {}
        self.httpd = None

    def start(self):
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802  (the library's name)
                name = (self.headers.get("Host") or "").split(":")[0]
                host.gets[name] = host.gets.get(name, 0) + 1
                body = host.policies.get(name)
                if body is None or self.path != "/.well-known/mta-sts.txt":
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.httpd = http.server.ThreadingHTTPServer((POLICY_HOST, 443), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self.certificate)
        others = {}
        for name, pair in self.impostors.items():
            others[name] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            others[name].load_cert_chain(*pair)

        def choose(connection, name, _context):
            if name in others:
                connection.context = others[name]
        context.sni_callback = choose
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        if self.httpd is not None:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None


# Each recipient domain: its MX host's address, its policy (None: no TXT record), what the MX
# host offers, and whether mail must arrive now.
DOMAINS = {
    "good.test": ("127.0.0.11", policy("enforce", "*.good.test"), "good", True),
    "wrongname.test": ("127.0.0.12", policy("enforce", "mx.wrongname.test"), "wrong", False),
    "selfsigned.test": ("127.0.0.13", policy("enforce", "mx.selfsigned.test"), "untrusted",
                        False),
    "stripped.test": ("127.0.0.14", policy("enforce", "mx.stripped.test"), None, False),
    "notlisted.test": ("127.0.0.15", policy("enforce", "mx.elsewhere.test"), "good", False),
    "testing.test": ("127.0.0.16", policy("testing", "mx.testing.test"), "wrong", True),
    # Ignored policies: mail goes as without one, here in the clear.
    "malformed.test": ("127.0.0.17", b"version: STSv1\r\nmode: enforce\r\nmx: mx.malformed.test"
                       b"\r\n", None, True),
    "toolarge.test": ("127.0.0.18", policy("enforce", "mx.toolarge.test") +
                      b"x-filler: " + b"f" * 70000 + b"\r\n", None, True),
    # A policy host whose certificate does not verify: its policy is never taken.
    "badweb.test": ("127.0.0.19", policy("enforce", "mx.badweb.test"), None, True),
}


@unittest.skipUnless(os.geteuid() == 0, "the policy host needs port 443 (run as root)")
class MTASTSOutgoingTest(RelayCase):

    def setUp(self):
        super().setUp()
        names = ["mx." + domain for domain in DOMAINS] + ["mta-sts." + d for d in DOMAINS]
        self.made = peers.certificates(names)
        addresses = {"mta-sts." + domain: [POLICY_HOST] for domain in DOMAINS}
        addresses.update({"mx." + domain: [entry[0]] for domain, entry in DOMAINS.items()})
        addresses.update({mail.DOMAIN: ["127.0.0.1"], "client.test": ["127.0.0.1"]})
        texts = {"_mta-sts." + domain: ["v=spf1 -all", "v=STSv1; id=one;"] for domain in DOMAINS}
        self.dns = FakeNameServer(addresses, {d: [(10, "mx." + d)] for d in DOMAINS}, texts=texts)
        self.addCleanup(self.dns.stop)
        self.policy_host = PolicyHost(self.made["good"],
                                      {"mta-sts.badweb.test": self.made["untrusted"]})
        self.policy_host.policies = {"mta-sts." + d: e[1] for d, e in DOMAINS.items()}
        self.policy_host.start()
        self.addCleanup(self.policy_host.stop)
        self.port = peers.loopback_port(*[entry[0] for entry in DOMAINS.values()])

    def relay(self, address, certificate):
        if certificate is None:
            return peers.ScriptedRelay(self, address, port=self.port, ehlo=PLAIN)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self.made[certificate])
        return peers.ScriptedRelay(self, address, port=self.port, ehlo=STARTTLS,
                                   tls_context=context)

    def sent_mail(self, relay):
        return [c for s in relay.sessions for c in s.commands if c.startswith(("MAIL", "DATA"))]

    def test_policies_are_followed_cached_and_fetched_again(self):
        relays = {d: self.relay(e[0], e[2]) for d, e in DOMAINS.items()}
        server = mail.prepare(self, accounts=("sender",), dns=self.dns,
                              smtp=dict(QUICK, RelayPort=str(self.port)),
                              main={"TLSTrustFile": self.made["ca"]})
        mail.run_admin(server.base, "account-password", "postmaster",
                       stdin=MASTER_PASSWORD + "\n")
        server.write_settings("Access", {"postmaster": ["Master"]})
        mail.start(self, server)
        text = head("policy") + b"by the rules\r\n"
        self.submit(server, ["user@" + d for d in DOMAINS], text)

        for domain, (_, _, offer, delivered) in DOMAINS.items():
            if delivered:
                (got,) = relays[domain].wait_for_texts(1)
                self.assertTrue(got.endswith(text), domain)
        self.assertTrue(all(s.tls for s in relays["good.test"].sessions))
        self.assertTrue(all(s.tls for s in relays["testing.test"].sessions))
        # The held domains were tried again at least once, never with MAIL.
        for domain in ("wrongname.test", "selfsigned.test", "stripped.test"):
            self.wait_for_log_count(
                server, r"TLS result for %s, relay mx\.%s \(sts\)" % (re.escape(domain),
                                                                    re.escape(domain)), 2)
            self.assertEqual(self.sent_mail(relays[domain]), [], domain)
        self.assertEqual(relays["notlisted.test"].sessions, [])
        results = {
            "good.test": "success",
            "wrongname.test": "certificate-host-mismatch",
            "selfsigned.test": "certificate-not-trusted",
            "stripped.test": "starttls-not-supported",
            "testing.test": "certificate-host-mismatch",
        }
        log = server.log_text()
        for domain, result in results.items():
            self.assertRegex(log, r"TLS result for %s, relay mx\.%s \(sts\): %s" % (
                re.escape(domain), re.escape(domain), result))
        self.assertRegex(log, r"notlisted\.test: the MTA-STS policy \(mode enforce, id one\) "
                              r"names none of its MX hosts")
        # The message page shows which policy held each host back, and why.
        file_id = re.search(r"\[(\d+)\] received", log).group(1)
        web = WebClient(server.ports["HTTP"], "postmaster", MASTER_PASSWORD)
        page = html.unescape(web.get("/Monitor/Message/%s.html" % file_id).body)
        self.assertRegex(page, r"wrongname\.test \(MTA-STS enforce, id one\)</TD><TD>[^\n]*"
                               r"TLS is required but could not be started: "
                               r"certificate-host-mismatch")
        self.assertIn("stripped.test (MTA-STS enforce, id one)", page)
        for domain, failure in (("malformed.test", "sts-policy-invalid"),
                                ("toolarge.test", "sts-policy-invalid"),
                                ("badweb.test", "sts-webpki-invalid")):
            self.assertRegex(log, r"MTA-STS policy of %s not fetched \(%s\)"
                             % (re.escape(domain), failure))
            self.assertFalse(any(s.tls for s in relays[domain].sessions))
        self.assertNotIn("mta-sts.badweb.test", self.policy_host.gets)

        # The policy host goes down, good.test's MX host shows a certificate for another
        # name, and the server restarts: the policy from the queue folder still holds it.
        cache = open(server.path("Queue", "mta-sts-policies.txt")).read()
        self.assertIn("policy good.test id=one", cache)
        self.policy_host.stop()
        server.stop()
        relays["good.test"].stop()
        self.dns.texts["_mta-sts.good.test"] = ["v=STSv1; id=two"]
        relays["good.test"] = self.relay(DOMAINS["good.test"][0], "wrong")
        fetched = self.policy_host.gets["mta-sts.good.test"]
        self.assertEqual(fetched, 1)
        mail.start(self, server)
        self.submit(server, ["again@good.test"], head("again") + b"cached\r\n")
        self.wait_for_log_count(server, r"TLS result for good\.test, relay mx\.good\.test "
                                        r"\(sts\): certificate-host-mismatch", 2)
        self.assertEqual(self.sent_mail(relays["good.test"]), [])

        # Back up with a new policy (testing) under the new id: fetched again, delivered.
        self.policy_host.policies["mta-sts.good.test"] = policy("testing", "mx.good.test")
        self.policy_host.start()
        (got,) = relays["good.test"].wait_for_texts(1)
        self.assertTrue(got.endswith(b"cached\r\n"))
        self.assertEqual(self.policy_host.gets["mta-sts.good.test"], fetched + 1)
        self.assertIn("policy good.test id=two",
                      open(server.path("Queue", "mta-sts-policies.txt")).read())

        # Each attempt was counted for the daily TLS reports, written out at the latest when
        # the server stops.
        server.stop()
        counted = {}
        for day_file in glob.glob(server.path("Queue", "TLSReports", "*.json")):
            for domain, policies in json.load(open(day_file))["domains"].items():
                counted.setdefault(domain, []).extend(policies)
        good = [p for p in counted["good.test"] if p["policy-type"] == "sts"]
        # One success before the restart; after it, the wrong certificate under enforce and
        # then under testing (delivered, but a failure all the same).
        self.assertEqual(sum(p["successes"] for p in good), 1)
        self.assertIn("certificate-host-mismatch",
                      {g["result-type"] for p in good for g in p["failure-groups"]})
        for domain in ("wrongname.test", "selfsigned.test", "stripped.test"):
            (held,) = counted[domain]
            self.assertEqual((held["successes"], held["failure-groups"][0]["result-type"]),
                             (0, results[domain]), domain)
            self.assertGreaterEqual(held["failures"], 2, domain)


if __name__ == "__main__":
    zelmora_harness.main()
