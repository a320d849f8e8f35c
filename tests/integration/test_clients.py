"""Real mail clients against the real server: smtplib, swaks, curl and mutt send over SMTP;
poplib, curl, fetchmail and mutt read over POP3. Every message must arrive with its text
unchanged (lines starting with a dot included), and readers that delete leave an empty INBOX.
A client whose program is not installed is skipped with the reason."""

import glob
import os
import poplib
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

USER = "user@" + mail.DOMAIN
SENDER = "sender@client.test"
CLIENT_TIMEOUT = 60


def normalised(data):
    return data.replace(b"\r\n", b"\n")


def body_for(label):
    return ("first line from %s\n.a line with a leading dot\n..two dots\nlast line\n" % label)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=CLIENT_TIMEOUT, **kwargs)


class ClientsTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.mail_server = mail.start(self, mail.prepare(self, accounts=("user", "other")))
        self.scratch = tempfile.mkdtemp(prefix="zelmora-clients-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    # ---- Senders ---------------------------------------------------------------------------

    def send_smtplib(self, subject, body):
        with smtplib.SMTP("127.0.0.1", self.mail_server.smtp_port, local_hostname="client.test",
                          timeout=CLIENT_TIMEOUT) as client:
            text = "Subject: %s\r\n\r\n%s" % (subject, body.replace("\n", "\r\n"))
            self.assertEqual(client.sendmail(SENDER, [USER], text), {})

    def send_swaks(self, subject, body):
        self.require("swaks")
        result = run(["swaks", "--server", "127.0.0.1", "--port", str(self.mail_server.smtp_port),
                      "--helo", "client.test", "--from", SENDER, "--to", USER,
                      "--header", "Subject: " + subject, "--body", body,
                      "--timeout", str(CLIENT_TIMEOUT)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def send_curl(self, subject, body):
        self.require("curl")
        source = os.path.join(self.scratch, "curl-message")
        with open(source, "w") as handle:
            handle.write("Subject: %s\r\n\r\n%s" % (subject, body.replace("\n", "\r\n")))
        result = run(["curl", "-sS", "--max-time", str(CLIENT_TIMEOUT),
                      "smtp://127.0.0.1:%d/client.test" % self.mail_server.smtp_port,
                      "--mail-from", SENDER, "--mail-rcpt", USER, "--upload-file", source])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def mutt_settings(self):
        folder = os.path.join(self.scratch, "mutt")
        os.makedirs(folder, exist_ok=True)
        settings = os.path.join(folder, "muttrc")
        with open(settings, "w") as handle:
            handle.write("\n".join([
                'set smtp_url="smtp://127.0.0.1:%d/"' % self.mail_server.smtp_port,
                'set from="%s"' % SENDER, 'set hostname="client.test"', 'set record=""',
                # STARTTLS on both protocols, the server's certificate checked.
                "set ssl_starttls=yes", "set ssl_force_tls=yes",
                'set ssl_ca_certificates_file="%s"' % self.mail_server.tls_certificate,
                'set pop_host="pop://127.0.0.1:%d"' % self.mail_server.pop_port,
                'set pop_user="user"', 'set pop_pass="%s"' % mail.PASSWORD, "set pop_delete=yes",
                'set folder="%s"' % folder, 'set spoolfile="%s/spool"' % folder,
                'set mbox="%s/mbox"' % folder, "set mbox_type=mbox", ""]))
        return folder, settings

    def send_mutt(self, subject, body):
        self.require("mutt")
        folder, settings = self.mutt_settings()
        result = run(["mutt", "-n", "-F", settings, "-s", subject, "--", USER],
                     input=body.encode(), env=dict(os.environ, HOME=folder))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_senders_deliver_the_text_unchanged(self):
        senders = [("smtplib", self.send_smtplib), ("swaks", self.send_swaks),
                   ("curl", self.send_curl), ("mutt", self.send_mutt)]
        for label, send in senders:
            with self.subTest(sender=label):
                subject = "sent by " + label
                send(subject, body_for(label))
                inbox = mail.inbox_path(self.mail_server, "user")
                self.assertTrue(mail.wait_until(lambda: mail.inbox_messages(inbox)),
                                "nothing arrived from " + label)
                stored = self.retrieve_with_poplib(delete=True)
                self.assertEqual(len(stored), 1, stored)
                self.assertIn(b"\nSubject: %s\n" % subject.encode(), normalised(stored[0]))
                # swaks adds blank lines of its own after the body.
                self.assertRegex(normalised(stored[0]).decode("latin-1"),
                                 r"\n\n" + re.escape(body_for(label)) + r"\n*$")

    # ---- Readers ---------------------------------------------------------------------------

    def retrieve_with_poplib(self, delete):
        client = poplib.POP3("127.0.0.1", self.mail_server.pop_port, timeout=CLIENT_TIMEOUT)
        try:
            self.assertTrue(client.getwelcome().startswith(b"+OK"))
            client.user("user")
            client.pass_(mail.PASSWORD)
            count, _ = client.stat()
            messages = []
            for number in range(1, count + 1):
                _, lines, _ = client.retr(number)
                messages.append(b"\r\n".join(lines) + b"\r\n")
                if delete:
                    client.dele(number)
        finally:
            client.quit()
        return messages

    def retrieve_with_curl(self):
        self.require("curl")
        base = "pop3://127.0.0.1:%d/" % self.mail_server.pop_port
        login = ["-sS", "--max-time", str(CLIENT_TIMEOUT), "-u", "user:" + mail.PASSWORD]
        # curl prefers SASL (AUTH PLAIN) to the greeting's APOP: the account keeps its hash.
        listing = run(["curl"] + login + [base])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        numbers = [line.split()[0] for line in listing.stdout.decode().splitlines() if line]
        messages = []
        for number in numbers:
            fetched = run(["curl"] + login + [base + number])
            self.assertEqual(fetched.returncode, 0, fetched.stderr)
            messages.append(fetched.stdout)
        return messages

    def retrieve_with_fetchmail(self):
        self.require("fetchmail")
        folder = os.path.join(self.scratch, "fetchmail")
        os.makedirs(folder, exist_ok=True)
        settings = os.path.join(folder, "fetchmailrc")
        with open(settings, "w") as handle:
            handle.write('set no syslog\npoll 127.0.0.1 protocol pop3 port %d timeout %d\n'
                         '  user "user" password "%s" is root here fetchall\n'
                         '  mda "/bin/sh -c \'cat > $(mktemp %s/message.XXXXXX)\'"\n'
                         '  sslproto ""\n' % (self.mail_server.pop_port, CLIENT_TIMEOUT,
                                              mail.PASSWORD, folder))
        os.chmod(settings, 0o600)
        result = run(["fetchmail", "-f", settings, "--pidfile", os.path.join(folder, "pid")],
                     env=dict(os.environ, HOME=folder))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        messages = []
        for name in sorted(glob.glob(os.path.join(folder, "message.*"))):
            with open(name, "rb") as handle:
                messages.append(handle.read())
        return messages

    def retrieve_with_mutt(self):
        # mutt reads only with a terminal; script(1) lends it one, the keys come from -e.
        self.require("mutt", "script")
        folder, settings = self.mutt_settings()
        spool = os.path.join(folder, "spool")
        open(spool, "w").close()
        command = "mutt -n -F %s -f %s -e 'push <fetch-mail><exit>'" % (settings, spool)
        result = run(["script", "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL,
                     env=dict(os.environ, HOME=folder, TERM="vt100"))
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])
        with open(spool, "rb") as handle:
            data = handle.read()
        return [part for part in re.split(rb"(?m)^From [^\n]*\n", data) if part]

    def test_readers_receive_what_was_sent(self):
        readers = [("poplib", lambda: self.retrieve_with_poplib(delete=True), True),
                   ("curl", self.retrieve_with_curl, False),
                   ("fetchmail", self.retrieve_with_fetchmail, True),
                   ("mutt", self.retrieve_with_mutt, True)]
        for label, retrieve, deletes in readers:
            with self.subTest(reader=label):
                self.retrieve_with_poplib(delete=True)  # start from an empty INBOX
                subjects = ["for %s %d" % (label, n) for n in range(2)]
                for subject in subjects:
                    self.send_smtplib(subject, body_for(subject))
                inbox = mail.inbox_path(self.mail_server, "user")
                self.assertTrue(mail.wait_until(lambda: len(mail.inbox_messages(inbox)) == 2))
                messages = [normalised(m) for m in retrieve()]
                self.assertEqual(len(messages), 2, messages)
                for subject in subjects:
                    # Some readers hand messages on in an order of their own.
                    (message,) = [m for m in messages
                                  if b"\nSubject: %s\n" % subject.encode() in m]
                    self.assertTrue(message.rstrip(b"\n").endswith(
                        b"\n\n" + body_for(subject).encode().rstrip(b"\n")), message)
                left = mail.inbox_messages(inbox)
                self.assertEqual(len(left), 0 if deletes else 2, "after " + label)


if __name__ == "__main__":
    zelmora_harness.main()
