"""Relaying to other mail servers with the real binary. The sending server finds relays
through a fake name server and talks to real peers on other loopback addresses: a second server
instance, smtp-sink, or a small scripted SMTP server. Checked: the text arrives byte for byte,
notices and failure reports reach the sender, refusals are retried or bounced as their reply
codes say, a transfer that cannot finish never ends with ".", a shutdown in the middle of a
transfer keeps the mail, hosts are served in parallel, and the routes (address literals, next
relay and address, MX preference, HELO fallback, TLS fallback, foreign servers) are taken as
they should be."""

import os
import re
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_relay import (  # noqa: E402
    SENDER, TRANSFER_BLOCK, REMOTE, REMOTE_ADDRESS, RECEIVED, remote_dns, exact_filler, head,
    delivery_reports, RelayCase)


class EndToEndTest(RelayCase):

    def test_message_crosses_to_another_server_byte_for_byte(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        port_a = zelmora_harness.free_port()
        receiver = self.receiving_server(dns, relay_port=port_a)
        # A text read in blocks of TRANSFER_BLOCK bytes: a dotted line starts exactly at the
        # second block, a CR LF straddles the third, and the text has no final line end.
        block = TRANSFER_BLOCK
        queued_text = head("from the queue")
        queued_text += exact_filler(block - len(queued_text)) + b".starts block two\r\n"
        queued_text += exact_filler(2 * block - 1 - len(queued_text) - 1) + b"x\r\n" + b".\r\n"
        queued_text += b"no line end here"
        self.assertEqual(queued_text[block:block + 1], b".")
        self.assertEqual(queued_text[2 * block - 1:2 * block + 1], b"\r\n")
        sender = self.sending_server(
            dns, smtp={"RelayPort": str(receiver.smtp_port),
                       "Listener": {"PortNumber": str(port_a)}},
            queued=[(90001, ["user@" + REMOTE], queued_text, "____")])

        text = (head("across") +
                b".leading dot\r\n..two dots\r\n.\r\n. dot and blank\r\nplain\r\n" +
                b"".join(b".%s\r\n" % (b"d" * n) for n in range(0, 400, 7)) + b"end\r\n")
        self.submit(sender, ["user@" + REMOTE], text, notify="SUCCESS")

        stored = mail.wait_until(
            lambda: len(mail.inbox_messages(mail.inbox_path(receiver, "user"))) >= 2 and
            mail.inbox_messages(mail.inbox_path(receiver, "user")))
        self.assertTrue(stored, receiver.log_text()[-5000:] + sender.log_text()[-5000:])
        prefix = (rb"Return-Path: <sender@mail\.zelmora\.test>\r\n"
                  rb"X-Real-To: user@remote\.test\r\n" + RECEIVED % rb"remote\.test")
        by_subject = {}
        for message in stored:
            by_subject[re.search(rb"\r\nSubject: ([^\r]*)", message).group(1)] = message
        # Over SMTP: B's trace header, then A's, then the text as the client sent it.
        relayed = by_subject[b"across"]
        match = re.match(prefix + RECEIVED % rb"mail\.zelmora\.test", relayed)
        self.assertIsNotNone(match, relayed[:400])
        # A greeted B with EHLO and went on under STARTTLS (RFC 3848).
        self.assertEqual(match.group(1), b"ESMTPS")
        self.assertEqual(relayed[match.end():], text)
        # From the queue file: only B's trace header; the missing line end was supplied.
        queued = by_subject[b"from the queue"]
        match = re.match(prefix, queued)
        self.assertIsNotNone(match, queued[:400])
        self.assertEqual(queued[match.end():], queued_text + b"\r\n")

        # NOTIFY=SUCCESS travelled on (B speaks DSN): B's delivery notice comes back to A.
        (report,) = self.wait_for_reports(sender)
        self.assertEqual(report.actions, {"user@remote.test": "delivered"}, report.text)
        self.assertEqual(report.reporter, "dns; remote.test")
        self.assert_queue_empties(sender)
        self.assert_queue_empties(receiver)
        # Both hops went over STARTTLS, each logged with its protocol and cipher.
        self.assertIsNotNone(sender.wait_for_log(r"TLS started with \[127\.0\.0\.3\]: TLSv1\.3 "))
        self.assertIsNotNone(receiver.wait_for_log(r"TLS started with \[127\.0\.0\.1\]: TLSv1\.3 "))

    def test_refused_recipients_fail_alone(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        port_a = zelmora_harness.free_port()
        receiver = self.receiving_server(dns, relay_port=port_a)
        sender = self.sending_server(dns, smtp={"RelayPort": str(receiver.smtp_port),
                                                "Listener": {"PortNumber": str(port_a)}})
        text = head("three") + b"to three\r\n"
        self.submit(sender, ["ghost1@" + REMOTE, "user@" + REMOTE, "ghost2@" + REMOTE], text)
        (report,) = self.wait_for_reports(sender)
        self.assertEqual(report.actions, {"ghost1@remote.test": "failed",
                                          "ghost2@remote.test": "failed"}, report.text)
        self.assertRegex(report.text, r"address <?ghost1@remote\.test>? rejected:\s+"
                                      r"host remote\.test says:\s+5\d\d ")
        stored = mail.wait_until(lambda: mail.inbox_messages(mail.inbox_path(receiver, "user")))
        self.assertEqual(len(stored), 1)
        self.assertTrue(stored[0].endswith(text))
        self.assertIn(b"X-Real-To: user@remote.test\r\n", stored[0])
        self.assert_queue_empties(sender)


class RefusalTest(RelayCase):
    """What each kind of refusal does to a batch of two recipients of remote.test."""

    def test_recipient_refused_for_now_follows_alone(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        refused = []

        def refuse_later_once(session, line):
            if "later@" in line and not refused:
                refused.append(line)
                return "451 4.2.1 mailbox busy"
            return None
        relay.replies["RCPT"] = refuse_later_once
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port)})
        text = head("split") + b"split\r\n"
        self.submit(server, ["now@" + REMOTE, "later@" + REMOTE, "also@" + REMOTE], text)
        self.assert_queue_empties(server)
        self.assertEqual(len(relay.wait_for_texts(2)), 2)
        # Which recipients each transaction carried, in the order sent.
        carried = []
        for session in relay.sessions:
            recipients = []
            for line in session.commands:
                if line.startswith("RCPT TO:"):
                    recipients.append(line.split("<", 1)[1].split(">", 1)[0])
                elif line == "DATA":
                    carried.append(recipients)
                    recipients = []
        self.assertEqual(carried, [["now@remote.test", "later@remote.test", "also@remote.test"],
                                   ["later@remote.test"]])
        self.assertEqual(delivery_reports(server), [])

    RECIPIENTS = ["one@" + REMOTE, "two@" + REMOTE]
    TEXT = head("refusal") + b"refusal test\r\n"

    def test_permanent_refusals_bounce_at_once(self):
        old = {"MaxAttemptsTime": "0"}  # every message is too old to be tried again
        cases = [
            # name, sink options, SMTP settings, DNS, how the mail comes, the report's reason
            ("MAIL refused", ["-f", "MAIL"], {}, "remote", "smtp",
             r"return-path address <sender@mail\.zelmora\.test> rejected by 'mx\.remote\.test':"
             r"\s+500 5\.3\.0"),
            ("DATA refused with 554", ["-f", "DATA", "-B", "554 5.7.1 no thanks"], {}, "remote",
             "smtp", r"message body rejected by 'mx\.remote\.test':\s+554 5\.7\.1 no thanks"),
            ("text refused", ["-f", "."], {}, "remote", "smtp",
             r"message text rejected by 'mx\.remote\.test'"),
            ("MX record points back to us", [], {}, "loop", "smtp",
             r"DNS Loop: host remote\.test MX-record mx\.remote\.test points back to us"),
            ("unknown host", [], {}, "empty", "queue",
             r"host remote\.test: host name is unknown"),
            ("relaying for an untrusted message", [], {}, "remote", "untrusted queue",
             r"we refuse to relay to one@remote\.test"),
            ("MAIL 4xx for an old message", ["-r", "MAIL"], old, "remote", "queue",
             r"return-path address <sender@mail\.zelmora\.test> rejected[^\r]*450 4\.3\.0"),
            ("RCPT 4xx for an old message", ["-r", "RCPT"], old, "remote", "queue",
             r"address one@remote\.test rejected:\s+host remote\.test says:\s+450 4\.3\.0"),
            ("nothing listening for an old message", None, old, "remote", "queue",
             r"host remote\.test relay mx\.remote\.test: failed to connect to the host"),
        ]
        for case in cases:
            with self.subTest(case[0]):
                self.permanent_case(*case)

    def permanent_case(self, name, options, settings, names, arrival, reason):
        try:
            sink = peers.Sink(self, REMOTE_ADDRESS, options or [])
            if options is None:
                sink.stop()
            if names == "empty":
                dns = FakeNameServer({"client.test": ["127.0.0.1"]}, {})
            else:
                dns = remote_dns("127.0.0.1" if names == "loop" else REMOTE_ADDRESS)
            self.addCleanup(dns.stop)
            port = zelmora_harness.free_port()
            # The loop case relays to our own listener's port.
            smtp = dict(settings, RelayPort=str(port if names == "loop" else sink.port),
                        Listener={"PortNumber": str(port)})
            queued = []
            if arrival != "smtp":
                queued = [(90002, self.RECIPIENTS, self.TEXT, "_F__", arrival == "queue")]
            server = self.sending_server(dns, smtp=smtp, queued=queued)
            if arrival == "smtp":
                self.submit(server, self.RECIPIENTS, self.TEXT)
            (report,) = self.wait_for_reports(server)
            self.assertEqual(report.actions, {r: "failed" for r in self.RECIPIENTS},
                             report.text)
            self.assertRegex(report.text, reason)
            self.assert_queue_empties(server)
            if "." not in (options or []):  # smtp-sink dumps a text before it refuses it
                self.assertEqual(sink.messages(), [])
            self.assertEqual(self.count_in_log(server, r"SMTP.*sending to remote\.test"), 1,
                             "a permanent failure was tried again")
        finally:
            self.stop_servers()

    def test_temporary_failures_are_retried_until_delivered(self):
        cases = [
            # name, sink options or None for nothing listening, DNS fault, what each attempt logs
            ("MAIL 4xx", ["-r", "MAIL"], None, r"'From' rejected"),
            ("RCPT 4xx", ["-r", "RCPT"], None, r"reenqueueing addresses with temporary failure"),
            ("DATA 451", ["-r", "DATA", "-b", "451 4.3.0 try later"], None, r"Data rejected"),
            ("text 4xx", ["-r", "."], None, r"Message Body rejected"),
            ("disconnect after DATA", ["-q", "DATA"], None, r"SMTP.*Output: DATA"),
            ("nothing listening", None, None, r"failed to connect to mx\.remote\.test"),
            ("DNS server failure", [], "failing", r"failed to find relays: DNS server failure"),
            ("DNS time-out", [], "silent", r"failed to find relays: DNS transaction timeout"),
        ]
        for name, options, dns_fault, attempt in cases:
            with self.subTest(name):
                self.temporary_case(options, dns_fault, attempt)

    def temporary_case(self, options, dns_fault, attempt):
        try:
            dns = remote_dns(flaky=True)
            self.addCleanup(dns.stop)
            if dns_fault:
                getattr(dns, dns_fault).add(REMOTE)
            sink = peers.Sink(self, REMOTE_ADDRESS, options or [])
            if options is None:
                sink.stop()
            # Queued before the start: the SMTP server's own checks ask DNS too.
            server = self.sending_server(
                dns, smtp={"RelayPort": str(sink.port)},
                queued=[(90003, self.RECIPIENTS, self.TEXT)])
            self.wait_for_log_count(server, attempt, 2)
            self.assertEqual(delivery_reports(server), [], "bounced while young")
            (queued,) = mail.queue_files(server)
            self.assertEqual(mail.envelope_statuses(queued), ["W", "W"])
            refused = {m.path for m in sink.messages()}
            if "." not in (options or []):  # smtp-sink dumps a text before it refuses it
                self.assertEqual(refused, set())

            # The fault goes away: the next attempt delivers, once per recipient.
            dns.failing.clear()
            dns.silent.clear()
            sink.start([])
            self.assert_queue_empties(server)
            delivered = [m for m in sink.wait_for_messages(len(refused) + 1)
                         if m.path not in refused]
            recipients = sorted(r for m in delivered for r in m.recipients())
            self.assertEqual(recipients, self.RECIPIENTS, [m.path for m in delivered])
            for message in delivered:
                self.assertTrue(message.text.endswith(b"\nrefusal test\n"), message.text)
            self.assertEqual(delivery_reports(server), [])
        finally:
            self.stop_servers()


