"""Mail filters in the SMTP transaction ("Milters"): the library filter of python3-milter
answers each stage with each verdict and makes each change, a hand-written filter fails in
each way (and gets its DefaultAction within its time-outs), and real filters from Debian run
in the path: rspamd's proxy in milter mode and OpenDKIM's signing milter."""

import base64
import html
import http.server
import imaplib
import os
import re
import smtplib
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail  # noqa: E402
import zelmora_peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_mail import DOMAIN, SMTPConversation  # noqa: E402
from zelmora_web import WebClient  # noqa: E402
from zelmora_milter import (FaultyFilter, HostileFilter, LibraryFilter, OpenDKIM,  # noqa: E402
                            Rspamd, dkim_verifies)

SENDER = "sender@" + DOMAIN
USER = "user@" + DOMAIN
OTHER = "other@" + DOMAIN
MASTER_PASSWORD = "master pass 1"
TEXT = ("Subject: filtered\r\nFrom: <%s>\r\nX-Folded: first\r\n\tsecond\r\n\r\n"
        "Body line\r\n.leading dot\r\n8-bit \xe9t\xe9\r\n" % SENDER)


class MilterCase(zelmora_harness.ZelmoraTestCase):

    def start_with(self, *milters, smtp=None, listen="127.0.0.1"):
        settings = {"Milters": list(milters)}
        settings.update(smtp or {})
        server = zelmora_mail.prepare(self, accounts=("user", "other", "third"), smtp=settings,
                                      listen=listen)
        return zelmora_mail.start(self, server)

    def deliver(self, server, text=TEXT, recipients=(USER,), sender=SENDER, source="127.0.0.1",
                closed=None, helo="client.test"):
        """The final reply; with `closed` given, also checks whether the server then closed
        the connection (a NOOP unanswered) or keeps talking."""
        with SMTPConversation(server.smtp_port, source=source) as smtp:
            self.assertTrue(smtp.command("EHLO " + helo).startswith("250"))
            answer = smtp.deliver(sender, list(recipients), text)
            if closed is not None:
                try:
                    after = smtp.command("NOOP")
                except OSError:  # reset: closed as well
                    after = ""
                self.assertEqual(after == "", closed, "after %r: %r" % (answer, after))
            return answer

    def inbox(self, server, account, count=1, mailbox="INBOX"):
        path = server.path("Accounts", account + ".macnt", mailbox + ".mbox")
        found = zelmora_mail.wait_until(
            lambda: len(zelmora_mail.inbox_messages(path)) >= count or None)
        self.assertTrue(found, "%s holds fewer than %d messages\n%s" %
                        (account, count, server.log_text()))
        return [m.decode("latin-1") for m in zelmora_mail.inbox_messages(path)]

    def assert_nothing_stored(self, server):
        self.assertTrue(zelmora_mail.wait_for_empty_queue(server), server.log_text())
        for account in ("user", "other", "third"):
            self.assertEqual(
                zelmora_mail.inbox_messages(zelmora_mail.inbox_path(server, account)), [])


