"""ManageSieve (the SIEVE module) against the real binary with two independent clients:
Debian's sieve-connect, over STARTTLS with the server's certificate checked, and
python3-sievelib's managesieve client. They upload, list, activate, fetch, rename and delete
scripts; a script with a fault is refused with its line and reason, as is a vacation :from
that is not the account's; the scripts end up as files in the account's folder. Hostile input (an oversized literal, garbage before login)
gets a clear answer and the connection closes, with nothing stored."""

import base64
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
from sievelib.managesieve import Client  # noqa: E402  (python3-sievelib)

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

USER = "filterer"
CLIENT_TIMEOUT = 60

VACATION = ('require ["vacation", "fileinto"];\r\n'
            'if header :contains "subject" "lists" { fileinto "Lists"; stop; }\r\n'
            'vacation :days 3 :subject "Away" "I am away.";\r\n')
SPAM = 'require "fileinto";\r\nif header :contains "X-Spam" "yes" {\r\n  fileinto "Junk";\r\n}\r\n'
# The second line uses fileinto without requiring it.
FAULTY = 'keep;\r\nfileinto "Junk";\r\n'
FAULT = 'line 2: fileinto needs require "fileinto"'


class ManageSieveTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.srv = mail.start(self, mail.prepare(self, accounts=(USER,)))
        self.port = self.srv.ports["SIEVE"]
        self.assertIsNotNone(self.srv.wait_for_greeting(self.port), self.srv.console())
        self.work = tempfile.mkdtemp(prefix="zelmora-sieve-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])

    def script_folder(self):
        return self.srv.path("Accounts", USER + ".macnt", "sieve")

    def local(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        return path

    def sieve_connect(self, *action):
        """sieve-connect with STARTTLS and the test certificate checked; (exit code, output)."""
        result = subprocess.run(
            ["sieve-connect", "--nosrv", "--server", "127.0.0.1", "--port", str(self.port),
             "--user", USER, "--passwordfd", "0", "--authmech", "PLAIN", "--noclearchan",
             "--tlscafile", self.srv.tls_certificate] + list(action),
            input=mail.PASSWORD + "\n", capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        return result.returncode, result.stdout + result.stderr

    def sievelib(self):
        client = Client("127.0.0.1", self.port)
        Client.read_timeout = CLIENT_TIMEOUT
        client.errmsg = b""  # set only by a refusal; the assertions below show it
        self.assertTrue(client.connect(USER, mail.PASSWORD, authmech="PLAIN"), client.errmsg)
        # Not LOGOUT: the server is stopped before the clean-ups, and sievelib then reads its
        # reply for ever.
        self.addCleanup(lambda: client.sock.close())
        return client

    def test_sieve_connect_over_starttls(self):
        code, out = self.sieve_connect("--upload", "--localsieve", self.local("v", VACATION),
                                       "--remotesieve", "vacation")
        self.assertEqual(code, 0, out)
        code, out = self.sieve_connect("--upload", "--localsieve", self.local("s", SPAM),
                                       "--remotesieve", "spam")
        self.assertEqual(code, 0, out)
        code, out = self.sieve_connect("--activate", "--remotesieve", "vacation")
        self.assertEqual(code, 0, out)
        code, out = self.sieve_connect("--list")
        self.assertEqual(code, 0, out)
        self.assertEqual(out.splitlines(), ['"spam"', '"vacation" ACTIVE'])
        fetched = os.path.join(self.work, "fetched")
        code, out = self.sieve_connect("--download", "--remotesieve", "vacation",
                                       "--localsieve", fetched)
        self.assertEqual(code, 0, out)
        with open(fetched, encoding="utf-8", newline="") as handle:
            self.assertEqual(handle.read(), VACATION)
        # The active one stays; another goes.
        code, out = self.sieve_connect("--delete", "--remotesieve", "vacation")
        self.assertNotEqual(code, 0, out)
        code, out = self.sieve_connect("--delete", "--remotesieve", "spam")
        self.assertEqual(code, 0, out)
        # A faulty script is refused with its line, and not stored.
        code, out = self.sieve_connect("--upload", "--localsieve", self.local("f", FAULTY),
                                       "--remotesieve", "faulty")
        self.assertNotEqual(code, 0, out)
        # It shows the reply as it came, quotes escaped.
        self.assertIn('NO "%s"' % FAULT.replace('"', '\\"'), out)
        self.assertEqual(sorted(os.listdir(self.script_folder())), ["active", "vacation.sieve"])
        with open(os.path.join(self.script_folder(), "active"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "vacation")
        # The login went over TLS, and the credentials never reached the log.
        log = self.srv.log_text()
        self.assertRegex(log, r"SIEVE.*TLS")
        self.assertNotIn(mail.PASSWORD, log)
        self.assertNotIn(base64.b64encode(("\0%s\0%s" % (USER, mail.PASSWORD)).encode()).decode(),
                         log)

    def test_sievelib_manages_scripts(self):
        client = self.sievelib()
        self.assertIn("vacation", client.get_sieve_capabilities())
        self.assertTrue(client.havespace("rules", len(SPAM)), client.errmsg)
        self.assertFalse(client.havespace("rules", 10 ** 6))
        self.assertEqual(client.errcode, b"QUOTA/MAXSIZE")
        self.assertTrue(client.putscript("rules", SPAM), client.errmsg)
        self.assertTrue(client.putscript("out of office", VACATION), client.errmsg)
        self.assertFalse(client.putscript("faulty", FAULTY))
        # sievelib keeps the text as it came, quotes escaped, and strips every quote at its
        # ends (the escaped one at the end too).
        self.assertEqual(client.errmsg.decode(), FAULT.replace('"', '\\"').rstrip('"'))
        self.assertTrue(client.checkscript(VACATION), client.errmsg)
        self.assertFalse(client.checkscript(FAULTY))
        self.assertTrue(client.setactive("out of office"), client.errmsg)
        self.assertEqual(client.listscripts(), ("out of office", ["rules"]))
        # sievelib joins the lines with LF and drops the last line end; sieve-connect's
        # download is compared byte for byte.
        self.assertEqual(client.getscript("rules"), SPAM.replace("\r\n", "\n").rstrip("\n"))
        self.assertTrue(client.renamescript("out of office", "away"), client.errmsg)
        self.assertFalse(client.renamescript("rules", "away"))
        self.assertEqual(client.errcode, b"ALREADYEXISTS")
        self.assertFalse(client.deletescript("away"))
        self.assertEqual(client.errcode, b"ACTIVE")
        self.assertTrue(client.setactive(""), client.errmsg)
        self.assertTrue(client.deletescript("away"), client.errmsg)
        self.assertIsNone(client.getscript("away"))
        self.assertEqual(client.errcode, b"NONEXISTENT")
        self.assertEqual(client.listscripts(), (None, ["rules"]))
        # What another session sees is what is stored.
        other = self.sievelib()
        self.assertEqual(other.listscripts(), (None, ["rules"]))
        self.assertEqual(sorted(os.listdir(self.script_folder())), ["active", "rules.sieve"])
        client.logout()

    def test_vacation_from_must_be_an_address_of_the_account(self):
        # Another account's address (or any stranger's) is refused with the reason; the
        # account's own and its SendAs addresses are taken.
        mail.run_admin(self.srv.base, "account-set", USER, "SendAs=sales@" + mail.DOMAIN)
        client = self.sievelib()
        foreign = ('require "vacation";\r\nvacation :from "CEO <postmaster@%s>" "Away.";\r\n'
                   % mail.DOMAIN)
        self.assertFalse(client.putscript("away", foreign))
        self.assertIn("is not one address this account may send as", client.errmsg.decode())
        self.assertIn("line 2", client.errmsg.decode())
        self.assertFalse(client.checkscript(foreign))
        for own in ("%s@%s" % (USER, mail.DOMAIN), "Sales <sales@%s>" % mail.DOMAIN):
            with self.subTest(own=own):
                text = 'require "vacation";\r\nvacation :from "%s" "Away.";\r\n' % own.replace(
                    '"', '\\"')
                self.assertTrue(client.putscript("away", text), client.errmsg)
        self.assertEqual(client.listscripts(), (None, ["away"]))

    def raw(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=CLIENT_TIMEOUT)
        self.addCleanup(sock.close)
        reader = sock.makefile("rb")
        self.addCleanup(reader.close)
        greeting = []
        while not greeting or not greeting[-1].startswith(b"OK"):
            line = reader.readline()
            self.assertTrue(line, greeting)
            greeting.append(line)
        return sock, reader

    def test_hostile_input_is_answered_and_ends_the_session(self):
        cases = [
            # (what is sent, the lines that must come back before the server closes)
            (b"AUTHENTICATE \"PLAIN\" {99999999}\r\n", [b'BYE "literal too large"\r\n']),
            (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03\x01\x02\x00\r\nUSER a\r\nPASS b\r\n",
             [b'NO "arguments are strings or numbers"\r\n',
              b'NO "arguments are separated by blanks"\r\n',
              b'NO "a command starts with its name"\r\n',
              b'NO "arguments are strings or numbers"\r\n',
              b'NO "arguments are strings or numbers"\r\n',
              b'BYE "too many bad commands"\r\n']),
        ]
        for sent, expected in cases:
            with self.subTest(sent=sent[:30]):
                sock, reader = self.raw()
                sock.sendall(sent)
                for line in expected:
                    self.assertEqual(reader.readline(), line)
                self.assertEqual(reader.readline(), b"")  # closed
        self.assertFalse(os.path.exists(self.script_folder()))


if __name__ == "__main__":
    zelmora_harness.main()