class TransferTest(RelayCase):

    def test_queue_file_cut_short_during_transfer_never_ends_the_text(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        # The relay stops reading after 354 until the file was cut, with a small window, so
        # the channel is still in the middle of the text when that happens.
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS, receive_buffer=4096)
        in_text = threading.Event()
        resume = threading.Event()

        def hold_first_text(session, conn):
            if len(relay.sessions) == 1:
                in_text.set()
                resume.wait(30)
        relay.before_text = hold_first_text
        line = b"0123456789" * 7 + b"\r\n"
        text = head("large") + line * (12 * 1024 * 1024 // len(line))
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port)},
                                     queued=[(90004, ["user@" + REMOTE], text)])
        (path,) = mail.queue_files(server)
        with open(path, "rb") as handle:
            original = handle.read()
        self.assertTrue(in_text.wait(30), server.log_text()[-4000:])
        os.truncate(path, len(original) - len(text) + 1024 * 1024)
        resume.set()
        self.wait_for_log_count(server, r"SMTP.*failed to read at", 1)
        self.assertEqual(relay.texts(), [], "a text cut short was ended with '.'")
        self.assertEqual(delivery_reports(server), [])
        # The file whole again: the retry delivers the text, once.
        with open(path, "r+b") as handle:
            handle.write(original)
        self.assert_queue_empties(server)
        texts = relay.wait_for_texts(1)
        self.assertEqual(len(texts), 1)
        self.assertTrue(texts[0].endswith(text), "the delivered text differs")
        cut = [data for session in relay.sessions for data in session.cut_short]
        self.assertTrue(cut, "the broken transfer was not seen")
        for data in cut:
            self.assertNotIn(b"ABORTED", data)
        self.assertEqual(delivery_reports(server), [])


    def test_shutdown_during_transfer_keeps_the_mail(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        waiting = threading.Event()
        release = threading.Event()

        def hold_first(session):
            if len(relay.sessions) == 1:
                waiting.set()
                release.wait(30)
        relay.before_data = hold_first
        self.addCleanup(release.set)
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port)})
        text = head("stopped") + b"stopped\r\n"
        self.submit(server, ["one@" + REMOTE, "two@" + REMOTE], text)
        self.assertTrue(waiting.wait(20), server.log_text()[-4000:])
        # Stopping must not wait for the relay's answer, and must keep both addresses.
        self.assertEqual(server.stop(timeout=15), 0, server.console()[-3000:])
        self.assertNotIn("+++", server.console())
        (queued,) = mail.queue_files(server)
        self.assertEqual(mail.envelope_statuses(queued), ["W", "W"])
        self.assertEqual(relay.texts(), [])
        release.set()
        mail.start(self, server)
        self.assert_queue_empties(server)
        (delivered,) = relay.wait_for_texts(1)
        self.assertTrue(delivered.startswith(b"Received: ") and delivered.endswith(text))
        self.assertEqual(delivery_reports(server), [])


