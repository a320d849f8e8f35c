"""Mail-path helpers for integration tests that send and read real mail: a server base with
accounts made by zelmora-admin, a name server that answers at once, a raw SMTP conversation,
and readers for INBOX files and queue files. Builds on zelmora_harness.
"""

import atexit
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import zelmora_harness
from zelmora_dns import FakeNameServer

DOMAIN = "mail.zelmora.test"
STARTED = r"SYSTEM.*server mail\.zelmora\.test initiated"
SEPARATOR = re.compile(rb"^From <[^>]*> [^\r\n]*\r\n", re.M)
PASSWORD = "pass word 1"


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


def run_admin(base, *args, stdin=""):
    """Runs zelmora-admin on a base directory; raises with its output when it fails."""
    result = subprocess.run([admin_binary(), "--ZelmBase", base] + list(args), input=stdin,
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("zelmora-admin %s failed:\n%s%s" % (
            " ".join(args), result.stdout, result.stderr))
    return result.stdout


_certificate = None  # (certificate path, key path), made once per test process


def test_certificate():
    """A certificate for DOMAIN, localhost and 127.0.0.1 (so that clients can check it when
    they connect to loopback, by address or, where they check names only, as localhost) with
    its key, made once per process with the openssl command.
    Clients trust it as its own authority: (certificate path, key path)."""
    global _certificate
    if _certificate is None:
        folder = tempfile.mkdtemp(prefix="zelmora-cert-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        certificate = os.path.join(folder, "cert.pem")
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "90",
                        "-subj", "/CN=" + DOMAIN, "-addext",
                        "subjectAltName=DNS:%s,DNS:localhost,IP:127.0.0.1" % DOMAIN,
                        "-keyout", key, "-out", certificate],
                       check=True, capture_output=True, timeout=60)
        _certificate = (certificate, key)
    return _certificate


def install_certificate(server):
    """Copies the test certificate into the server's settings folder; the main-settings keys
    that name it. server.tls_certificate is the file clients trust."""
    certificate, key = test_certificate()
    folder = server.path("Settings")
    os.makedirs(folder, exist_ok=True)
    shutil.copy(certificate, os.path.join(folder, "test-cert.pem"))
    shutil.copy(key, os.path.join(folder, "test-key.pem"))
    os.chmod(os.path.join(folder, "test-key.pem"), 0o600)
    server.tls_certificate = certificate
    return {"TLSCertificateFile": "Settings/test-cert.pem",
            "TLSPrivateKeyFile": os.path.join(folder, "test-key.pem")}


def QuickNameServer():
    """A name server that knows only "client.test" (127.0.0.1) and says NXDOMAIN for every
    other name at once, so EHLO and relay checks never wait for a time-out."""
    return FakeNameServer({"client.test": ["127.0.0.1"]}, {})


def prepare(case, accounts=("user",), smtp=None, pop=None, base=None, dns=None, imap=None,
            main=None, listen="127.0.0.1"):
    """A not yet started server of `case` (a ZelmoraTestCase) with the main domain DOMAIN,
    the given accounts (each with PASSWORD), SMTP, POP and IMAP on fresh loopback ports, the
    name server `dns` (a QuickNameServer made for the case when none is given), the test
    certificate (install_certificate) and the main settings `main` on top. The ports are
    server.smtp_port, server.pop_port and server.imap_port; the TLS ports are in server.ports
    ("Submission", "Submissions", "POPTLS", "IMAPTLS"). The listeners' "Address" is `listen`
    ("::1" for IPv6 loopback only; None for the default, every interface of both families)."""
    server = case.server(base=base)
    server.listen_address = listen
    os.makedirs(server.base, exist_ok=True)
    for name in accounts:
        run_admin(server.base, "account-create", name)
        run_admin(server.base, "account-password", name, stdin=PASSWORD + "\n")
    if dns is None:
        dns = QuickNameServer()
        case.addCleanup(dns.stop)
    # Refused logins are answered at once: the delay has its own test in test_pop3.
    main_settings = {"DomainName": DOMAIN, "DNSServers": [dns.address], "DNSTimeout": "2",
                     "LoginFailureDelay": "0"}
    main_settings.update(install_certificate(server))
    main_settings.update(main or {})
    server.write_settings("Main", main_settings)
    server.smtp_port = zelmora_harness.free_port()
    server.pop_port = zelmora_harness.free_port()
    server.imap_port = zelmora_harness.free_port()
    for name, port, extra in (("SMTP", server.smtp_port, smtp), ("POP", server.pop_port, pop),
                              ("IMAP", server.imap_port, imap)):
        settings = {"Listener": server.listener_settings(port)}
        for key, value in (extra or {}).items():
            if key == "Listener":
                settings["Listener"].update(value)
            else:
                settings[key] = value
        server.write_settings(name, settings)
    return server


def start(case, server):
    """Starts the server and waits until it logged its start and greets on SMTP, POP3 and
    IMAP: each listener opens on a thread of its own, after the start is logged."""
    server.start()
    case.assertIsNotNone(server.wait_for_log(STARTED), server.console())
    case.assertIsNotNone(server.wait_for_greeting(server.smtp_port), server.console())
    for port in (getattr(server, "pop_port", None), getattr(server, "imap_port", None)):
        if port is not None:
            case.assertIsNotNone(server.wait_for_greeting(port), server.console())
    return server


