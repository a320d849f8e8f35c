"""IPv6 clients against the real binary, all over the loopback address ::1: SMTP in with the
client's address literal in the "Received:" line and the log, IP list ranges in IPv6 form set
through the administration web page (itself reached over ::1) deciding whether a ::1 client is
served, POP3 and IMAP logins recorded with the IPv6 address, the limit per address counting
an IPv6 client by its /64, and the default listener taking IPv4 and IPv6 clients on one port.

The EHLO name of the SMTP clients is unknown to the fake name server, so that the "Received:"
line names the client by its address whatever the name checks look up."""

import imaplib
import os
import poplib
import re
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

IPV6 = "::1"
ADMIN_PASSWORD = "admin pass 6"
HELO = "nowhere.test"


def deliver(port, source, subject):
    """Delivers one message to user@DOMAIN from `source` over SMTP; the final reply."""
    with mail.SMTPConversation(port, source=source) as smtp:
        assert smtp.greeting.startswith("220"), smtp.greeting
        smtp.command("EHLO " + HELO)
        return smtp.deliver("sender@client.test", ["user@" + mail.DOMAIN],
                            ("Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject)).encode())


def delivered(server, subject):
    """The INBOX text of the message with `subject`, once it is there; None otherwise."""
    path = mail.inbox_path(server, "user")

    def find():
        content = mail.settled_content(path)
        if content is None:
            return None
        for message in mail.inbox_messages(path):
            text = message.decode("latin-1")
            if "Subject: %s\r\n" % subject in text:
                return text
        return None
    return zelmora_harness.wait_until(find)


def account_info(server, account):
    with open(server.path("Accounts", account + ".macnt", "account.info"),
              encoding="latin-1") as handle:
        return handle.read()


class IPv6Test(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer({"mx.remote.test": ["192.0.2.25"]},
                                  {"remote.test": [(10, "mx.remote.test")]})
        self.addCleanup(self.dns.stop)

    def start(self, listen=IPV6, web=None):
        """A server on `listen` with the account "user" and, given `web` (the HTTP settings
        beyond the listeners), the web server with a Master login for postmaster."""
        server = mail.prepare(self, dns=self.dns, listen=listen)
        if web is not None:
            mail.run_admin(server.base, "account-password", "postmaster",
                           stdin=ADMIN_PASSWORD + "\n")
            server.write_settings("Access", {"postmaster": ["Master"]})
            server.ports["HTTP"] = zelmora_harness.free_port()
            server.ports["HTTPUser"] = zelmora_harness.free_port()
            settings = {"AdminListener": server.listener_settings(server.ports["HTTP"]),
                        "UserListener": server.listener_settings(server.ports["HTTPUser"])}
            for key, value in web.items():
                if key in settings:
                    settings[key].update(value)
                else:
                    settings[key] = value
            server.write_settings("HTTP", settings)
        return mail.start(self, server)

    def test_smtp_in_names_the_ipv6_client_by_its_literal(self):
        server = self.start()
        self.assertTrue(deliver(server.smtp_port, IPV6, "over six").startswith("250"))
        text = delivered(server, "over six")
        self.assertIsNotNone(text, server.console())
        # RFC 5321 4.4: the TCP-info of an IPv6 client is its IPv6 address literal.
        self.assertIn("Received: from [IPv6:::1] (HELO %s)\r\n" % HELO, text)
        # Log lines of the session name the client the same way.
        self.assertIsNotNone(server.wait_for_log(r"SMTP[^(\r\n]*\(\[IPv6:::1\]\)"))
        # An IPv6 address takes IPv6 clients only.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", server.smtp_port), timeout=5).close()

    def test_ipv6_ranges_set_on_the_web_page_decide_for_a_ipv6_client(self):
        server = self.start(web={})
        web = WebClient(server.ports["HTTP"], "postmaster", ADMIN_PASSWORD, host=IPV6)
        page = "/Settings/IPAddresses.html"
        self.assertEqual(web.get(page).status, 200)
        # (black list text, whether ::1 is refused)
        cases = [
            ("2001:db8::/32 ; somebody else\r\n", False),
            ("::/127 ; ::0 and ::1\r\n", True),
            ("[::1] - ::ffff\r\n", True),
            ("::2 - ::ffff\r\n", False),
            ("127.0.0.1\r\n", False),
            ("::1/128\r\n10.0.0.0/8\r\n", True),
        ]
        for text, refused in cases:
            with self.subTest(text=text):
                answer = web.post(page, {"BlackListed": text, "ClientHosts": "2001:db8:c::/48\r\n",
                                         "RBLDomain": ""})
                self.assertEqual(answer.status, 200)
                self.assertNotIn("*ERROR*", answer.body)
                shown = text.split("\r\n")[0].replace(" ", "&#32;")
                self.assertIn("<textarea name=\"BlackListed\" rows=\"8\" cols=\"40\">" + shown,
                              answer.body)
                with open(server.path("Settings", "BlackListed.data"), "rb") as stored:
                    self.assertEqual(stored.read(), text.encode())
                with mail.SMTPConversation(server.smtp_port, source=IPV6) as smtp:
                    self.assertEqual("you again" in smtp.greeting, refused, smtp.greeting)
                    smtp.command("EHLO " + HELO)
                    self.assertTrue(smtp.command("MAIL FROM:<a@client.test>").startswith("250"))
                    reply = smtp.command("RCPT TO:<b@remote.test>")
                    self.assertTrue(reply.startswith("591" if refused else "250"), reply)
        # A malformed IPv6 entry is marked where reading stopped, and the list stays.
        answer = web.post(page, {"BlackListed": "2001:db8:::1\r\n", "ClientHosts": "",
                                 "RBLDomain": ""})
        self.assertIn("*ERROR*2001:db8:::1", answer.body)
        with open(server.path("Settings", "BlackListed.data"), "rb") as stored:
            self.assertEqual(stored.read(), cases[-1][0].encode())

    def test_pop3_and_imap_logins_over_ipv6(self):
        server = self.start()
        self.assertTrue(deliver(server.smtp_port, IPV6, "to read").startswith("250"))
        self.assertIsNotNone(delivered(server, "to read"))
        pop = poplib.POP3(IPV6, server.pop_port, timeout=30)
        try:
            pop.user("user")
            self.assertTrue(pop.pass_(mail.PASSWORD).startswith(b"+OK"))
            self.assertEqual(pop.stat()[0], 1)
        finally:
            pop.quit()
        imap = imaplib.IMAP4(IPV6, server.imap_port, timeout=30)
        try:
            self.assertEqual(imap.login("user", mail.PASSWORD)[0], "OK")
            status, data = imap.select("INBOX")
            self.assertEqual((status, data[0]), ("OK", b"1"))
        finally:
            imap.logout()
        self.assertIsNotNone(server.wait_for_log(r"IMAP[^(\r\n]*\(\[IPv6:::1\]\)"))
        # The login is recorded in the account's info, in RFC 5952 form, by the time the
        # account closes.
        self.assertEqual(server.stop(), 0)
        self.assertRegex(account_info(server, "user"), r'"#LastAddress" = "?::1"?;')

    def test_the_limit_per_address_counts_an_ipv6_client_by_its_slash_64(self):
        # Loopback is spared the limit unless LimitLoopback says otherwise; ::1 then stands for
        # an IPv6 client whose /64 (::/64) already holds the one channel it may have.
        server = self.start(web={"AdminListener": {"MaxChannelsPerAddress": "1"},
                                 "LimitLoopback": True})
        port = server.ports["HTTP"]
        web = WebClient(port, "postmaster", ADMIN_PASSWORD, host=IPV6)
        self.assertEqual(web.get("/Settings/IPAddresses.html").status, 200)
        # A session waiting for its request holds the channel; the acceptor takes connections
        # in order, so the next one is counted against it.
        holder = socket.create_connection((IPV6, port), timeout=30)
        self.addCleanup(holder.close)
        with socket.create_connection((IPV6, port), timeout=30) as second:
            second.settimeout(10)  # a served session would wait far longer for its request
            self.assertEqual(second.recv(4096), b"", "turned away and closed at once")
        holder.close()
        # The place is given back when the session ends.
        self.assertTrue(zelmora_harness.wait_until(
            lambda: web.get("/Settings/IPAddresses.html").status == 200))

    def test_the_default_listener_takes_both_families(self):
        server = mail.prepare(self, dns=self.dns)
        # The SMTP listener without an "Address": "::" with both families on one socket.
        server.write_settings("SMTP", {"Listener": {"PortNumber": str(server.smtp_port)}})
        mail.start(self, server)
        for source, literal in (("127.0.0.1", "[127.0.0.1]"), (IPV6, "[IPv6:::1]")):
            with self.subTest(source=source):
                subject = "from " + source
                self.assertTrue(deliver(server.smtp_port, source, subject).startswith("250"))
                text = delivered(server, subject)
                self.assertIsNotNone(text, server.console())
                self.assertIn("Received: from %s (HELO %s)\r\n" % (literal, HELO), text)
        self.assertIsNotNone(server.wait_for_log(r"SMTP[^\r\n]*\(\[127\.0\.0\.1\]\)"))


if __name__ == "__main__":
    zelmora_harness.main()
