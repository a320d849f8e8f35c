"""The queue's size limit with the real binary: with "QueueSizeLimit" 2, a third message is
refused for now with 451 while the first two wait in the queue, a transaction whose MAIL came
before the queue filled is still taken, and once the queue drains new mail is taken again. The
queued mail is relayed to a scripted relay that holds every delivery until the test lets it
through."""

import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

SENDER = "sender@" + mail.DOMAIN
REMOTE = "remote.test"
REMOTE_ADDRESS = "127.0.0.3"
QUEUE_FULL = "451 4.3.1 queue full, try later\r\n"


def text(subject):
    return ("Subject: %s\r\nMessage-ID: <%s@client.test>\r\n\r\nbody\r\n" % (
        subject, subject.replace(" ", "-"))).encode("ascii")


class QueueSizeLimitTest(zelmora_harness.ZelmoraTestCase):

    def test_full_queue_refuses_for_now_and_takes_mail_again_once_drained(self):
        dns = FakeNameServer({"mx.remote.test": [REMOTE_ADDRESS], mail.DOMAIN: ["127.0.0.1"],
                              "client.test": ["127.0.0.1"]},
                             {REMOTE: [(10, "mx.remote.test")]})
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, REMOTE_ADDRESS)
        release = threading.Event()
        relay.before_data = lambda session: release.wait(60)
        self.addCleanup(release.set)
        server = mail.prepare(self, accounts=("sender",), dns=dns,
                              smtp={"RelayPort": str(relay.port)},
                              main={"QueueSizeLimit": "2"})
        mail.start(self, server)
        recipient = "user@" + REMOTE

        with mail.SMTPConversation(server.smtp_port) as early, \
                mail.SMTPConversation(server.smtp_port) as client:
            for line in ("EHLO client.test", "MAIL FROM:<%s>" % SENDER, "RCPT TO:<%s>" % recipient):
                self.assertTrue(early.command(line).startswith("250"), line)
            self.assertTrue(client.command("EHLO client.test").startswith("250"))
            for n in (1, 2):
                answer = client.deliver(SENDER, [recipient], text("held %d" % n))
                self.assertTrue(answer.startswith("250"), answer)
            self.assertEqual(client.command("MAIL FROM:<%s>" % SENDER), QUEUE_FULL)
            self.assertIsNotNone(server.wait_for_log(r"queue full: MAIL FROM .* refused"))

            # Accepted before the queue filled: never refused afterwards.
            self.assertTrue(early.command("DATA").startswith("354"))
            early.send(mail.dot_stuff(text("early")) + b".\r\n")
            answer = early.reply()
            self.assertTrue(answer.startswith("250"), answer)
            self.assertEqual(len(mail.queue_files(server)), 3)

            release.set()
            self.assertTrue(mail.wait_for_empty_queue(server), server.log_text()[-4000:])
            answer = client.deliver(SENDER, [recipient], text("after draining"))
            self.assertTrue(answer.startswith("250"), answer)
        self.assertEqual(len(relay.wait_for_texts(4)), 4)
        self.assertTrue(mail.wait_for_empty_queue(server), server.log_text()[-4000:])
        server.stop()
        self.assertNotIn("+++", server.console())


if __name__ == "__main__":
    zelmora_harness.main()