class ScriptedFilterTest(MilterCase):

    def test_an_ipv6_client_is_told_as_family_6_with_its_address(self):
        milter = LibraryFilter(self)
        server = self.start_with(milter.address, listen="::1")
        reply = self.deliver(server, source="::1")
        self.assertTrue(reply.startswith("250"), reply)
        # The filter library reads the address by the family it is sent with: an IPv6 text
        # under family '4' would reach the filter as no address at all.
        connect = milter.calls("connect")[-1]
        self.assertEqual(connect["args"], ["[IPv6:::1]", "::1"])
        self.assertEqual(connect["macros"]["{client_addr}"], "::1")
        self.assertEqual(connect["macros"]["{if_addr}"], "::1")
        self.assertEqual(connect["macros"]["_"], "[IPv6:::1]")

    def test_every_stage_gets_its_data_and_macros(self):
        milter = LibraryFilter(self)
        server = self.start_with(milter.address)
        reply = self.deliver(server)
        self.assertTrue(reply.startswith("250"), reply)
        queue_id = reply.split()[1]
        (message,) = self.inbox(server, "user")
        self.assertIn("\r\n\r\nBody line\r\n.leading dot\r\n8-bit \xe9t\xe9\r\n", message)
        # The last connection is ours (the harness's greeting check came before).
        connect = milter.calls("connect")[-1]
        self.assertEqual(connect["args"], ["[127.0.0.1]", "127.0.0.1"])
        self.assertEqual(connect["macros"]["{client_addr}"], "127.0.0.1")
        self.assertEqual(connect["macros"]["j"], DOMAIN)
        self.assertEqual(connect["macros"]["{daemon_name}"], "smtp")
        self.assertEqual(connect["macros"]["{if_addr}"], "127.0.0.1")
        self.assertTrue(connect["macros"]["{client_port}"].isdigit())
        self.assertEqual(milter.calls("hello")[0]["args"], ["client.test"])
        (mail,) = milter.calls("envfrom")
        self.assertEqual(mail["args"], ["<%s>" % SENDER])
        self.assertEqual(mail["macros"]["i"], queue_id)
        self.assertEqual(mail["macros"]["{mail_addr}"], SENDER)
        self.assertNotIn("{auth_authen}", mail["macros"])
        (rcpt,) = milter.calls("envrcpt")
        self.assertEqual(rcpt["args"], ["<%s>" % USER])
        self.assertEqual(rcpt["macros"]["{rcpt_addr}"], USER)
        self.assertEqual(rcpt["macros"]["{rcpt_mailer}"], "local")
        headers = [tuple(call["args"]) for call in milter.calls("header")]
        # Folding kept; the Date and Message-ID the server adds to a message without them too.
        self.assertEqual(headers[:3], [("Subject", "filtered"), ("From", "<%s>" % SENDER),
                                       ("X-Folded", "first\n\tsecond")])
        self.assertEqual([name for name, _ in headers[3:]], ["Date", "Message-ID"])
        self.assertEqual(len(milter.calls("eoh")), 1)
        # Dot-stuffing is gone, CR LF stays, the 8-bit bytes pass unchanged.
        (body,) = milter.calls("body_text")
        self.assertEqual(body["args"], ["Body line\r\n.leading dot\r\n8-bit \xe9t\xe9\r\n"])
        self.assertEqual(milter.calls("eom")[0]["macros"]["i"], queue_id)
        # A name that does not resolve to the client's address goes to the filter as the
        # client gave it (our "Received:" line names the address instead).
        reply = self.deliver(server, helo="laptop.unresolved.test")
        self.assertTrue(reply.startswith("250"), reply)
        self.assertEqual(milter.calls("hello")[-1]["args"], ["laptop.unresolved.test"])

    def test_each_verdict_at_each_stage_is_the_smtp_reply(self):
        # (stage, verdict, reply set by the filter, the answer expected, delivered)
        cases = [
            ("connect", "reject", None, "550 5.7.1", False),
            ("hello", "tempfail", None, "451 4.7.1", False),
            ("envfrom", "reject", ["550", "5.7.1", "sender refused here"],
             "550 5.7.1 sender refused here", False),
            ("envrcpt", "tempfail", None, "451 4.7.1", False),
            ("envrcpt", "reject", ["553", "5.1.1", "no such user here"],
             "553 5.1.1 no such user here", False),
            ("data", "reject", None, "550 5.7.1", False),
            ("header", "reject", None, "550 5.7.1", False),
            ("eoh", "tempfail", ["421", "4.7.0", "try later"], "421 4.7.0 try later", False),
            ("body", "reject", None, "550 5.7.1", False),
            ("eom", "reject", ["554", "5.7.1", "Gtube pattern"], "554 5.7.1 Gtube pattern",
             False),
            ("eom", "tempfail", None, "451 4.7.1", False),
            ("eom", "discard", None, "250 ", False),
            ("envfrom", "accept", None, "250 ", True),
            ("body", "skip", None, "250 ", True),
            ("eom", "accept", None, "250 ", True),
        ]
        for stage, verdict, reply, expected, delivered in cases:
            with self.subTest(stage=stage, verdict=verdict):
                milter = LibraryFilter(self, at=stage, verdict=verdict, reply=reply)
                server = self.start_with(milter.address)
                # A 421 closes the channel; any other refusal leaves the session open.
                answer = self.deliver(server, closed=expected.startswith("421"))
                self.assertTrue(answer.startswith(expected), answer)
                if delivered:
                    self.assertEqual(len(self.inbox(server, "user")), 1)
                    if stage == "envfrom":
                        # An accepted message is not shown to the filter any further.
                        self.assertEqual(milter.calls("data"), [])
                else:
                    self.assert_nothing_stored(server)
                server.stop()
                milter.stop()

    def test_the_filters_changes_are_made_before_the_250(self):
        milter = LibraryFilter(self, changes=[
            ["addheader", "X-Spam-Score", "1.5"],
            ["insheader", 0, "X-Top", "inserted first"],
            ["chgheader", "Subject", 1, "changed subject"],
            ["chgheader", "X-Folded", 1, ""],
            ["addheader", "X-Multi", "one\n\ttwo"],
            ["chgfrom", "<new-sender@%s>" % DOMAIN],
            ["addrcpt", "<%s>" % OTHER],
            ["delrcpt", "<third@%s>" % DOMAIN],
            ["replacebody", "replaced body\n.with a dot\r\nand 8-bit \xfc\n"],
        ])
        server = self.start_with(milter.address)
        # From this machine, and from a stranger whose message gets the sender checks'
        # results field: the changed copy keeps it.
        for count, source in ((1, "127.0.0.1"), (2, "127.0.0.2")):
            reply = self.deliver(server, recipients=(USER, "third@" + DOMAIN), source=source)
            self.assertTrue(reply.startswith("250"), reply)
            for account in ("user", "other"):
                message = self.inbox(server, account, count)[count - 1]
                self.assertTrue(message.startswith("Return-Path: <new-sender@%s>\r\n" % DOMAIN),
                                message[:200])
                header, body = message.split("\r\n\r\n", 1)
                self.assertIn("\r\nX-Top: inserted first\r\nSubject: changed subject\r\nFrom: ",
                              header)
                self.assertNotIn("X-Folded", header)
                self.assertTrue(header.endswith("\r\nX-Spam-Score: 1.5\r\nX-Multi: one\r\n\ttwo"),
                                header)
                self.assertEqual(body, "replaced body\r\n.with a dot\r\nand 8-bit \xfc\r\n")
                results = re.findall(r"\r\nAuthentication-Results: mail\.zelmora\.test;"
                                     r"(?:[^\r]|\r\n[ \t])*\r\nX-Top:", header)
                self.assertEqual(len(results), count - 1, header)
        self.assertEqual(
            zelmora_mail.inbox_messages(zelmora_mail.inbox_path(server, "third")), [])

    def test_a_quarantined_message_is_held_until_released_or_deleted(self):
        milter = LibraryFilter(self, changes=[["quarantine", "looks like a virus"]])
        server = zelmora_mail.prepare(self, accounts=("user",), smtp={"Milters": [milter.address]})
        zelmora_mail.run_admin(server.base, "account-password", "postmaster",
                               stdin=MASTER_PASSWORD + "\n")
        server.write_settings("Access", {"postmaster": ["Master"]})
        zelmora_mail.start(self, server)
        held = []
        for subject in ("to release", "to delete", "to keep"):
            reply = self.deliver(server, TEXT.replace("filtered", subject))
            self.assertTrue(reply.startswith("250"), reply)
            held.append(reply.split()[1])
        for file_id in held:
            with open(server.path("Queue", file_id + ".msg"), "rb") as handle:
                self.assertIn(b"\r\nH looks like a virus\r\n", handle.read())
        port = server.ports["HTTP"]
        self.assertTrue(zelmora_harness.accepts_connections(port), server.console())
        web = WebClient(port, "postmaster", MASTER_PASSWORD)
        listed = zelmora_mail.wait_until(lambda: html.unescape(
            web.get("/Monitor/Queue.html").body).count("1+0 held: looks like a virus") == 3)
        self.assertTrue(listed, server.log_text())
        self.assertEqual(zelmora_mail.inbox_messages(zelmora_mail.inbox_path(server, "user")), [])
        # "Retry" releases the first: delivered; "Delete" drops the second without a report.
        answer = web.post("/Monitor/Queue.html", {"DMsg": held[0], "Retry": "1"})
        self.assertIn("Retrying 1 message(s)", html.unescape(answer.body))
        (message,) = self.inbox(server, "user")
        self.assertIn("Subject: to release", message)
        answer = web.post("/Monitor/Queue.html", {"DMsg": held[1], "Delete": "1"})
        self.assertIn("Deleted 1 message(s)", html.unescape(answer.body))
        self.assertTrue(zelmora_mail.wait_until(
            lambda: zelmora_mail.queue_files(server) == [server.path("Queue", held[2] + ".msg")]),
            server.log_text())
        # A restart holds the third again.
        server.stop()
        zelmora_mail.start(self, server)
        self.assertTrue(zelmora_harness.accepts_connections(port), server.console())
        relisted = zelmora_mail.wait_until(lambda: html.unescape(
            web.get("/Monitor/Queue.html").body).count("1+0 held: looks like a virus") == 1)
        self.assertTrue(relisted, server.log_text())
        self.assertEqual(len(zelmora_mail.inbox_messages(zelmora_mail.inbox_path(server, "user"))),
                         1)


    def test_submissions_go_through_the_filters_unless_switched_off(self):
        for switch in ("YES", "NO"):
            with self.subTest(MiltersForSubmissions=switch):
                milter = LibraryFilter(self)
                server = self.start_with(milter.address, smtp={"MiltersForSubmissions": switch})
                with smtplib.SMTP("127.0.0.1", server.ports["Submission"], timeout=30) as client:
                    client.starttls(context=ssl._create_unverified_context())
                    client.login("user", zelmora_mail.PASSWORD)
                    client.sendmail(USER, [OTHER], TEXT.replace(SENDER, USER).encode("latin-1"))
                self.inbox(server, "other")
                mails = milter.calls("envfrom")
                if switch == "YES":
                    self.assertEqual(mails[-1]["macros"]["{auth_authen}"], "user")
                    self.assertEqual(mails[-1]["macros"]["{auth_type}"], "PLAIN")
                    # (The harness's greeting checks on the SMTP port connect too.)
                    self.assertIn("submission", [call["macros"].get("{daemon_name}")
                                                 for call in milter.calls("connect")])
                else:
                    self.assertEqual(mails, [])
                server.stop()
                milter.stop()


