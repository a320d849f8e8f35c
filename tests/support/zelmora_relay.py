"""What the relaying tests share: the sending server ("A", main domain mail.zelmora.test on
127.0.0.1), the receiving server ("B", domain remote.test on 127.0.0.3), the fake name server
that joins them, queue files written by hand and the delivery reports that come back. Retry
delays are one second; no server may write a "+++" line."""

import email
import email.policy
import os
import re
import time

import zelmora_harness
import zelmora_mail as mail
import zelmora_peers as peers
from zelmora_dns import FakeNameServer

SENDER = "sender@" + mail.DOMAIN
# The size of the blocks the server reads a queued text in (one write each).
TRANSFER_BLOCK = 65536
REMOTE = "remote.test"
REMOTE_ADDRESS = "127.0.0.3"
# Retries after one second, connections given up after one, and every dialogue line logged.
QUICK = {"DelayFailedRecipient": "1", "DelayFailedFrom": "1", "DelayFailedTime": "1",
         "ConnectTimeout": "1", "LogLevel": "5"}
RECEIVED = (rb"Received: from [^\r\n]*\r\n  by %s \(Zelmora SMTP [^)\r\n]*\)\r\n"
            rb"  with (E?SMTPS?A?) id \d+[^\r\n]*\r\n")


def remote_dns(mx_address=REMOTE_ADDRESS, extra=None, flaky=False):
    """Names of the tests: remote.test MX mx.remote.test at `mx_address`; the sender's own
    domain at 127.0.0.1 (for reports coming back); the client's HELO name."""
    addresses = {"mx.remote.test": [mx_address], mail.DOMAIN: ["127.0.0.1"],
                 "client.test": ["127.0.0.1"]}
    exchangers = {REMOTE: [(10, "mx.remote.test")]}
    for name, (address, mx_host) in (extra or {}).items():
        addresses[mx_host] = [address]
        exchangers[name] = [(10, mx_host)]
    return (peers.FlakyNameServer if flaky else FakeNameServer)(addresses, exchangers)


def exact_filler(length):
    """Lines of 'f' with CR LF, exactly `length` bytes in all (at least 2)."""
    lines = []
    while length > 0:
        size = min(length, 80)
        if length - size == 1:  # never leave a single byte: a line needs its CR LF
            size -= 1
        lines.append(b"f" * (size - 2) + b"\r\n")
        length -= size
    return b"".join(lines)


def head(subject):
    """Headers the server would otherwise add itself."""
    return ("Subject: %s\r\nDate: Sat, 01 Feb 2020 10:00:00 +0000\r\n"
            "Message-ID: <%s@client.test>\r\n\r\n" % (subject, subject.replace(" ", "-"))
            ).encode("ascii")


def stamp():
    """Now, as envelope lines write it."""
    return time.strftime("%d-%m-%Y %H:%M:%S", time.gmtime())


def write_queue_file(server, file_id, recipients, text, flags="_F__", trusted=True):
    """A queue file as the server writes it, placed before the server starts (so no SMTP
    check runs on its recipients). Flags are the DFYR notification letters."""
    now = stamp()
    head = "P I %s 0000 ____ ____ <%s>\r\n" % (now, SENDER)
    head += "O H%s\r\n" % ("T" if trusted else "")
    for recipient in recipients:
        head += "R W %s 0000 ____ %s <%s>\r\n" % (now, flags, recipient)
    path = server.path("Queue", "%d.msg" % file_id)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(head.encode("ascii") + b"\r\n" + text)
    return path


class Report:
    """A delivery report found in an INBOX."""

    def __init__(self, raw):
        message = email.message_from_bytes(raw, policy=email.policy.default)
        self.raw = raw
        self.parts = list(message.iter_parts())
        self.text = self.parts[0].get_content()
        self.actions = {}
        for block in self.parts[1].get_payload()[1:]:
            recipient = str(block["Final-Recipient"]).split(";", 1)[1].strip()
            self.actions[recipient] = str(block["Action"])
        self.reporter = str(self.parts[1].get_payload()[0]["Reporting-MTA"])


