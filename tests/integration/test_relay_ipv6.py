"""Relaying over IPv6 with the real binary, the name server itself on ::1: an MX host that has
only an AAAA record is reached over ::1; "IPv4 only" keeps such mail back with a clear reason
and reports it in the end, nothing lost; a host with both records is tried in the order
"RelayAddressOrder" gives, the second address taken when the first does not answer; a smart
host given as an IPv6 address is used; and "[IPv6:...]" literals in EHLO, MAIL and RCPT are
read by RFC 5321's grammar."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_relay import SENDER, head, RelayCase  # noqa: E402

V6_DOMAIN = "six.test"      # MX mx.six.test: AAAA ::1 only
DUAL_DOMAIN = "dual.test"   # MX mx.dual.test: A 127.0.0.3 and AAAA ::1
DUAL_IPV4 = "127.0.0.3"


def ipv6_dns():
    """The tests' names, served from ::1."""
    return FakeNameServer(
        {"mx.dual.test": [DUAL_IPV4], mail.DOMAIN: ["127.0.0.1"], "client.test": ["127.0.0.1"]},
        {V6_DOMAIN: [(10, "mx.six.test")], DUAL_DOMAIN: [(10, "mx.dual.test")]},
        addresses6={"mx.six.test": ["::1"], "mx.dual.test": ["::1"]},
        ipv6=True)


def relay_with_free_twin(case, address, twin):
    """A ScriptedRelay on `address` whose port is free on `twin` too, so that a connection to
    the twin on that port is refused at once."""
    while True:
        relay = peers.ScriptedRelay(case, address)
        if peers._free(twin, relay.port):  # noqa: SLF001  (the module's own check)
            return relay
        relay.stop()


class IPv6RelayTest(RelayCase):

    def setUp(self):
        super().setUp()
        self.dns = ipv6_dns()
        self.addCleanup(self.dns.stop)

    def test_mx_with_only_an_aaaa_record_is_reached_over_ipv6(self):
        relay = peers.ScriptedRelay(self, "::1")
        sender = self.sending_server(self.dns, smtp={"RelayPort": str(relay.port)})
        text = head("over six") + b"sent over IPv6\r\n"
        self.submit(sender, ["user@" + V6_DOMAIN], text)
        texts = relay.wait_for_texts(1)
        self.assertEqual(len(texts), 1, sender.log_text()[-5000:])
        self.assertTrue(texts[0].endswith(text))
        self.assertIn("RCPT TO: <user@six.test>", relay.sessions[0].commands[2])
        self.assertIsNotNone(sender.wait_for_log(r"SMTPO.*connecting to \[::1\]"))
        self.assert_queue_empties(sender)

    def test_ipv4_only_keeps_such_mail_back_and_reports_why(self):
        relay = peers.ScriptedRelay(self, "::1")
        sender = self.sending_server(self.dns, smtp={
            "RelayPort": str(relay.port), "RelayAddressOrder": "IPv4 only",
            "MaxAttemptsTime": "3"})
        self.submit(sender, ["user@" + V6_DOMAIN], head("kept back") + b"not over IPv6\r\n")
        reason = r"the host has IPv6 addresses only, and RelayAddressOrder is \"IPv4 only\""
        # Tried again (the mail waits in the queue meanwhile) ...
        self.wait_for_log_count(sender, r"SMTPO.*" + reason, 2)
        # ... and in the end given back to the sender with the reason.
        (report,) = self.wait_for_reports(sender)
        self.assertEqual(report.actions, {"user@six.test": "failed"}, report.text)
        self.assertRegex(re.sub(r"\s+", " ", report.text), reason)
        self.assertEqual(relay.sessions, [])
        self.assert_queue_empties(sender)

    def test_both_records_are_tried_in_the_configured_order(self):
        # (setting, where the relay listens, the addresses tried in order)
        cases = [
            ("IPv4 first", "::1", [DUAL_IPV4, "::1"]),
            ("IPv4 first", DUAL_IPV4, [DUAL_IPV4]),
            ("IPv6 first", DUAL_IPV4, ["::1", DUAL_IPV4]),
            ("IPv6 first", "::1", ["::1"]),
            ("IPv4 only", DUAL_IPV4, [DUAL_IPV4]),
        ]
        for order, listening, tried in cases:
            with self.subTest(order=order, listening=listening):
                twin = "::1" if listening == DUAL_IPV4 else DUAL_IPV4
                relay = relay_with_free_twin(self, listening, twin)
                sender = self.sending_server(self.dns, smtp={
                    "RelayPort": str(relay.port), "RelayAddressOrder": order})
                text = head(order) + b"in order\r\n"
                self.submit(sender, ["user@" + DUAL_DOMAIN], text)
                self.assertEqual(len(relay.wait_for_texts(1)), 1, sender.log_text()[-5000:])
                self.assert_queue_empties(sender)
                # The log is written by its own thread: its lines may come after the delivery.
                found = lambda: re.findall(r"SMTPO.*connecting to \[([^\]]+)\]",  # noqa: E731
                                           sender.log_text())
                mail.wait_until(lambda: len(found()) >= len(tried))
                self.assertEqual(found(), tried, sender.log_text()[-5000:])
                sender.stop()
                relay.stop()

    def test_smart_host_given_as_an_ipv6_address(self):
        for written in ("[::1]:%d", "[IPv6:::1]:%d"):
            with self.subTest(written=written):
                relay = peers.ScriptedRelay(self, "::1")
                sender = self.sending_server(self.dns, smtp={
                    "UseForeignServer": True, "ForeignServer": written % relay.port})
                self.submit(sender, ["user@elsewhere.test"], head("smart") + b"via [::1]\r\n")
                self.assertEqual(len(relay.wait_for_texts(1)), 1, sender.log_text()[-5000:])
                self.assert_queue_empties(sender)
                sender.stop()
                relay.stop()


