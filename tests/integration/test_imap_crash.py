"""Crash safety of IMAP work: two IMAP clients APPEND, STORE flags, COPY and EXPUNGE on the
same two mailboxes of one account while SMTP local delivery adds mail to its INBOX, and the
server is killed with SIGKILL at seeded moments and started again, several times.

Afterwards: every message that got a tagged OK for APPEND or COPY, or a 250 over SMTP, is in
its mailbox whole; no message whose EXPUNGE got OK came back; every flag whose STORE got OK
(with the message's FETCH response as proof that it was in the session's view) is still set;
each mailbox file parses cleanly (well-formed separators, rising UIDs, no repair logged); and
UIDVALIDITY never changed, since nothing the server said announced a change.

Messages come in two kinds, told apart by their X-Prove-Kind header: "keep" messages are
flagged and copied but never deleted; "drop" messages are deleted and expunged but never
copied, so a copy can never bring an expunged message back by right.

The kill moments come from a seeded generator: ZELMORA_KILL_SEED picks the seed (printed)."""

import os
import random
import re
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import imap_wire  # noqa: E402  (needs the path above)
import zelmora_harness  # noqa: E402
import zelmora_mail as mail  # noqa: E402

ACCOUNT = "u"
BOXES = ("INBOX", "Box")
CLIENTS = 2
KILLS = 5
SIZES = (200, 3000, 40000)
ID_HEADER = re.compile(rb"\r\nX-Prove-ID: (\d+)\r\n")
KIND_HEADER = re.compile(rb"\r\nX-Prove-Kind: (\w+)\r\n")
# The 48-byte tail of a separator line: date, flags and the 12-digit UID. The flag field
# holds \Seen, \Answered, \Flagged and \Draft, then "1" for a stored \Deleted: a message
# marked but not yet expunged (a kill between STORE and EXPUNGE leaves one) keeps it.
SEPARATOR_LINE = re.compile(rb"^From [^\r\n]* [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d "
                            rb"\d{4}; ([S_][A_][F_][D_])([1_])___ (\d{12})\r\n", re.M)
FLAG_LETTERS = {"\\Seen": b"S", "\\Answered": b"A", "\\Flagged": b"F", "\\Draft": b"D"}