class FaultyFilterTest(MilterCase):

    def test_a_failing_filter_gets_its_default_action_and_a_new_connection(self):
        # (the command the fault comes at, the fault, DefaultAction, the answer expected)
        cases = [
            (b"M", "silent", "tempfail", "451 4.7.1"),
            (b"B", "close", "accept", "250 "),
            (b"E", "garbage", "reject", "550 5.7.1"),
            (b"E", "silent", "accept", "250 "),
        ]
        for trigger, fault, action, expected in cases:
            with self.subTest(trigger=trigger, fault=fault):
                milter = FaultyFilter(self, trigger, fault)
                server = self.start_with({"Address": milter.address, "ConnectTimeOut": "1",
                                          "CommandTimeOut": "1", "EndTimeOut": "1",
                                          "DefaultAction": action})
                started = time.monotonic()
                # A 421 closes the channel; any other refusal leaves the session open.
                answer = self.deliver(server, closed=expected.startswith("421"))
                self.assertTrue(answer.startswith(expected), answer)
                # Within the time-outs (and the sanitizer build's slowness).
                self.assertLess(time.monotonic() - started, 15)
                self.assertIsNotNone(server.wait_for_log(r"mail filter.* failed"),
                                     server.log_text())
                # The next message finds a new connection that works.
                answer = self.deliver(server, text=TEXT.replace("filtered", "second"))
                self.assertTrue(answer.startswith("250"), answer)
                self.assertGreaterEqual(milter.connections, 2)
                server.stop()

    def test_hostile_answers_to_the_end_fail_the_filter_and_nothing_is_stored(self):
        """Changes that would break the header (a second From field, an early end of the
        header, a field hidden in a name), changes and a new body past InputSizeLimit,
        recipients past MaxRecipients, header changes without end and progress reports
        without end each give the filter's default action, with a log line that says why."""
        large = b"v" * 10000
        fold = r"line end that is no fold"
        cases = {
            "a second From field": (
                [(b"h", b"X-Note\0a\r\nFrom: <ceo@bank.test>\0")], fold),
            "an early end of header": ([(b"h", b"X-Note\0a\n\ninjected body\0")], fold),
            "a field in a name": (
                [(b"i", b"\0\0\0\0From: <ceo@bank.test>\r\nX\0y\0")], r"named a header field"),
            "headers past the size limit": (
                [(b"h", b"X-Large\0" + large + b"\0")] * 120, r"message size limit"),
            "a body past the size limit": ([(b"b", b"x" * 600000)] * 2, r"message size limit"),
            "recipients past MaxRecipients": (
                [(b"+", b"<r%d@%s>\0" % (n, DOMAIN.encode())) for n in range(101)],
                r"more recipients than allowed"),
            "a thousand header changes and one": (
                [(b"m", b"\0\0\0\x01X-Gone\0\0")] * 1001, r"more header changes than allowed"),
            "progress without end": ("progress", r"timed out"),
        }
        milter = HostileFilter(self, {subject: answer for subject, (answer, _) in cases.items()})
        server = self.start_with({"Address": milter.address, "EndTimeOut": "2"},
                                 smtp={"InputSizeLimit": "1000000", "MaxRecipients": "100"})
        for subject, (_, reason) in cases.items():
            with self.subTest(subject):
                reply = self.deliver(server, TEXT.replace("filtered", subject))
                self.assertTrue(reply.startswith("451 4.7.1"), reply)
                self.assertIsNotNone(server.wait_for_log(r"mail filter failed: .*" + reason),
                                     server.log_text())
        self.assert_nothing_stored(server)

    def test_a_hostile_filter_that_fails_open_leaves_the_message_as_it_came(self):
        # With DefaultAction "accept", a filter whose answer holds a change that would break
        # the header is passed over: none of its changes is made, the good one included.
        milter = HostileFilter(self, {"filtered": [
            (b"h", b"X-Good\0made?\0"), (b"h", b"X-Note\0a\r\nFrom: <ceo@bank.test>\0")]})
        server = self.start_with({"Address": milter.address, "DefaultAction": "accept"})
        reply = self.deliver(server)
        self.assertTrue(reply.startswith("250"), reply)
        (message,) = self.inbox(server, "user")
        header = message.split("\r\n\r\n", 1)[0]
        self.assertNotIn("X-Good", header)
        self.assertNotIn("ceo@bank.test", message)
        self.assertEqual(header.count("\r\nFrom:"), 1, header)

    def test_a_filter_connected_again_gets_the_mail_before_a_recipient(self):
        # The filter closes at the first recipient (451 for it); connected again for the next
        # one, it gets the session and the transaction replayed: CONNECT, HELO, MAIL with its
        # macros, then the recipient.
        milter = HostileFilter(self, close_at=b"R")
        server = self.start_with(milter.address)
        with SMTPConversation(server.smtp_port) as smtp:
            self.assertTrue(smtp.command("EHLO client.test").startswith("250"))
            self.assertTrue(smtp.command("MAIL FROM:<%s>" % SENDER).startswith("250"))
            refused = smtp.command("RCPT TO:<%s>" % USER)
            self.assertTrue(refused.startswith("451 4.7.1"), refused)
            self.assertTrue(smtp.command("RCPT TO:<%s>" % OTHER).startswith("250"))
            self.assertTrue(smtp.command("DATA").startswith("354"))
            smtp.send(zelmora_mail.dot_stuff(TEXT) + b".\r\n")
            reply = smtp.reply()
        self.assertTrue(reply.startswith("250"), reply)
        self.inbox(server, "other")
        again = milter.sessions[-1]
        commands = [command for command, _ in again if command != b"D"]
        self.assertEqual(commands[:6], [b"O", b"C", b"H", b"M", b"R", b"T"], again[:12])
        self.assertEqual(dict(again)[b"M"], b"<%s>\0" % SENDER.encode())
        mail_macros = [data for command, data in again
                       if command == b"D" and data.startswith(b"M")]
        self.assertEqual(len(mail_macros), 1, again[:12])
        self.assertIn(b"{mail_addr}\0%s\0" % SENDER.encode(), mail_macros[0])

    def test_an_unreachable_filter_refuses_for_now_and_a_malformed_list_is_refused(self):
        port = zelmora_harness.free_port()
        server = self.start_with("inet:127.0.0.1:%d" % port)
        with SMTPConversation(server.smtp_port) as smtp:
            smtp.command("EHLO client.test")
            self.assertTrue(smtp.command("MAIL FROM:<%s>" % SENDER).startswith("451 4.7.1"))
        server.stop()
        # The settings are refused as a whole, as any SMTP setting out of range is.
        bad = zelmora_mail.prepare(self, smtp={"Milters": ["tcp:somewhere"]})
        bad.start()
        self.assertIsNotNone(bad.wait_for_log(r"Milters refused: filter address 'tcp:somewhere'"),
                             bad.log_text())


