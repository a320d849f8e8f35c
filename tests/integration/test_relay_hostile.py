"""Relaying when things go wrong or are asked for: a relay that trickles or floods its
replies is given up on and tried again, a destination that requires TLS gets mail only over TLS
with a verified certificate, the backup-server wakeup (ETRN) works, and a killed server neither
loses nor repeats mail beyond the crash window."""

import itertools
import os
import random
import re
import signal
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
    SENDER, REMOTE, REMOTE_ADDRESS, QUICK, remote_dns, head, delivery_reports, RelayCase)


class HostileRelayTest(RelayCase):
    """A relay that never finishes its greeting or a reply: the channel gives up within the
    reply time (RelayReplyTimeout, one second here) or at the reply caps (200 lines, 64 KB),
    the host gets a temporary failure, and the message goes on the next attempt, over the one
    output channel there is (so a channel left held would stop it)."""

    def test_endless_or_trickled_replies_end_in_a_retry(self):
        endless = itertools.count
        cases = [
            # (the command whose reply is hostile, what the relay writes, the fault logged)
            ("GREETING", peers.trickle((b"220-still greeting\r\n" for _ in endless()), 0.2),
             "no complete reply in time"),
            ("GREETING", peers.trickle((b"2" for _ in endless()), 0.1),
             "no complete reply in time"),
            ("EHLO", peers.trickle((b"250-more\r\n" for _ in endless()), 0.2),
             "no complete reply in time"),
            ("EHLO", peers.trickle((b"250-X\r\n" for _ in endless()), 0), "reply too long"),
            ("EHLO", peers.trickle((b"250-" + b"x" * 1000 + b"\r\n" for _ in endless()), 0),
             "reply too long"),
            ("MAIL", peers.trickle((b"250-sender ok\r\n" for _ in endless()), 0.2),
             "no complete reply in time"),
            ("RCPT", peers.trickle((b"250 recipient o" + b"k" * 1000 for _ in range(1)), 0),
             "no complete reply in time"),
        ]
        dns = remote_dns()
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        server = self.sending_server(dns, smtp={"RelayPort": str(relay.port),
                                                "RelayReplyTimeout": "1",
                                                "MaxOutputChannels": "1"})
        for number, (verb, writer, fault) in enumerate(cases):
            with self.subTest(verb=verb, fault=fault):
                before = len(relay.sessions)
                faults = self.count_in_log(server, re.escape(fault))
                relay.hostile[verb] = writer
                text = head("hostile %d" % number) + b"after a hostile reply\r\n"
                self.submit(server, ["one@" + REMOTE], text)
                delivered = relay.wait_for_texts(number + 1)
                self.assertTrue(delivered and delivered[-1].endswith(text),
                                server.log_text()[-4000:])
                self.wait_for_log_count(server, re.escape(fault), faults + 1)
                # Given up on in a few seconds, not held until the relay lets go (the relay
                # sees the close at its next write).
                first = relay.sessions[before]
                self.assertTrue(mail.wait_until(lambda: first.ended is not None))
                self.assertLess(first.ended - first.started, 10)
                self.assertEqual(first.texts, [])
        self.assert_queue_empties(server)
        self.assertEqual(delivery_reports(server), [])


