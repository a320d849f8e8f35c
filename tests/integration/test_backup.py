"""Backup and restore: zelmora-admin backup runs while SMTP clients keep sending; the archive
is restored into a new base directory and a server started there delivers what was queued.
Every message acknowledged (250) before the backup began is then in its recipient's INBOX,
whole. A restore is refused while a server holds the base or the base holds anything."""

import os
import re
import subprocess
import sys
import tarfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

ACCOUNTS = ("b0", "b1", "b2")
SENDERS = 3
ID_HEADER = re.compile(rb"\r\nX-Prove-ID: (\d+)\r\n")


def body_of(number):
    return "\r\n".join("line %d of message %d %s" % (i, number, "b" * 40)
                       for i in range(40 + number % 400))


def text_of(number):
    return "Subject: backup load %d\r\nX-Prove-ID: %d\r\n\r\n%s\r\n" % (
        number, number, body_of(number))


def admin(base, *args):
    return subprocess.run([mail.admin_binary(), "--ZelmBase", base] + list(args),
                          capture_output=True, text=True, timeout=120)


class Sender(threading.Thread):
    """Sends until told to stop; remembers when each message was acknowledged."""

    def __init__(self, index, port, stop):
        super().__init__(daemon=True)
        self.index = index
        self.port = port
        self.stop = stop
        self.acknowledged = []  # (sequence of the acknowledgement, number, account)
        self.errors = []

    def run(self):
        number = (self.index + 1) * 100000
        try:
            with mail.SMTPConversation(self.port, timeout=30) as client:
                while not self.stop.is_set():
                    number += 1
                    account = ACCOUNTS[number % len(ACCOUNTS)]
                    answer = client.deliver("load@client.test", [account + "@" + mail.DOMAIN],
                                            text_of(number))
                    if not answer.startswith("250 "):
                        raise AssertionError("unexpected reply %r" % answer)
                    with Counter.lock:
                        Counter.value += 1
                        self.acknowledged.append((Counter.value, number, account))
        except Exception as error:  # noqa: BLE001  (reported by the test)
            self.errors.append(repr(error))


class Counter:
    lock = threading.Lock()
    value = 0