class ParallelTest(RelayCase):

    def test_several_hosts_are_served_at_once(self):
        hosts = {"one.test": ("127.0.0.4", "mx.one.test"), "two.test": ("127.0.0.5", "mx.two.test"),
                 "three.test": ("127.0.0.6", "mx.three.test")}
        dns = remote_dns(extra=hosts)
        self.addCleanup(dns.stop)
        # Every relay holds its DATA reply until all three channels reached DATA. All listen
        # on one port (RelayPort is one setting), each on its own address.
        together = threading.Barrier(len(hosts), timeout=30)
        port = peers.loopback_port(*[address for address, _ in hosts.values()])
        relays = []
        for address, _ in hosts.values():
            relay = peers.ScriptedRelay(self, address, port=port)
            relay.before_data = lambda session: together.wait()
            relays.append(relay)
        server = self.sending_server(dns, smtp={"RelayPort": str(port)})
        self.submit(server, ["a@" + name for name in hosts], head("wide") + b"wide\r\n")
        for relay in relays:
            self.assertEqual(len(relay.wait_for_texts(1)), 1, server.log_text()[-5000:])
        self.assertFalse(together.broken, "the hosts were not served at the same time")
        self.assert_queue_empties(server)

    def test_busy_host_gets_a_parallel_channel(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        first = threading.Event()

        def slow_first_batch(session):
            # A second channel may start only once a batch has been under way longer than
            # StartParallel (15 seconds at the least), so the first DATA reply waits that long.
            if not first.is_set():
                first.set()
                time.sleep(17)

        def overlap_first_batch(session):
            # The first channel waits until the parallel one has taken a batch of its own.
            if session is relay.sessions[0]:
                mail.wait_until(lambda: any(line.startswith("MAIL FROM:")
                                            for other in relay.sessions[1:]
                                            for line in other.commands), timeout=30)
            return "250 accepted"
        relay.before_data = slow_first_batch
        relay.text_reply = overlap_first_batch
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port),
                                                "ChannelsPerHost": "2", "StartParallel": "15"})
        for number in range(6):
            self.submit(server, ["user%d@%s" % (number, REMOTE)],
                        head("batch %d" % number) + b"batch\r\n")
        self.assertEqual(len(relay.wait_for_texts(6, timeout=60)), 6, server.log_text()[-5000:])
        self.assertRegex(server.log_text(), r"starting parallel channel for remote\.test")
        self.assertEqual(relay.most_open, 2)
        self.assertEqual(len([s for s in relay.sessions if s.texts]), 2,
                         "the parallel channel sent nothing")
        self.assert_queue_empties(server)


