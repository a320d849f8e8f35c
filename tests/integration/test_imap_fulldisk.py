"""A full disk under IMAP APPEND and EXPUNGE: the server's base directory lives on a small
tmpfs that a ballast file fills almost completely. APPENDs until the disk is full must get
tagged NO replies, never an OK for a message that was not stored; an EXPUNGE that needs room
to rewrite the mailbox gets NO and leaves the mailbox as it was. The sessions go on; once
the ballast is gone the same EXPUNGE and further APPENDs succeed, and after a restart each
mailbox holds exactly the messages that got OK, whole."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import imap_wire  # noqa: E402  (needs the path above)
import zelmora_disk as disk  # noqa: E402
import zelmora_harness  # noqa: E402
import zelmora_mail as mail  # noqa: E402

FREE_AFTER_BALLAST = 1024 * 1024
INBOX_MESSAGES = 6
APPENDS_MAX = 60


class IMAPFullDiskTest(disk.SmallDiskTestCase):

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
            found = disk.ID_HEADER.search(message)
            self.assertIsNotNone(found, "%s: a message without its ID: %r" % (box,
                                                                              message[:200]))
            number = int(found.group(1))
            body = disk.message_text(number, "d").split("\r\n\r\n", 1)[1]
            self.assertTrue(message.endswith(body.encode()),
                            "%s: message %d is not whole" % (box, number))
            ids.append(number)
        return ids

    def append(self, client, box, number):
        data = disk.message_text(number, "d").encode()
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
                reply = client.deliver("s@client.test", ["user@" + mail.DOMAIN],
                                       disk.message_text(number, "d"))
                self.assertTrue(reply.startswith("250 "), reply)
        self.assertTrue(mail.wait_until(
            lambda: len(self.mailbox_ids(server, "INBOX")) == INBOX_MESSAGES))
        client = imap_wire.RawIMAP(server.imap_port)
        self.addCleanup(client.close)
        client.ok('LOGIN user "%s"' % mail.PASSWORD)
        client.ok("CREATE Box")
        client.ok("SELECT INBOX")

        ballast = disk.fill(self.disk, FREE_AFTER_BALLAST)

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
