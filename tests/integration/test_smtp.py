"""The SMTP server with real clients: Python's smtplib and swaks deliver messages that land in
the queue directory; a stranger (source address 127.0.0.2) may not relay; a raw transcript
checks the EHLO size announcement and the size limit. DNS answers come from a small fake name
server on loopback started by the test."""

import glob
import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
from zelmora_dns import FakeNameServer  # noqa: E402

SERVER_NAME = "mail.zelmora.test"
STARTED = r"SYSTEM.*server mail\.zelmora\.test initiated"


class SMTPTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer(
            {"client.test": ["127.0.0.1"], "mx.remote.test": ["192.0.2.25"]},
            {"remote.test": [(10, "mx.remote.test")]})
        self.addCleanup(self.dns.stop)

    def start(self, smtp_settings=None):
        server = self.server()
        self.port = zelmora_harness.free_port()
        server.write_settings("Main", {
            "DomainName": SERVER_NAME,
            "DNSServers": [self.dns.address],
            "DNSTimeout": "2",
        })
        settings = {"Listener": {"PortNumber": str(self.port), "Address": "127.0.0.1"}}
        settings.update(smtp_settings or {})
        server.write_settings("SMTP", settings)
        server.start()
        self.assertIsNotNone(server.wait_for_log(STARTED), server.console())
        self.assertIsNotNone(server.wait_for_greeting(self.port), server.console())
        return server

    def queued(self, server, text, timeout=zelmora_harness.DEFAULT_TIMEOUT):
        """The content of the first queue file holding `text`, or None."""
        def find():
            for name in glob.glob(server.path("Queue", "*.msg")):
                with open(name, "rb") as handle:
                    content = handle.read().decode("latin-1")
                if text in content:
                    return content
            return None
        return zelmora_harness.wait_until(find, timeout)

    def test_smtplib_delivers_into_the_queue(self):
        server = self.start()
        message = "Subject: from smtplib\r\n\r\nhello over smtplib\r\n"
        with smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.test",
                          timeout=30) as client:
            refused = client.sendmail("a@remote.test", ["b@remote.test"], message)
        self.assertEqual(refused, {})
        content = self.queued(server, "hello over smtplib")
        self.assertIsNotNone(content, server.console())
        self.assertRegex(content, r"^P I [-0-9]{10} [:0-9]{8} 0000 ____ ____ <a@remote\.test>\r\n")
        self.assertIn(" _FY_ <b@remote.test>\r\n\r\nReceived: from client.test "
                      "([127.0.0.1] verified)\r\n  by mail.zelmora.test (Zelmora SMTP 1.0b5)"
                      "\r\n  with ESMTP id ", content)
        self.assertRegex(content, r"  with ESMTP id \d+ for <b@remote\.test>; .*\r\n"
                                  r"Subject: from smtplib\r\n")

    def test_remote_recipients_wait_while_their_relay_does_not_answer(self):
        server = self.start({"ConnectTimeout": "1"})
        with smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.test",
                          timeout=30) as client:
            refused = client.sendmail("a@remote.test", ["b@remote.test", "c@remote.test"],
                                      "Subject: two\r\n\r\nfor two remote recipients\r\n")
        self.assertEqual(refused, {})
        # 192.0.2.25 never answers: a temporary failure of the host, not of the message.
        self.assertIsNotNone(server.wait_for_log(r"failed to connect to mx\.remote\.test"),
                             server.console())
        server.stop()
        content = self.queued(server, "for two remote recipients", timeout=1)
        self.assertIsNotNone(content)
        # Both addresses are still waiting, and none was taken for a queued one.
        self.assertEqual(len(re.findall(r"^R W .*<[bc]@remote\.test>\r$", content, re.M)), 2,
                         content)
        self.assertNotIn("ERROR!", server.console())

    def test_a_stranger_may_not_relay_by_default(self):
        self.start()
        with smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.test", timeout=30,
                          source_address=("127.0.0.2", 0)) as client:
            with self.assertRaises(smtplib.SMTPRecipientsRefused) as refused:
                client.sendmail("a@remote.test", ["b@remote.test"], "Subject: x\r\n\r\nx\r\n")
        self.assertEqual(refused.exception.recipients["b@remote.test"],
                         (571, b"<b@remote.test> we do not relay."))

    def test_the_administrator_may_open_relaying(self):
        server = self.start({"RelayStrangers": True})
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30,
                          source_address=("127.0.0.2", 0)) as client:
            refused = client.sendmail("a@remote.test", ["b@remote.test"],
                                      "Subject: x\r\n\r\nfrom a stranger\r\n")
        self.assertEqual(refused, {})
        self.assertIsNotNone(self.queued(server, "from a stranger"))

    @unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
    def test_swaks_delivers_into_the_queue(self):
        server = self.start()
        result = subprocess.run(
            ["swaks", "--server", "127.0.0.1", "--port", str(self.port), "--helo", "client.test",
             "--from", "a@remote.test", "--to", "c@remote.test", "--body", "hello over swaks",
             "--timeout", "30"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        content = self.queued(server, "hello over swaks")
        self.assertIsNotNone(content, server.console())
        self.assertIn("<c@remote.test>\r\n", content)

    def test_size_limit_is_announced_and_enforced(self):
        server = self.start({"InputSizeLimit": "1024"})
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as sock:
            reader = sock.makefile("rb")

            def reply():
                lines = []
                while True:
                    line = reader.readline().decode("latin-1")
                    lines.append(line)
                    if len(line) < 4 or line[3] != "-":
                        return "".join(lines)

            self.assertIn("220 ESMTP is spoken here. Glad to see you!\r\n", reply())
            sock.sendall(b"EHLO client.test\r\n")
            self.assertIn("250-SIZE 1024\r\n", reply())
            sock.sendall(b"MAIL FROM:<a@remote.test> SIZE=2048\r\n")
            self.assertEqual(reply(), "552 message exceeds fixed maximum message size\r\n")
            sock.sendall(b"MAIL FROM:<a@remote.test>\r\nRCPT TO:<b@remote.test>\r\nDATA\r\n")
            self.assertEqual(reply(), "250 <a@remote.test> sender accepted\r\n")
            self.assertEqual(reply(), "250 <b@remote.test> will relay\r\n")
            self.assertTrue(reply().startswith("354 "))
            sock.sendall(b"Subject: big\r\n\r\n" + b"x" * 4000 + b"\r\n.\r\nQUIT\r\n")
            self.assertEqual(reply(), "552 message exceeds fixed maximum message size\r\n")
            self.assertTrue(reply().startswith("221 "))
        self.assertIsNone(self.queued(server, "Subject: big", timeout=1))
        self.assertTrue(re.search(r"rejected: \d+ bytes, limit=1024 bytes", server.log_text()),
                        server.log_text())


if __name__ == "__main__":
    zelmora_harness.main()