# ---- A raw SMTP conversation ------------------------------------------------------------------


class SMTPConversation:
    """One SMTP connection driven line by line; every read is bounded by `timeout`."""

    def __init__(self, port, source="127.0.0.1", timeout=30, host=None):
        # An IPv6 source reaches the server on ::1, an IPv4 one on 127.0.0.1.
        if host is None:
            host = "::1" if ":" in source else "127.0.0.1"
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0))
        self.reader = self.sock.makefile("rb")
        try:
            self.greeting = self.reply()
        except OSError:
            self.close()
            raise

    def close(self):
        self.reader.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def reply(self):
        """The next reply, all its lines; "" when the server closed the connection."""
        lines = []
        while True:
            line = self.reader.readline(8192).decode("latin-1")
            if not line:
                return "".join(lines)
            lines.append(line)
            if len(line) < 4 or line[3] != "-":
                return "".join(lines)

    def command(self, line):
        self.send(line + "\r\n")
        answer = self.reply()
        if line[:5].upper() in ("HELO ", "EHLO ") and answer.startswith("250"):
            self.named = True
        elif line.upper() == "STARTTLS" and answer.startswith("220"):
            self.named = False  # a client greets again under TLS (RFC 3207 4.2)
        return answer

    named = False  # a HELO or EHLO was accepted: MAIL needs one first

    def deliver(self, sender, recipients, text):
        """MAIL, RCPT for each recipient, DATA and the dot-stuffed text, after an EHLO when
        the conversation has not named itself yet. Returns the final reply, or the first
        reply that refused the transaction."""
        if not self.named:
            answer = self.command("EHLO client.test")
            if not answer.startswith("250"):
                return answer
        answer = self.command("MAIL FROM:<%s>" % sender)
        if not answer.startswith("250"):
            return answer
        for recipient in recipients:
            answer = self.command("RCPT TO:<%s>" % recipient)
            if not answer.startswith("250"):
                return answer
        answer = self.command("DATA")
        if not answer.startswith("354"):
            return answer
        self.send(dot_stuff(text) + b".\r\n")
        return self.reply()


def kill_and_restart(case, server, moments, kills, shortest):
    """Kills the server with SIGKILL `kills` times, each after a pause drawn from the seeded
    `moments` (`shortest` to 1.5 s) while the test's clients keep working, and starts it
    again each time; then gives the last, undisturbed run a little work."""
    for _ in range(kills):
        time.sleep(moments.uniform(shortest, 1.5))
        case.assertTrue(server.running(), server.console()[-3000:])
        server.process.send_signal(signal.SIGKILL)
        case.assertIsNotNone(server.wait_exit())
        server.stop()  # closes the console pipe of the killed process
        server.start()
        case.assertIsNotNone(server.wait_for_log(STARTED), server.console())
    time.sleep(0.5)


def dot_stuff(text):
    """The text as it travels after DATA: every line that starts with a dot gets another."""
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    return re.sub(rb"(^|\r\n)\.", rb"\1..", data)


# ---- What the server stored -------------------------------------------------------------------


def inbox_path(server, account):
    return server.path("Accounts", account + ".macnt", "INBOX.mbox")


def settled_content(path, attempts=100, pause=0.05):
    """The file's bytes once no store is under way (the deliverer keeps a hidden ".<name>.store"
    marker beside the mailbox while it writes a message in several pieces) and two reads a
    moment apart agree, so that a message still being written is not taken for a whole one;
    None for a missing file. A marker left by a killed server is waited out only for a while."""
    marker = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".store")
    previous = None
    data = None
    for _ in range(attempts):
        storing = os.path.exists(marker)
        try:
            with open(path, "rb") as handle:
                data = handle.read()
        except FileNotFoundError:
            return None
        if not storing and not os.path.exists(marker) and data == previous:
            return data
        previous = None if storing else data
        time.sleep(pause)
    return data


def inbox_messages(path):
    """The messages of a text mailbox, each without its separator line, as bytes. A missing
    file holds none."""
    data = settled_content(path)
    if data is None:
        return []
    if data and not SEPARATOR.match(data):
        raise AssertionError("%s does not start with a separator line: %r" % (path, data[:80]))
    parts = SEPARATOR.split(data)[1:]
    # Every message but the last ends with the empty line that precedes the next separator.
    return [part[:-2] if index < len(parts) - 1 else part for index, part in enumerate(parts)]


def queue_files(server, extension="msg"):
    return sorted(glob.glob(server.path("Queue", "*." + extension)))


def envelope_statuses(path):
    """The status letters of the recipient lines ('R') of a queue file."""
    with open(path, "rb") as handle:
        data = handle.read()
    head = data.split(b"\r\n\r\n", 1)[0]
    return [line[2:3].decode() for line in head.split(b"\r\n") if line.startswith(b"R ")]


def wait_for_empty_queue(server, timeout=zelmora_harness.DEFAULT_TIMEOUT):
    return zelmora_harness.wait_until(lambda: not queue_files(server), timeout)


def wait_until(predicate, timeout=zelmora_harness.DEFAULT_TIMEOUT):
    return zelmora_harness.wait_until(predicate, timeout)