class RouteTest(RelayCase):
    """Destinations reached without MX records, and what a relay's reply may carry."""

    def test_address_literal_is_reached_without_mx_lookup(self):
        dns = FakeNameServer({"client.test": ["127.0.0.1"]}, {})
        self.addCleanup(dns.stop)
        sink = peers.Sink(self, REMOTE_ADDRESS)
        server = self.sending_server(dns, smtp={"RelayPort": str(sink.port)})
        self.submit(server, ["user@[127.0.0.3]"], head("literal") + b"literal\r\n")
        self.assert_queue_empties(server)
        (message,) = sink.wait_for_messages(1)
        # Routing keeps only the local name for a bracketed destination.
        self.assertEqual(message.recipients(), ["user"])
        self.assertNotRegex(server.log_text(), r"SMTPO.*relay\(s\) found|failed to find relays")

    def test_next_relay_and_next_address_are_tried(self):
        # mx1 has no server; mx2's first address has none either, its second has the sink.
        dns = FakeNameServer(
            {"client.test": ["127.0.0.1"], "mx1.remote.test": ["127.0.0.8"],
             "mx2.remote.test": ["127.0.0.9", REMOTE_ADDRESS]},
            {REMOTE: [(20, "mx2.remote.test"), (10, "mx1.remote.test")]})
        self.addCleanup(dns.stop)
        sink = peers.Sink(self, REMOTE_ADDRESS)
        server = self.sending_server(dns, smtp={"RelayPort": str(sink.port)})
        self.submit(server, ["one@" + REMOTE], head("next") + b"next relay\r\n")
        self.assert_queue_empties(server)
        self.assertEqual(len(sink.wait_for_messages(1)), 1)
        log = server.log_text()
        tried = re.findall(r"SMTPO.*connecting to \[(127\.0\.0\.\d+)\]", log)
        self.assertEqual(tried, ["127.0.0.8", "127.0.0.9", REMOTE_ADDRESS])
        self.assertEqual(delivery_reports(server), [])

    def test_relays_less_preferred_than_ourselves_are_never_used(self):
        port = peers.loopback_port("127.0.0.1", REMOTE_ADDRESS)
        sink = peers.Sink(self, REMOTE_ADDRESS, port=port)
        # mx1 is down, mx2 is this server (our address and port), mx3 would accept.
        dns = FakeNameServer(
            {"client.test": ["127.0.0.1"], "mx1.remote.test": ["127.0.0.8"],
             "mx2.remote.test": ["127.0.0.1"], "mx3.remote.test": [REMOTE_ADDRESS]},
            {REMOTE: [(10, "mx1.remote.test"), (20, "mx2.remote.test"),
                      (30, "mx3.remote.test")]})
        self.addCleanup(dns.stop)
        server = self.sending_server(dns, smtp={"RelayPort": str(port),
                                                "Listener": {"PortNumber": str(port)}})
        self.submit(server, ["one@" + REMOTE], head("below us") + b"below us\r\n")
        self.wait_for_log_count(server, r"failed to connect to mx1\.remote\.test", 2)
        self.assertEqual(sink.messages(), [])
        self.assertNotRegex(server.log_text(), r"SMTPO.*(connecting to \[127\.0\.0\.3\]|"
                                               r"DNS Loop)")
        self.assertEqual(delivery_reports(server), [], "bounced while young")

    def test_relay_refusing_ehlo_gets_helo_and_no_options(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        relay.replies["EHLO"] = "502 5.5.1 not here"
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port)})
        text = head("plain") + b"plain\r\n"
        self.submit(server, ["one@" + REMOTE], text, notify="SUCCESS")
        self.assertEqual(len(relay.wait_for_texts(1)), 1)
        (session,) = relay.sessions
        self.assertEqual(session.commands[:4], [
            "EHLO " + mail.DOMAIN, "HELO " + mail.DOMAIN, "MAIL FROM: <%s>" % SENDER,
            "RCPT TO: <one@remote.test>"])
        # Without DSN the relay cannot confirm delivery: the sender hears the message left.
        (report,) = self.wait_for_reports(server)
        self.assertEqual(report.actions, {"one@remote.test": "relayed"}, report.text)

    def test_relay_gets_ehlo_and_tls_whatever_its_greeting_says(self):
        """A hardened banner names no ESMTP, or ends with the word: the relay is still greeted
        with EHLO, so its STARTTLS and DSN are seen and used. A relay that closes the
        connection at EHLO gets HELO on a new one."""
        made = peers.certificates(["mx.remote.test"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*made["good"])
        dns = remote_dns()
        self.addCleanup(dns.stop)
        port = peers.loopback_port(REMOTE_ADDRESS)
        server = self.sending_server(dns, smtp={"RelayPort": str(port)})
        for number, greeting in enumerate(["220 mx.remote.test ESMTP", "220 mx.remote.test",
                                           "220 mx.remote.test ESMTP ready"]):
            with self.subTest(greeting=greeting):
                relay = peers.ScriptedRelay(self, REMOTE_ADDRESS, port=port, greeting=greeting,
                                            ehlo=("relay.test", "STARTTLS", "DSN"),
                                            tls_context=context)
                text = head("greeting %d" % number) + b"private\r\n"
                self.submit(server, ["one@" + REMOTE], text)
                (delivered,) = relay.wait_for_texts(1)
                self.assertTrue(delivered.endswith(text))
                session = relay.sessions[0]
                self.assertTrue(session.tls, session.commands)
                self.assertEqual(session.commands[:3], ["EHLO " + mail.DOMAIN, "STARTTLS",
                                                        "EHLO " + mail.DOMAIN])
                self.assertRegex(session.commands[3], r"^MAIL FROM: <[^>]+> RET=")
                relay.stop()
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS, port=port)
        relay.hostile["EHLO"] = lambda conn, stopped: None  # closed without a reply
        text = head("helo only") + b"old server\r\n"
        self.submit(server, ["one@" + REMOTE], text)
        (delivered,) = relay.wait_for_texts(1)
        self.assertTrue(delivered.endswith(text))
        first, second = relay.sessions[:2]
        self.assertEqual(first.commands, ["EHLO " + mail.DOMAIN])
        self.assertEqual(second.commands[:2], ["HELO " + mail.DOMAIN, "MAIL FROM: <%s>" % SENDER])

    def test_relay_whose_tls_fails_gets_the_mail_in_the_clear(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS,
                                    ehlo=("relay.test", "STARTTLS", "SIZE 100000000"))
        relay.replies["STARTTLS"] = "220 go ahead"
        relay.close_after.add("STARTTLS")  # and then no handshake at all
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port)})
        text = head("no tls") + b"still delivered\r\n"
        self.submit(server, ["one@" + REMOTE], text)
        (delivered,) = relay.wait_for_texts(1)
        self.assertTrue(delivered.endswith(text), delivered)
        first, second = relay.sessions[:2]
        self.assertEqual(first.commands, ["EHLO " + mail.DOMAIN, "STARTTLS"])
        self.assertNotIn("STARTTLS", second.commands)
        self.assertIsNotNone(server.wait_for_log(
            r"TLS with \[127\.0\.0\.3\] failed: delivering without TLS"))

    def test_relay_reply_reaches_the_report_without_control_bytes(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        relay.replies["RCPT"] = "550 5.1.1 no\x1b[31m such\x07user\x00here"
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port)})
        self.submit(server, ["one@" + REMOTE], head("control") + b"control\r\n")
        (report,) = self.wait_for_reports(server)
        self.assertEqual(report.actions, {"one@remote.test": "failed"})
        self.assertIn("550 5.1.1 no [31m such user here", report.text)
        self.assertIsNone(re.search(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", report.raw))
        self.assertIsNone(re.search(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]", server.log_text()))
        self.assertEqual(relay.texts(), [])

    def test_foreign_server_gets_everything(self):
        # No name of the recipients' domains is known: nothing but the smart host is asked,
        # and the recipient check at RCPT time looks at the smart host, not at its port.
        dns = FakeNameServer({"client.test": ["127.0.0.1"]}, {})
        self.addCleanup(dns.stop)
        sink = peers.Sink(self, "127.0.0.6", options=("-N",))  # no DSN
        recipients = ["a@far.test", "b@other.test"]
        server = self.sending_server(dns, smtp={
            "UseForeignServer": True, "ForeignServer": "127.0.0.6:%d" % sink.port})
        self.submit(server, recipients, head("smart") + b"via the smart host\r\n",
                    notify="SUCCESS,FAILURE")
        self.assert_queue_empties(server)
        delivered = sink.wait_for_messages(1)
        self.assertEqual(sorted(r for m in delivered for r in m.recipients()), recipients)
        # The sink announces no DSN: asked for a delivery notice, the sender hears that the
        # message left us.
        (report,) = self.wait_for_reports(server)
        self.assertEqual(report.actions, {r: "relayed" for r in recipients}, report.text)
        self.assertRegex(report.text, r"message relayed to 'a@far\.test'\s+via '[^']*' relay "
                                      r"'127\.0\.0\.6'")


if __name__ == "__main__":
    zelmora_harness.main()
