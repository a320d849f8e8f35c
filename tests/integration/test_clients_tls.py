"""Real clients at once and over TLS: mbsync (STARTTLS) and offlineimap (implicit TLS) sync
the same account at the same time, round after round, while SMTP delivery adds mail and each
of them flags and deletes messages of its own share; getmail6 retrieves over POP3 and IMAP on
the ports of implicit TLS into a Maildir or an mbox, deleting or keeping as configured; neomutt
reads a multipart message over IMAP with TLS and saves its attachment. What every client holds
is compared with the server's mailbox file, which must parse cleanly; the Maildir clients keep
LF line ends, so there the comparison is made after turning CR LF into LF. Every client checks
the server's certificate against the test certificate."""

import base64
import imaplib
import os
import pwd
import re
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_mbox import parse_mailbox  # noqa: E402
from zelmora_sync import (MBSYNC_CONFIG, OFFLINEIMAP_CONFIG, OFFLINEIMAP_TLS,  # noqa: E402
                          lf, maildir_files, maildir_state)

USER = "reader"
ADDRESS = USER + "@" + mail.DOMAIN
SENDER = "sender@client.test"
CLIENT_TIMEOUT = 60
ATTACHMENT = bytes(range(256)) * 3 + b"\r\n.\r\nFrom the end\r\n"
# Who getmail delivers as when the tests run as root.
DELIVERING_USER = "nobody"
# getmail's timeout for the server and for each of its delivery processes (GetmailLostItsChild).
GETMAIL_TIMEOUT = 10
# offlineimap's complaint about a UID it listed and found expunged when it fetched it.
VANISHED = re.compile(r"IMAP server 'far' does not have a message with UID '(\d+)'")
MESSAGE_NUMBER = re.compile(rb"(?m)^Message-ID: <c(\d+)@client\.test>\r?$")

# The concurrent sync: messages there from the start, sync rounds of each client, messages
# delivered each time a client finished a run.
FIRST_MESSAGES = 30
ROUNDS = 4
DELIVERED_PER_RUN = 3


def message_text(number):
    """A varied message: dot lines, a "From " line after an empty line (stored escaped), every
    third with 8-bit text, every fourth multipart with a base64 attachment."""
    head = ("From: Sender <%s>\r\nTo: %s\r\nSubject: message %d\r\n"
            "Message-ID: <c%d@client.test>\r\nDate: Mon, 2 Feb 2026 10:%02d:00 +0000\r\n"
            % (SENDER, ADDRESS, number, number, number % 60)).encode()
    text = b"line one of %d\r\n.a dot line\r\n\r\nFrom here on\r\nlast line\r\n" % number
    if number % 3 == 0:
        text += "r\u00e9sum\u00e9 %d\r\n".encode() % number
    if number % 4 != 0:
        return head + b"\r\n" + text
    return (head + b"MIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n"
            b"--b%d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s"
            b"--b%d\r\nContent-Type: application/octet-stream; name=\"a%d.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"a%d.bin\"\r\n\r\n%s"
            b"--b%d--\r\n" % (number, number, text, number, number, number,
                              base64.encodebytes(ATTACHMENT).replace(b"\n", b"\r\n"), number))


def number_of(text):
    found = MESSAGE_NUMBER.search(text)
    if found is None:
        raise AssertionError("a message without a test Message-ID: %r" % text[:300])
    return int(found.group(1))


class GetmailLostItsChild(Exception):
    """getmail forks a process for every delivery and only then sets up to hear of its end:
    a process that ends before that goes unnoticed, and getmail waits out its timeout and
    reports the delivery failed although it was made. Nothing the server did."""


# On one processor the delivery process of getmail hardly ever runs before getmail itself
# has set up to hear of its end (GetmailLostItsChild): the new process waits its turn.
ONE_PROCESSOR = (["taskset", "-c", str(min(os.sched_getaffinity(0)))]
                 if shutil.which("taskset") else [])


def as_getmail_writes(text):
    """getmail hands the body on unchanged, but writes the header anew: folded lines folded
    its own way, and from IMAP a line naming the mailbox. The text with LF line ends and every
    header line unfolded, the blanks in it squeezed, lines of getmail's own left out."""
    head, _, body = lf(text).partition(b"\n\n")
    head = re.sub(rb"(?m)^X-getmail-[^\n]*(\n[ \t][^\n]*)*\n?", b"", head + b"\n")
    return re.sub(rb"[ \t]*\n[ \t]+|[ \t]+", b" ", head) + b"\n" + body


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=CLIENT_TIMEOUT, **kwargs)