class AddressLiteralTest(zelmora_harness.ZelmoraTestCase):
    """EHLO, MAIL and RCPT with address literals, over 127.0.0.1."""

    def test_literals_in_ehlo_mail_and_rcpt(self):
        server = mail.start(self, mail.prepare(self, accounts=("user", "sender")))
        text = head("literal") + b"to an IPv6 literal\r\n"
        with mail.SMTPConversation(server.smtp_port) as client:
            # (command, reply code) in one session; a refused command changes nothing.
            steps = [
                ("EHLO [IPv6:::1]", "250"),
                ("EHLO [IPv6:1::2::3]", "501"),
                ("EHLO [IPv6:::1]", "250"),
                ("MAIL FROM:<sender@[IPv6:1:2:3:4:5:6:7::]>", "501"),
                ("MAIL FROM:<sender@[IPv6:::1]>", "250"),
                ("RCPT TO:<user@[IPv6:::1]>", "250"),
                ("RCPT TO:<user@[ipv6:0:0:0:0:0:0:0:1]>", "250"),
                ("RCPT TO:<user@[127.0.0.1]>", "250"),
                ("RCPT TO:<user@[IPv6:::1:2:3:4:5:6:7]>", "501"),
                ("RCPT TO:<user@[IPv6:fe80::1%eth0]>", "501"),
                ("RCPT TO:<user@[IPv6:gggg::1]>", "501"),
                ("RCPT TO:<user@[X-tag:abc]>", "5"),
                ("RCPT TO:<user@[2001:db8::1]>", "5"),
            ]
            for command, code in steps:
                answer = client.command(command)
                self.assertTrue(answer.startswith(code), "%s -> %s" % (command, answer))
                if code == "501" and "[IPv6:" in command and not command.startswith("EHLO"):
                    self.assertIn("bad IPv6 address literal", answer)
            self.assertTrue(client.command("DATA").startswith("354"))
            client.send(mail.dot_stuff(text) + b".\r\n")
            answer = client.reply()
            self.assertTrue(answer.startswith("250"), answer)
        stored = mail.wait_until(lambda: mail.inbox_messages(mail.inbox_path(server, "user")))
        # One copy: the three spellings are one local address.
        self.assertEqual(len(stored), 1, server.log_text()[-4000:])
        self.assertTrue(stored[0].endswith(text))
        self.assertIn(b"X-Real-To: user@mail.zelmora.test, user@mail.zelmora.test,\r\n"
                      b" user@mail.zelmora.test\r\n", stored[0])
        # The HELO literal does not name the client (127.0.0.1): the trace shows it as given.
        self.assertIn(b"Received: from [127.0.0.1] (HELO [IPv6:::1])\r\n", stored[0])

    def test_mapped_literal_is_relayed_to_its_ipv4_address(self):
        sink = peers.ScriptedRelay(self, "127.0.0.3")
        server = mail.start(self, mail.prepare(self, accounts=("sender",), smtp={
            "RelayPort": str(sink.port), "ConnectTimeout": "1"}))
        with mail.SMTPConversation(server.smtp_port) as client:
            self.assertTrue(client.command("EHLO client.test").startswith("250"))
            self.assertTrue(client.command("MAIL FROM:<%s>" % SENDER).startswith("250"))
            answer = client.command("RCPT TO:<user@[IPv6:::ffff:127.0.0.3]>")
            self.assertTrue(answer.startswith("250"), answer)
            self.assertTrue(client.command("DATA").startswith("354"))
            client.send(mail.dot_stuff(head("mapped") + b"x\r\n") + b".\r\n")
            self.assertTrue(client.reply().startswith("250"))
        self.assertEqual(len(sink.wait_for_texts(1)), 1, server.log_text()[-4000:])
        # Sent to that address with the bare local part, as for any address literal.
        self.assertIn("RCPT TO: <user>", sink.sessions[0].commands[2])
        self.assertIsNotNone(server.wait_for_log(r"SMTPO.*connecting to \[127\.0\.0\.3\]"))
        self.assertNotRegex(server.log_text(), r"DNR-\d+\(127\.0\.0\.3\)")


if __name__ == "__main__":
    zelmora_harness.main()
