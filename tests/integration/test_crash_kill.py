"""Crash safety: several SMTP clients send to local accounts while the server is killed with
SIGKILL at varied moments and started again, several times. Afterwards every message that got
a 250 reply is in each recipient's INBOX, whole; nothing truncated was stored; the queue holds
no message file any more. Duplicates (a crash between storing a copy and recording that) are
counted and reported, not failed. One case sends a few sizes over a few sessions; the other
sends small messages over many sessions at once, so that most kills interrupt a flush that
several sessions' messages share (a flush of the queue journal, on by default: every start
replays it first). A third has its clients connect again within a millisecond
of losing the server, so the first sessions of every start arrive while it is still starting:
no message may be acknowledged then that the running server leaves for its next start.

The kill moments come from a seeded generator: ZELMORA_KILL_SEED picks the seed (printed)."""

import os
import random
import re
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

ACCOUNTS = ("a0", "a1", "a2", "a3")
KILLS = 6
SIZES = (300, 3000, 30000, 200000)  # bytes of body, roughly; the large ones take many writes
SMALL_SIZES = (300, 4000)  # quick to write, so the sessions mostly wait on shared flushes
ID_HEADER = re.compile(rb"\r\nX-Prove-ID: (\d+)\r\n")


def body_of(number, size):
    line = "message %d says %s" % (number, "k" * 50)
    count = max(1, size // (len(line) + 2))
    return "".join("%s %06d\r\n" % (line, index) for index in range(count))


def text_of(number, size):
    return ("Subject: kill test %d\r\nX-Prove-ID: %d\r\nX-Prove-Size: %d\r\n\r\n" %
            (number, number, size) + body_of(number, size))


class Sender(threading.Thread):
    """Sends messages over one session after another until told to stop. A message counts
    as accepted only when its final reply was 250."""

    def __init__(self, index, port, seed, stop, sizes, pause):
        super().__init__(daemon=True)
        self.pause = pause  # before connecting again after a failure
        self.index = index
        self.port = port
        self.sizes = sizes
        self.generator = random.Random(seed * 100 + index)
        self.stop = stop
        self.accepted = {}  # message number -> recipient accounts
        self.sent = 0
        self.errors = 0

    def run(self):
        number = self.index * 1000000
        while not self.stop.is_set() and self.sent < 5000:
            try:
                with mail.SMTPConversation(self.port, timeout=20) as client:
                    if not client.greeting.startswith("220"):
                        raise OSError("no greeting")
                    # A few transactions per session, so kills meet every stage.
                    for _ in range(self.generator.randrange(1, 6)):
                        if self.stop.is_set():
                            break
                        number += 1
                        self.sent += 1
                        accounts = self.generator.sample(ACCOUNTS, self.generator.randrange(1, 3))
                        size = self.generator.choice(self.sizes)
                        answer = client.deliver("sender@client.test",
                                                [a + "@" + mail.DOMAIN for a in accounts],
                                                text_of(number, size))
                        if answer.startswith("250 "):
                            self.accepted[number] = (accounts, size)
                        elif answer:
                            raise AssertionError("unexpected reply %r" % answer)
                        else:
                            raise OSError("closed")
            except OSError:
                self.errors += 1
                self.stop.wait(self.pause)


class KillTest(zelmora_harness.ZelmoraTestCase):

    def stored(self, server):
        """message number -> {account: copies}, every copy checked to be whole."""
        found = {}
        for account in ACCOUNTS:
            for message in mail.inbox_messages(mail.inbox_path(server, account)):
                match = ID_HEADER.search(message)
                self.assertIsNotNone(match, "%s holds a message without its ID (truncated?): "
                                     "%r" % (account, message[:300]))
                number = int(match.group(1))
                size = int(re.search(rb"\r\nX-Prove-Size: (\d+)\r\n", message).group(1))
                self.assertTrue(message.endswith(b"\r\n\r\n" + body_of(number, size).encode()),
                                "%s holds message %d truncated or changed (%d bytes)" %
                                (account, number, len(message)))
                copies = found.setdefault(number, {})
                copies[account] = copies.get(account, 0) + 1
        return found

    def test_killed_at_varied_moments_loses_nothing(self):
        self.kill_while_sending(4, SIZES)

    def test_killed_while_many_sessions_share_a_flush_loses_nothing(self):
        self.kill_while_sending(16, SMALL_SIZES)

    def test_sessions_that_connect_while_the_server_starts_lose_nothing(self):
        # IMAP's settings are restored after SMTP's listener opens. A long file (a key the
        # module does not use) makes that part of the start take a tenth of a second or so, as
        # a busy machine or a sanitizer build does, so that every start meets sessions.
        padding = {"Padding": ["p" * 60] * 100000}
        self.kill_while_sending(16, SMALL_SIZES[:1], pause=0.001, kills=8, shortest=0.1,
                                imap=padding)

    def kill_while_sending(self, sessions, sizes, pause=0.05, kills=KILLS, shortest=0.2,
                           imap=None):
        seed = int(os.environ.get("ZELMORA_KILL_SEED", "1213"))
        sys.stderr.write("kill seed %d, %d sessions\n" % (seed, sessions))
        moments = random.Random(seed)
        server = mail.prepare(self, accounts=ACCOUNTS, imap=imap)
        mail.start(self, server)
        stop = threading.Event()
        senders = [Sender(i, server.smtp_port, seed, stop, sizes, pause) for i in range(sessions)]
        for sender in senders:
            sender.start()
        try:
            mail.kill_and_restart(self, server, moments, kills, shortest)
        finally:
            stop.set()
            for sender in senders:
                sender.join(30)
        self.assertFalse([s for s in senders if s.is_alive()], "a sender did not stop")
        # A killed server writes nothing more: this line comes only from a running one that
        # acknowledged a message it was not going to process.
        self.assertNotRegex(server.log_text(), r"accepted, but processing has stopped")
        self.assertTrue(mail.wait_for_empty_queue(server, timeout=60),
                        "left in the queue: %s" % mail.queue_files(server))
        self.assertEqual(server.stop(), 0, server.console()[-3000:])

        accepted = {}
        for sender in senders:
            accepted.update(sender.accepted)
        self.assertGreater(len(accepted), kills, "too little mail went through to prove much")
        found = self.stored(server)
        missing = []
        duplicates = 0
        for number, (accounts, _) in sorted(accepted.items()):
            for account in accounts:
                if found.get(number, {}).get(account, 0) == 0:
                    missing.append((number, account))
        for number, copies in found.items():
            for account, count in copies.items():
                duplicates += count - 1
                if number in accepted:
                    self.assertIn(account, accepted[number][0], "message %d reached %s, which "
                                  "it was not sent to" % (number, account))
        self.assertEqual(missing, [], "accepted with 250 but not delivered")
        self.assertEqual(os.listdir(server.path("BadFiles")), [])
        cut = len(re.findall(r"bytes of a store cut short by a crash", server.log_text()))
        # Every start read the queue journal (on by default) before the queue.
        replays = [int(n) for n in re.findall(r"journal: replayed (\d+) messages",
                                              server.log_text())]
        self.assertTrue(replays, "the queue journal was not used")
        sys.stderr.write("kill test: %d sent, %d accepted, %d stored, %d duplicate copies, "
                         "%d interrupted stores cut off, %d sessions broken, %d starts replayed "
                         "%d messages\n" % (
                             sum(s.sent for s in senders), len(accepted), len(found),
                             duplicates, cut, sum(s.errors for s in senders), len(replays),
                             sum(replays)))


if __name__ == "__main__":
    zelmora_harness.main()