class FreshSessionTest(MilterCase):
    """One SMTP channel makes every connection use the same session object, as the threads
    of a busy listener do: nothing of one connection may reach the next."""

    def session(self, server, source="127.0.0.1"):
        """A greeted conversation; the start-up probe may hold the channel for a moment."""
        def greeted():
            try:
                smtp = SMTPConversation(server.smtp_port, source=source)
            except OSError:
                return None
            if smtp.greeting.startswith("220-"):
                return smtp
            smtp.close()
            return None
        smtp = zelmora_harness.wait_until(greeted)
        self.assertIsNotNone(smtp, "the channel never came free")
        self.addCleanup(smtp.close)
        return smtp

    def test_a_refusal_and_a_greeting_stay_with_their_connection(self):
        port = zelmora_harness.free_port()
        server = self.start_with({"Address": "inet:127.0.0.1:%d" % port, "ConnectTimeOut": "1",
                                  "CommandTimeOut": "1"},
                                 smtp={"Listener": {"MaxInputChannels": "1"}})
        # The filter is down: this connection is told to try later.
        with self.session(server) as smtp:
            self.assertTrue(smtp.command("EHLO first.test").startswith("250"))
            self.assertTrue(smtp.command("MAIL FROM:<%s>" % SENDER).startswith("451 4.7.1"))
        # Up again, it refuses one block-listed client at CONNECT, naming it.
        refusal = "550 5.7.1 client [127.0.0.3] is block-listed\r\n"
        LibraryFilter(self, port=port, at="connect", verdict="reject",
                      reply=["550", "5.7.1", "client [127.0.0.3] is block-listed"],
                      clients=["127.0.0.3"])
        with self.session(server, source="127.0.0.3") as smtp:
            self.assertTrue(smtp.command("EHLO blocked.test").startswith("250"))
            self.assertEqual(smtp.command("MAIL FROM:<%s>" % SENDER), refusal)
        # An honest client after both: it must name itself (the last client's name is not
        # its own), and then its message goes through.
        with self.session(server) as smtp:
            self.assertTrue(smtp.command("MAIL FROM:<%s>" % SENDER).startswith("503 "))
            self.assertTrue(smtp.command("EHLO honest.test").startswith("250"))
            answer = smtp.deliver(SENDER, [USER], TEXT)
            self.assertTrue(answer.startswith("250 "), answer)
        self.assertIn("X-Folded: first", self.inbox(server, "user")[0])


GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"


class RspamdTest(MilterCase):
    """rspamd's proxy in milter mode in "Milters", one rspamd for the three cases."""

    def test_rspamd_refuses_gtube_marks_spam_and_adds_its_headers(self):
        rspamd = Rspamd(self)
        server = zelmora_mail.prepare(self, accounts=("user", "other"),
                                      smtp={"Milters": [rspamd.address]})
        zelmora_mail.run_admin(server.base, "account-set", "other", "SpamToJunk=NO")
        zelmora_mail.start(self, server)
        # GTUBE: refused during the transaction with rspamd's own reply, nothing stored.
        reply = self.deliver(server, TEXT.replace("Body line", GTUBE))
        self.assertRegex(reply, r"^554 5\.7\.1 Gtube pattern", rspamd.log())
        # An ordinary message: delivered with rspamd's headers.
        reply = self.deliver(server, TEXT.replace("filtered", "ordinary"))
        self.assertTrue(reply.startswith("250"), reply + rspamd.log())
        (message,) = self.inbox(server, "user")
        header = message.split("\r\n\r\n", 1)[0]
        self.assertRegex(header, r"\r\nX-Spamd-Result: default: False \[", header)
        self.assertRegex(header, r"\r\nX-Rspamd-Queue-Id: ", header)
        self.assertNotIn("X-Spam: Yes", header)
        # The test symbol's score passes the "add header" threshold: marked as spam, it lands
        # in a Junk folder made for it; an account with "SpamToJunk" NO keeps it in the INBOX.
        spam_text = TEXT.replace("Body line", "zelmora-test-spam-word")
        reply = self.deliver(server, spam_text, recipients=(USER, OTHER))
        self.assertTrue(reply.startswith("250"), reply + rspamd.log())
        (spam,) = self.inbox(server, "user", mailbox="Junk")
        self.assertIn("\r\nX-Spam: Yes\r\n", spam.split("\r\n\r\n", 1)[0] + "\r\n")
        self.assertIn("ZELMORA_TEST_SPAM", spam)
        self.assertEqual(len(self.inbox(server, "user")), 1)
        (kept,) = self.inbox(server, "other")
        self.assertIn("\r\nX-Spam: Yes\r\n", kept)


