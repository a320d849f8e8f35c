"""Keywords, CONDSTORE and QRESYNC (RFC 7162) against the real binary: the RFC's examples as a
table of exact responses, mod-sequences and keywords that survive a restart and a SIGKILL, a
mailbox file written before mod-sequences existed, a QRESYNC resync of a 10,000-message mailbox
counted in bytes, and mbsync two-way syncing a mailbox whose messages carry keywords.

Mailbox files are written directly in the server's text form, which is much faster than
filling them over IMAP or SMTP."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import imap_wire  # noqa: E402  (needs the path above)
import zelmora_harness  # noqa: E402
import zelmora_mail  # noqa: E402
from zelmora_mbox import parse_mailbox  # noqa: E402
from zelmora_sync import MBSYNC_CONFIG  # noqa: E402

USER = "syncer"
PASSWORD = zelmora_mail.PASSWORD
DATE = "Thu Mar 05 14:07:09 1998"


def message_text(number):
    return ("From: a%d@client.test\r\nSubject: message %d\r\nMessage-ID: <s%d@client.test>\r\n"
            "\r\nbody of %d\r\n" % (number, number, number, number)).encode()


def mailbox_file(count, with_field=True, flags=lambda uid: "________"):
    """A mailbox of `count` messages with UIDs 1..count, in the form the server writes (with
    the mod-sequence field: mod-sequence = UID) or in the form of older versions."""
    parts = []
    for uid in range(1, count + 1):
        field = "M%016d K%016x " % (uid, 0) if with_field else ""
        separator = "From <a@client.test> %s%s; %s %012d\r\n" % (field, DATE, flags(uid), uid)
        parts.append(separator.encode() + message_text(uid))
    return b"\r\n".join(parts)


class SyncTestBase(zelmora_harness.ZelmoraTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.srv = zelmora_mail.prepare(self, accounts=(USER,))
        self.inbox = zelmora_mail.inbox_path(self.srv, USER)

    def start(self):
        zelmora_mail.start(self, self.srv)
        self.assertIsNotNone(self.srv.wait_for_greeting(self.srv.imap_port), self.srv.console())

    def write_inbox(self, data):
        with open(self.inbox, "wb") as handle:
            handle.write(data)

    def connect(self, enable=None):
        client = imap_wire.RawIMAP(self.srv.imap_port)
        self.addCleanup(client.close)
        client.ok("LOGIN %s \"%s\"" % (USER, PASSWORD))
        if enable:
            client.ok("ENABLE " + enable)
        return client

    def select(self, client, command="SELECT INBOX"):
        untagged = client.ok(command)
        text = b"".join(untagged)
        highest = int(re.search(rb"\[HIGHESTMODSEQ (\d+)\]", text).group(1))
        validity = int(re.search(rb"\[UIDVALIDITY (\d+)\]", text).group(1))
        return highest, validity, untagged

    @staticmethod
    def append(client, box, flags, text):
        """APPENDs with a non-synchronizing literal; the tagged completion."""
        client.sock.sendall(b"a1 APPEND %s %s{%d+}\r\n%s\r\n"
                            % (box, flags, len(text), text))
        while True:
            response = client.response()
            if response.startswith(b"a1 "):
                return response[3:]

    @staticmethod
    def modseqs(client):
        """{UID: (mod-sequence, flags)} of the selected mailbox."""
        result = {}
        for response in client.ok("FETCH 1:* (UID FLAGS MODSEQ)"):
            match = re.match(rb"\* \d+ FETCH \(UID (\d+) FLAGS \(([^)]*)\) MODSEQ \((\d+)\)\)\r\n",
                             response)
            if match:
                result[int(match.group(1))] = (int(match.group(3)),
                                               sorted(match.group(2).split()))
        return result


class RFC7162ResponseTest(SyncTestBase):

    def test_responses_of_the_extensions(self):
        """Each command with exactly the untagged responses and the completion the RFCs ask
        for, run in order on one mailbox of five messages (UIDs and mod-sequences 1 to 5) and
        a second session that makes changes behind the first one's back."""
        self.write_inbox(mailbox_file(5))
        self.start()
        plain = self.connect()
        # Without ENABLE QRESYNC the SELECT parameter is refused (RFC 7162).
        _, done = plain.command("SELECT INBOX (QRESYNC (1 1))")
        self.assertTrue(done.startswith(b"BAD"), done)
        c = self.connect()
        other = self.connect()
        validity = [None]

        def v(text):
            return text.replace(b"%V", str(validity[0]).encode())

        F = rb"(\Answered \Flagged \Deleted \Seen \Draft"
        table = [
            # (client, command, expected untagged responses, expected completion start)
            (c, "CAPABILITY", None, b"OK"),
            (c, "ENABLE CONDSTORE", [b"* ENABLED CONDSTORE\r\n"], b"OK"),
            (c, "ENABLE CONDSTORE QRESYNC", [b"* ENABLED QRESYNC\r\n"], b"OK"),
            (c, "ENABLE X-UNKNOWN", [b"* ENABLED\r\n"], b"OK"),
            (c, "SELECT INBOX (CONDSTORE)", None, b"OK [READ-WRITE]"),
            (c, "FETCH 2:3 (UID MODSEQ)",
             [b"* 2 FETCH (UID 2 MODSEQ (2))\r\n", b"* 3 FETCH (UID 3 MODSEQ (3))\r\n"], b"OK"),
            (c, "FETCH 1:* (FLAGS) (CHANGEDSINCE 3)",
             [b"* 4 FETCH (FLAGS () MODSEQ (4))\r\n", b"* 5 FETCH (FLAGS () MODSEQ (5))\r\n"],
             b"OK"),
            # RFC 7162: 0 always fails; the failed ones go to MODIFIED.
            (c, "STORE 1,2 (UNCHANGEDSINCE 0) +FLAGS (\\Seen)", [], b"OK [MODIFIED 1:2]"),
            (c, "STORE 2,4 (UNCHANGEDSINCE 3) +FLAGS (\\Seen)",
             [b"* 2 FETCH (FLAGS (\\Seen) MODSEQ (6))\r\n"], b"OK [MODIFIED 4]"),
            (c, "UID STORE 5 (UNCHANGEDSINCE 5) +FLAGS.SILENT (\\Flagged)",
             [b"* 5 FETCH (UID 5 MODSEQ (7))\r\n"], b"OK"),
            (c, "SEARCH MODSEQ 6", [b"* SEARCH 2 5 (MODSEQ 7)\r\n"], b"OK"),
            (c, "SEARCH MODSEQ \"/flags/\\\\seen\" all 7", [b"* SEARCH 5 (MODSEQ 7)\r\n"],
             b"OK"),
            (c, "SEARCH MODSEQ 8", [b"* SEARCH\r\n"], b"OK"),
            # Keywords: a new one is announced in FLAGS and PERMANENTFLAGS (with \*).
            (c, "STORE 3 +FLAGS ($Junk $label1)",
             [b"* FLAGS " + F + b" $Junk $label1)\r\n",
              b"* OK [PERMANENTFLAGS " + F + b" $Junk $label1 \\*)] keywords may be added\r\n",
              b"* 3 FETCH (FLAGS ($Junk $label1) MODSEQ (8))\r\n"], b"OK"),
            (c, "STORE 3 -FLAGS ($label1)", [b"* 3 FETCH (FLAGS ($Junk) MODSEQ (9))\r\n"], b"OK"),
            (c, "SEARCH KEYWORD $junk", [b"* SEARCH 3\r\n"], b"OK"),
            (c, "SEARCH UNKEYWORD $Junk SEEN", [b"* SEARCH 2\r\n"], b"OK"),
            (c, "SEARCH KEYWORD $NotJunk", [b"* SEARCH\r\n"], b"OK"),
            (c, "STATUS INBOX (HIGHESTMODSEQ MESSAGES)",
             [b"* STATUS INBOX (HIGHESTMODSEQ 9 MESSAGES 5)\r\n"], b"OK"),
            # Another session's change arrives with UID and MODSEQ (QRESYNC is on).
            (other, "SELECT INBOX", None, b"OK"),
            (other, "STORE 1 +FLAGS ($NotJunk)", None, b"OK"),
            (c, "NOOP",
             [b"* FLAGS " + F + b" $Junk $label1 $NotJunk)\r\n",
              b"* OK [PERMANENTFLAGS " + F + b" $Junk $label1 $NotJunk \\*)] keywords may be "
              b"added\r\n",
              b"* 1 FETCH (UID 1 FLAGS ($NotJunk) MODSEQ (10))\r\n"], b"OK"),
            # Expunges are told as VANISHED once QRESYNC is on (RFC 7162).
            (other, "STORE 4 +FLAGS.SILENT (\\Deleted)", None, b"OK"),
            (other, "EXPUNGE", [b"* 4 EXPUNGE\r\n"], b"OK"),
            (c, "NOOP", [b"* VANISHED 4\r\n"], b"OK"),
            (c, "UID FETCH 1:* (FLAGS) (CHANGEDSINCE 9 VANISHED)",
             [b"* VANISHED (EARLIER) 4\r\n",
              b"* 1 FETCH (UID 1 FLAGS ($NotJunk) MODSEQ (10))\r\n"], b"OK"),
            (c, "FETCH 1:* (FLAGS) (CHANGEDSINCE 9 VANISHED)", [], b"BAD"),
            (c, "FETCH 1 (FLAGS) (VANISHED)", [], b"BAD"),
            (c, "STORE 1 (UNCHANGEDSINCE x) +FLAGS (\\Seen)", [], b"BAD"),
            # A resync from mod-sequence 6 knowing UIDs 1:5 (RFC 7162).
            (c, "SELECT INBOX (QRESYNC (%V 6 1:5))", "qresync", b"OK [READ-WRITE]"),
            # A wrong UID validity: a plain SELECT, after the old mailbox's CLOSED.
            (c, "SELECT INBOX (QRESYNC (1 6))", "plain", b"OK [READ-WRITE]"),
            # A \Seen set by reading: the mod-sequence it gave follows the data.
            (c, "FETCH 1 BODY[HEADER.FIELDS (SUBJECT)]",
             [b"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {22}\r\nSubject: message 1\r\n\r\n"
              b" FLAGS (\\Seen $NotJunk))\r\n",
              b"* 1 FETCH (UID 1 MODSEQ (13))\r\n"], b"OK"),
            # With the optional sequence match data, which only helps servers that keep no
            # UIDs of expunged messages.
            (c, "EXAMINE INBOX (QRESYNC (%V 12 1:5 (1,3 1,3)))", "since12", b"OK [READ-ONLY]"),
            # A failed SELECT closes the mailbox as well (RFC 3501 6.3.1).
            (c, "EXAMINE INBOX (QRESYNC (%V 12 1:5 (1,3 1,3))",
             [b"* OK [CLOSED] mailbox closed\r\n"], b"BAD"),
        ]
        for client, command, expected, completion in table:
            with self.subTest(command=command):
                untagged, done = client.command(v(command.encode()))
                self.assertTrue(done.startswith(completion), (command, done, untagged))
                if command == "CAPABILITY":
                    words = untagged[0].split()
                    for word in (b"ENABLE", b"CONDSTORE", b"QRESYNC"):
                        self.assertIn(word, words)
                elif command == "SELECT INBOX (CONDSTORE)":
                    text = b"".join(untagged)
                    validity[0] = int(re.search(rb"\[UIDVALIDITY (\d+)\]", text).group(1))
                    self.assertIn(b"* OK [HIGHESTMODSEQ 5] highest mod-sequence\r\n", untagged)
                    self.assertIn(b"* FLAGS " + F + b")\r\n", untagged)
                    self.assertIn(b"* OK [PERMANENTFLAGS " + F + b" \\*)] keywords may be "
                                  b"added\r\n", untagged)
                elif expected == "qresync":
                    highest_line = b"* OK [HIGHESTMODSEQ 12] highest mod-sequence\r\n"
                    self.assertIn(highest_line, untagged)
                    self.assertEqual(untagged[untagged.index(highest_line) + 1:], [
                        b"* VANISHED (EARLIER) 4\r\n",
                        b"* 1 FETCH (UID 1 FLAGS ($NotJunk) MODSEQ (10))\r\n",
                        b"* 3 FETCH (UID 3 FLAGS ($Junk) MODSEQ (9))\r\n",
                        b"* 4 FETCH (UID 5 FLAGS (\\Flagged) MODSEQ (7))\r\n",
                    ])
                elif expected == "since12":
                    # Without a record of expunges every UID missing from the known ones
                    # is reported (RFC 7162 allows it).
                    self.assertEqual(untagged[-3:], [
                        b"* OK [HIGHESTMODSEQ 13] highest mod-sequence\r\n",
                        b"* VANISHED (EARLIER) 4\r\n",
                        b"* 1 FETCH (UID 1 FLAGS (\\Seen $NotJunk) MODSEQ (13))\r\n"])
                elif expected == "plain":
                    self.assertEqual(untagged[0], b"* OK [CLOSED] mailbox closed\r\n")
                    self.assertFalse([r for r in untagged if b"FETCH" in r or b"VANISHED" in r])
                elif expected is not None:
                    self.assertEqual(untagged, expected)
        # The HIGHESTMODSEQ of the last SELECT is above every change, the expunge included.
        self.assertIn(b"[HIGHESTMODSEQ 13]", b"".join(c.ok("EXAMINE INBOX")))

    def test_keywords_travel_with_append_and_copy(self):
        self.write_inbox(b"")
        self.start()
        c = self.connect()
        c.ok("CREATE Other")
        c.ok("CREATE Third")
        text = message_text(1)
        response = self.append(c, b"Other", b"(\\Seen $NotJunk $label2) ", text)
        self.assertTrue(response.startswith(b"OK [APPENDUID "), response)
        c.ok("SELECT Other")
        self.assertEqual(c.fetch("FETCH 1 (FLAGS)")[1][b"FLAGS"],
                         [b"\\Seen", b"\\Recent", b"$NotJunk", b"$label2"])
        c.ok("STORE 1 +FLAGS ($Junk)")
        c.ok("COPY 1 Third")
        c.ok("SELECT Third")
        self.assertEqual(c.fetch("FETCH 1 (FLAGS)")[1][b"FLAGS"],
                         [b"\\Seen", b"\\Recent", b"$NotJunk", b"$label2", b"$Junk"])
        # A keyword with "]" could not be listed in PERMANENTFLAGS.
        _, done = c.command("STORE 1 +FLAGS (bad]word)")
        self.assertTrue(done.startswith(b"BAD"), done)


