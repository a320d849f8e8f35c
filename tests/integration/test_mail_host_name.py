"""MailHostName: the name mail programs and other servers reach the server by, apart from the
main domain (mail.zelmora.test). A server started with MailHostName = mail.example.test names
that host in its SMTP greeting and EHLO reply, its IMAP and POP3 greetings, the "by" of the
Received: line and the EHLO of a message it relays, the autoconfig file of the user port, the
MX, SRV and alias records `zelmora-admin dns-records` proposes, and its self-signed
certificate (read by openssl). The name is then changed on the General page and, by editing
Main.settings, with SIGHUP (back to the default, the main domain's name); each change holds at
once on new connections, the certificate included, with no restart."""

import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
import zelmora_relay as relaying  # noqa: E402
from zelmora_web import WebClient, exchange  # noqa: E402

FIRST = "mail.example.test"
SECOND = "smtp.example.test"
MASTER_PASSWORD = "master pass 1"


def certificate_names(pem):
    """The DNS names of a PEM certificate's subject alternative names, by openssl."""
    text = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName"], input=pem,
                          capture_output=True, text=True, check=True, timeout=60).stdout
    return re.findall(r"DNS:([^,\s]+)", text)


class MailHostNameTest(relaying.RelayCase):

    def setUp(self):
        super().setUp()
        self.dns = relaying.remote_dns()
        self.addCleanup(self.dns.stop)
        self.relay = peers.ScriptedRelay(self, relaying.REMOTE_ADDRESS)
        server = mail.prepare(self, accounts=("sender",), dns=self.dns,
                              smtp=dict(relaying.QUICK, RelayPort=str(self.relay.port)))
        # No certificate files: the server makes its own for MailHostName.
        server.write_settings("Main", {"DomainName": mail.DOMAIN, "MailHostName": FIRST,
                                       "DNSServers": [self.dns.address], "DNSTimeout": "2",
                                       "LoginFailureDelay": "0"})
        mail.run_admin(server.base, "account-password", "postmaster",
                       stdin=MASTER_PASSWORD + "\n")
        server.write_settings("Access", {"postmaster": ["Master"]})
        self.server_ = mail.start(self, server)

    # What each service says.

    def smtp_names(self):
        """The name in the greeting's first line and in the EHLO reply's first line."""
        with mail.SMTPConversation(self.server_.smtp_port) as client:
            ehlo = client.command("EHLO client.test")
            greeting = client.greeting
        return greeting.split()[0][4:], ehlo.split()[0][4:]

    def greeting(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
            return sock.makefile("rb").readline().decode("ascii")

    def autoconfig(self):
        query = urllib.parse.urlencode({"emailaddress": "sender@" + mail.DOMAIN})
        answer = exchange(self.server_.ports["HTTPUser"],
                          "GET /mail/config-v1.1.xml?%s HTTP/1.0\r\nHost: test\r\n\r\n" % query)
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertIn(b" 200 ", head.split(b"\r\n")[0], answer)
        provider = ElementTree.fromstring(body).find("emailProvider")
        return provider.findtext("domain"), {e.text for e in provider.iter("hostname")}

    def record_targets(self):
        """The targets of the MX, SRV (services offered) and CNAME lines of dns-records, run
        through the running server, by record type."""
        output = mail.run_admin(self.server_.base, "dns-records")
        targets = {}
        for line in output.splitlines():
            fields = line.split()
            if line.startswith(";") or len(fields) < 5:
                continue
            if fields[3] in ("MX", "SRV", "CNAME") and fields[-1] != ".":
                self.assertTrue(fields[0].endswith(mail.DOMAIN + "."), line)
                targets.setdefault(fields[3], set()).add(fields[-1])
        return targets

    def served_certificate(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.server_.ports["IMAPTLS"]),
                                      timeout=20) as raw:
            with context.wrap_socket(raw) as tls:
                return ssl.DER_cert_to_PEM_cert(tls.getpeercert(binary_form=True))

    def relayed(self, subject):
        """Relays one message; the relay's EHLO line and the Received: lines it got."""
        before = len(self.relay.texts())
        self.submit(self.server_, ["one@" + relaying.REMOTE],
                    relaying.head(subject) + b"text\r\n")
        texts = self.relay.wait_for_texts(before + 1)
        self.assertEqual(len(texts), before + 1, self.server_.log_text()[-4000:])
        session = next(s for s in reversed(self.relay.sessions) if s.texts)
        return session.commands[0], texts[-1]

    def assert_named(self, host):
        self.assertEqual(self.smtp_names(), (host, host))
        self.assertEqual(self.greeting(self.server_.imap_port),
                         "* OK Zelmora IMAP Server 1.0b5 at %s ready\r\n" % host)
        self.assertRegex(self.greeting(self.server_.pop_port),
                         r"^\+OK Zelmora POP3 Server 1\.0b5 ready <\d+\.\d+@%s>\r\n$"
                         % re.escape(host))
        # The documents keep the address's domain, and send the program to the host.
        self.assertEqual(self.autoconfig(), (mail.DOMAIN, {host}))
        self.assertEqual(self.record_targets(),
                         {"MX": {host + "."}, "SRV": {host + "."}, "CNAME": {host + "."}})
        self.assertEqual(certificate_names(self.served_certificate()), [host])
        ehlo, text = self.relayed("to " + host)
        self.assertEqual(ehlo, "EHLO " + host)
        self.assertRegex(text, rb"Received: from client\.test [^\r\n]*\r\n  by %s \(Zelmora"
                         % re.escape(host).encode())

    def test_named_at_start_then_renamed_on_the_page_and_by_the_file(self):
        self.assert_named(FIRST)

        web = WebClient(self.server_.ports["HTTP"], "postmaster", MASTER_PASSWORD)
        page = web.get("/Settings/General.html")
        self.assertIn('NAME="MailHostName" VALUE="%s"' % FIRST, page.body)
        refused = web.post("/Settings/General.html", {"MailHostName": "smtp example.test"})
        self.assertNotEqual(refused.result(), "Updated")
        self.assertEqual(self.smtp_names(), (FIRST, FIRST))
        self.assertEqual(web.post("/Settings/General.html", {"MailHostName": SECOND}).result(),
                         "Updated")
        with open(self.server_.path("Settings", "Main.settings"), encoding="ascii") as handle:
            main = handle.read()
        self.assertRegex(main, r"MailHostName = %s;" % re.escape(SECOND))
        self.assert_named(SECOND)

        # Emptied in the file and read again on SIGHUP: the main domain's name.
        with open(self.server_.path("Settings", "Main.settings"), "w", encoding="ascii") as out:
            out.write(re.sub(r"MailHostName = [^;]*;", 'MailHostName = "";', main))
        self.server_.process.send_signal(signal.SIGHUP)
        # The new name's certificate is made and loaded, then SIGHUP's reload loads it again.
        self.assertIsNotNone(self.server_.wait_for_log(
            r"(?s)SIGHUP received.*self-signed TLS certificate made for %s.*"
            r"TLS certificate \S+ loaded.*TLS certificate \S+ loaded" % re.escape(mail.DOMAIN)))
        self.assert_named(mail.DOMAIN)
        self.assertNotIn("+++", self.server_.console())


if __name__ == "__main__":
    zelmora_harness.main()
