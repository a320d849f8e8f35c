"""The queue and message pages against the real binary over raw sockets: rows and counts
with a filter, every text that came from a peer shown escaped (a return path holding
<img src=x onerror=...>, a subject with markup, a remote reply), a long UTF-8 return path cut
at a character boundary, the state of every recipient, "Retry now", "Delete" without any
report (both only by POST with the login's token, and not for a login of the Monitor realm
alone), a deletion refused while the message is being delivered, and the messages beyond the
memory limit counted though not listed.

Mail for remote.test stays queued: the scripted relay answers every RCPT with 451 and the
retry delays are an hour, so only "Retry now" makes the server try again."""

import html
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

RELAY_ADDRESS = "127.0.0.3"
MASTER_PASSWORD = "master pass 1"
VIEWER = "viewer"
VIEWER_PASSWORD = "viewer pass"
SENDER = "sender@" + mail.DOMAIN
HOSTILE_PATH = '"<img src=x onerror=alert(1)>"@evil.test'
LONG_PATH = "\u00fc" * 120 + "@long.test"  # 240 bytes of two-byte characters
BUSY_REPLY = "451 4.2.1 <b>mailbox busy</b>"
HOUR = {"DelayFailedRecipient": "3600", "DelayFailedFrom": "3600", "DelayFailedTime": "3600",
        "MaxAttemptsTime": "86400", "LogLevel": "5"}


def queue_file(server, file_id, return_path, recipient, subject):
    """A queue file as the server writes it, placed before the server starts."""
    now = time.strftime("%d-%m-%Y %H:%M:%S", time.gmtime())
    head = "P I %s 0000 ____ ____ <%s>\r\n" % (now, return_path)
    head += "O HT\r\n"
    head += "R W %s 0000 ____ _F__ <%s>\r\n" % (now, recipient)
    text = ("Subject: %s\r\nMessage-ID: <%d@client.test>\r\n\r\nbody\r\n" % (subject, file_id))
    path = server.path("Queue", "%d.msg" % file_id)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(head.encode("utf-8") + b"\r\n" + text.encode("utf-8"))


def rows(answer):
    """The queue rows: (file ID, the whole row's bytes)."""
    raw = answer.raw_body
    return [(int(m.group(1)), m.group(0)) for m in
            re.finditer(rb'<TR><TD><INPUT TYPE="checkbox" NAME="DMsg" VALUE="(\d+)">.*?</TR>\r\n',
                        raw)]


class WebQueueTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer(
            {"mx.remote.test": [RELAY_ADDRESS], "mx.hold.test": [RELAY_ADDRESS],
             mail.DOMAIN: ["127.0.0.1"]},
            {"remote.test": [(10, "mx.remote.test")], "hold.test": [(10, "mx.hold.test")]})
        self.addCleanup(self.dns.stop)
        self.relay = peers.ScriptedRelay(self, RELAY_ADDRESS)
        self.held = threading.Event()
        self.release = threading.Event()
        self.addCleanup(self.release.set)
        # Mail for hold.test is held before DATA until the test lets it go; every other
        # recipient is refused for now.
        self.relay.replies["RCPT"] = lambda session, line: None if "@hold.test" in line \
            else BUSY_REPLY
        self.relay.before_data = self.hold
        settings = dict(HOUR)
        settings["RelayPort"] = str(self.relay.port)
        self.server_ = mail.prepare(self, accounts=("sender", VIEWER), smtp=settings, dns=self.dns)
        mail.run_admin(self.server_.base, "account-password", "postmaster",
                       stdin=MASTER_PASSWORD + "\n")
        mail.run_admin(self.server_.base, "account-password", VIEWER,
                       stdin=VIEWER_PASSWORD + "\n")
        self.server_.write_settings("Access", {"postmaster": ["Master"], VIEWER: ["Monitor"]})
        queue_file(self.server_, 90001, HOSTILE_PATH, "one@remote.test",
                   "<script>alert(2)</script>")
        queue_file(self.server_, 90002, LONG_PATH, "two@remote.test", "long")
        queue_file(self.server_, 90003, SENDER, "three@remote.test", "to delete")

    def hold(self, session):
        if any("@hold.test" in line for line in session.commands):
            self.held.set()
            self.release.wait(30)

    def start(self):
        mail.start(self, self.server_)
        port = self.server_.ports["HTTP"]
        # The start waited for the SMTP port; each listener opens on a thread of its own.
        self.assertTrue(zelmora_harness.accepts_connections(port), self.server_.console())
        self.master = WebClient(port, "postmaster", MASTER_PASSWORD)
        self.viewer = WebClient(port, VIEWER, VIEWER_PASSWORD)
        # Every message has been tried once and waits with the relay's reply.
        for file_id in (90001, 90002, 90003):
            self.assertTrue(zelmora_harness.wait_until(
                lambda: "mailbox" in self.master.get("/Monitor/Message/%d.html" % file_id).body),
                self.server_.log_text()[-4000:])

    def rcpt_count(self, recipient=""):
        with self.relay.lock:
            return sum(1 for session in self.relay.sessions for line in session.commands
                       if line.startswith("RCPT") and recipient in line)

    def test_messages_beyond_the_memory_limit_are_counted_not_listed(self):
        main = self.server_.path("Settings", "Main.settings")
        with open(main, encoding="ascii") as handle:
            text = handle.read()
        with open(main, "w", encoding="ascii") as handle:
            handle.write(text.replace("{", "{ QueueMemoryLimit = 100; ", 1))
        for n in range(100):
            queue_file(self.server_, 91000 + n, SENDER, "many%d@remote.test" % n, "many")
        mail.start(self, self.server_)
        # The start waited for the SMTP port only; the web listener opens on its own thread.
        self.assertTrue(zelmora_harness.accepts_connections(self.server_.ports["HTTP"]),
                        self.server_.console())
        viewer = WebClient(self.server_.ports["HTTP"], VIEWER, VIEWER_PASSWORD)
        expected = "100 of 100 messages shown. 3 more wait as files and are listed once read in."
        self.assertTrue(zelmora_harness.wait_until(
            lambda: expected in viewer.get("/Monitor/Queue.html").body),
            viewer.get("/Monitor/Queue.html").body)
        self.assertEqual(len(mail.queue_files(self.server_)), 103)

    def test_rows_counts_filter_and_escaping(self):
        self.start()
        page = self.viewer.get("/Monitor/Queue.html")
        self.assertEqual(page.status, 200)
        self.assertIn("3 of 3 messages shown", page.body)
        found = dict(rows(page))
        self.assertEqual(sorted(found), [90001, 90002, 90003])
        for file_id, row in found.items():
            with self.subTest(row=file_id):
                self.assertLessEqual(len(row), 300)
                row.decode("utf-8")  # a cut never splits a character
                # ...nor an entity: every "&" starts a whole character reference.
                self.assertEqual(re.findall(rb"&(?!#?\w+;)", row), [])
        self.assertNotIn(b"<img", found[90001])
        self.assertIn(b"&lt;img", found[90001])
        long_row = found[90002].decode("utf-8")
        self.assertIn("\u00fc" * 10, long_row)
        self.assertNotIn("long.test", long_row)  # cut to the row's room
        self.assertIn("1+0 one@remote.test", html.unescape(found[90001].decode()))
        for filter_text, expected in (("90002", [90002]), ("9000", [90001, 90002, 90003]),
                                      ("zzz", [])):
            with self.subTest(filter=filter_text):
                answer = self.viewer.post("/Monitor/Queue.html",
                                          {"Filter": filter_text, "List": "1"})
                self.assertEqual(sorted(dict(rows(answer))), expected)
                self.assertIn("%d of 3 messages shown" % len(expected), answer.body)

    def test_message_page(self):
        self.start()
        page = self.viewer.get("/Monitor/Message/90001.html")
        self.assertEqual(page.status, 200)
        for hostile in ("<img", "<script", "<b>"):
            self.assertNotIn(hostile, page.body)
        text = html.unescape(page.body)
        self.assertIn(HOSTILE_PATH, text)
        self.assertIn("<script>alert(2)</script>", text)
        self.assertIn("<90001@client.test>", text)
        recipient = re.search(r"<tr><th>Address</th>.*?</tr>\s*(<TR>.*?</TR>)", page.body, re.S)
        self.assertIsNotNone(recipient, page.body)
        cells = [html.unescape(c) for c in re.findall(r"<TD>(.*?)</TD>", recipient.group(1), re.S)]
        # The host, with the TLS policy its last connection followed.
        self.assertEqual(cells[:3], ["<one@remote.test>", "waiting",
                                     "remote.test (STARTTLS opportunistic)"])
        self.assertIn("mailbox busy", cells[3])
        self.assertIn("one@remote.test", cells[3])
        self.assertNotIn(cells[4], ("-", "now"))  # an hour from now
        for missing in ("/Monitor/Message/99999.html", "/Monitor/Message/0.html",
                        "/Monitor/Message/x.html", "/Monitor/Message/99999999999.html"):
            with self.subTest(missing):
                self.assertEqual(self.viewer.get(missing).status, 404)

    def test_monitor_realm_only_looks(self):
        self.start()
        before = self.rcpt_count()
        # (client, how the action is sent, the result line or the status it gets)
        cases = [
            ("monitor delete", self.viewer, "post", {"DMsg": "90003", "Delete": "1"},
             "Only an administrator with the ServerSettings right may delete messages"),
            ("monitor retry", self.viewer, "post", {"DMsg": "90002", "Retry": "1"},
             "Only an administrator with the ServerSettings right may retry messages"),
            ("master delete by GET", self.master, "get", {"DMsg": "90003", "Delete": "1"}, ""),
            ("master retry by GET", self.master, "get", {"DMsg": "90002", "Retry": "1"}, ""),
            ("master delete without token", self.master, "post-no-token",
             {"DMsg": "90003", "Delete": "1"}, 403),
            ("master delete with another login's token", self.master, "post-viewer-token",
             {"DMsg": "90003", "Delete": "1"}, 403),
        ]
        for name, client, how, fields, expected in cases:
            with self.subTest(case=name):
                if how == "get":
                    answer = client.get("/Monitor/Queue.html", fields)
                elif how == "post":
                    answer = client.post("/Monitor/Queue.html", fields)
                else:
                    token = "" if how == "post-no-token" else self.viewer.token()
                    answer = client.post("/Monitor/Queue.html", fields, token=token)
                if isinstance(expected, int):
                    self.assertEqual(answer.status, expected)
                else:
                    self.assertEqual(answer.status, 200)
                    self.assertEqual(answer.result(), expected)
        self.assertEqual(sorted(dict(rows(self.viewer.get("/Monitor/Queue.html")))),
                         [90001, 90002, 90003])
        self.assertEqual(len(mail.queue_files(self.server_)), 3)
        self.assertEqual(self.rcpt_count(), before, "nothing was retried")

    def test_retry_now_makes_the_host_due(self):
        self.start()
        before = self.rcpt_count("two@remote.test")
        answer = self.master.post("/Monitor/Queue.html", {"DMsg": "90002", "Retry": "1"})
        self.assertEqual(answer.result(), "Retrying 1 message(s)")
        self.assertTrue(zelmora_harness.wait_until(
            lambda: self.rcpt_count("two@remote.test") > before), self.server_.log_text()[-4000:])
        answer = self.master.post("/Monitor/Queue.html", {"DMsg": "77", "Retry": "1"})
        self.assertIn("77: no such message", answer.result())

    def test_delete_without_reports(self):
        self.start()
        answer = self.master.post("/Monitor/Queue.html", {"DMsg": ["90003", "90002"],
                                                          "Delete": "1"})
        self.assertEqual(answer.result(), "Deleted 2 message(s)")
        self.assertEqual(sorted(dict(rows(answer))), [90001], "deleted ones are not shown")
        self.assertTrue(zelmora_harness.wait_until(
            lambda: not os.path.exists(self.server_.path("Queue", "90003.msg")) and
            not os.path.exists(self.server_.path("Queue", "90002.msg"))))
        # The log writer runs on its own thread: the lines are waited for.
        self.assertTrue(self.server_.wait_for_log(
            r"\[90003\] deleted by 'postmaster' without reports: 1 address"))
        self.assertTrue(self.server_.wait_for_log(r"\[90003\] deleting from system"))
        log = self.server_.log_text()
        # A report is made before the message goes, so none will come now.
        self.assertNotRegex(log, r"\[9000[23]\] generating a")
        self.assertEqual(mail.queue_files(self.server_), [self.server_.path("Queue", "90001.msg")])
        answer = self.master.post("/Monitor/Queue.html", {"DMsg": "90003", "Delete": "1"})
        self.assertIn("90003: no such message", answer.result())

    def test_delete_refused_while_delivering(self):
        self.start()
        with mail.SMTPConversation(self.server_.smtp_port) as client:
            for command, code in (("EHLO client.test", "250"), ("MAIL FROM:<%s>" % SENDER, "250"),
                                  ("RCPT TO:<held@hold.test>", "250"), ("DATA", "354")):
                self.assertTrue(client.command(command).startswith(code), command)
            client.send(b"Subject: held\r\n\r\nheld\r\n.\r\n")
            self.assertTrue(client.reply().startswith("250"))
        self.assertTrue(self.held.wait(20), self.server_.log_text()[-4000:])
        page = self.viewer.get("/Monitor/Queue.html")
        held_id = [i for i in dict(rows(page)) if i not in (90001, 90002, 90003)]
        self.assertEqual(len(held_id), 1)
        info = self.viewer.get("/Monitor/Message/%d.html" % held_id[0])
        self.assertIn("being delivered", info.body)
        answer = self.master.post("/Monitor/Queue.html", {"DMsg": str(held_id[0]),
                                                          "Delete": "1"})
        self.assertIn("is being delivered", answer.result())
        self.release.set()
        self.assertTrue(zelmora_harness.wait_until(
            lambda: held_id[0] not in dict(rows(self.viewer.get("/Monitor/Queue.html")))))
        self.assertEqual(len(self.relay.texts()), 1)


if __name__ == "__main__":
    zelmora_harness.main()
