"""The zelmora-admin command on a base directory: round trips of domains and accounts, the
password and switches it writes, the values it refuses, the queue listing and its command line;
and on a running server, over the control socket: commands that take effect at once (an account
made, given a password and rights logs in over POP3, IMAP and the web without a restart), queue
delete and retry on messages held for a refusing relay, a client of another user refused, an
oversize request refused without harm, a crash-stale socket replaced at the next start, and a
restore still refused while the server runs."""

import imaplib
import os
import poplib
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_web import WebClient, read_until_closed  # noqa: E402

INITIATED = r"SYSTEM.*server \S+ initiated"
SOCKET = "Server.socket"
RELAY_ADDRESS = "127.0.0.3"
HOUR = {"DelayFailedRecipient": "3600", "DelayFailedFrom": "3600", "DelayFailedTime": "3600",
        "MaxAttemptsTime": "86400", "LogLevel": "5"}
NOBODY = 65534


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


class AdminTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.base_server = self.server()
        os.makedirs(self.base_server.base, exist_ok=True)

    def admin(self, *args, stdin="", code=0, env_base=False):
        command = [admin_binary()] + ([] if env_base else ["--ZelmBase", self.base_server.base])
        environment = dict(os.environ)
        if env_base:
            environment["ZelmBase"] = self.base_server.base
        result = subprocess.run(command + list(args), input=stdin, capture_output=True,
                                text=True, timeout=60, env=environment)
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)
        return result

    def test_account_round_trip(self):
        first = self.admin("account-create", "alice")
        # The first run makes the postmaster, prints its first password once and says which
        # owner-only file keeps it.
        first_password = self.base_server.path("Accounts", "postmaster.macnt",
                                               "first-password.txt")
        with open(first_password, encoding="ascii") as handle:
            password = handle.read().strip()
        self.assertEqual(os.stat(first_password).st_mode & 0o777, 0o600)
        self.assertIn("first password is " + password, first.stdout + first.stderr)
        self.assertIn(first_password, first.stdout + first.stderr)
        self.admin("account-create", "bob", "mbox")
        self.assertEqual(self.admin("accounts").stdout,
                         "alice\tfolder\nbob\tmbox\npostmaster\tfolder\n")
        self.admin("account-password", "alice", stdin="pass word\n")
        settings = self.base_server.path("Accounts", "alice.macnt", "account.settings")
        with open(settings, encoding="latin-1") as handle:
            text = handle.read()
        self.assertRegex(text, r'PasswordHash = "?\$y\$')
        self.assertNotIn("pass word", text)
        self.assertEqual(os.stat(settings).st_mode & 0o077, 0)  # readable by its owner only
        self.admin("account-remove", "alice")
        self.admin("account-remove", "bob", env_base=True)
        self.assertEqual(self.admin("accounts").stdout, "postmaster\tfolder\n")
        failed = self.admin("account-remove", "alice", code=1)
        self.assertIn("unknown user account", failed.stderr)

    def test_domain_round_trip(self):
        self.admin("domain-create", "second.test")
        self.admin("account-create", "carol@second.test")
        self.assertEqual(self.admin("domains").stdout, "second.test\n")
        self.admin("domain-rename", "second.test", "third.test")
        self.assertEqual(self.admin("accounts", "third.test").stdout, "carol\tfolder\n")
        self.admin("domain-remove", "third.test", "--force")
        self.assertEqual(self.admin("domains").stdout, "")

    def test_restore_refused_and_unreachable_socket_while_a_server_runs(self):
        self.admin("account-create", "dave")
        archive = os.path.join(self.base_server.root, "base.tar")
        self.admin("backup", archive)
        server = self.server(base=self.base_server.base)
        server.start()
        self.assertIsNotNone(server.wait_for_log(INITIATED), server.console())
        # A restore never writes over the base of a running server (that base is not empty).
        refused = self.admin("restore", archive, code=1)
        self.assertRegex(refused.stderr, "a server is running|is not empty")
        # Without its socket the running server cannot be reached: nothing changes.
        os.unlink(self.base_server.path(SOCKET))
        refused = self.admin("account-remove", "dave", code=3)
        self.assertIn("a server is running", refused.stderr)
        self.assertIn("Server.socket cannot be reached", refused.stderr)
        self.assertTrue(os.path.isdir(self.base_server.path("Accounts", "dave.macnt")))
        self.assertEqual(server.stop(), 0)
        self.admin("account-remove", "dave")

    def test_refused_values_write_nothing(self):
        self.admin("account-create", "erin")
        self.admin("domain-create", "second.test")
        self.admin("account-set", "erin", "MaxAccountSize=5000", "AccountEnabled=YES")
        account = self.base_server.path("Accounts", "erin.macnt", "account.settings")
        domain = self.base_server.path("Domains", "second.test", "DOMAIN.settings")
        cases = [
            (("account-set", "erin", "MaxAccountSize=abc"),
             "MaxAccountSize must be a whole number"),
            (("account-set", "erin", "AccountEnabled=maybe"), "AccountEnabled must be YES or NO"),
            (("account-set", "erin", "LoginEnabled=NO", "MaxAccountSize=-5"),
             "MaxAccountSize must be a whole number from -1 to 2147483647"),
            (("account-set", "erin", "Password=x"), "not a setting of an account"),
            (("domain-set", "second.test", "MailToAll=Sometimes"),
             "MailToAll must be one of: Rejected, Distributed, Distributed for Clients Only"),
            (("domain-set", "*", "AccountsLogLevel=9"), "AccountsLogLevel must be"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                before = [self.read(path) for path in (account, domain)]
                refused = self.admin(*args, code=2)
                self.assertIn(error, refused.stderr)
                self.assertEqual([self.read(path) for path in (account, domain)], before)
        self.assertIn('MaxAccountSize = 5000;', self.read(account))
        self.assertNotIn("LoginEnabled", self.read(account))

    def test_help_version_and_unknown_options(self):
        # None of them needs a base directory.
        missing = os.path.join(self.base_server.base, "missing")
        for args, code, out, err in (
                (["--help"], 0, "usage: zelmora-admin", ""),
                (["--version"], 0, "zelmora-admin 1.0b5\n", ""),
                (["--bogus", "accounts"], 2, "", "unknown option '--bogus'\nusage: zelmora-admin"),
        ):
            with self.subTest(args=args):
                result = subprocess.run([admin_binary(), "--ZelmBase", missing] + args,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertIn(err, result.stderr)
                self.assertFalse(os.path.exists(missing))

    def read(self, path):
        with open(path, encoding="latin-1") as handle:
            return handle.read()

    def test_queue_listing(self):
        self.assertEqual(self.admin("queue").stdout, "the queue is empty\n")


def queue_file(server, file_id, recipient):
    """A queue file as the server writes it, placed before the server starts."""
    now = time.strftime("%d-%m-%Y %H:%M:%S", time.gmtime())
    text = ("P I %s 0000 ____ ____ <sender@%s>\r\nO HT\r\nR W %s 0000 ____ _F__ <%s>\r\n\r\n"
            "Subject: held\r\n\r\nbody\r\n" % (now, mail.DOMAIN, now, recipient))
    path = server.path("Queue", "%d.msg" % file_id)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(text.encode("ascii"))


def control_exchange(path, request, timeout=20):
    """Raw bytes to the control socket at `path`; every byte the server answers."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(timeout)
        client.connect(path)
        try:
            client.sendall(request)
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may refuse before it has read everything
        return read_until_closed(client)


def encode_request(arguments, data=b""):
    out = struct.pack(">I", len(arguments))
    for argument in arguments:
        out += struct.pack(">I", len(argument)) + argument
    return out + struct.pack(">I", len(data)) + data


def decode_reply(raw):
    """(exit code, output, errors) of a whole reply."""
    code, = struct.unpack(">I", raw[:4])
    length, = struct.unpack(">I", raw[4:8])
    out = raw[8:8 + length]
    rest = raw[8 + length:]
    err_length, = struct.unpack(">I", rest[:4])
    return code, out.decode(), rest[4:4 + err_length].decode()


class LiveAdminTest(zelmora_harness.ZelmoraTestCase):
    """zelmora-admin against a running server: the commands go over its control socket."""

    def setUp(self):
        super().setUp()
        self.dns = FakeNameServer({"mx.remote.test": [RELAY_ADDRESS], mail.DOMAIN: ["127.0.0.1"]},
                                  {"remote.test": [(10, "mx.remote.test")]})
        self.addCleanup(self.dns.stop)
        # The relay refuses every recipient for now; the retry delays are an hour, so only a
        # retry by hand makes the server try again.
        self.relay = peers.ScriptedRelay(self, RELAY_ADDRESS)
        self.relay.replies["RCPT"] = "451 4.2.1 mailbox busy"
        settings = dict(HOUR)
        settings["RelayPort"] = str(self.relay.port)
        self.server_ = mail.prepare(self, accounts=("sender",), smtp=settings, dns=self.dns)

    def admin(self, *args, stdin="", code=0):
        result = subprocess.run([admin_binary(), "--ZelmBase", self.server_.base] + list(args),
                                input=stdin, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, code, " ".join(args) + ": " + result.stdout +
                         result.stderr)
        return result

    def rcpt_count(self, recipient):
        with self.relay.lock:
            return sum(1 for session in self.relay.sessions for line in session.commands
                       if line.startswith("RCPT") and recipient in line)

    def pop_login(self, name, password):
        client = poplib.POP3("127.0.0.1", self.server_.pop_port, timeout=20)
        try:
            client.user(name)
            client.pass_(password)
            return True
        except poplib.error_proto:
            return False
        finally:
            try:
                client.quit()
            except (poplib.error_proto, OSError):
                pass

    def test_account_domain_and_rights_commands_take_effect_at_once(self):
        mail.start(self, self.server_)
        self.admin("account-create", "live")
        self.admin("account-password", "live", stdin="live pass 1\n")
        self.assertTrue(self.pop_login("live", "live pass 1"))
        with imaplib.IMAP4("127.0.0.1", self.server_.imap_port, timeout=20) as imap:
            self.assertEqual(imap.login("live", "live pass 1")[0], "OK")
        # The value checks are those of the files: a refused value changes nothing.
        refused = self.admin("account-set", "live", "LoginEnabled=NO", "MaxAccountSize=abc", code=2)
        self.assertIn("MaxAccountSize must be a whole number", refused.stderr)
        self.assertTrue(self.pop_login("live", "live pass 1"))
        self.admin("account-set", "live", "LoginEnabled=NO")
        self.assertFalse(self.pop_login("live", "live pass 1"))
        self.admin("account-set", "live", "LoginEnabled=YES")
        # A right given here opens the web realm at once; an unknown one is a usage error.
        web = WebClient(self.server_.ports["HTTP"], "live", "live pass 1")
        self.assertNotEqual(web.get("/Monitor/Queue.html").status, 200)
        self.assertEqual(self.admin("rights", "live", "+Monitor").stdout, "Monitor\n")
        self.assertEqual(web.get("/Monitor/Queue.html").status, 200)
        refused = self.admin("rights", "live", "+Monitor", "+Root", code=2)
        self.assertIn("not '+Root'", refused.stderr)
        self.assertEqual(self.admin("rights", "live").stdout, "Monitor\n")
        # Domains, and the errors of the live objects with their exit code.
        self.admin("domain-create", "second.test")
        self.admin("account-create", "carol@second.test")
        self.assertEqual(self.admin("domains").stdout, "second.test\n")
        self.assertEqual(self.admin("accounts", "second.test").stdout, "carol\tfolder\n")
        self.assertIn("unknown user account", self.admin("account-remove", "nobody", code=1).stderr)
        self.assertIn("usage:", self.admin("account-create", code=2).stderr)
        self.admin("account-rename", "live", "alive")
        self.assertTrue(self.pop_login("alive", "live pass 1"))
        self.assertEqual(self.admin("rights", "alive").stdout, "Monitor\n")
        # Each command is logged with its user, and the password is not.
        self.assertTrue(self.server_.wait_for_log(
            r"control: uid %d: account-create live: exit 0" % os.geteuid()))
        self.assertTrue(self.server_.wait_for_log(r"control: uid \d+: rights live \+Monitor"))
        self.assertNotIn("live pass 1", self.server_.log_text())
        self.assertEqual(self.server_.stop(), 0)
        self.assertFalse(os.path.exists(self.server_.path(SOCKET)), "removed at shutdown")
        # Without the server the tool works on the files again.
        self.assertEqual(self.admin("rights", "alive", "-Monitor").stdout, "no access rights\n")

    def test_queue_delete_and_retry_on_the_running_server(self):
        queue_file(self.server_, 90001, "one@remote.test")
        queue_file(self.server_, 90002, "two@remote.test")
        mail.start(self, self.server_)
        for recipient in ("one@remote.test", "two@remote.test"):
            self.assertTrue(zelmora_harness.wait_until(lambda: self.rcpt_count(recipient) > 0),
                            self.server_.log_text()[-4000:])
        listing = self.admin("queue").stdout
        self.assertIn("90001\n", listing)
        self.assertIn("to   W <two@remote.test>", listing)
        before = self.rcpt_count("two@remote.test")
        self.assertEqual(self.admin("queue", "retry", "90002").stdout, "Retrying 1 message(s)\n")
        self.assertTrue(zelmora_harness.wait_until(
            lambda: self.rcpt_count("two@remote.test") > before), self.server_.log_text()[-4000:])
        self.assertEqual(self.admin("queue", "delete", "90001").stdout, "Deleted 1 message(s)\n")
        self.assertTrue(zelmora_harness.wait_until(
            lambda: not os.path.exists(self.server_.path("Queue", "90001.msg"))))
        self.assertTrue(self.server_.wait_for_log(
            r"\[90001\] deleted by 'zelmora-admin \(uid \d+\)' without reports"))
        missing = self.admin("queue", "delete", "77", code=1)
        self.assertIn("77: no such message", missing.stderr)
        self.assertIn("not a message ID", self.admin("queue", "retry", "x", code=2).stderr)
        self.assertEqual(mail.queue_files(self.server_), [self.server_.path("Queue", "90002.msg")])
        self.assertNotIn("generating a", self.server_.log_text())

    def test_a_client_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client under another user")
        mail.start(self, self.server_)
        # The socket is made reachable for the other user through a link in an open folder,
        # so only the server's own check of the peer stands in the way.
        folder = os.path.join(self.server_.root, "open")
        os.mkdir(folder, 0o755)
        os.chmod(self.server_.root, 0o755)
        link = os.path.join(folder, "control")
        os.link(self.server_.path(SOCKET), link)
        os.chmod(link, 0o666)
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                os.close(read_end)
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                os.write(write_end, control_exchange(link, encode_request([b"domain-create",
                                                                           b"evil.test"])))
            finally:
                os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            raw = reader.read()
        os.waitpid(child, 0)
        code, out, err = decode_reply(raw)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("from its own user only", err)
        self.assertTrue(self.server_.wait_for_log(r"control: refused a client of uid %d" % NOBODY))
        self.assertEqual(self.admin("domains").stdout, "")

    def test_oversize_and_broken_requests_leave_the_server_serving(self):
        mail.start(self, self.server_)
        path = self.server_.path(SOCKET)
        cases = [
            ("huge argument claimed", struct.pack(">II", 1, 0xFFFFFFF0), "an argument is longer"),
            ("too many arguments", struct.pack(">I", 100000), "arguments, not 100000"),
            ("long input", encode_request([b"account-password", b"sender"], b"p" * 5000),
             "the input is longer"),
            ("longer than a request", encode_request([b"x" * 4000] * 20), "longer than 65536"),
        ]
        for name, request, error in cases:
            with self.subTest(case=name):
                raw = control_exchange(path, request)
                if raw:  # a reply, unless the refusal came while the client still sent
                    code, _, err = decode_reply(raw)
                    self.assertEqual(code, 2)
                    self.assertIn(error, err)
                self.assertTrue(self.server_.wait_for_log(r"control: refused a request: .*" + error))
        self.assertEqual(control_exchange(path, struct.pack(">I", 2)), b"")  # half a request
        self.admin("account-create", "after")
        self.assertTrue(self.pop_login("sender", mail.PASSWORD))

    def test_a_stale_socket_does_not_stop_the_next_start(self):
        mail.start(self, self.server_)
        self.server_.stop(sig=signal.SIGKILL)
        self.assertTrue(os.path.exists(self.server_.path(SOCKET)), "a crash leaves it behind")
        # No server holds the base now: the tool works on the files.
        self.assertEqual(self.admin("domains").stdout, "")
        mail.start(self, self.server_)
        self.admin("account-create", "again")
        self.assertTrue(self.server_.wait_for_log(r"control: uid \d+: account-create again"))
        self.assertEqual(os.stat(self.server_.path(SOCKET)).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    zelmora_harness.main()
