"""A full disk under IMAP APPEND and EXPUNGE: the server's base directory lives on a small
tmpfs that a ballast file fills almost completely. APPENDs until the disk is full must get
tagged NO replies, never an OK for a message that was not stored; an EXPUNGE that needs room
to rewrite the mailbox gets NO and leaves the mailbox as it was. The sessions go on; once
the ballast is gone the same EXPUNGE and further APPENDs succeed, and after a restart each
mailbox holds exactly the messages that got OK, whole."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import imap_wire  # noqa: E402  (needs the path above)
import zelmora_harness  # noqa: E402
import zelmora_mail as mail  # noqa: E402

DISK_SIZE = "8m"
FREE_AFTER_BALLAST = 1024 * 1024
BODY_LINES = 1200  # about 100 KB per message
INBOX_MESSAGES = 6
APPENDS_MAX = 60
ID_HEADER = re.compile(rb"\r\nX-Prove-ID: (\d+)\r\n")


def message_text(number):
    lines = ["line %06d of message %d %s" % (i, number, "d" * 60) for i in range(BODY_LINES)]
    return ("Subject: disk filler %d\r\nX-Prove-ID: %d\r\n\r\n" % (number, number) +
            "\r\n".join(lines) + "\r\n")


def free_bytes(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


class IMAPFullDiskTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.root = tempfile.mkdtemp(prefix="zelmora-disk-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.disk = os.path.join(self.root, "disk")
        os.makedirs(self.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + DISK_SIZE, "tmpfs",
                                  self.disk], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs (needs root): " + mounted.stderr.strip())
        # Cleanups run after tearDown has stopped the servers.
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk], capture_output=True)

    def mailbox_ids(self, server, box):
        """Prove-IDs of a mailbox file, each message checked to be whole."""
        path = server.path("Accounts", "user.macnt", box + ".mbox")
        data = mail.settled_content(path) or b""
        if data.startswith(b"\n"):  # left by an expunge of the first message
            data = data[1:]
        if data and not mail.SEPARATOR.match(data):
            raise AssertionError("%s does not start with a separator line: %r" % (box,
                                                                                    data[:80]))
        parts = mail.SEPARATOR.split(data)[1:]
        # Every message but the last ends with the empty line before the next separator.
        messages = [part[:-2] if index < len(parts) - 1 else part
                    for index, part in enumerate(parts)]
        ids = []
        for message in messages:
            found = ID_HEADER.search(message)
            self.assertIsNotNone(found, "%s: a message without its ID: %r" % (box,
                                                                              message[:200]))
            number = int(found.group(1))
            self.assertTrue(message.endswith(message_text(number).split("\r\n\r\n", 1)[1]
                                             .encode()), "%s: message %d is not whole" %
                            (box, number))
            ids.append(number)
        return ids

    def append(self, client, box, number):
        data = message_text(number).encode()
        client.counter += 1
        tag = b"t%d" % client.counter
        client.sock.sendall(tag + b" APPEND %s {%d+}\r\n" % (box.encode(), len(data)) + data +
                            b"\r\n")
        while True:
            response = client.response()
            if response.startswith(tag + b" "):
                return response[len(tag) + 1:]

    def test_a_full_disk_answers_no_and_recovers(self):
        server = mail.start(self, mail.prepare(self, accounts=("user",),
                                               base=os.path.join(self.disk, "base")))
        self.assertIsNotNone(server.wait_for_greeting(server.imap_port))
        for number in range(INBOX_MESSAGES):
            with mail.SMTPConversation(server.smtp_port) as client:
                self.assertTrue(client.deliver("s@client.test", ["user@" + mail.DOMAIN],
                                               message_text(number)).startswith("250 "))
        self.assertTrue(mail.wait_until(
            lambda: len(self.mailbox_ids(server, "INBOX")) == INBOX_MESSAGES))
        client = imap_wire.RawIMAP(server.imap_port)
        self.addCleanup(client.close)
        client.ok('LOGIN user "%s"' % mail.PASSWORD)
        client.ok("CREATE Box")
        client.ok("SELECT INBOX")

        ballast = os.path.join(self.disk, "ballast")
        with open(ballast, "wb") as handle:
            handle.write(b"\0" * max(0, free_bytes(self.disk) - FREE_AFTER_BALLAST))

        accepted, refused = [], []
        for number in range(100, 100 + APPENDS_MAX):
            done = self.append(client, "Box", number)
            if done.startswith(b"OK"):
                accepted.append(number)
                continue
            refused.append(number)
            self.assertRegex(done, rb"^NO ", "a full disk is answered with NO")
            refusal = done
            if len(refused) >= 3:
                break
        self.assertTrue(accepted, "nothing was appended before the disk was full")
        self.assertEqual(len(refused), 3, "the disk never filled up")

        # Removing the first message means rewriting the mailbox: no room for that.
        client.ok("STORE 1 +FLAGS.SILENT (\\Deleted)")
        untagged, done = client.command("EXPUNGE")
        self.assertRegex(done, rb"^NO ", untagged)
        sys.stderr.write("full disk: %d appended, then %r; EXPUNGE: %r\n" % (
            len(accepted), refusal, done))
        self.assertFalse([r for r in untagged if r.endswith(b" EXPUNGE\r\n")], untagged)
        self.assertEqual(self.mailbox_ids(server, "INBOX"), list(range(INBOX_MESSAGES)))
        self.assertTrue(server.running(), "the server stopped on a full disk")
        client.ok("NOOP")
        self.assertIn(b"\\Deleted", client.fetch("FETCH 1 FLAGS")[1][b"FLAGS"])

        os.remove(ballast)
        untagged = client.ok("EXPUNGE")
        self.assertIn(b"* 1 EXPUNGE\r\n", untagged)
        done = self.append(client, "Box", 1000)
        self.assertTrue(done.startswith(b"OK"), done)
        accepted.append(1000)
        client.ok("LOGOUT")

        self.assertEqual(server.stop(), 0, server.console()[-3000:])
        server.start()
        self.assertIsNotNone(server.wait_for_log(mail.STARTED), server.console())
        self.assertEqual(self.mailbox_ids(server, "INBOX"), list(range(1, INBOX_MESSAGES)))
        self.assertEqual(self.mailbox_ids(server, "Box"), accepted,
                         "refused: %s; the mailbox must hold each appended message once" %
                         refused)
        log = server.log_text()
        for repair in ("wrong UID sequence", "separator damaged", "was <= lastUID"):
            self.assertNotIn(repair, log, "a mailbox needed repair after a full disk")
        # The restarted server serves the account as before.
        check = imap_wire.RawIMAP(server.imap_port)
        check.ok('LOGIN user "%s"' % mail.PASSWORD)
        self.assertIn(b"* %d EXISTS\r\n" % len(accepted), check.ok("EXAMINE Box"))
        check.close()


if __name__ == "__main__":
    zelmora_harness.main()
