"""Real IMAP clients against the real binary: mbsync and offlineimap syncing a 500-message
account both ways with flags (a second run changes nothing, a deletion on either side
reaches the other), mutt reading a multipart message and saving its attachment, curl
fetching by UID and Python's imaplib. What arrives is compared with what the server stores,
byte for byte; the Maildir clients keep LF line ends, so there the comparison is made after
turning CR LF into LF."""

import base64
import imaplib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail  # noqa: E402
from zelmora_sync import (MBSYNC_CONFIG, OFFLINEIMAP_CONFIG, OFFLINEIMAP_PLAIN,  # noqa: E402
                          lf, maildir_state, without_tuid)

USER = "reader"
PASSWORD = zelmora_mail.PASSWORD
CLIENT_TIMEOUT = 180
ACCOUNT_SIZE = 500
ATTACHMENT = bytes(range(256)) * 4


def make_message(number):
    """A varied message: plain text with dot lines, every tenth multipart with a base64
    attachment, every twenty-fifth with 8-bit text."""
    head = ("From: Sender %d <sender%d@client.test>\r\nTo: reader@mail.zelmora.test\r\n"
            "Subject: message %d\r\nMessage-ID: <m%d@client.test>\r\n"
            "Date: Mon, 2 Feb 2026 10:%02d:00 +0000\r\n" % (number, number, number, number,
                                                           number % 60)).encode()
    text = b"line one of %d\r\n.a dot line\r\n\r\nlast line\r\n" % number
    if number % 25 == 0:
        text += "r\u00e9sum\u00e9 %d\r\n".encode() % number
    if number % 10 != 0:
        return head + b"\r\n" + text
    return (head + b"MIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n"
            b"--b%d\r\nContent-Type: text/plain\r\n\r\n%s"
            b"--b%d\r\nContent-Type: application/octet-stream; name=\"a%d.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"a%d.bin\"\r\n\r\n%s"
            b"--b%d--\r\n" % (number, number, text, number, number, number,
                              base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n"), number))


def flags_for(number):
    flags = []
    if number % 3 == 0:
        flags.append(r"\Seen")
    if number % 5 == 0:
        flags.append(r"\Flagged")
    if number % 7 == 0:
        flags.append(r"\Answered")
    return "(%s)" % " ".join(flags)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=CLIENT_TIMEOUT,
                          **kwargs)


class IMAPClientsTest(zelmora_harness.ZelmoraTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.srv = zelmora_mail.prepare(self, accounts=(USER,))
        zelmora_mail.start(self, self.srv)
        self.assertIsNotNone(self.srv.wait_for_greeting(self.srv.imap_port), self.srv.console())
        self.work = tempfile.mkdtemp(prefix="zelmora-imap-clients-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def login(self):
        imap = imaplib.IMAP4("127.0.0.1", self.srv.imap_port, timeout=60)
        self.addCleanup(self._close, imap)
        # imaplib writes an APPEND literal and its closing CR LF apart; without this the CR LF
        # waits for the server's delayed acknowledgement, some 40 ms for every message filled.
        imap.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.assertEqual(imap.login(USER, PASSWORD)[0], "OK")
        return imap

    @staticmethod
    def _close(imap):
        try:
            imap.shutdown()
        except OSError:
            pass

    def fill(self, imap, mailbox, count):
        """Appends `count` messages with varied flags in one session; returns their texts."""
        if mailbox != "INBOX":
            imap.create(mailbox)
        texts = []
        for number in range(1, count + 1):
            text = make_message(number)
            typ, _ = imap.append(mailbox, flags_for(number), None, text)
            self.assertEqual(typ, "OK", number)
            texts.append(text)
        return texts

    def server_state(self, imap, mailbox):
        """{message text: sorted flags} of a mailbox as the server stores it (without the
        header line a sync client adds to what it uploads)."""
        self.assertEqual(imap.select(mailbox, readonly=True)[0], "OK", mailbox)
        typ, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        state = {}
        for part in data:
            if isinstance(part, tuple):
                flags = re.search(rb"FLAGS \(([^)]*)\)", part[0]).group(1).split()
                state[without_tuid(part[1])] = sorted(f for f in flags if f != rb"\Recent")
        if data == [None]:
            return {}
        return state

    @staticmethod
    def add_local_flag(folder, letter):
        """Gives the first Maildir message without the flag letter that flag, as a mail
        reader does (the file moves to cur/ with the letters in order); returns its text."""
        for sub in ("cur", "new"):
            for name in sorted(os.listdir(os.path.join(folder, sub))):
                base, _, letters = name.partition(":2,")
                if letter in letters:
                    continue
                target = os.path.join(folder, "cur",
                                      base + ":2," + "".join(sorted(letters + letter)))
                os.rename(os.path.join(folder, sub, name), target)
                with open(target, "rb") as handle:
                    return without_tuid(handle.read())
        raise AssertionError("no message without the flag %s in %s" % (letter, folder))

    def assertSameMessages(self, server, local):
        """The server's texts (CR LF) and the Maildir's (LF), with their flags."""
        self.assertEqual(len(server), len(local))
        self.assertEqual({lf(text): flags for text, flags in server.items()}, local)

    # ---- Two-way sync clients -----------------------------------------------------------------

    def two_way_sync(self, sync, local_root, inbox_folder):
        """Fills the account, runs `sync` (a function returning its output) and checks both
        sides after a first run, a second run that changes nothing, local and remote changes
        of flags, and a deletion on each side."""
        imap = self.login()
        stored = self.fill(imap, "INBOX", ACCOUNT_SIZE)
        # Messages written on the local side travel up.
        upload = os.path.join(local_root, "Outgoing")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(upload, sub))
        for number in range(1, 6):
            with open(os.path.join(upload, "cur", "%d.local:2,S" % number), "wb") as file:
                file.write(lf(make_message(1000 + number)))
        first = sync()
        inbox = self.server_state(imap, "INBOX")
        self.assertEqual(sorted(inbox), sorted(stored))
        self.assertSameMessages(inbox, maildir_state(os.path.join(local_root, inbox_folder)))
        outgoing = self.server_state(imap, "Outgoing")
        self.assertEqual(sorted(outgoing), sorted(make_message(1000 + n) for n in range(1, 6)))
        self.assertSameMessages(outgoing, maildir_state(upload))

        # Nothing changed: a second run leaves both sides as they are.
        local_before = maildir_state(os.path.join(local_root, inbox_folder))
        second = sync()
        self.assertEqual(self.server_state(imap, "INBOX"), inbox)
        self.assertEqual(maildir_state(os.path.join(local_root, inbox_folder)),
                         local_before)

        # A flag set on the server and one set locally both reach the other side.
        imap.select("INBOX")
        self.assertEqual(imap.store("1", "+FLAGS", r"(\Flagged)")[0], "OK")
        answered_text = self.add_local_flag(os.path.join(local_root, inbox_folder), "R")
        sync()
        inbox = self.server_state(imap, "INBOX")
        self.assertSameMessages(inbox, maildir_state(os.path.join(local_root, inbox_folder)))
        self.assertIn(rb"\Answered",
                      {lf(t): f for t, f in inbox.items()}[answered_text])

        # A message deleted locally goes from the server; one expunged on the server goes
        # from the local side.
        cur = os.path.join(local_root, inbox_folder, "cur")
        victim = os.path.join(cur, sorted(os.listdir(cur))[0])
        with open(victim, "rb") as handle:
            local_gone = without_tuid(handle.read())
        os.remove(victim)
        imap.select("INBOX")
        typ, data = imap.fetch("2", "(BODY.PEEK[])")
        server_gone = data[0][1]
        imap.store("2", "+FLAGS", r"(\Deleted)")
        imap.expunge()
        sync()
        inbox = self.server_state(imap, "INBOX")
        local = maildir_state(os.path.join(local_root, inbox_folder))
        self.assertSameMessages(inbox, local)
        self.assertEqual(len(inbox), ACCOUNT_SIZE - 2)
        self.assertNotIn(local_gone, local)
        self.assertNotIn(lf(server_gone), local)
        return first, second

    @unittest.skipUnless(shutil.which("mbsync"), "mbsync is not installed")
    def test_mbsync(self):
        local = os.path.join(self.work, "mail")
        os.makedirs(local)
        config = os.path.join(self.work, "mbsyncrc")
        with open(config, "w") as file:
            file.write(MBSYNC_CONFIG % {"port": self.srv.imap_port, "user": USER,
                                        "password": PASSWORD, "local": local,
                                        "state": os.path.join(self.work, "state"),
                                        "certificate": self.srv.tls_certificate})

        def sync():
            # With the protocol traced (-Dn), the second run shows what it asked the server.
            result = run(["mbsync", "-Dn", "-c", config, "-a"],
                         env=dict(os.environ, HOME=self.work))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            return result.stdout + result.stderr

        first, second = self.two_way_sync(sync, local, "INBOX")

        def transfers(output):
            return [command for command in re.findall(r"(?m)^>>> \d+ (.*)$", output)
                    if re.search(r"APPEND|STORE|EXPUNGE|BODY\.PEEK\[\]|BODY\[\]|RFC822[^.]",
                                 command)]

        self.assertTrue(transfers(first), first[-3000:])
        self.assertEqual(transfers(second), [])

    @unittest.skipUnless(shutil.which("mbsync"), "mbsync is not installed")
    def test_mbsync_moves_to_trash_and_keeps_folder_names(self):
        """mbsync sees MOVE and moves the messages deleted on its side into the server's
        Trash with UID MOVE; a folder with non-ASCII characters travels in modified UTF-7,
        is stored in UTF-8 and comes back under its own name."""
        imap = self.login()
        stored = self.fill(imap, "INBOX", 5)
        self.fill(imap, "Entw&APw-rfe", 2)  # "Entwürfe" in modified UTF-7
        local = os.path.join(self.work, "mail")
        os.makedirs(local)
        config = os.path.join(self.work, "mbsyncrc")
        with open(config, "w") as file:
            # The server's Trash takes what is deleted here and is not itself synced.
            file.write(MBSYNC_CONFIG.replace("IMAPStore far\n", "IMAPStore far\nTrash Trash\n")
                       .replace("Patterns *\n", "Patterns * !Trash\n")
                       % {"port": self.srv.imap_port, "user": USER, "password": PASSWORD,
                          "local": local, "state": os.path.join(self.work, "state"),
                          "certificate": self.srv.tls_certificate})

        def sync():
            result = run(["mbsync", "-Dn", "-c", config, "-a"],
                         env=dict(os.environ, HOME=self.work))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            return result.stdout + result.stderr

        sync()
        self.assertEqual(len(maildir_state(os.path.join(local, "Entw&APw-rfe"))), 2)
        # Two messages deleted locally go to the server's Trash by MOVE.
        inbox = os.path.join(local, "INBOX")
        files = sorted(os.path.join(inbox, sub, name) for sub in ("cur", "new")
                       for name in os.listdir(os.path.join(inbox, sub)))
        for path in files[:2]:
            os.remove(path)
        second = sync()
        self.assertRegex(second, r"(?m)^>>> \d+ UID MOVE \d+ \"?Trash\"?", second[-3000:])
        self.assertEqual(len(self.server_state(imap, "INBOX")), 3)
        self.assertEqual(len(self.server_state(imap, "Trash")), 2)
        self.assertEqual(sorted(list(self.server_state(imap, "INBOX")) +
                                list(self.server_state(imap, "Trash"))), sorted(stored))
        # A folder made on mbsync's side under a modified UTF-7 name reaches the server,
        # which keeps it in UTF-8.
        made = os.path.join(local, "&ZeVnLIqe-")  # Japanese
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(made, sub))
        with open(os.path.join(made, "cur", "1.local:2,S"), "wb") as file:
            file.write(lf(make_message(7)))
        sync()
        typ, listed = imap.list('""', "*")
        self.assertEqual(typ, "OK")
        names = {line.rsplit(b' "/" ', 1)[1].strip(b'"') for line in listed}
        self.assertTrue({b"Entw&APw-rfe", b"&ZeVnLIqe-", b"Trash", b"Sent"} <= names, names)
        account = os.path.join(self.srv.base, "Accounts", USER + ".macnt")
        on_disk = set(os.listdir(account))
        self.assertTrue({"Entw\u00fcrfe.mbox", "\u65e5\u672c\u8a9e.mbox"} <= on_disk, on_disk)
        self.assertEqual(len(self.server_state(imap, "&ZeVnLIqe-")), 1)

    @unittest.skipUnless(shutil.which("offlineimap"),
                                         "offlineimap (offlineimap3) is not installed")
    def test_offlineimap(self):
        local = os.path.join(self.work, "mail")
        os.makedirs(local)
        config = os.path.join(self.work, "offlineimaprc")
        with open(config, "w") as file:
            file.write(OFFLINEIMAP_CONFIG % {"port": self.srv.imap_port, "user": USER,
                                             "password": PASSWORD, "local": local,
                                             "meta": os.path.join(self.work, "meta"),
                                             "tls": OFFLINEIMAP_PLAIN})

        def sync():
            result = run(["offlineimap", "-c", config, "-o", "-u", "basic"],
                         env=dict(os.environ, HOME=self.work))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotIn("ERROR", result.stdout + result.stderr)
            return result.stdout + result.stderr

        first, second = self.two_way_sync(sync, local, "INBOX")
        # The first run copies messages both ways; the second copies none and changes no flag.
        transfer = r"(?i)copy message|adding flag|deleting flag|deleting \d+"
        self.assertRegex(first, transfer)
        self.assertNotRegex(second, transfer)

    @unittest.skipUnless(shutil.which("offlineimap"),
                         "offlineimap (offlineimap3) is not installed")
    def test_offlineimap_with_utf8_folder_names(self):
        """offlineimap's own modified UTF-7 codec (utf8foldernames) against the server's: a
        folder made over IMAP arrives under its real name, and one made in the Maildir tree
        reaches the server, which stores it under the same characters."""
        imap = self.login()
        self.fill(imap, "Entw&APw-rfe", 2)
        local = os.path.join(self.work, "mail")
        os.makedirs(local)
        config = os.path.join(self.work, "offlineimaprc")
        with open(config, "w") as file:
            file.write(OFFLINEIMAP_CONFIG.replace(
                "remoterepository = far\n", "remoterepository = far\nutf8foldernames = yes\n")
                % {"port": self.srv.imap_port, "user": USER, "password": PASSWORD,
                   "local": local, "meta": os.path.join(self.work, "meta"),
                   "tls": OFFLINEIMAP_PLAIN})

        def sync():
            result = run(["offlineimap", "-c", config, "-o", "-u", "basic"],
                         env=dict(os.environ, HOME=self.work))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertNotIn("ERROR", result.stdout + result.stderr)

        sync()
        self.assertEqual(len(maildir_state(os.path.join(local, "Entw\u00fcrfe"))), 2)
        made = os.path.join(local, "\u65e5\u672c\u8a9e")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(made, sub))
        with open(os.path.join(made, "cur", "1.local:2,S"), "wb") as file:
            file.write(lf(make_message(7)))
        sync()
        self.assertEqual(list(self.server_state(imap, "&ZeVnLIqe-")), [make_message(7)])
        account = os.path.join(self.srv.base, "Accounts", USER + ".macnt")
        self.assertIn("\u65e5\u672c\u8a9e.mbox", os.listdir(account))

    # ---- Readers ------------------------------------------------------------------------------

    def test_imaplib_and_curl_read_what_was_stored(self):
        imap = self.login()
        texts = self.fill(imap, "INBOX", 30)
        imap.select("INBOX")
        typ, data = imap.uid("FETCH", "1:*", "(UID RFC822.SIZE BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        fetched = {}
        for part in data:
            if isinstance(part, tuple):
                uid = int(re.search(rb"UID (\d+)", part[0]).group(1))
                size = int(re.search(rb"RFC822.SIZE (\d+)", part[0]).group(1))
                self.assertEqual(size, len(part[1]))
                fetched[uid] = part[1]
        self.assertEqual(sorted(fetched.values()), sorted(texts))
        # imaplib's own readers of NAMESPACE and QUOTA (a new account holds 1 GB).
        self.assertEqual(imap.namespace(), ("OK", [b'(("" "/")) NIL NIL']))
        typ, quota = imap.getquotaroot("INBOX")
        self.assertEqual(typ, "OK")
        self.assertEqual(quota[0], [b'INBOX ""'])
        self.assertRegex(quota[1][0], rb'^"" \(STORAGE \d+ 1048576\)$')
        # Messages fetched one by one and in ranges give the same bytes.
        for uid in (min(fetched), max(fetched)):
            typ, data = imap.uid("FETCH", str(uid), "(BODY.PEEK[])")
            self.assertEqual(data[0][1], fetched[uid])
        if shutil.which("curl") is None:
            return
        for uid in sorted(fetched)[:12]:
            with self.subTest(curl_uid=uid):
                result = subprocess.run(
                    ["curl", "-sS", "--max-time", "60", "--user", "%s:%s" % (USER, PASSWORD),
                     "imap://127.0.0.1:%d/INBOX;UID=%d" % (self.srv.imap_port, uid)],
                    capture_output=True, timeout=CLIENT_TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, fetched[uid])
        # curl logs in with AUTHENTICATE PLAIN and its initial response (SASL-IR), no LOGIN.
        result = subprocess.run(
            ["curl", "-sSv", "--max-time", "60", "--user", "%s:%s" % (USER, PASSWORD),
             "imap://127.0.0.1:%d/INBOX;UID=%d" % (self.srv.imap_port, min(fetched))],
            capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(result.stdout, fetched[min(fetched)])
        self.assertRegex(result.stderr, rb"(?m)^> \S+ AUTHENTICATE PLAIN \S+\r?$")
        self.assertNotIn(b" LOGIN ", result.stderr)

    def test_mutt_reads_a_multipart_message_and_saves_its_attachment(self):
        # mutt reads only with a terminal; script(1) lends it one, the keys come from -e.
        self.require("mutt", "script")
        imap = self.login()
        self.assertEqual(imap.append("INBOX", None, None, make_message(10))[0], "OK")
        saved = os.path.join(self.work, "saved.bin")
        shown = os.path.join(self.work, "shown.txt")
        settings = os.path.join(self.work, "muttrc")
        with open(settings, "w") as handle:
            handle.write("\n".join([
                'set folder="imap://%s@127.0.0.1:%d/"' % (USER, self.srv.imap_port),
                'set spoolfile="+INBOX"', 'set imap_pass="%s"' % PASSWORD,
                # STARTTLS, the server's certificate checked.
                "set ssl_starttls=yes", "set ssl_force_tls=yes",
                'set ssl_ca_certificates_file="%s"' % self.srv.tls_certificate,
                "set imap_passive=yes",
                'set header_cache=""', 'set message_cachedir=""', "set confirmappend=no",
                "set wait_key=no", "set pipe_decode=yes", 'set record=""',
                "set move=no", "set mark_old=no", ""]))
        # Open the message, pipe its shown text to a file, go to the attachments, move to
        # the attachment (second entry) and save it under the given name.
        keys = ("<display-message><pipe-message>cat > %s<enter><view-attachments>"
                "<next-entry><save-entry><kill-line>%s<enter><exit><exit><quit>"
                % (shown, saved))
        command = "mutt -n -F %s -e 'push \"%s\"'" % (settings, keys)
        result = subprocess.run(["script", "-qec", command, "/dev/null"],
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=CLIENT_TIMEOUT,
                                env=dict(os.environ, HOME=self.work, TERM="vt100"))
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        self.assertTrue(os.path.exists(saved), result.stdout[-3000:])
        with open(saved, "rb") as handle:
            self.assertEqual(handle.read(), ATTACHMENT)
        with open(shown, "rb") as handle:
            self.assertIn(b"line one of 10", handle.read())


if __name__ == "__main__":
    zelmora_harness.main()