def body_of(number, size):
    line = "imap message %d says %s" % (number, "q" * 40)
    count = max(1, size // (len(line) + 2))
    return "".join("%s %06d\r\n" % (line, index) for index in range(count))


def text_of(number, kind, size):
    # The first line of the text is a header line, so the stored text starts with "Subject:".
    return ("Subject: imap crash %d\r\nX-Prove-ID: %d\r\nX-Prove-Kind: %s\r\n"
            "X-Prove-Size: %d\r\n\r\n" % (number, number, kind, size) + body_of(number, size))


def append(client, box, data):
    """APPENDs `data` to `box`; the UID the server gave it (AssertionError when refused)."""
    client.counter += 1
    tag = b"t%d" % client.counter
    client.sock.sendall(tag + b" APPEND %s {%d}\r\n" % (box.encode(), len(data)))
    if not client.response().startswith(b"+"):
        raise ConnectionError("no continuation for APPEND")
    client.sock.sendall(data + b"\r\n")
    while True:
        response = client.response()
        if response.startswith(tag + b" "):
            break
    match = re.match(rb"OK \[APPENDUID \d+ (\d+)\]", response[len(tag) + 1:])
    if not match:
        raise AssertionError("APPEND refused: %r" % response)
    return int(match.group(1))


class Ledger:
    """What the clients were told, shared by all of them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.present = {box: set() for box in BOXES}  # ids that must be in the box
        self.deleting = {box: set() for box in BOXES}  # ids that may be gone (\Deleted sent)
        self.expunged = {box: set() for box in BOXES}  # ids that must not be in the box
        self.flagged = {box: {} for box in BOXES}  # uid -> flags that got OK
        self.validities = {box: set() for box in BOXES}  # every UIDVALIDITY a SELECT reported
        self.counts = {"append": 0, "copy": 0, "store": 0, "expunge": 0, "smtp": 0}

    def count(self, what):
        with self.lock:
            self.counts[what] += 1


class IMAPWorker(threading.Thread):
    """One client: sessions one after another, each a random run of commands, until told to
    stop. Only replies that arrived count; a broken session is simply begun again."""

    def __init__(self, index, port, seed, stop, ledger):
        super().__init__(daemon=True)
        self.index = index
        self.port = port
        self.generator = random.Random(seed * 100 + index)
        self.stop = stop
        self.ledger = ledger
        self.number = (index + 1) * 1000000
        self.mine = {box: {} for box in BOXES}  # appended here: id -> (uid, kind)
        self.errors = 0

    def run(self):
        while not self.stop.is_set():
            try:
                self.session()
            except (OSError, ConnectionError, AssertionError):
                self.errors += 1
                self.stop.wait(0.05)

    def session(self):
        client = imap_wire.RawIMAP(self.port, timeout=20)
        try:
            if not client.greeting.startswith(b"* OK"):
                raise ConnectionError("no greeting")
            client.ok('LOGIN %s "%s"' % (ACCOUNT, mail.PASSWORD))
            for _ in range(self.generator.randrange(3, 12)):
                if self.stop.is_set():
                    return
                box = self.generator.choice(BOXES)
                action = self.generator.choice(("append", "append", "flag", "copy", "expunge"))
                getattr(self, action)(client, box)
            client.command("LOGOUT")
        finally:
            client.close()

    def select(self, client, box):
        untagged = client.ok("SELECT " + box)
        for response in untagged:
            match = re.match(rb"\* OK \[UIDVALIDITY (\d+)\]", response)
            if match:
                with self.ledger.lock:
                    self.ledger.validities[box].add(int(match.group(1)))

    def append(self, client, box):
        self.number += 1
        kind = self.generator.choice(("keep", "drop"))
        uid = append(client, box, text_of(self.number, kind, self.generator.choice(SIZES)).encode())
        with self.ledger.lock:
            self.ledger.present[box].add(self.number)
        self.mine[box][self.number] = (uid, kind)
        self.ledger.count("append")

    def pick(self, box, kind):
        candidates = sorted(n for n, (_, k) in self.mine[box].items() if k == kind)
        if not candidates:
            return None
        number = self.generator.choice(candidates)
        return number, self.mine[box][number][0]

    def in_view(self, client, uid):
        """Whether the selected mailbox's view shows the UID (a UID FETCH answers for it)."""
        untagged = client.ok("UID FETCH %d (FLAGS)" % uid)
        return any(re.match(rb"\* \d+ FETCH \(.*UID %d\b" % uid, r) for r in untagged)

    def flag(self, client, box):
        chosen = self.pick(box, "keep")
        if chosen is None:
            return
        number, uid = chosen
        self.select(client, box)
        flag = self.generator.choice(sorted(FLAG_LETTERS))
        untagged = client.ok("UID STORE %d +FLAGS (%s)" % (uid, flag))
        # Only a FETCH response proves the flag was set on this message.
        if any(re.match(rb"\* \d+ FETCH \(.*UID %d\b" % uid, r) and flag.encode() in r
               for r in untagged):
            with self.ledger.lock:
                self.ledger.flagged[box].setdefault(uid, set()).add(flag)
            self.ledger.count("store")

    def copy(self, client, box):
        chosen = self.pick(box, "keep")
        if chosen is None:
            return
        number, uid = chosen
        target = BOXES[1 - BOXES.index(box)]
        self.select(client, box)
        if not self.in_view(client, uid):
            return
        client.ok("UID COPY %d %s" % (uid, target))
        with self.ledger.lock:
            self.ledger.present[target].add(number)
        self.ledger.count("copy")

    def expunge(self, client, box):
        chosen = self.pick(box, "drop")
        if chosen is None:
            return
        number, uid = chosen
        self.select(client, box)
        with self.ledger.lock:
            self.ledger.deleting[box].add(number)
        untagged = client.ok("UID STORE %d +FLAGS (\\Deleted)" % uid)
        del self.mine[box][number]
        if not any(re.match(rb"\* \d+ FETCH \(.*UID %d\b" % uid, r) for r in untagged):
            return  # gone already (expunged by the other client)
        client.ok("EXPUNGE")
        with self.ledger.lock:
            self.ledger.expunged[box].add(number)
        self.ledger.count("expunge")


class SMTPWorker(threading.Thread):
    """Local delivery to the INBOX while the IMAP clients work."""

    def __init__(self, port, seed, stop, ledger):
        super().__init__(daemon=True)
        self.port = port
        self.generator = random.Random(seed * 100 + 99)
        self.stop = stop
        self.ledger = ledger
        self.number = 9000000
        self.errors = 0

    def run(self):
        while not self.stop.is_set():
            try:
                with mail.SMTPConversation(self.port, timeout=20) as client:
                    for _ in range(self.generator.randrange(1, 5)):
                        if self.stop.is_set():
                            break
                        self.number += 1
                        answer = client.deliver(
                            "sender@client.test", [ACCOUNT + "@" + mail.DOMAIN],
                            text_of(self.number, "keep", self.generator.choice(SIZES)))
                        if not answer.startswith("250 "):
                            raise OSError("refused or closed: %r" % answer)
                        with self.ledger.lock:
                            self.ledger.present["INBOX"].add(self.number)
                        self.ledger.count("smtp")
            except OSError:
                self.errors += 1
                self.stop.wait(0.05)


class IMAPKillTest(zelmora_harness.ZelmoraTestCase):

    def mailbox_file(self, server, box):
        return server.path("Accounts", ACCOUNT + ".macnt", box + ".mbox")

    def stored(self, server, box):
        """{uid: (id, flag letters, marked \\Deleted)} of a mailbox file, every message checked
        to be whole and every separator to be well formed with a UID above the one before."""
        data = mail.settled_content(self.mailbox_file(server, box)) or b""
        # An expunge may leave the file starting with the LF of a former empty line.
        if data.startswith(b"\n"):
            data = data[1:]
        separators = list(SEPARATOR_LINE.finditer(data))
        damaged = [line for line in mail.SEPARATOR.findall(data) if not SEPARATOR_LINE.match(line)]
        self.assertEqual(damaged, [], "%s holds a damaged separator line" % box)
        self.assertEqual(len(separators), len(mail.SEPARATOR.findall(data)),
                         "%s holds a separator line without a return path" % box)
        if data:
            self.assertEqual(separators[0].start(), 0, "%s does not start with a separator" % box)
        found = {}
        last_uid = 0
        for index, separator in enumerate(separators):
            end = separators[index + 1].start() - 2 if index + 1 < len(separators) else len(data)
            if index + 1 < len(separators):
                self.assertEqual(data[end:end + 2], b"\r\n", "%s: no empty line before the "
                                 "separator at %d" % (box, end + 2))
            text = data[separator.end():end]
            uid = int(separator.group(3))
            self.assertGreater(uid, last_uid, "%s: UIDs out of order" % box)
            last_uid = uid
            number = ID_HEADER.search(text)
            self.assertIsNotNone(number, "%s {%d} has no ID (truncated?): %r" % (box, uid,
                                                                                 text[:200]))
            number = int(number.group(1))
            size = int(re.search(rb"\r\nX-Prove-Size: (\d+)\r\n", text).group(1))
            self.assertTrue(text.endswith(b"\r\n\r\n" + body_of(number, size).encode()),
                            "%s {%d}: message %d truncated or changed" % (box, uid, number))
            found[uid] = (number, separator.group(1), separator.group(2) == b"1")
        return found

    def test_killed_during_imap_work_loses_nothing(self):
        seed = int(os.environ.get("ZELMORA_KILL_SEED", "2020"))
        sys.stderr.write("imap kill seed %d\n" % seed)
        moments = random.Random(seed)
        server = mail.prepare(self, accounts=(ACCOUNT,))
        mail.start(self, server)
        self.assertIsNotNone(server.wait_for_greeting(server.imap_port), server.console())
        setup = imap_wire.RawIMAP(server.imap_port)
        setup.ok('LOGIN %s "%s"' % (ACCOUNT, mail.PASSWORD))
        setup.ok("CREATE Box")
        setup.close()

        ledger = Ledger()
        stop = threading.Event()
        workers = [IMAPWorker(i, server.imap_port, seed, stop, ledger) for i in range(CLIENTS)]
        workers.append(SMTPWorker(server.smtp_port, seed, stop, ledger))
        for worker in workers:
            worker.start()
        try:
            mail.kill_and_restart(self, server, moments, KILLS, 0.3)
        finally:
            stop.set()
            for worker in workers:
                worker.join(30)
        self.assertFalse([w for w in workers if w.is_alive()], "a client did not stop")
        self.assertTrue(mail.wait_for_empty_queue(server, timeout=60),
                        "left in the queue: %s" % mail.queue_files(server))

        # The UIDVALIDITY a fresh selection reports is the one every earlier selection saw.
        check = imap_wire.RawIMAP(server.imap_port)
        check.ok('LOGIN %s "%s"' % (ACCOUNT, mail.PASSWORD))
        for box in BOXES:
            untagged = check.ok("EXAMINE " + box)
            validity = [int(m.group(1)) for m in (re.match(rb"\* OK \[UIDVALIDITY (\d+)\]", r)
                                                  for r in untagged) if m]
            seen = ledger.validities[box] | set(validity)
            self.assertEqual(len(seen), 1, "%s: UIDVALIDITY changed: %s" % (box, sorted(seen)))
        # A kill between STORE \Deleted and EXPUNGE leaves the mark in the file until a later
        # EXPUNGE of that mailbox; one such message is left on purpose, so that the checks of
        # the files below always meet the mark.
        planted = 8000001
        uid = append(check, "INBOX", text_of(planted, "drop", SIZES[0]).encode())
        check.ok("SELECT INBOX")
        check.ok("UID STORE %d +FLAGS (\\Deleted)" % uid)
        ledger.present["INBOX"].add(planted)
        ledger.deleting["INBOX"].add(planted)
        check.close()
        self.assertEqual(server.stop(), 0, server.console()[-3000:])

        counts = ledger.counts
        self.assertGreater(counts["append"] + counts["smtp"], KILLS * 2,
                           "too little work went through to prove much: %s" % counts)
        for box in BOXES:
            stored = self.stored(server, box)
            ids = [number for number, _, _ in stored.values()]
            marked = {number for number, _, deleted in stored.values() if deleted}
            self.assertEqual(sorted(marked - ledger.deleting[box]), [],
                             "%s: \\Deleted on messages no client marked" % box)
            if box == "INBOX":
                self.assertIn(planted, marked, "the \\Deleted that got OK is not in the file")
            missing = sorted(ledger.present[box] - ledger.deleting[box] - set(ids))
            self.assertEqual(missing, [], "%s: accepted but not stored" % box)
            back = sorted(ledger.expunged[box] & set(ids))
            self.assertEqual(back, [], "%s: expunged messages came back" % box)
            lost_flags = []
            for uid, flags in sorted(ledger.flagged[box].items()):
                if uid in stored:
                    letters = stored[uid][1]
                    lost_flags += [(uid, f) for f in flags if FLAG_LETTERS[f] not in letters]
                else:
                    lost_flags.append((uid, "message gone"))
            self.assertEqual(lost_flags, [], "%s: flags that got OK are missing" % box)
        log = server.log_text()
        for repair in ("wrong UID sequence", "separator damaged", "was <= lastUID",
                       "nextUID was absent"):
            self.assertNotIn(repair, log, "a mailbox needed repair after a crash")
        self.assertEqual(os.listdir(server.path("BadFiles")), [])
        sys.stderr.write("imap kill test: %s, %d sessions broken, %d stores cut off\n" % (
            counts, sum(w.errors for w in workers),
            len(re.findall(r"bytes of a store cut short by a crash", log))))


if __name__ == "__main__":
    zelmora_harness.main()
