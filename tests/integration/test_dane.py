"""Outgoing DANE (RFC 7672) against a signed world on loopback: knotd serves dane.test (signed
with ldns-signzone), plain.test (unsigned) and bogus.test (signed, but unbound trusts another
key), and unbound validates them as the server's "DNSSECValidatingResolvers". The ordinary
resolver (a fake name server) gives the MX records; the relays are scripted SMTP servers on
127.0.0.3 and up, each with STARTTLS and a certificate made by the test unless said otherwise.

A relay whose secure TLSA record matches its key gets the mail over authenticated TLS; a
mismatch, a relay without STARTTLS, or bogus DNSSEC data defers the mail and nothing is ever
sent in the clear; a signed zone without TLSA records and an unsigned zone leave delivery as it
is without DANE; signed records none of which an SMTP client can use still ask for TLS.
Postfix, sending to the server with DANE, verifies the server's key by its TLSA record."""

import os
import re
import socket
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dnssec import DNSSECWorld, tlsa_key_digest  # noqa: E402
from zelmora_postfix import PostfixInstance  # noqa: E402
from zelmora_relay import head, remote_dns, RelayCase  # noqa: E402


def other_digest(digest):
    """A digest of the same length that matches nothing."""
    return ("0" if digest[0] != "0" else "1") + digest[1:]


# recipient domain: (relay address, MX host, STARTTLS offered, delivered)
CASES = {
    "good.dane.test": ("127.0.0.3", "mx-good.dane.test", True, True),
    "bad.dane.test": ("127.0.0.4", "mx-bad.dane.test", True, False),
    "none.dane.test": ("127.0.0.5", "mx-none.dane.test", True, True),
    "notls.dane.test": ("127.0.0.6", "mx-notls.dane.test", False, False),
    "plain.test": ("127.0.0.7", "mx.plain.test", True, True),
    "unusable.dane.test": ("127.0.0.9", "mx-unusable.dane.test", True, True),
    "bogus.test": ("127.0.0.8", "mx.bogus.test", True, False),
}


class DANEDeliveryTest(RelayCase):

    def setUp(self):
        super().setUp()
        self.port = peers.loopback_port(*(case[0] for case in CASES.values()))
        made = peers.certificates(["mx-good.dane.test"])
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*made["good"])
        key = tlsa_key_digest(made["good"][0])
        tlsa = "_%d._tcp.%%s TLSA 3 1 1 %%s" % self.port
        self.world = DNSSECWorld(self, {
            "dane.test": ("signed", [
                "mx-good A 127.0.0.3", tlsa % ("mx-good", key), "good MX 10 mx-good",
                "mx-bad A 127.0.0.4", tlsa % ("mx-bad", other_digest(key)),
                "bad MX 10 mx-bad",
                "mx-none A 127.0.0.5", "none MX 10 mx-none",
                "mx-notls A 127.0.0.6", tlsa % ("mx-notls", key), "notls MX 10 mx-notls",
                "mx-unusable A 127.0.0.9", "unusable MX 10 mx-unusable",
                # PKIX-EE: no use to SMTP, but the host asked for TLS.
                (tlsa % ("mx-unusable", key)).replace("3 1 1", "1 1 1")]),
            "plain.test": ("unsigned", [
                "mx A 127.0.0.7", tlsa % ("mx", other_digest(key)), "@ MX 10 mx"]),
            "bogus.test": ("bogus", ["mx A 127.0.0.8", tlsa % ("mx", key), "@ MX 10 mx"]),
        })
        # The world answers as it should before the server relies on it.
        self.assertRegex(self.world.dig("TLSA", "_%d._tcp.mx-good.dane.test" % self.port),
                         r"Flags: [^;]*\bad\b")
        self.assertIn("status: SERVFAIL", self.world.dig("A", "mx.bogus.test"))

    def test_tlsa_records_decide_how_each_relay_gets_the_mail(self):
        dns = remote_dns(extra={domain: case[:2] for domain, case in CASES.items()})
        self.addCleanup(dns.stop)
        relays = {}
        for domain, (address, _, starttls, _) in CASES.items():
            ehlo = ("relay.test", "STARTTLS", "DSN") if starttls else ("relay.test", "DSN")
            relays[domain] = peers.ScriptedRelay(self, address, port=self.port, ehlo=ehlo,
                                                 tls_context=self.context if starttls else None)
        server = self.sending_server(dns, smtp={"RelayPort": str(self.port)},
                                     main={"DNSSECValidatingResolvers": [self.world.resolver]})
        text = head("dane") + b"for the right hosts only\r\n"
        self.submit(server, ["user@" + domain for domain in CASES], text)

        for domain in (domain for domain, case in CASES.items() if case[3]):
            (received,) = relays[domain].wait_for_texts(1)
            self.assertTrue(received.endswith(text), domain)
        # The deferred hosts are tried again (retries after a second): by the second attempt
        # each has had its chance to leak the mail.
        for domain in ("bad.dane.test", "notls.dane.test"):
            relay = relays[domain]
            self.assertTrue(mail.wait_until(lambda: len(relay.sessions) >= 2),
                            "%s: %d session(s)\n%s" % (domain, len(relay.sessions),
                                                       server.log_text()[-6000:]))
        self.wait_for_log_count(server, r"DNSSEC validation failed for DANE", 2)

        good = relays["good.dane.test"].sessions[0]
        self.assertTrue(good.tls, good.commands)
        self.assertEqual(good.commands[:3], ["EHLO " + mail.DOMAIN, "STARTTLS",
                                             "EHLO " + mail.DOMAIN])
        self.assertIsNotNone(server.wait_for_log(r"TLS started with \[127\.0\.0\.3\]: "
                                                 r"TLSv1\.\d \S+, DANE verified"))
        self.assertIsNotNone(server.wait_for_log(r"matched a DANE-EE record"))
        # Without DANE the relays are served as before: opportunistic TLS, no check. Signed
        # records none of which is usable ask for TLS without the check.
        for domain in ("none.dane.test", "plain.test", "unusable.dane.test"):
            self.assertTrue(relays[domain].sessions[0].tls, domain)
        self.assertIsNone(server.wait_for_log(r"\[127\.0\.0\.[579]\].*DANE verified", timeout=0))
        self.assertIsNotNone(server.wait_for_log(r"relay mx-unusable\.dane\.test: DANE: TLSA "
                                                 r"records at \S+, 0 usable record"))
        # Nothing reached the hosts that must wait: no text, not even an envelope, in the clear
        # or otherwise; the bogus zone's host is not even connected to.
        for domain in ("bad.dane.test", "notls.dane.test", "bogus.test"):
            relay = relays[domain]
            commands = [command for session in relay.sessions for command in session.commands]
            self.assertEqual(relay.texts(), [], domain)
            self.assertFalse([c for c in commands if c.startswith(("MAIL", "RCPT"))], commands)
        self.assertEqual(relays["bogus.test"].sessions, [])
        self.assertEqual(len(mail.queue_files(server)), 1)
        self.assertIsNotNone(server.wait_for_log(
            r"TLS with \[127\.0\.0\.4\] failed, and TLS is required"))
        self.assertIsNotNone(server.wait_for_log(
            r"\[127\.0\.0\.6\] offers no STARTTLS, but TLS is required"))


