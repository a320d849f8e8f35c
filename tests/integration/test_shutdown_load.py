"""Shutdown under load: SIGTERM arrives while sessions are idle, in the middle of DATA and
pipelining a stream of messages. The server must end within a bounded time, leave every
accepted but undelivered address as a 'W' line of its queue file, drop the unfinished
messages, and deliver what was left, exactly once, after the restart."""

import os
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

ACCOUNTS = ("a0", "a1", "a2")
FLOOD = 400  # messages pipelined on one session
SIGNAL_AFTER = 60  # accepted messages before SIGTERM is sent
STOP_BOUND = 20  # seconds the shutdown may take
FINISHED = "Zelmora Server finished OK"
ID_HEADER = re.compile(rb"\r\nX-Prove-ID: (\d+)\r\n")


def recipients_of(number):
    return [ACCOUNTS[number % 3], ACCOUNTS[(number + 1) % 3]]


def text_of(number):
    return "Subject: flood %d\r\nX-Prove-ID: %d\r\n\r\nbody of %d\r\n" % (number, number, number)


class Flood(threading.Thread):
    """Pipelines FLOOD transactions on one session and reads the replies as they come."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.client = mail.SMTPConversation(port)
        self.client.command("EHLO client.test")
        self.accepted = []
        self.enough = threading.Event()

    def run(self):
        try:
            writer = threading.Thread(target=self._write, daemon=True)
            writer.start()
            for number in range(FLOOD):
                replies = [self.client.reply() for _ in range(5)]  # MAIL, 2 RCPT, DATA, end
                if not replies[-1]:
                    break
                if replies[-1].startswith("250 "):
                    self.accepted.append(number)
                if len(self.accepted) >= SIGNAL_AFTER:
                    self.enough.set()
        except OSError:
            pass
        finally:
            self.enough.set()
            self.client.close()

    def _write(self):
        try:
            for number in range(FLOOD):
                lines = ["MAIL FROM:<sender@client.test>"]
                lines += ["RCPT TO:<%s@%s>" % (a, mail.DOMAIN) for a in recipients_of(number)]
                lines.append("DATA")
                self.client.send("\r\n".join(lines) + "\r\n" + text_of(number) + ".\r\n")
        except OSError:
            pass


class ShutdownUnderLoadTest(zelmora_harness.ZelmoraTestCase):

    def test_sigterm_under_load_gives_back_and_delivers_after_restart(self):
        server = mail.start(self, mail.prepare(self, accounts=ACCOUNTS))
        port = server.smtp_port
        idle = [mail.SMTPConversation(port) for _ in range(3)]
        halfway = []
        for number in range(2):
            client = mail.SMTPConversation(port)
            answer = client.deliver("sender@client.test", ["a0@" + mail.DOMAIN], "")
            self.assertRegex(answer, r"^250 ")  # an empty message, to prove the session works
            client.send("MAIL FROM:<s@client.test>\r\nRCPT TO:<a0@%s>\r\nDATA\r\n" % mail.DOMAIN)
            self.assertTrue(client.reply().startswith("250 "))
            self.assertTrue(client.reply().startswith("250 "))
            self.assertTrue(client.reply().startswith("354 "))
            client.send("Subject: never finished %d\r\n\r\nhalf a text" % number)
            halfway.append(client)
        for client in idle + halfway:
            self.addCleanup(client.close)
        flood = Flood(port)
        flood.start()
        self.assertTrue(flood.enough.wait(60), "the flood did not get going")

        started = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        code = server.wait_exit(STOP_BOUND)
        self.assertIsNotNone(code, "still running %d seconds after SIGTERM" % STOP_BOUND)
        sys.stderr.write("shutdown took %.2f seconds\n" % (time.monotonic() - started))
        self.assertEqual(code, 0)
        server.stop()  # closes the console pipe
        self.assertIn(FINISHED, server.console())
        flood.join(30)
        self.assertFalse(flood.is_alive())
        accepted = list(flood.accepted)
        self.assertGreaterEqual(len(accepted), SIGNAL_AFTER)
        # Every session was closed by the server.
        for client in idle + halfway:
            client.sock.settimeout(10)
            try:
                self.assertEqual(client.reply(), "")
            except ConnectionResetError:
                pass

        # What was not yet stored waits in the queue as 'W' lines, nothing else.
        inboxes = {a: self.stored_ids(server, a) for a in ACCOUNTS}
        waiting = {}
        for name in mail.queue_files(server):
            with open(name, "rb") as handle:
                data = handle.read()
            self.assertNotIn(b"never finished", data, name)
            statuses = mail.envelope_statuses(name)
            self.assertTrue(set(statuses) <= {"W", "D"}, "%s: %s" % (name, statuses))
            self.assertIn("W", statuses, "%s is done but was left in the queue" % name)
            number = int(ID_HEADER.search(data).group(1))
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            waiting[number] = re.findall(r"^R W .*<(\w+)@", head, re.M)
        for number in accepted:
            for account in recipients_of(number):
                self.assertTrue(number in inboxes[account] or account in waiting.get(number, []),
                                "message %d for %s is neither stored nor waiting" %
                                (number, account))
        given_back = sum(len(v) for v in waiting.values())
        sys.stderr.write("given back at shutdown: %d addresses in %d files\n" % (
            given_back, len(waiting)))

        server.start()
        self.assertIsNotNone(server.wait_for_log(mail.STARTED), server.console())
        self.assertTrue(mail.wait_for_empty_queue(server, timeout=60),
                        "left in the queue: %s" % mail.queue_files(server))
        self.assertEqual(server.stop(), 0)
        for account in ACCOUNTS:
            ids = self.stored_ids(server, account)
            expected = [n for n in accepted if account in recipients_of(n)]
            # A clean stop never stores a copy twice.
            self.assertEqual(sorted(n for n in ids if n in expected), expected, account)
            self.assertEqual(len(ids), len(set(ids)), "%s holds duplicates" % account)

    def stored_ids(self, server, account):
        ids = []
        for message in mail.inbox_messages(mail.inbox_path(server, account)):
            self.assertNotIn(b"never finished", message)
            match = ID_HEADER.search(message)
            if match is None:  # the empty test messages of the half-finished sessions
                continue
            number = int(match.group(1))
            self.assertTrue(message.endswith(b"\r\n\r\nbody of %d\r\n" % number), message[-200:])
            ids.append(number)
        return ids


if __name__ == "__main__":
    zelmora_harness.main()