class RequireTLSTest(RelayCase):
    """"RequireTLSDomains" and "RequireTLSForeignServer": the relay must offer STARTTLS and
    show a certificate of an authority the server trusts ("TLSTrustFile", the test's own
    authority here) that names the relay host. Anything less is a temporary failure, never
    a delivery in the clear; the message is kept and goes once the relay is fit."""

    @staticmethod
    def relay_context(pair):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*pair)
        return context

    def assert_kept(self, server, address, port, faults):
        """For each (relay options, fault logged) in turn, a relay at address:port gets the
        message's next two attempts, but no MAIL command, and the message stays queued."""
        for options, fault in faults:
            with self.subTest(fault=fault):
                count = self.count_in_log(server, re.escape(fault))
                relay = peers.ScriptedRelay(self, address, port=port, **options)
                self.wait_for_log_count(server, re.escape(fault), count + 2)
                relay.stop()
                self.assertEqual([c for s in relay.sessions for c in s.commands
                                  if c.startswith(("MAIL", "DATA"))], [])
                self.assertTrue(mail.queue_files(server))

    def test_required_tls_is_verified_or_the_mail_waits(self):
        made = peers.certificates(["mx.remote.test", "smart.test"])
        starttls = ("relay.test", "STARTTLS", "SIZE 100000000")
        faults = [
            ({}, "offers no STARTTLS, but TLS is required"),
            ({"ehlo": starttls, "tls_context": self.relay_context(made["untrusted"])},
             "certificate verify failed"),
            ({"ehlo": starttls, "tls_context": self.relay_context(made["wrong"])},
             "certificate verify failed (hostname mismatch)"),
        ]
        good = {"ehlo": starttls, "tls_context": self.relay_context(made["good"])}
        for smart_host in (False, True):
            with self.subTest(smart_host=smart_host):
                address = "127.0.0.6" if smart_host else REMOTE_ADDRESS
                port = peers.loopback_port(address)
                dns = FakeNameServer({"mx.remote.test": [REMOTE_ADDRESS],
                                      "smart.test": ["127.0.0.6"],
                                      mail.DOMAIN: ["127.0.0.1"], "client.test": ["127.0.0.1"]},
                                     {REMOTE: [(10, "mx.remote.test")]})
                self.addCleanup(dns.stop)
                smtp = {"RelayPort": str(port), "RequireTLSDomains": "other.test, Remote.Test"}
                if smart_host:
                    smtp = {"UseForeignServer": True, "ForeignServer": "smart.test:%d" % port,
                            "RequireTLSForeignServer": True}
                server = mail.start(self, mail.prepare(
                    self, accounts=("sender",), dns=dns, smtp=dict(QUICK, **smtp),
                    main={"TLSTrustFile": made["ca"]}))
                text = head("must be private %s" % smart_host) + b"only under TLS\r\n"
                self.submit(server, ["one@" + REMOTE], text)
                self.assert_kept(server, address, port, faults)
                relay = peers.ScriptedRelay(self, address, port=port, **good)
                (delivered,) = relay.wait_for_texts(1)
                self.assertTrue(delivered.endswith(text))
                self.assertTrue(all(s.tls for s in relay.sessions if s.texts))
                self.assertIsNotNone(server.wait_for_log(r"TLS started with \[%s\]: TLSv1\.3 "
                                                         r"\S+, certificate verified"
                                                         % re.escape(address)))
                self.assert_queue_empties(server)
                self.assertEqual(delivery_reports(server), [])
                server.stop()