class ModSeqDurabilityTest(SyncTestBase):

    def restart(self, sig):
        if sig == signal.SIGKILL:
            self.srv.process.send_signal(signal.SIGKILL)
            self.assertIsNotNone(self.srv.wait_exit())
            self.srv.stop()  # closes the console pipe of the killed process
        else:
            self.srv.stop()
        self.start()

    def test_modseqs_and_keywords_survive_restart_and_sigkill(self):
        self.write_inbox(mailbox_file(20))
        self.start()
        for round_number, sig in enumerate((signal.SIGTERM, signal.SIGKILL)):
            with self.subTest(signal=sig.name):
                c = self.connect("QRESYNC")
                highest, validity, _ = self.select(c)
                c.ok("STORE 3 +FLAGS (\\Seen $Junk $round%d)" % round_number)
                c.ok("UID STORE 7 +FLAGS ($label%d)" % round_number)
                before = self.modseqs(c)
                highest_before = self.select(c, "EXAMINE INBOX")[0]
                self.assertEqual(highest_before, highest + 2)
                self.restart(sig)
                c = self.connect("QRESYNC")
                highest_after, validity_after, _ = self.select(c, "EXAMINE INBOX")
                self.assertEqual(validity_after, validity)
                self.assertEqual(highest_after, highest_before)
                self.assertEqual(self.modseqs(c), before)
                self.assertIn(b"$round%d" % round_number, before[3][1])
                # A resync from before the changes finds exactly them.
                _, _, untagged = self.select(
                    c, "SELECT INBOX (QRESYNC (%d %d))" % (validity, highest))
                changed = sorted((int(items[b"UID"]), int(items[b"MODSEQ"][0]))
                                 for _, items in (imap_wire.parse_fetch(r) for r in untagged
                                                  if b" FETCH " in r))
                self.assertEqual(changed, [(3, before[3][0]), (7, before[7][0])])
                c.close()

        # An expunge, then a kill: the highest mod-sequence never falls back, and a message
        # stored after the restart gets one above everything before.
        c = self.connect("QRESYNC")
        highest, validity, _ = self.select(c)
        c.ok("STORE 20 +FLAGS.SILENT (\\Deleted)")
        c.ok("EXPUNGE")
        expunged = self.select(c, "EXAMINE INBOX")[0]
        self.assertGreater(expunged, highest + 1)
        self.select(c)
        c.ok("STORE 5 +FLAGS (\\Flagged)")
        self.restart(signal.SIGKILL)
        c = self.connect("QRESYNC")
        after_kill = self.select(c)[0]
        self.assertGreaterEqual(after_kill, expunged + 1)
        _, _, untagged = self.select(c, "SELECT INBOX (QRESYNC (%d %d 1:20))"
                                     % (validity, highest))
        self.assertIn(b"* VANISHED (EARLIER) 20\r\n", untagged)
        text = message_text(99)
        self.assertTrue(self.append(c, b"INBOX", b"", text).startswith(b"OK"))
        c.ok("NOOP")
        newest = self.modseqs(c)[21][0]
        self.assertGreater(newest, after_kill)
        self.assertEqual(self.select(c, "EXAMINE INBOX")[0], newest)
        # The file still reads as the server writes it.
        with open(self.inbox, "rb") as handle:
            self.assertEqual(len(parse_mailbox(handle.read())), 20)

    def test_file_written_by_an_older_version(self):
        """Separators without the field: every message reads as mod-sequence 1; the first
        change gives each separator the field, and nothing else in the file moves."""
        old = mailbox_file(6, with_field=False, flags=lambda uid: "S_______" if uid % 2 else
                           "________")
        self.write_inbox(old)
        self.start()
        c = self.connect("CONDSTORE")
        highest, _, _ = self.select(c, "EXAMINE INBOX")
        self.assertEqual(highest, 1)
        self.assertEqual({uid: m for uid, (m, _) in self.modseqs(c).items()},
                         {uid: 1 for uid in range(1, 7)})
        with open(self.inbox, "rb") as handle:
            self.assertEqual(handle.read(), old)
        self.select(c)
        c.ok("STORE 2 +FLAGS ($Junk \\Answered)")
        with open(self.inbox, "rb") as handle:
            upgraded = handle.read()
        self.assertEqual(re.sub(rb" M\d{16} K[0-9a-f]{16}", b"", upgraded),
                         old.replace(b"________ 000000000002", b"_A______ 000000000002"))
        self.assertEqual([m.text for m in parse_mailbox(upgraded)],
                         [m.text for m in parse_mailbox(old)])
        self.assertEqual({uid: m for uid, (m, _) in self.modseqs(c).items()},
                         {1: 1, 2: 2, 3: 1, 4: 1, 5: 1, 6: 1})