# glibc's resolver, which Postfix uses, asks port 53 only: unbound listens there on an address
# of its own.
POSTFIX_RESOLVER = "127.0.0.44"


def port_53_free():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind((POSTFIX_RESOLVER, 53))
            return True
        except OSError:
            return False


class PostfixSendsWithDANETest(zelmora_harness.ZelmoraTestCase):
    """The other direction, against a real peer: Postfix (a private instance) with
    smtp_tls_security_level = dane sends to the server through a signed zelmora.test whose
    TLSA record holds the digest of the server's key. Postfix verifies the server's
    certificate by it and delivers; for a host whose record matches another key it defers."""

    def test_postfix_verifies_the_servers_key_by_its_tlsa_record(self):
        if not port_53_free():
            self.skipTest("port 53 of %s is taken" % POSTFIX_RESOLVER)
        server = mail.prepare(self)
        key = tlsa_key_digest(server.tls_certificate)
        tlsa = "_%d._tcp.%%s TLSA 3 1 1 %%s" % server.smtp_port
        DNSSECWorld(self, {"zelmora.test": ("signed", [
            "mx A 127.0.0.1", tlsa % ("mx", key),
            "mx-bad A 127.0.0.1", tlsa % ("mx-bad", other_digest(key))])},
            address=POSTFIX_RESOLVER, port=53)
        mail.start(self, server)
        routes = "inline:{ {%s = smtp:[mx.zelmora.test]:%d}, {bad.zelmora.test = " \
                 "smtp:[mx-bad.zelmora.test]:%d} }" % (mail.DOMAIN, server.smtp_port,
                                                        server.smtp_port)
        postfix = PostfixInstance(self, POSTFIX_RESOLVER, {
            "transport_maps": routes, "smtp_dns_support_level": "dnssec",
            "smtp_tls_security_level": "dane", "smtp_tls_loglevel": "1"})
        text = "Subject: over DANE\r\nMessage-ID: <dane@postfix.test>\r\n\r\nverified\r\n"
        postfix.send("sender@postfix.test", ["user@" + mail.DOMAIN], text)
        postfix.send("sender@postfix.test", ["user@bad.zelmora.test"], text)

        self.assertIsNotNone(postfix.wait_for_log(
            r"Verified TLS connection established to mx\.zelmora\.test\[127\.0\.0\.1\]"),
            postfix.console())
        self.assertIsNotNone(postfix.wait_for_log(r"to=<user@%s>.*status=sent"
                                                  % re.escape(mail.DOMAIN)), postfix.console())
        delivered = mail.wait_until(lambda: mail.inbox_messages(mail.inbox_path(server, "user")))
        self.assertTrue(delivered and delivered[0].endswith(b"verified\r\n"), delivered)
        self.assertIsNotNone(postfix.wait_for_log(
            r"to=<user@bad\.zelmora\.test>.*status=deferred"), postfix.console())
        self.assertEqual(len(mail.inbox_messages(mail.inbox_path(server, "user"))), 1)
        server.stop()
        self.assertNotIn("+++", server.console())


if __name__ == "__main__":
    zelmora_harness.main()