class WakeupTest(RelayCase):

    def test_backup_server_is_asked_to_flush_our_mail(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        backup = peers.ScriptedRelay(self, "127.0.0.7")
        server = self.sending_server(dns, smtp={
            "SendWakeups": True, "BackupServer": "127.0.0.7:%d" % backup.port,
            "WakeupInterval": "15"})
        woken = mail.wait_until(lambda: [s for s in list(backup.sessions) if "QUIT" in s.commands],
                                timeout=40)
        self.assertTrue(woken, server.log_text()[-4000:])
        commands = woken[0].commands
        self.assertEqual(commands[0], "EHLO " + mail.DOMAIN)
        self.assertEqual(commands[1:], ["ETRN " + mail.DOMAIN, "QUIT"])

    def test_etrn_releases_held_mail_at_most_once_a_minute(self):
        dns = remote_dns()
        self.addCleanup(dns.stop)
        sink = peers.Sink(self, REMOTE_ADDRESS)
        sink.stop()
        # A failed connection holds the host for an hour, unless ETRN wakes it.
        server = self.sending_server(dns, smtp={"RelayPort": str(sink.port),
                                                "DelayFailedTime": "3600"},
                                     queued=[(90005, ["user@" + REMOTE],
                                              head("held") + b"held\r\n")])
        self.wait_for_log_count(server, r"failed to connect to mx\.remote\.test", 1)
        sink.start()
        with mail.SMTPConversation(server.smtp_port) as client:
            self.assertTrue(client.command("EHLO client.test").startswith("250"))
            self.assertTrue(client.command("ETRN remote.test").startswith("250"))
            self.assert_queue_empties(server)
            self.assertEqual(len(sink.wait_for_messages(1)), 1)
            self.assertTrue(client.command("ETRN remote.test").startswith("250"))
        self.wait_for_log_count(server, r"1 message\(s\) released in the 'remote\.test' queue", 1)
        self.wait_for_log_count(server, r"0 message\(s\) released in the 'remote\.test' queue", 1)
        self.assertEqual(self.count_in_log(server, r"SMTP.*waking up remote\.test"), 1)


class CrashTest(RelayCase):
    """SIGKILL while relaying: every accepted address is delivered in the end; a copy sent
    twice is counted, and allowed only when its first copy was finished just before a kill
    (the window between the relay's reply and the envelope update)."""

    KILLS = 4
    WINDOW = 3.0  # seconds before a kill in which a finished transfer may go unrecorded

    def test_killed_while_relaying_loses_nothing(self):
        seed = int(os.environ.get("ZELMORA_KILL_SEED", "4711"))
        sys.stderr.write("relay kill seed %d\n" % seed)
        moments = random.Random(seed)
        hosts = {"other.test": ("127.0.0.4", "mx.other.test")}
        dns = remote_dns(extra=hosts)
        self.addCleanup(dns.stop)
        port = peers.loopback_port(REMOTE_ADDRESS, "127.0.0.4")
        sinks = [peers.Sink(self, REMOTE_ADDRESS, port=port), peers.Sink(self, "127.0.0.4",
                                                                           port=port)]
        server = self.sending_server(dns, smtp={"RelayPort": str(port)})
        domains = [REMOTE, "other.test"]
        accepted = {}
        stop = threading.Event()

        def send():
            number = 0
            generator = random.Random(seed)
            while not stop.is_set() and number < 3000:
                try:
                    with mail.SMTPConversation(server.smtp_port, timeout=20) as client:
                        for _ in range(5):
                            number += 1
                            recipients = ["r%d@%s" % (number, d)
                                          for d in generator.sample(domains,
                                                                    generator.randrange(1, 3))]
                            text = (b"X-Prove-ID: %d\r\n" % number + head("kill %d" % number)
                                    + b"body\r\n")
                            if client.deliver(SENDER, recipients, text).startswith("250 "):
                                accepted[number] = recipients
                except OSError:
                    stop.wait(0.05)
        submitter = threading.Thread(target=send, daemon=True)
        submitter.start()
        kills = []
        try:
            for _ in range(self.KILLS):
                time.sleep(moments.uniform(0.3, 1.5))
                self.assertTrue(server.running(), server.console()[-3000:])
                server.process.send_signal(signal.SIGKILL)
                kills.append(time.time())
                self.assertIsNotNone(server.wait_exit())
                server.stop()
                server.start()
                self.assertIsNotNone(server.wait_for_log(mail.STARTED), server.console())
        finally:
            stop.set()
            submitter.join(30)
        self.assertFalse(submitter.is_alive())
        self.assertTrue(mail.wait_for_empty_queue(server, timeout=60),
                        "left in the queue: %s" % mail.queue_files(server))

        copies = {}
        for sink in sinks:
            for message in sink.messages():
                number = int(re.search(rb"X-Prove-ID: (\d+)", message.text).group(1))
                for recipient in message.recipients():
                    copies.setdefault((number, recipient), []).append(message.mtime)
        missing = [(n, r) for n, rs in accepted.items() for r in rs if (n, r) not in copies]
        self.assertEqual(missing, [], "accepted but never relayed")
        duplicates = {key: sorted(times) for key, times in copies.items() if len(times) > 1}
        for key, times in duplicates.items():
            first = times[0]
            self.assertTrue(any(kill - self.WINDOW <= first <= kill for kill in kills),
                            "%s sent twice, the first time not just before a kill" % (key,))
        self.assertEqual(delivery_reports(server), [], "a failure report was made")
        before_kills = sum(1 for times in copies.values() if times[0] < kills[-1])
        sys.stderr.write("relay kill test: %d accepted, %d addresses relayed (%d before the last "
                         "kill), %d sent twice\n" % (len(accepted), len(copies), before_kills,
                                                     len(duplicates)))
        self.assertGreater(before_kills, 0, "the kills never met the relaying")

    def test_killed_while_replaying_the_journal_loses_nothing(self):
        """Messages accepted while their relay is down stay queued; the server is killed and
        their queue files are taken away, as a power loss takes files that never reached the
        disk (the journal's checkpoint, a minute apart here, never covered them). Each
        following start replays them from the journal and is killed as soon as replay has
        written its first file; the last start finishes. Every message is then relayed once."""
        messages = 400
        dns = remote_dns()
        self.addCleanup(dns.stop)
        sink = peers.Sink(self, REMOTE_ADDRESS)
        sink.stop()  # refused for now: everything waits in the queue
        server = self.sending_server(dns, smtp={"RelayPort": str(sink.port)},
                                     main={"QueueJournalCheckpointInterval": "60000"})
        filler = b"".join(b"filler line %06d of the replay test\r\n" % n for n in range(1600))
        texts = {}
        with mail.SMTPConversation(server.smtp_port, timeout=20) as client:
            for number in range(1, messages + 1):
                texts[number] = (b"X-Prove-ID: %d\r\n" % number + head("replay %d" % number)
                                 + filler)
                answer = client.deliver(SENDER, ["r%d@%s" % (number, REMOTE)], texts[number])
                self.assertTrue(answer.startswith("250 "), answer)
        self.assertEqual(len(mail.queue_files(server)), messages)
        server.process.send_signal(signal.SIGKILL)
        self.assertIsNotNone(server.wait_exit())
        server.stop()
        for path in mail.queue_files(server):
            os.unlink(path)

        interrupted = 0
        for _ in range(4):
            stored = len(mail.queue_files(server))
            server.start()
            # Polled without a pause: the kill must come while replay still writes.
            deadline = time.monotonic() + 30
            while len(mail.queue_files(server)) == stored and time.monotonic() < deadline:
                pass
            self.assertGreater(len(mail.queue_files(server)), stored, server.console()[-3000:])
            server.process.send_signal(signal.SIGKILL)
            self.assertIsNotNone(server.wait_exit())
            server.stop()
            if len(mail.queue_files(server)) == messages:
                break  # this replay was done before the kill
            interrupted += 1  # cut off between two files it writes
        self.assertGreater(interrupted, 0, "no kill met the replay")
        server.start()
        self.assertIsNotNone(server.wait_for_log(mail.STARTED), server.console())
        sink.start()
        # Hundreds of large messages replayed, then relayed: on a loaded machine this takes
        # longer than the usual bound.
        self.assert_queue_empties(server, timeout=60)
        copies = {}
        for message in sink.messages():
            number = int(re.search(rb"X-Prove-ID: (\d+)", message.text).group(1))
            copies[number] = copies.get(number, 0) + 1
            self.assertIn(texts[number].replace(b"\r\n", b"\n"), message.text)
        self.assertEqual(copies, {number: 1 for number in texts})
        sys.stderr.write("replay kill test: %d messages, %d starts killed during replay\n"
                         % (messages, interrupted))


if __name__ == "__main__":
    zelmora_harness.main()
