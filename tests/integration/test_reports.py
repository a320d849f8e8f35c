"""The message path of the real server: queue files left by an earlier run are enqueued at
start, refused recipients bounce to the sender as standard delivery reports, a report that
cannot be delivered yet stays queued across a restart, and mail for the black hole is
accepted over SMTP and removed once handled."""

import email
import email.policy
import glob
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)

STARTED = r"SYSTEM.*server 1\.0b5 started under \S"
OLD_QUEUE_DONE = r"ENQUEUER.*old queue enqueued"
STAMP = "05-03-1998 14:07:09"


def envelope_line(marker, status, address, flags="_FY_"):
    return "%s %s %s 0000 ____ %s %s\r\n" % (marker, status, STAMP, flags, address)


def queued(server):
    return sorted(glob.glob(server.path("Queue", "*.msg")))


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class ReportsTest(zelmora_harness.ZelmoraTestCase):

    def start(self, server):
        server.start()
        self.assertIsNotNone(server.wait_for_log(STARTED), server.console())
        self.assertIsNotNone(server.wait_for_log(OLD_QUEUE_DONE), server.console())

    def test_refused_recipient_bounces_and_the_bounce_survives_a_restart(self):
        server = self.server()
        os.makedirs(server.path("Settings"), exist_ok=True)
        os.makedirs(server.path("Queue"), exist_ok=True)
        # No output channels: the bounce for the remote sender must wait in the queue.
        server.write_settings("SMTP", {"MaxOutputChannels": "0"})
        with open(server.path("Settings", "Router.data"), "wb") as out:
            out.write(b"<bad@bounce.example> = ERROR\r\n<bad2@bounce.example> = ERROR\r\n")
        original = server.path("Queue", "50001.msg")
        with open(original, "wb") as out:
            out.write((envelope_line("P", "I", "<sender@elsewhere.example>", "____")
                       + "O H\r\nI env-7\r\n"
                       + envelope_line("R", "W", "<bad@bounce.example>")
                       + envelope_line("R", "W", "<bad2@bounce.example>")
                       + "Q rfc822;alias@list.example\r\n"
                       + "\r\nSubject: hi there\r\nMessage-Id: <t1@x.example>\r\n\r\nbody\r\n"
                       ).encode("ascii"))
        self.start(server)
        # The original is deleted once its only recipient failed and the bounce is queued.
        self.assertTrue(zelmora_harness.wait_until(lambda: not os.path.exists(original)),
                        server.console())
        self.assertEqual(server.stop(), 0)

        files = queued(server)
        self.assertEqual(len(files), 1, files)
        data = read(files[0])
        envelope, _, text = data.partition(b"\r\n\r\n")
        self.assertIn(b"R W ", envelope, "no channel may send it: the bounce waits")
        self.assertIn(b"<sender@elsewhere.example>", envelope)
        report = email.message_from_bytes(text, policy=email.policy.strict)
        self.assertEqual(report.get_content_type(), "multipart/report")
        # The report's subject is its own: the sender's text stays in the header part.
        self.assertEqual(report["Subject"], "Undeliverable mail")
        self.assertEqual(report["To"], "sender@elsewhere.example")
        parts = list(report.iter_parts())
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "message/delivery-status", "text/rfc822-headers"])
        self.assertIn("address is blacklisted", parts[0].get_content())
        blocks = parts[1].get_payload()
        self.assertEqual(blocks[0]["Original-Envelope-Id"], "env-7")
        self.assertEqual(blocks[1]["Original-Recipient"], "rfc822;bad@bounce.example")
        self.assertEqual(blocks[1]["Action"], "failed")
        self.assertEqual(blocks[1]["Status"], "5.0.0")
        # A recipient given with ORCPT is reported by that name.
        self.assertEqual(blocks[2]["Original-Recipient"], "rfc822;alias@list.example")
        self.assertEqual(blocks[2]["Final-Recipient"], "rfc822;bad2@bounce.example")
        self.assertIn("Message-Id: <t1@x.example>", parts[2].get_content())
        self.assertIn("Subject: hi there", parts[2].get_content())

        # Nothing is lost across a restart: the bounce is read again and still waits.
        self.start(server)
        self.assertEqual(server.stop(), 0)
        self.assertEqual(queued(server), files)
        self.assertEqual(read(files[0])[:len(envelope)], envelope)

    def test_mail_accepted_over_smtp_is_removed_once_handled(self):
        server = self.server()
        self.start(server)
        port = server.ports["SMTP"]
        self.assertIsNotNone(server.wait_for_greeting(port))
        with smtplib.SMTP("127.0.0.1", port, timeout=20) as client:
            client.helo("client.example")
            code, _ = client.mail("<someone@elsewhere.example>")
            self.assertEqual(code, 250)
            code, reply = client.rcpt("<null>")
            self.assertEqual(code // 100, 2, reply)
            code, reply = client.data(b"Subject: into the void\r\n\r\nnothing\r\n")
            self.assertEqual(code, 250, reply)
        self.assertIsNotNone(server.wait_for_log(r"deleting from system"), server.console())
        self.assertTrue(zelmora_harness.wait_until(lambda: not queued(server)),
                        "%s\n%s" % (queued(server), server.console()))
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    zelmora_harness.main()