@unittest.skipUnless(os.environ.get("ZELMORA_OLDER_BINARY"),
                     "ZELMORA_OLDER_BINARY names no server built before mod-sequences")
class OlderVersionTest(SyncTestBase):

    def test_an_older_version_reads_and_changes_the_new_form(self):
        """The same base served by this version, then by an older one (its binary in
        ZELMORA_OLDER_BINARY), then by this one again: the older one reads every message,
        flag and UID of separators with the field and changes them; nothing is lost."""
        self.write_inbox(mailbox_file(6))
        self.start()
        c = self.connect("CONDSTORE")
        self.select(c)
        c.ok("STORE 2 +FLAGS ($Junk \\Seen)")
        c.ok("STORE 5 +FLAGS ($label1)")
        c.close()
        newer = self.srv.binary
        self.srv.stop()
        self.srv.binary = os.environ["ZELMORA_OLDER_BINARY"]
        self.start()
        old = self.connect()
        self.assertIn(b"* 6 EXISTS\r\n", old.ok("SELECT INBOX"))
        fetched = old.fetch("FETCH 1:* (UID FLAGS BODY.PEEK[])")
        self.assertEqual([int(items[b"UID"]) for _, items in sorted(fetched.items())],
                         [1, 2, 3, 4, 5, 6])
        for _, items in fetched.items():
            self.assertEqual(items[b"BODY[]"], message_text(int(items[b"UID"])))
        self.assertIn(b"\\Seen", fetched[2][b"FLAGS"])
        old.ok("STORE 4 +FLAGS (\\Flagged)")
        old.ok("STORE 1 +FLAGS (\\Deleted)")
        old.ok("EXPUNGE")
        self.assertTrue(self.append(old, b"INBOX", b"", message_text(7)).startswith(b"OK"))
        old.close()
        self.assertNotIn("separator damaged", self.srv.log_text())
        self.srv.stop()
        self.srv.binary = newer
        self.start()
        c = self.connect("CONDSTORE")
        self.select(c)
        state = self.modseqs(c)
        self.assertEqual(sorted(state), [2, 3, 4, 5, 6, 7])
        self.assertEqual(state[2][1], sorted([b"\\Seen", b"$Junk"]))
        self.assertEqual(state[4][1], [b"\\Flagged"])
        self.assertEqual(state[5][1], [b"$label1"])
        with open(self.inbox, "rb") as handle:
            self.assertEqual(len(parse_mailbox(handle.read())), 6)