class OwnSignatureTest(MilterCase):
    """Mail of ours that a filter changes leaves with our DKIM signature made over the
    changed text: dkimpy verifies what the relay on 127.0.0.3 received."""

    def test_our_signature_covers_the_filters_changes(self):
        dns = FakeNameServer({"mx.remote.test": ["127.0.0.3"], DOMAIN: ["127.0.0.1"],
                              "client.test": ["127.0.0.1"]},
                             {"remote.test": [(10, "mx.remote.test")]})
        self.addCleanup(dns.stop)
        relay = zelmora_peers.ScriptedRelay(self, "127.0.0.3")
        milter = LibraryFilter(self, changes=[
            ["addheader", "X-Filtered", "yes"], ["chgheader", "Subject", 1, "changed"],
            ["replacebody", "a new body\n"]])
        server = zelmora_mail.prepare(self, dns=dns, smtp={
            "Milters": [milter.address], "RelayPort": str(relay.port)})
        zelmora_mail.start(self, server)
        reply = self.deliver(server, recipients=("user@remote.test",))
        self.assertTrue(reply.startswith("250"), reply)
        (text,) = relay.wait_for_texts(1)
        self.assertIn(b"\r\nSubject: changed\r\n", text)
        self.assertTrue(text.endswith(b"\r\n\r\na new body\r\n"), text[-200:])
        self.assertIn(b"\r\nDKIM-Signature:", text)
        with open(server.path("Accounts", "zelmora.dkim"), "rb") as handle:
            der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"],
                                 input=handle.read(), capture_output=True, check=True).stdout
        record = "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()
        verified = dkim_verifies(text, record)
        if verified is None:
            self.skipTest("python3-dkim is not installed")
        self.assertTrue(verified, text[:2000])