def delivery_reports(server, account="sender"):
    reports = []
    for raw in mail.inbox_messages(mail.inbox_path(server, account)):
        if email.message_from_bytes(raw).get_content_type() == "multipart/report":
            reports.append(Report(raw))
    return reports


class RelayCase(zelmora_harness.ZelmoraTestCase):
    """Starting the sending server, the receiving server and submitting mail."""

    def sending_server(self, dns, smtp=None, queued=(), main=None):
        """Server A with the account "sender"; `queued` holds write_queue_file arguments
        for files placed before it starts; `main` main settings on top. A "Listener"
        PortNumber in `smtp` becomes its SMTP port."""
        settings = dict(QUICK)
        settings.update(smtp or {})
        server = mail.prepare(self, accounts=("sender",), smtp=settings, dns=dns, main=main)
        port = settings.get("Listener", {}).get("PortNumber")
        if port:
            server.smtp_port = int(port)
        for arguments in queued:
            write_queue_file(server, *arguments)
        return mail.start(self, server)

    def stop_servers(self):
        """Stops the servers started so far; none may have reported a broken invariant."""
        for instance in self._servers:
            instance.stop()
        for instance in self._servers:
            self.assertNotIn("+++", instance.console(), instance.base)

    def tearDown(self):
        self.stop_servers()

    def receiving_server(self, dns, relay_port, accounts=("user",)):
        """Server B: domain remote.test, listening on 127.0.0.3; its own reports go to
        127.0.0.1:relay_port (server A)."""
        server = mail.prepare(self, accounts=accounts, dns=dns,
                              smtp=dict(QUICK, RelayPort=str(relay_port),
                                        Listener={"Address": REMOTE_ADDRESS}))
        server.write_settings("Main", {"DomainName": REMOTE, "DNSServers": [dns.address],
                                       "DNSTimeout": "2", "LoginFailureDelay": "0"})
        server.start()
        self.assertIsNotNone(server.wait_for_log(r"SYSTEM.*server remote\.test initiated"),
                             server.console())
        self.assertTrue(peers.answers(REMOTE_ADDRESS, server.smtp_port), server.console())
        return server

    def submit(self, server, recipients, text, notify=None):
        """Sends `text` from SENDER over SMTP; every reply must be a success."""
        with mail.SMTPConversation(server.smtp_port) as client:
            self.assertTrue(client.command("EHLO client.test").startswith("250"))
            self.assertTrue(client.command("MAIL FROM:<%s>" % SENDER).startswith("250"))
            for recipient in recipients:
                option = " NOTIFY=%s" % notify if notify else ""
                answer = client.command("RCPT TO:<%s>%s" % (recipient, option))
                self.assertTrue(answer.startswith("250"), answer)
            self.assertTrue(client.command("DATA").startswith("354"))
            client.send(mail.dot_stuff(text) + b".\r\n")
            answer = client.reply()
            self.assertTrue(answer.startswith("250"), answer)

    def wait_for_reports(self, server, count=1):
        reports = mail.wait_until(lambda: len(delivery_reports(server)) >= count and
                                  delivery_reports(server))
        self.assertTrue(reports, "no delivery report reached the sender\n" + server.log_text())
        return reports

    def count_in_log(self, server, pattern):
        return len(re.findall(pattern, server.log_text()))

    def wait_for_log_count(self, server, pattern, count, timeout=zelmora_harness.DEFAULT_TIMEOUT):
        found = mail.wait_until(lambda: self.count_in_log(server, pattern) >= count, timeout)
        self.assertTrue(found, "%r logged fewer than %d times\n%s" % (
            pattern, count, server.log_text()[-6000:]))

    def assert_queue_empties(self, server, timeout=zelmora_harness.DEFAULT_TIMEOUT):
        self.assertTrue(mail.wait_for_empty_queue(server, timeout), "left in the queue: %s\n%s" % (
            mail.queue_files(server), server.log_text()[-6000:]))