class QResyncBytesTest(SyncTestBase):

    def test_resync_after_one_change_costs_under_one_percent(self):
        count = 10000
        self.write_inbox(mailbox_file(count, flags=lambda uid: "S_______" if uid % 3 else
                                      "________"))
        self.start()
        # A full flag sync: what a client without CONDSTORE does on every reconnect.
        full = self.connect()
        full_bytes = sum(map(len, full.ok("SELECT INBOX")))
        full_bytes += sum(map(len, full.ok("UID FETCH 1:* (UID FLAGS)")))
        client = self.connect("QRESYNC")
        highest, validity, _ = self.select(client)
        client.close()
        other = self.connect()
        other.ok("SELECT INBOX")
        other.ok("UID STORE 4321 +FLAGS ($Junk)")
        resync = self.connect("QRESYNC")
        untagged = resync.ok("SELECT INBOX (QRESYNC (%d %d 1:%d))" % (validity, highest, count))
        resync_bytes = sum(map(len, untagged))
        changes = [r for r in untagged if b"FETCH" in r or b"VANISHED" in r]
        self.assertEqual(len(changes), 1, changes)
        self.assertRegex(changes[0], rb"^\* 4321 FETCH \(UID 4321 FLAGS \(\\Seen \$Junk\) "
                                     rb"MODSEQ \(\d+\)\)\r\n$")
        print("\nfull flag sync: %d bytes; QRESYNC resync after one change: %d bytes (%.3f%%)"
              % (full_bytes, resync_bytes, 100.0 * resync_bytes / full_bytes))
        self.assertLess(resync_bytes, full_bytes / 100)