class Ledger:
    """What the sync clients were made to change, shared by both; `progress` is set after
    every run of either client."""

    def __init__(self):
        self.lock = threading.Lock()
        self.deleted = set()
        self.flagged = set()
        self.progress = threading.Event()


class SyncClient(threading.Thread):
    """One sync client working on its own Maildir: ROUNDS times a sync, then local changes to
    the oldest and the newest messages of its share (numbers n with n % 4 in `share`: the
    first deleted, the second flagged), so that the two clients never change the same
    message."""

    def __init__(self, name, sync, folder, share, ledger, sync_options=None):
        super().__init__(name=name, daemon=True)
        self.sync = sync
        self.sync_options = sync_options or {}
        self.folder = folder
        self.delete_share, self.flag_share = share
        self.ledger = ledger
        self.failure = None

    def run(self):
        try:
            for _ in range(ROUNDS):
                self.sync(**self.sync_options)
                self.ledger.progress.set()
                self.change_locally()
        except Exception:  # reported by the test, which cannot see a thread's exception
            self.failure = traceback.format_exc()
        self.ledger.progress.set()

    @staticmethod
    def oldest_and_newest(files):
        return files[:1] + files[1:][-1:]

    def change_locally(self):
        files = []
        for path, letters in maildir_files(self.folder):
            with open(path, "rb") as handle:
                files.append((number_of(handle.read()), path, letters))
        files.sort()
        doomed = self.oldest_and_newest([f for f in files if f[0] % 4 == self.delete_share])
        for number, path, _ in doomed:
            os.remove(path)
            with self.ledger.lock:
                self.ledger.deleted.add(number)
        unflagged = [f for f in files if f[0] % 4 == self.flag_share and "F" not in f[2]]
        for number, path, letters in self.oldest_and_newest(unflagged):
            # As a mail reader does: the file moves to cur/ with the letters in order.
            base = os.path.basename(path).partition(":2,")[0]
            os.rename(path, os.path.join(self.folder, "cur",
                                         base + ":2," + "".join(sorted(letters + "F"))))
            with self.ledger.lock:
                self.ledger.flagged.add(number)