class LearningController:
    """A stand-in for rspamd's controller: records each POST (path, body) and answers 200."""

    def __init__(self, case):
        posts = self.posts = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                posts.append((self.path, self.rfile.read(length)))
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b'{"success":true}')

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        case.addCleanup(self.httpd.shutdown)


class LearningTest(MilterCase):
    """Moves into and out of Junk over IMAP are reported to "SpamLearnURL"."""

    def test_moves_into_and_out_of_junk_are_reported(self):
        controller = LearningController(self)
        server = zelmora_mail.prepare(self, accounts=("user",),
                                      imap={"SpamLearnURL": controller.url})
        zelmora_mail.start(self, server)
        self.assertTrue(self.deliver(server).startswith("250"))
        (stored,) = self.inbox(server, "user")
        with imaplib.IMAP4("127.0.0.1", server.imap_port) as imap:
            imap.login("user", zelmora_mail.PASSWORD)
            imap.create("Junk")
            imap.create("Trash")
            imap.select("INBOX")
            self.assertEqual(imap.copy("1", "Junk")[0], "OK")
            imap.select("Junk")
            self.assertEqual(imap.copy("1", "Trash")[0], "OK")  # not a judgement
            self.assertEqual(imap.copy("1", "INBOX")[0], "OK")
        self.assertTrue(zelmora_mail.wait_until(lambda: len(controller.posts) >= 2),
                        server.log_text())
        # Reports go out in order: had the copy into Trash made one, it would stand between.
        self.assertEqual([path for path, _ in controller.posts], ["/learnspam", "/learnham"])
        self.assertEqual(controller.posts[0][1].decode("latin-1"), stored)

    def test_a_failed_report_is_logged_and_the_copy_stands(self):
        port = zelmora_harness.free_port()
        server = zelmora_mail.prepare(self, accounts=("user",),
                                      imap={"SpamLearnURL": "http://127.0.0.1:%d" % port})
        zelmora_mail.start(self, server)
        self.assertTrue(self.deliver(server).startswith("250"))
        self.inbox(server, "user")
        with imaplib.IMAP4("127.0.0.1", server.imap_port) as imap:
            imap.login("user", zelmora_mail.PASSWORD)
            imap.create("Junk")
            imap.select("INBOX")
            self.assertEqual(imap.copy("1", "Junk")[0], "OK")
        self.assertIsNotNone(server.wait_for_log(r"spam learning report to .* failed"),
                             server.log_text())
        self.assertEqual(len(self.inbox(server, "user", mailbox="Junk")), 1)


class OpenDKIMTest(MilterCase):
    """OpenDKIM's milter signs in the SMTP transaction; dkimpy verifies what arrives."""

    def test_opendkim_signature_verifies(self):
        opendkim = OpenDKIM(self, DOMAIN)
        server = self.start_with(opendkim.address)
        text = TEXT + "a long line " * 20 + "\r\n\r\ntrailing text\r\n"
        reply = self.deliver(server, text)
        self.assertTrue(reply.startswith("250"), reply)
        (message,) = self.inbox(server, "user")
        # Inserted at the top of the client's header block, its folding kept as CR LF.
        self.assertRegex(message, r"\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/simple; "
                         r"d=mail\.zelmora\.test;\r\n\ts=milter;")
        verified = dkim_verifies(message.encode("latin-1"), opendkim.record)
        if verified is None:
            self.skipTest("python3-dkim is not installed")
        self.assertTrue(verified, message)


if __name__ == "__main__":
    zelmora_harness.main()
