"""The IMAP server with real clients against the real binary: Python's imaplib for every
command of the session (login with literals, mailbox management, selection, flags, copy,
append, expunge, IDLE), two sessions on one mailbox, and UIDs that survive a restart. Mail
arrives over SMTP and local delivery, as in real use."""

import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import imaplib  # noqa: E402
import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail  # noqa: E402
from zelmora_sync import MBSYNC_CONFIG  # noqa: E402

USER = "reader"
PASSWORD = zelmora_mail.PASSWORD


class IMAPTest(zelmora_harness.ZelmoraTestCase):
    def start_server(self, base=None):
        self.srv = zelmora_mail.prepare(self, accounts=(USER,), base=base)
        zelmora_mail.start(self, self.srv)
        self.assertIsNotNone(self.srv.wait_for_greeting(self.srv.imap_port), self.srv.console())
        return self.srv

    def client(self):
        imap = imaplib.IMAP4("127.0.0.1", self.srv.imap_port, timeout=30)
        self.addCleanup(self._close, imap)
        return imap

    @staticmethod
    def _close(imap):
        try:
            imap.shutdown()
        except OSError:
            pass

    def login(self):
        imap = self.client()
        self.assertEqual(imap.login(USER, PASSWORD)[0], "OK")
        return imap

    def deliver(self, subject, body="hello\r\n"):
        with smtplib.SMTP("127.0.0.1", self.srv.smtp_port, timeout=30) as smtp:
            smtp.sendmail("sender@client.test", ["%s@%s" % (USER, zelmora_mail.DOMAIN)],
                          "Subject: %s\r\n\r\n%s" % (subject, body))

    def wait_for_messages(self, imap, mailbox, count):
        """Polls STATUS (bounded) until the mailbox holds `count` messages."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            typ, data = imap.status(mailbox, "(MESSAGES)")
            if typ == "OK" and re.search(rb"MESSAGES %d\)" % count, data[0]):
                return True
            time.sleep(0.1)
        return False

    def test_every_command(self):
        self.start_server()
        imap = self.client()
        self.assertIn("IDLE", imap.capabilities)
        self.assertIn("LITERAL+", imap.capabilities)
        with self.assertRaises(imaplib.IMAP4.error):
            imap.login(USER, "wrong")
        # A password with a quote and a blank goes as a quoted string or a literal.
        self.assertEqual(imap.login(USER, PASSWORD)[0], "OK")
        self.assertEqual(imap.noop()[0], "OK")
        self.assertEqual(imap.create("Work/Reports")[0], "OK")
        self.assertEqual(imap.create("Projects")[0], "OK")
        typ, listing = imap.list()
        self.assertEqual(typ, "OK")
        names = b"\n".join(listing)
        for name in (b"INBOX", b"Projects", b"Work/Reports"):
            self.assertIn(name, names)
        self.assertEqual(imap.subscribe("Projects")[0], "OK")
        self.assertIn(b"Projects", b"".join(imap.lsub()[1]))
        self.assertEqual(imap.unsubscribe("Projects")[0], "OK")
        self.assertNotIn(b"Projects", b"".join(imap.lsub()[1]))
        self.assertEqual(imap.rename("Projects", "Old")[0], "OK")
        self.assertEqual(imap.delete("Old")[0], "OK")
        self.assertEqual(imap.select("Old")[0], "NO")

        # APPEND with LF-only text: stored with CR LF.
        typ, _ = imap.append("INBOX", r"(\Seen)", None, b"Subject: appended\n\nline\n")
        self.assertEqual(typ, "OK")
        self.deliver("delivered")
        self.assertTrue(self.wait_for_messages(imap, "INBOX", 2))
        typ, data = imap.select("INBOX")
        self.assertEqual((typ, data), ("OK", [b"2"]))
        self.assertEqual(imap.response("UIDVALIDITY")[1][0] not in (None, b"0"), True)
        typ, data = imap.fetch("1", "(FLAGS BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        self.assertEqual(data[0][1], b"Subject: appended\r\n\r\nline\r\n")
        self.assertIn(rb"\Seen", data[0][0])
        typ, data = imap.uid("FETCH", "1:*", "(UID RFC822.SIZE)")
        self.assertEqual(typ, "OK")
        self.assertEqual(len(data), 2)
        typ, data = imap.fetch("2", "(RFC822)")
        self.assertIn(b"Subject: delivered", data[0][1])
        self.assertEqual(imap.search(None, "UNSEEN"), ("OK", [b""]))
        self.assertEqual(imap.store("1", "+FLAGS", r"(\Flagged)")[0], "OK")
        self.assertEqual(imap.copy("1:2", "Work/Reports")[0], "OK")
        self.assertEqual(imap.uid("COPY", "1", "Work/Reports")[0], "OK")
        self.assertEqual(imap.status("Work/Reports", "(MESSAGES)")[1],
                         [b'Work/Reports (MESSAGES 3)'])
        self.assertEqual(imap.store("1", "+FLAGS", r"(\Deleted)")[0], "OK")
        typ, data = imap.expunge()
        self.assertEqual((typ, data), ("OK", [b"1"]))
        self.assertEqual(imap.check()[0], "OK")
        self.assertEqual(imap.uid("STORE", "2", "+FLAGS", r"(\Deleted)")[0], "OK")
        self.assertEqual(imap.close()[0], "OK")
        self.assertEqual(imap.select("INBOX", readonly=True), ("OK", [b"0"]))
        self.assertEqual(imap.logout()[0], "BYE")

    def test_rename_inbox(self):
        self.start_server()
        self.deliver("first")
        self.deliver("second")
        imap = self.login()
        self.assertTrue(self.wait_for_messages(imap, "INBOX", 2))
        self.assertEqual(imap.create("INBOX/Kept")[0], "OK")
        imap.select("INBOX")
        self.assertEqual(imap.store("1", "+FLAGS", r"(\Flagged)")[0], "OK")
        # While INBOX is selected: its messages leave it, INBOX and INBOX/Kept stay.
        self.assertEqual(imap.rename("INBOX", "Saved")[0], "OK")
        self.assertEqual(imap.status("INBOX", "(MESSAGES)")[1], [b"INBOX (MESSAGES 0)"])
        self.assertEqual(imap.status("INBOX/Kept", "(MESSAGES)")[0], "OK")
        imap.select("Saved")
        typ, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER])")
        self.assertEqual(typ, "OK")
        fetched = b"".join(part[0] + part[1] for part in data if isinstance(part, tuple))
        self.assertIn(b"Subject: first", fetched)
        self.assertIn(b"Subject: second", fetched)
        self.assertIn(rb"\Flagged", fetched)
        # Delivery still reaches the emptied INBOX.
        self.deliver("third")
        self.assertTrue(self.wait_for_messages(imap, "INBOX", 1))

    def test_two_sessions_and_idle(self):
        self.start_server()
        self.deliver("one")
        self.deliver("two")
        first, second = self.login(), self.login()
        self.assertTrue(self.wait_for_messages(first, "INBOX", 2))
        first.select("INBOX")
        second.select("INBOX")
        first.store("1", "+FLAGS.SILENT", r"(\Deleted)")
        second.noop()
        self.assertIn(rb"\Deleted", b" ".join(second.untagged_responses.get("FETCH", [b""])))
        first.expunge()
        self.assertEqual(second.noop()[0], "OK")
        self.assertEqual(second.untagged_responses.get("EXPUNGE"), [b"1"])

        # IDLE by hand: a delivery must be reported within a second of being stored.
        tag = second._new_tag().decode()
        second.send(("%s IDLE\r\n" % tag).encode())
        self.assertTrue(second.readline().startswith(b"+"))
        second.sock.settimeout(20)
        self.deliver("three")
        line = second.readline()
        seen = time.monotonic()
        self.assertEqual(line, b"* 2 EXISTS\r\n")
        second.send(b"DONE\r\n")
        self.assertEqual(second.readline(), b"* 1 RECENT\r\n")
        self.assertEqual(second.readline(), ("%s OK completed\r\n" % tag).encode())
        # The store itself is logged by the server; the report must follow within a second.
        self.assertLess(time.monotonic() - seen, 1.0)

    def test_uids_stay_across_restart(self):
        self.start_server()
        self.deliver("kept")
        imap = self.login()
        self.assertTrue(self.wait_for_messages(imap, "INBOX", 1))
        imap.select("INBOX")
        validity = imap.response("UIDVALIDITY")[1][0]
        uids = imap.uid("SEARCH", "ALL")[1]
        imap.create("Again")
        again_validity = imap.status("Again", "(UIDVALIDITY)")[1][0]
        imap.logout()
        base = self.srv.base
        self.srv.stop()
        zelmora_mail.start(self, self.srv)
        self.assertIsNotNone(self.srv.wait_for_greeting(self.srv.imap_port))
        imap = self.login()
        imap.select("INBOX")
        self.assertEqual(imap.response("UIDVALIDITY")[1][0], validity)
        self.assertEqual(imap.uid("SEARCH", "ALL")[1], uids)
        # A mailbox deleted and created again gets a new validity.
        imap.delete("Again")
        imap.create("Again")
        self.assertNotEqual(imap.status("Again", "(UIDVALIDITY)")[1][0], again_validity)
        self.assertTrue(os.path.isdir(base))

    def special_uses(self, imap):
        """{mailbox: its special-use flag or None} from LIST "" *."""
        typ, listed = imap.list('""', "*")
        self.assertEqual(typ, "OK")
        uses = {}
        for line in listed:
            flags, name = re.match(rb'\(([^)]*)\) "/" "?([^"]*)"?$', line).groups()
            special = [f for f in flags.split() if f in (rb"\Sent", rb"\Drafts", rb"\Trash",
                                                         rb"\Junk", rb"\Archive")]
            uses[name.decode()] = special[0].decode() if special else None
        return uses

    def make_older(self, account, level, removed):
        """Makes `account` look as an older version left it: "#SpecialFoldersMade" at `level`
        (None: absent), no subscriptions, the mailboxes `removed` gone."""
        folder = os.path.join(self.srv.base, "Accounts", account + ".macnt")
        for name in removed:
            os.remove(os.path.join(folder, name + ".mbox"))
        for file, pattern, replacement in (
                ("account.info", r'\s*"?#SpecialFoldersMade"? = \d+;',
                 "" if level is None else '\n"#SpecialFoldersMade" = %d;' % level),
                ("account.settings", r'\s*"?subscription"? = \([^)]*\);', "")):
            path = os.path.join(folder, file)
            with open(path, encoding="latin-1") as handle:
                text = handle.read()
            changed = re.sub(pattern, replacement, text, count=1)
            if file == "account.info":
                self.assertNotEqual(changed, text, path)
            with open(path, "w", encoding="latin-1") as handle:
                handle.write(changed)

    def thunderbird_folders(self, imap):
        """{folder: special use or None} as Thunderbird shows an account (subscribed folders
        only, its default): the special uses from LIST (SPECIAL-USE) and LIST ... RETURN
        (SPECIAL-USE), the folders from LIST (SUBSCRIBED) that exist, and the INBOX. LSUB, for
        servers without LIST-EXTENDED, must name the same folders."""
        def listed(typ, lines):
            self.assertEqual(typ, "OK")
            found = {}
            for line in lines:
                if line is None:
                    continue
                flags, name = re.match(rb'\(([^)]*)\) "/" "?([^"]*)"?$', line).groups()
                found[name.decode()] = flags.split()
            return found
        special = listed(*imap.list('(SPECIAL-USE) ""', '"*"'))
        every = listed(*imap.list('""', '"*" RETURN (SPECIAL-USE)'))
        subscribed = listed(*imap.list('(SUBSCRIBED) ""', '"*" RETURN (SPECIAL-USE)'))
        lsub = listed(*imap.lsub('""', '"*"'))
        self.assertEqual(set(lsub), set(subscribed))
        uses = (b"\\Sent", b"\\Drafts", b"\\Trash", b"\\Junk", b"\\Archive")
        shown = {"INBOX": None}
        for name, flags in subscribed.items():
            if b"\\NonExistent" in flags or b"\\Noselect" in flags:
                continue
            use = [f.decode() for f in flags + every.get(name, []) if f in uses]
            shown[name] = use[0] if use else None
        self.assertEqual(set(special), {name for name, use in shown.items() if use})
        return shown

    def test_thunderbird_shows_the_special_folders_of_new_and_older_accounts(self):
        """Thunderbird shows subscribed folders only: a new account's special folders are
        subscribed, so it finds each (and makes none of its own), and an account an older
        version made gets Archive and the subscriptions at its next login. Mark as junk (a
        MOVE into the Junk folder) then works."""
        self.srv = zelmora_mail.prepare(self, accounts=(USER, "elder"))
        # "elder" as the version before Archive left it: the four folders, no subscriptions.
        self.make_older("elder", level=1, removed=("Archive",))
        zelmora_mail.start(self, self.srv)
        expected = {"INBOX": None, "Sent": "\\Sent", "Drafts": "\\Drafts",
                    "Trash": "\\Trash", "Junk": "\\Junk", "Archive": "\\Archive"}
        for account in (USER, "elder"):
            with self.subTest(account=account):
                imap = self.client()
                self.assertEqual(imap.login(account, PASSWORD)[0], "OK")
                self.assertEqual(self.thunderbird_folders(imap), expected)
                # What Thunderbird does to a message marked as junk.
                self.assertEqual(imap.append("INBOX", None, None,
                                             b"Subject: buy now\r\n\r\nspam\r\n")[0], "OK")
                self.assertEqual(imap.select("INBOX")[0], "OK")
                uid = imap.uid("SEARCH", "ALL")[1][0].split()[-1]
                self.assertEqual(imap.uid("MOVE", uid, "Junk")[0], "OK")
                self.assertEqual(imap.status("Junk", "(MESSAGES)")[1][0], b"Junk (MESSAGES 1)")
                self.assertEqual(imap.status("INBOX", "(MESSAGES)")[1][0], b"INBOX (MESSAGES 0)")
                imap.logout()

    def test_special_folders_of_an_older_account(self):
        """An account made before there were special folders gets the missing ones at its
        first login, unless "CreateSpecialFolders" is off; the ones it has keep their mail
        and are flagged by name."""
        self.srv = zelmora_mail.prepare(self, accounts=(USER,),
                                        imap={"CreateSpecialFolders": "NO"})
        self.make_older(USER, level=None, removed=("Sent", "Drafts", "Trash", "Archive"))
        zelmora_mail.start(self, self.srv)
        imap = self.login()
        self.assertEqual(imap.append("Junk", None, None, b"Subject: spam\r\n\r\nx\r\n")[0], "OK")
        self.assertEqual(self.special_uses(imap), {"INBOX": None, "Junk": "\\Junk"})
        imap.logout()
        self.srv.stop()
        self.srv.write_settings("IMAP", {"Listener": {"PortNumber": str(self.srv.imap_port),
                                                      "Address": "127.0.0.1"}})
        zelmora_mail.start(self, self.srv)
        imap = self.login()
        self.assertEqual(self.special_uses(imap),
                         {"INBOX": None, "Junk": "\\Junk", "Sent": "\\Sent",
                          "Drafts": "\\Drafts", "Trash": "\\Trash", "Archive": "\\Archive"})
        self.assertEqual(imap.status("Junk", "(MESSAGES)")[1][0], b"Junk (MESSAGES 1)")
        # Made once: removed by the user, a special folder stays removed.
        self.assertEqual(imap.delete("Trash")[0], "OK")
        imap.logout()
        self.assertNotIn("Trash", self.special_uses(self.login()))

    def mbsync(self, config):
        """One run of mbsync over every channel; returns the completed process."""
        return subprocess.run(["mbsync", "-c", config, "-a"], capture_output=True, text=True,
                              timeout=60)

    @staticmethod
    def maildir_state(root):
        """Every message file of the Maildir tree by folder, with its flag suffix and text."""
        state = {}
        for folder, _, files in os.walk(root):
            if os.path.basename(folder) not in ("cur", "new"):
                continue
            name = os.path.relpath(os.path.dirname(folder), root)
            for file in files:
                with open(os.path.join(folder, file), "rb") as message:
                    text = message.read()
                flags = file.split(":2,")[1] if ":2," in file else ""
                state.setdefault(name, []).append((flags, text))
        return {name: sorted(entries) for name, entries in state.items()}

    def remote_state(self, imap, mailboxes):
        """The flags and texts of every message of each mailbox, as the server stores them."""
        state = {}
        for name in mailboxes:
            self.assertEqual(imap.select(name, readonly=True)[0], "OK", name)
            typ, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[])")
            entries = []
            for part in data:
                if isinstance(part, tuple):
                    flags = re.search(rb"FLAGS \(([^)]*)\)", part[0]).group(1)
                    entries.append((sorted(flags.replace(rb"\Recent", b"").split()), part[1]))
            state[name] = sorted(entries)
        return state

    @unittest.skipUnless(shutil.which("mbsync"), "mbsync (package isync) is not installed")
    def test_mbsync_two_way(self):
        self.start_server()
        self.deliver("from the server")
        imap = self.login()
        self.assertTrue(self.wait_for_messages(imap, "INBOX", 1))
        self.assertEqual(imap.create("Lists")[0], "OK")
        imap.append("Lists", r"(\Flagged)", None, b"Subject: list mail\r\n\r\nhi\r\n")
        imap.append("Lists", r"(\Seen)", None, b"Subject: read list mail\r\n\r\nho\r\n")

        work = tempfile.mkdtemp(prefix="zelmora-mbsync-")
        self.addCleanup(shutil.rmtree, work, True)
        local = os.path.join(work, "mail")
        os.makedirs(os.path.join(local, "Drafts", "cur"))
        for sub in ("new", "tmp"):
            os.makedirs(os.path.join(local, "Drafts", sub))
        # A message written on the local side travels to the server.
        with open(os.path.join(local, "Drafts", "cur", "1.local:2,DS"), "wb") as draft:
            draft.write(b"Subject: local draft\n\nwritten here\n")
        config = os.path.join(work, "mbsyncrc")
        with open(config, "w") as file:
            file.write(MBSYNC_CONFIG % {"port": self.srv.imap_port, "user": USER,
                                        "password": PASSWORD, "local": local,
                                        "state": os.path.join(work, "state"),
                                        "certificate": self.srv.tls_certificate})
        first = self.mbsync(config)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        mailboxes = ("INBOX", "Lists", "Drafts")
        local_state = self.maildir_state(local)
        self.assertEqual(sorted(local_state), sorted(mailboxes))
        remote = self.remote_state(imap, mailboxes)
        self.assertEqual([flags for flags, _ in remote["Lists"]], [[rb"\Flagged"], [rb"\Seen"]])
        self.assertEqual(remote["Drafts"][0][0], [rb"\Draft", rb"\Seen"])

        # A flag changed on each side, then both runs: the second changes nothing.
        imap.select("INBOX")
        self.assertEqual(imap.store("1", "+FLAGS", r"(\Answered)")[0], "OK")
        # mbsync keeps an unseen message in new/ and a seen one in cur/; marking it seen
        # moves it to cur/.
        lists = os.path.join(local, "Lists")
        flagged = [(d, f) for d in ("cur", "new") for f in os.listdir(os.path.join(lists, d))
                   if f.endswith(":2,F")]
        self.assertEqual(len(flagged), 1, flagged)
        folder, name = flagged[0]
        os.rename(os.path.join(lists, folder, name), os.path.join(lists, "cur", name + "S"))
        second = self.mbsync(config)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        local_state, remote = self.maildir_state(local), self.remote_state(imap, mailboxes)
        self.assertEqual([flags for flags, _ in remote["Lists"]],
                         [[rb"\Flagged", rb"\Seen"], [rb"\Seen"]])
        self.assertTrue(any("R" in flags for flags, _ in local_state["INBOX"]), local_state)
        third = self.mbsync(config)
        self.assertEqual(third.returncode, 0, third.stdout + third.stderr)
        self.assertEqual(self.maildir_state(local), local_state)
        self.assertEqual(self.remote_state(imap, mailboxes), remote)
        for name in mailboxes:
            self.assertEqual(len(local_state[name]), len(remote[name]), name)

        # A message deleted on the near side is expunged on the far side by the next run.
        inbox = os.path.join(local, "INBOX")
        files = [os.path.join(inbox, d, f) for d in ("cur", "new")
                 for f in os.listdir(os.path.join(inbox, d))]
        self.assertEqual(len(files), 1, files)
        os.remove(files[0])
        fourth = self.mbsync(config)
        self.assertEqual(fourth.returncode, 0, fourth.stdout + fourth.stderr)
        self.assertEqual(self.remote_state(imap, ("INBOX",))["INBOX"], [])
        self.assertEqual(self.remote_state(imap, ("Lists",)), {"Lists": remote["Lists"]})

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl(self):
        self.start_server()
        url = "imap://127.0.0.1:%d/" % self.srv.imap_port
        auth = ["--user", "%s:%s" % (USER, PASSWORD), "--max-time", "30", "-s", "-S"]
        listing = subprocess.run(["curl"] + auth + [url], capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn("INBOX", listing.stdout)
        message = os.path.join(self.srv.base, "upload.eml")
        with open(message, "w") as file:
            file.write("Subject: by curl\r\n\r\nbody\r\n")
        upload = subprocess.run(["curl"] + auth + ["-T", message, url + "INBOX"],
                                capture_output=True, text=True)
        self.assertEqual(upload.returncode, 0, upload.stderr)
        examined = subprocess.run(["curl"] + auth + ["-X", "EXAMINE INBOX", url],
                                  capture_output=True, text=True)
        self.assertEqual(examined.returncode, 0, examined.stderr)
        self.assertIn("1 EXISTS", examined.stdout)


if __name__ == "__main__":
    zelmora_harness.main()