class MbsyncKeywordsTest(SyncTestBase):

    @unittest.skipUnless(shutil.which("mbsync"), "mbsync is not installed")
    def test_mbsync_sync_keeps_the_servers_keywords(self):
        """mbsync knows only the system flags; its flag changes (+FLAGS/-FLAGS) must leave
        the keywords a mail reader set on the server ($Junk, $label1) alone, both ways."""
        self.write_inbox(mailbox_file(30))
        self.start()
        c = self.connect("CONDSTORE")
        self.select(c)
        c.ok("STORE 1:10 +FLAGS ($Junk)")
        c.ok("STORE 5:15 +FLAGS ($label1 \\Flagged)")
        work = tempfile.mkdtemp(prefix="zelmora-imap-sync-")
        self.addCleanup(shutil.rmtree, work, True)
        local = os.path.join(work, "mail")
        os.makedirs(local)
        config = os.path.join(work, "mbsyncrc")
        with open(config, "w") as handle:
            handle.write(MBSYNC_CONFIG % {"port": self.srv.imap_port, "user": USER,
                                          "password": PASSWORD, "local": local,
                                          "state": os.path.join(work, "state"),
                                          "certificate": self.srv.tls_certificate})

        def sync():
            result = subprocess.run(["mbsync", "-Dn", "-c", config, "-a"], capture_output=True,
                                    text=True, timeout=120, env=dict(os.environ, HOME=work))
            self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr)
            return result.stdout + result.stderr

        first = sync()
        inbox = os.path.join(local, "INBOX", "cur")
        names = sorted(os.listdir(inbox)) + sorted(os.listdir(os.path.join(local, "INBOX",
                                                                           "new")))
        self.assertEqual(len(names), 30)
        # Mark everything seen locally, as a reader would; the sync stores \Seen on the server.
        for sub in ("cur", "new"):
            folder = os.path.join(local, "INBOX", sub)
            for name in os.listdir(folder):
                base, _, letters = name.partition(":2,")
                target = os.path.join(local, "INBOX", "cur",
                                      base + ":2," + "".join(sorted(set(letters + "S"))))
                os.rename(os.path.join(folder, name), target)
        second = sync()
        self.assertIn("STORE", second)
        flags = {uid: items[b"FLAGS"] for uid, items in
                 ((items[b"UID"], items) for items in c.fetch("FETCH 1:* (UID FLAGS)").values())}
        for uid in range(1, 31):
            expected = {b"\\Seen"}
            if uid <= 10:
                expected.add(b"$Junk")
            if 5 <= uid <= 15:
                expected |= {b"$label1", b"\\Flagged"}
            self.assertEqual(set(flags[uid]), expected, uid)
        # What mbsync made of the capabilities, for the record.
        uses = "CONDSTORE" in re.sub(r"(?m)^.*CAPABILITY.*$", "", first)
        print("\nmbsync %s CONDSTORE" % ("uses" if uses else "does not use"))


if __name__ == "__main__":
    zelmora_harness.main()