class ClientsTLSTest(zelmora_harness.ZelmoraTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.srv = mail.start(self, mail.prepare(self, accounts=(USER,)))
        for port in (self.srv.imap_port, self.srv.ports["IMAPTLS"], self.srv.ports["POPTLS"]):
            self.assertTrue(zelmora_harness.accepts_connections(port), port)
        self.work = tempfile.mkdtemp(prefix="zelmora-clients-tls-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.delivered = 0  # messages 1 to this were sent

    # ---- The server's side ------------------------------------------------------------------

    def deliver(self, numbers):
        """Sends the messages over SMTP in one session, for the local deliverer to store."""
        with smtplib.SMTP("127.0.0.1", self.srv.smtp_port, local_hostname="client.test",
                          timeout=CLIENT_TIMEOUT) as client:
            for number in numbers:
                self.assertEqual(client.sendmail(SENDER, [ADDRESS], message_text(number)), {})
                self.delivered += 1

    def wait_for_delivery(self):
        self.assertTrue(mail.wait_for_empty_queue(self.srv, timeout=60),
                        "left in the queue: %s" % mail.queue_files(self.srv))

    def stored(self):
        """The INBOX file's messages, which must parse cleanly, in file order."""
        data = mail.settled_content(mail.inbox_path(self.srv, USER)) or b""
        return parse_mailbox(data)

    def imap_tls(self):
        context = ssl.create_default_context(cafile=self.srv.tls_certificate)
        imap = imaplib.IMAP4_SSL("127.0.0.1", self.srv.ports["IMAPTLS"], ssl_context=context,
                                 timeout=CLIENT_TIMEOUT)
        self.addCleanup(self._close, imap)
        self.assertEqual(imap.login(USER, mail.PASSWORD)[0], "OK")
        return imap

    @staticmethod
    def _close(imap):
        try:
            imap.shutdown()
        except OSError:
            pass

    # ---- Two sync clients on one account at once --------------------------------------------

    def mbsync(self, local):
        config = os.path.join(self.work, "mbsyncrc")
        with open(config, "w") as file:
            file.write(MBSYNC_CONFIG % {"port": self.srv.imap_port, "user": USER,
                                        "password": mail.PASSWORD, "local": local,
                                        "state": os.path.join(self.work, "mbsync-state"),
                                        "certificate": self.srv.tls_certificate})

        def sync():
            result = run(["mbsync", "-c", config, "-a"], env=dict(os.environ, HOME=self.work))
            output = (result.stdout + result.stderr).decode("utf-8", "replace")
            if result.returncode != 0:
                raise AssertionError("mbsync failed:\n" + output)
        return sync

    def offlineimap(self, local):
        config = os.path.join(self.work, "offlineimaprc")
        with open(config, "w") as file:
            file.write(OFFLINEIMAP_CONFIG % {
                "port": self.srv.ports["IMAPTLS"], "user": USER, "password": mail.PASSWORD,
                "local": local, "meta": os.path.join(self.work, "offlineimap-meta"),
                "tls": OFFLINEIMAP_TLS % self.srv.tls_certificate})

        def sync(vanished=None):
            """With `vanished` (a list) the other client may be at work: offlineimap lists
            the server's UIDs, then fetches the new ones one by one, and calls a message that
            was expunged in between an error. Such UIDs go into the list, for the test to
            check that they are gone for good; every other error fails the run."""
            result = run(["offlineimap", "-c", config, "-o", "-u", "basic"],
                         env=dict(os.environ, HOME=self.work))
            output = (result.stdout + result.stderr).decode("utf-8", "replace")
            errors = set(re.findall(r"(?m)^ERROR: (.*)$", output))
            gone = {e for e in errors if VANISHED.fullmatch(e)} if vanished is not None else ()
            errors -= set(gone) | ({"Exceptions occurred during the run!"} if gone else set())
            if errors or (result.returncode != 0 and not gone):
                raise AssertionError("offlineimap failed:\n" + output)
            if gone:
                vanished.extend(int(VANISHED.fullmatch(e).group(1)) for e in gone)
        return sync

    def test_mbsync_and_offlineimap_sync_one_account_at_once(self):
        self.require("mbsync", "offlineimap")
        self.deliver(range(1, FIRST_MESSAGES + 1))
        self.wait_for_delivery()
        near = {name: os.path.join(self.work, name) for name in ("mbsync", "offlineimap")}
        for folder in near.values():
            os.makedirs(folder)
        ledger = Ledger()
        vanished = []
        clients = [SyncClient("mbsync", self.mbsync(near["mbsync"]),
                              os.path.join(near["mbsync"], "INBOX"), (0, 1), ledger),
                   SyncClient("offlineimap", self.offlineimap(near["offlineimap"]),
                              os.path.join(near["offlineimap"], "INBOX"), (2, 3), ledger,
                              {"vanished": vanished})]
        for client in clients:
            client.start()
        # New mail arrives while the clients work: a few messages whenever one of them
        # finished a run, so that deliveries fall between and into the runs of the other.
        while any(client.is_alive() for client in clients):
            ledger.progress.wait(CLIENT_TIMEOUT)
            ledger.progress.clear()
            self.deliver(range(self.delivered + 1, self.delivered + DELIVERED_PER_RUN + 1))
        for client in clients:
            client.join(CLIENT_TIMEOUT * ROUNDS)
            self.assertFalse(client.is_alive(), client.name + " did not finish")
            self.assertIsNone(client.failure, client.failure)
        self.assertTrue(ledger.deleted and ledger.flagged, "the clients changed nothing")
        self.wait_for_delivery()

        # Both clients once more in turn: then each has seen every change of the other.
        for client in clients + clients:
            client.sync()

        stored = self.stored()
        self.assertEqual(set(vanished) & {m.uid for m in stored}, set(),
                         "offlineimap found no message under a UID the server still has")
        numbers = [number_of(message.text) for message in stored]
        self.assertEqual(len(numbers), len(set(numbers)), "duplicates on the server")
        expected = set(range(1, self.delivered + 1)) - ledger.deleted
        self.assertEqual(sorted(numbers), sorted(expected))
        flags = {number_of(m.text): m.flags for m in stored}
        self.assertEqual(flags, {n: [rb"\Flagged"] if n in ledger.flagged else []
                                 for n in expected})
        # The server's own view agrees with its file.
        imap = self.imap_tls()
        self.assertEqual(imap.select("INBOX", readonly=True)[0], "OK")
        typ, data = imap.uid("FETCH", "1:*", "(BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        self.assertEqual(sorted(part[1] for part in data if isinstance(part, tuple)),
                         sorted(message.text for message in stored))
        server_state = {lf(message.text): message.flags for message in stored}
        for client in clients:
            with self.subTest(client=client.name):
                self.assertEqual(len(maildir_files(client.folder)), len(stored),
                                 "duplicates or leftovers in the local copy")
                self.assertEqual(maildir_state(client.folder), server_state)
        self.assertNotIn("+++", self.srv.console())

    # ---- getmail6 over POP3 and IMAP with TLS -----------------------------------------------

    def getmail(self, folder, retriever, port, delete, destination):
        """Runs getmail6 once with a configuration in `folder` (which keeps its memory of
        messages seen) and returns the message texts in the destination so far."""
        target = os.path.join(folder, "Maildir/" if destination == "Maildir" else "mbox")
        owner = []
        if not os.path.exists(target):
            if destination == "Maildir":
                for sub in ("cur", "new", "tmp"):
                    os.makedirs(os.path.join(target, sub))
            else:
                open(target, "wb").close()
            self.hand_to_delivering_user(target)
        if os.geteuid() == 0:
            owner = ["user = " + DELIVERING_USER]
        settings = os.path.join(folder, "getmailrc")
        with open(settings, "w") as handle:
            handle.write("\n".join([
                "[retriever]", "type = " + retriever, "server = 127.0.0.1", "port = %d" % port,
                "username = " + USER, "password = " + mail.PASSWORD,
                "ca_certs = " + self.srv.tls_certificate, "timeout = %d" % GETMAIL_TIMEOUT,
                "[destination]", "type = " + destination, "path = " + target] + owner + [
                # Only new messages, which arrive as they are stored, without lines of getmail's.
                "[options]", "delete = %s" % delete, "read_all = false", "delivered_to = false",
                "received = false", ""]))
        result = run(ONE_PROCESSOR + ["getmail", "--rcfile", settings, "--getmaildir", folder],
                     env=dict(os.environ, HOME=folder))
        output = (result.stdout + result.stderr).decode("utf-8", "replace")
        if re.search(r"waiting child pid \d+ timed out", output):
            raise GetmailLostItsChild(output)
        self.assertEqual(result.returncode, 0, output)
        if destination == "Maildir":
            texts = []
            for path, _ in maildir_files(target):
                with open(path, "rb") as handle:
                    texts.append(handle.read())
        else:
            with open(target, "rb") as handle:
                data = handle.read()
            # mboxrd: a "From " line of a text got one more ">" in front of it, and every
            # text one more line end after it.
            texts = [re.sub(rb"(?m)^>(>*From )", rb"\1", part)[:-1]
                     for part in re.split(rb"(?m)^From [^\n]*\n", data)[1:]]
        return [as_getmail_writes(text) for text in texts]

    def hand_to_delivering_user(self, target):
        """getmail delivers nothing as root: run as root, it writes as DELIVERING_USER, who
        must reach and own the destination."""
        if os.geteuid() != 0:
            return
        account = pwd.getpwnam(DELIVERING_USER)
        for folder in (self.work, os.path.dirname(target.rstrip("/"))):
            os.chmod(folder, 0o711)
        for root, folders, files in os.walk(target) if os.path.isdir(target) else ():
            for name in folders + files:
                os.chown(os.path.join(root, name), account.pw_uid, account.pw_gid)
        os.chown(target, account.pw_uid, account.pw_gid)

    def test_getmail_retrieves_over_tls_keeping_or_deleting(self):
        self.require("getmail")
        pop, imap = self.srv.ports["POPTLS"], self.srv.ports["IMAPTLS"]
        cases = [("POP3", "SimplePOP3SSLRetriever", pop, True, "Maildir"),
                 ("POP3", "SimplePOP3SSLRetriever", pop, False, "Mboxrd"),
                 ("IMAP", "SimpleIMAPSSLRetriever", imap, True, "Mboxrd"),
                 ("IMAP", "SimpleIMAPSSLRetriever", imap, False, "Maildir")]
        for protocol, retriever, port, delete, destination in cases:
            with self.subTest(protocol=protocol, delete=delete, destination=destination):
                try:
                    self.getmail_case(retriever, port, delete, destination)
                except GetmailLostItsChild as lost:
                    # Once more from the start: a second loss in a row is no coincidence.
                    sys.stderr.write("getmail lost its delivery process, case repeated: %s\n"
                                     % lost)
                    self.getmail_case(retriever, port, delete, destination)

    def getmail_case(self, retriever, port, delete, destination):
        """Five messages retrieved by a first run, one that arrives later by a second; the
        server's mailbox is empty after each run that deletes, unchanged after one that keeps."""
        self.empty_inbox()
        folder = tempfile.mkdtemp(prefix="getmail-", dir=self.work)
        self.deliver(range(self.delivered + 1, self.delivered + 6))
        self.wait_for_delivery()
        before = self.stored()
        retrieved = self.getmail(folder, retriever, port, delete, destination)
        self.assertEqual(sorted(retrieved), sorted(as_getmail_writes(m.text) for m in before))
        after = self.stored()
        if delete:
            self.assertEqual(after, [])
        else:
            self.assertEqual([(m.uid, m.text) for m in after], [(m.uid, m.text) for m in before])
        self.deliver([self.delivered + 1])
        self.wait_for_delivery()
        (newest,) = [m for m in self.stored() if m.uid > before[-1].uid]
        again = self.getmail(folder, retriever, port, delete, destination)
        self.assertEqual(sorted(again), sorted(retrieved + [as_getmail_writes(newest.text)]))
        self.assertEqual(len(self.stored()), 0 if delete else len(before) + 1)

    def empty_inbox(self):
        imap = self.imap_tls()
        typ, count = imap.select("INBOX")
        self.assertEqual(typ, "OK")
        if int(count[0]):
            imap.store("1:*", "+FLAGS.SILENT", r"(\Deleted)")
            self.assertEqual(imap.expunge()[0], "OK")
        imap.logout()
        self.assertEqual(self.stored(), [])

    # ---- neomutt over IMAP with TLS ---------------------------------------------------------

    def test_neomutt_reads_a_multipart_message_and_saves_its_attachment(self):
        # neomutt reads only with a terminal; script(1) lends it one, the keys come from -e.
        self.require("neomutt", "script")
        self.deliver([1, 2, 4])  # 4 is the newest, and multipart with the attachment
        self.wait_for_delivery()
        (stored,) = [m for m in self.stored() if number_of(m.text) == 4]
        saved = os.path.join(self.work, "saved.bin")
        shown = os.path.join(self.work, "shown.txt")
        settings = os.path.join(self.work, "neomuttrc")
        with open(settings, "w") as handle:
            handle.write("\n".join([
                # Implicit TLS, the server's certificate checked.
                'set folder="imaps://%s@127.0.0.1:%d/"' % (USER, self.srv.ports["IMAPTLS"]),
                'set spoolfile="+INBOX"', 'set imap_pass="%s"' % mail.PASSWORD,
                "set ssl_force_tls=yes",
                'set certificate_file="%s"' % os.path.join(self.work, "neomutt-certificates"),
                'set ssl_ca_certificates_file="%s"' % self.srv.tls_certificate,
                "set imap_passive=yes", 'set header_cache=""', 'set message_cachedir=""',
                "set wait_key=no", "set pipe_decode=yes", 'set record=""', "set move=no",
                "set mark_old=no", "set sort=date-sent", ""]))
        # Open the newest message (the multipart one), pipe its shown text to a file, go to
        # the attachments, move to the attachment (second entry) and save it under the name.
        keys = ("<last-entry><display-message><pipe-message>cat > %s<enter>"
                "<view-attachments><next-entry><save-entry><kill-line>%s<enter><exit><exit>"
                "<quit>" % (shown, saved))
        command = "neomutt -n -F %s -e 'push \"%s\"'" % (settings, keys)
        result = subprocess.run(["script", "-qec", command, "/dev/null"],
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=CLIENT_TIMEOUT,
                                env=dict(os.environ, HOME=self.work, TERM="vt100"))
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        self.assertTrue(os.path.exists(saved), result.stdout[-3000:])
        with open(saved, "rb") as handle:
            self.assertEqual(handle.read(), ATTACHMENT)
        with open(shown, "rb") as handle:
            self.assertIn(b"line one of 4", handle.read())
        # Reading changed nothing stored but the \Seen flag.
        (after,) = [m for m in self.stored() if m.uid == stored.uid]
        self.assertEqual((after.text, after.flags), (stored.text, [rb"\Seen"]))


if __name__ == "__main__":
    zelmora_harness.main()