class BackupTest(zelmora_harness.ZelmoraTestCase):

    def stored(self, server):
        """message number -> accounts holding it, each copy checked whole."""
        found = {}
        for account in ACCOUNTS:
            for message in mail.inbox_messages(mail.inbox_path(server, account)):
                match = ID_HEADER.search(message)
                self.assertIsNotNone(match, "%s holds a message without its ID: %r" %
                                     (account, message[:200]))
                number = int(match.group(1))
                self.assertTrue(message.endswith(body_of(number).encode() + b"\r\n"),
                                "%s holds message %d cut or changed" % (account, number))
                found.setdefault(number, []).append(account)
        return found

    def test_backup_under_load_restores_every_acknowledged_message(self):
        server = mail.start(self, mail.prepare(self, accounts=ACCOUNTS))
        stop = threading.Event()
        senders = [Sender(i, server.smtp_port, stop) for i in range(SENDERS)]
        for sender in senders:
            sender.start()
        self.assertTrue(mail.wait_until(lambda: Counter.value >= 300, timeout=60), "the load did not start")

        with Counter.lock:
            before = Counter.value  # acknowledged before the backup began
        archive = os.path.join(server.root, "backup.tar")
        made = admin(server.base, "backup", archive)
        during = Counter.value
        stop.set()
        for sender in senders:
            sender.join(30)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assertEqual([error for sender in senders for error in sender.errors], [])
        self.assertGreater(during, before, "no message was accepted while the backup ran")
        self.assertEqual(os.stat(archive).st_mode & 0o777, 0o600)
        with tarfile.open(archive) as tar:  # a standard tar reader takes it
            names = tar.getnames()
        self.assertIn("Settings/Main.settings", names)
        # The queue journal only repeats queue files: restored, it could bring back messages
        # delivered since. A store under way is left out of its mailbox, and its marker too.
        self.assertFalse([n for n in names if n.endswith(".tmp") or n.startswith("SystemLogs")
                          or n == "Server.lock" or "queue.journal" in n or n.endswith(".store")])
        self.assertTrue(os.path.exists(server.path("Queue", "queue.journal")))

        server.stop()
        expected = {number: account for sender in senders
                    for (sequence, number, account) in sender.acknowledged if sequence <= before}
        self.assertGreaterEqual(len(expected), 300)

        restored = self.server(base=os.path.join(server.root, "restored"))
        answer = admin(restored.base, "restore", archive)
        self.assertEqual(answer.returncode, 0, answer.stdout + answer.stderr)
        self.assertEqual(os.stat(restored.base).st_mode & 0o777, 0o700)
        # The restored settings hold the old ports, which are free again.
        restored.smtp_port = server.smtp_port
        mail.start(self, restored)
        self.assertTrue(mail.wait_for_empty_queue(restored, timeout=60), "the queue did not drain")
        found = self.stored(restored)
        missing = sorted(number for number in expected if number not in found)
        self.assertEqual(missing, [], "acknowledged before the backup but not restored")
        for number, account in expected.items():
            self.assertIn(account, found[number])

    def test_restore_is_refused_on_a_base_in_use(self):
        server = mail.start(self, mail.prepare(self, accounts=("user",)))
        archive = os.path.join(server.root, "backup.tar")
        self.assertEqual(admin(server.base, "backup", archive).returncode, 0)
        # An existing archive is never overwritten, nor one written inside the base.
        self.assertNotEqual(admin(server.base, "backup", archive).returncode, 0)
        self.assertNotEqual(admin(server.base, "backup", server.path("inside.tar")).returncode, 0)

        empty = os.path.join(server.root, "empty")
        os.makedirs(empty)
        with open(os.path.join(empty, "note"), "w", encoding="ascii") as out:
            out.write("keep")
        cases = (("a running server's base", server.base, "is not empty"),
                 ("a base holding a file", empty, "is not empty"))
        for what, base, text in cases:
            with self.subTest(base=what):
                answer = admin(base, "restore", archive)
                self.assertNotEqual(answer.returncode, 0)
                self.assertIn(text, answer.stderr)
        with open(os.path.join(empty, "note"), encoding="ascii") as handle:
            self.assertEqual(handle.read(), "keep")

        # A server holding an otherwise empty base (only its lock file) is refused as well.
        held = os.path.join(server.root, "held")
        os.makedirs(held)
        lock = subprocess.Popen([sys.executable, "-c",
                                 "import fcntl,sys,time;f=open(sys.argv[1],'a');"
                                 "fcntl.flock(f,fcntl.LOCK_EX);print('held',flush=True);"
                                 "time.sleep(60)", os.path.join(held, "Server.lock")],
                                stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(lock.stdout.readline().strip(), "held")
            answer = admin(held, "restore", archive)
            self.assertNotEqual(answer.returncode, 0)
            self.assertIn("a server is running", answer.stderr)
            self.assertEqual(os.listdir(held), ["Server.lock"])
        finally:
            lock.kill()
            lock.wait()
            lock.stdout.close()

    def test_backup_writes_a_new_private_file_whatever_lies_beside_it(self):
        """A world-readable FILE.part, or a link under that name, left by anyone who can write
        the target folder, is neither reused nor followed, and the caller's umask does not
        loosen the archive."""
        server = mail.prepare(self, accounts=("user",))
        victim = os.path.join(server.root, "victim")
        for index, what in enumerate(("a world-readable file", "a symbolic link")):
            with self.subTest(partial=what):
                archive = os.path.join(server.root, "backup-%d.tar" % index)
                stale = archive + ".part"
                if what == "a symbolic link":
                    os.symlink(victim, stale)
                else:
                    with open(stale, "w", encoding="ascii") as out:
                        out.write("someone else's")
                    os.chmod(stale, 0o666)
                made = subprocess.run([mail.admin_binary(), "--ZelmBase", server.base, "backup",
                                       archive], capture_output=True, text=True, timeout=120,
                                      preexec_fn=lambda: os.umask(0))
                self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
                info = os.stat(archive)
                self.assertEqual(info.st_mode & 0o777, 0o600)
                self.assertEqual(info.st_uid, os.getuid())
                with tarfile.open(archive) as tar:
                    self.assertIn("Settings/Main.settings", tar.getnames())
                self.assertFalse(os.path.exists(victim), "the link was followed")
                if what != "a symbolic link":
                    self.assertEqual(os.stat(stale).st_mode & 0o777, 0o666)
                    with open(stale, encoding="ascii") as handle:
                        self.assertEqual(handle.read(), "someone else's")
                leftover = [n for n in os.listdir(server.root) if n.endswith(".part")]
                self.assertEqual(leftover, [os.path.basename(stale)])
                os.unlink(stale)


if __name__ == "__main__":
    zelmora_harness.main()
