"""A full disk under the real server: its base directory lives on a small tmpfs that a ballast
file fills almost completely. Clients sending until it is full must get 4xx replies, never a
250 for a message that was not stored; the server keeps running, accepts and delivers again
once the ballast is gone, and after a restart every accepted message is in its INBOX exactly
once and whole, while no refused message appears anywhere. With the queue journal and without."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_disk as disk  # noqa: E402  (needs the path above)
import zelmora_harness  # noqa: E402
import zelmora_mail as mail  # noqa: E402

FREE_AFTER_BALLAST = 1536 * 1024  # room for a few messages, their queue files and logs
SENDS_MAX = 120


class FullDiskTest(disk.SmallDiskTestCase):

    def send(self, server, recipient, number):
        with mail.SMTPConversation(server.smtp_port) as client:
            return client.deliver("sender@client.test", [recipient],
                                  disk.message_text(number, "z"))

    def stored_ids(self, server, account):
        """Prove-IDs of the INBOX, each message checked to be whole."""
        ids = []
        for message in mail.inbox_messages(mail.inbox_path(server, account)):
            found = disk.ID_HEADER.search(message)
            self.assertIsNotNone(found, "a stored message without its ID: %r" % message[:300])
            number = int(found.group(1))
            body = disk.message_text(number, "z").split("\r\n\r\n", 1)[1]
            self.assertTrue(message.endswith(body.encode()), "message %d is not whole" % number)
            ids.append(number)
        return ids

    def written_ids(self, server, account):
        """stored_ids once the mailbox holds only whole messages; None while the deliverer is
        still writing one (a reader may see the first part of a message before the rest)."""
        try:
            return self.stored_ids(server, account)
        except AssertionError:
            return None

    def test_a_full_disk_refuses_with_4xx_and_recovers(self):
        # A small queue journal, made before the disk fills: the queue file is written (and
        # fails) before its message is appended, so the sender hears 451 and nothing is lost.
        self.refuse_and_recover("1")

    def test_without_the_queue_journal_a_full_disk_refuses_with_4xx_and_recovers(self):
        self.refuse_and_recover("0")

    def refuse_and_recover(self, journal_megabytes):
        server = mail.start(self, mail.prepare(self, accounts=("user", "other"),
                                               base=os.path.join(self.disk, "base"),
                                               main={"QueueJournalSize": journal_megabytes}))
        self.assertEqual(os.path.exists(server.path("Queue", "queue.journal")),
                         journal_megabytes != "0")
        ballast = disk.fill(self.disk, FREE_AFTER_BALLAST)

        accepted, refused = [], []
        for number in range(SENDS_MAX):
            try:
                answer = self.send(server, "user@" + mail.DOMAIN, number)
            except OSError as error:  # a closed connection is a refusal too, never a 250
                answer = "connection lost: %s" % error
            if answer.startswith("250 "):
                accepted.append(number)
                continue
            refused.append(number)
            self.assertRegex(answer, r"^4\d\d ", "message %d: a full disk is a temporary "
                             "condition" % number)
            if len(refused) >= 3:
                break
        self.assertTrue(accepted, "nothing was accepted before the disk was full")
        self.assertEqual(len(refused), 3, "the disk never filled up")
        self.assertTrue(server.running(), "the server stopped on a full disk")
        # Sessions still work while the disk is full.
        with mail.SMTPConversation(server.smtp_port) as client:
            self.assertEqual(client.command("NOOP"), "250 OK\r\n")

        os.remove(ballast)
        # Accepted and delivered again once there is room, for a mailbox that saw no failure...
        self.assertTrue(self.send(server, "other@" + mail.DOMAIN, 1000).startswith("250 "))
        self.assertIsNotNone(mail.wait_until(lambda: self.written_ids(server, "other")),
                             "no delivery after the disk was freed")
        # ...and accepted for the one whose store failed (delivered at the latest after the
        # restart below, when postponed deliveries are tried at once).
        self.assertTrue(self.send(server, "user@" + mail.DOMAIN, 1001).startswith("250 "))
        accepted.append(1001)

        self.assertEqual(server.stop(), 0, server.console())
        server.start()
        self.assertIsNotNone(server.wait_for_log(mail.STARTED), server.console())
        self.assertTrue(mail.wait_for_empty_queue(server),
                        "left in the queue: %s" % mail.queue_files(server))
        ids = self.stored_ids(server, "user")
        self.assertEqual(sorted(ids), sorted(accepted),
                         "refused: %s; the INBOX must hold each accepted message once" % refused)
        self.assertEqual(self.stored_ids(server, "other"), [1000])
        self.assertEqual(os.listdir(server.path("BadFiles")), [])


if __name__ == "__main__":
    zelmora_harness.main()
