"""Remote peers for relaying tests: smtp-sink on a loopback address, a small SMTP server whose
replies a test controls, and a name server that can fail or stay silent for chosen names.
Each binds its own free port on its own loopback address, so tests can run at once."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import zelmora_harness
from zelmora_dns import FakeNameServer

SINK_BINARY = "/usr/sbin/smtp-sink"


def loopback_port(*addresses):
    """A TCP port that was free a moment ago on every one of `addresses`."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.bind((addresses[0], 0))
            port = sock.getsockname()[1]
            if all(_free(address, port) for address in addresses[1:]):
                return port


def _free(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        try:
            sock.bind((address, port))
        except OSError:
            return False
        return True


def answers(address, port, timeout=zelmora_harness.DEFAULT_TIMEOUT):
    """Whether something accepts connections on address:port within the time."""
    def connects():
        try:
            with socket.create_connection((address, port), timeout=1):
                return True
        except OSError:
            return False
    return zelmora_harness.wait_until(connects, timeout)


def read_reply(reader):
    """All lines of one SMTP reply, or "" at the end of the connection."""
    lines = []
    while True:
        line = reader.readline(8192).decode("latin-1")
        if not line:
            return "".join(lines)
        lines.append(line)
        if len(line) < 4 or line[3] != "-":
            return "".join(lines)


# ---- smtp-sink ---------------------------------------------------------------------------------


class SinkMessage:
    """One complete transaction that smtp-sink dumped (it dumps nothing else)."""

    def __init__(self, path):
        with open(path, "rb") as handle:
            data = handle.read()
        self.path = path
        self.mtime = os.path.getmtime(path)
        self.helo = None
        self.mail_args = None
        self.rcpt_args = []
        lines = data.split(b"\n")
        at = 0
        while at < len(lines) and not lines[at].startswith(b"Received: "):
            name, _, value = lines[at].partition(b": ")
            if name == b"X-Helo-Args":
                self.helo = value.decode("latin-1")
            elif name == b"X-Mail-Args":
                self.mail_args = value.decode("latin-1")
            elif name == b"X-Rcpt-Args":
                self.rcpt_args.append(value.decode("latin-1"))
            at += 1
        # The sink's own Received header has three lines; the text follows, LF-ended, with one
        # empty line added at the end.
        body = lines[at + 3:]
        self.text = b"\n".join(body[:-2]) + b"\n" if len(body) >= 2 else b""

    def recipients(self):
        return [args.split(" ", 1)[0].strip("<>") for args in self.rcpt_args]


class Sink:
    """smtp-sink on address:port; every complete transaction lands in a file of its own."""

    def __init__(self, case, address, options=(), port=None):
        if not os.access(SINK_BINARY, os.X_OK):
            case.skipTest("smtp-sink is not installed")
        self.address = address
        self.port = port or loopback_port(address)
        self.folder = tempfile.mkdtemp(prefix="zelmora-sink-")
        os.chmod(self.folder, 0o777)  # the sink drops root rights for the user below
        self.process = None
        self.start(options)
        case.addCleanup(self.cleanup)

    def start(self, options=()):
        """(Re)starts the sink with other options on the same port."""
        self.stop()
        command = [SINK_BINARY]
        if os.geteuid() == 0:
            command += ["-u", "nobody"]
        command += ["-d", os.path.join(self.folder, "m.")] + list(options)
        command += ["%s:%d" % (self.address, self.port), "50"]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not answers(self.address, self.port):
            raise AssertionError("smtp-sink did not start on %s:%d" % (self.address, self.port))

    def stop(self):
        zelmora_harness.stop_process(self.process)
        self.process = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def messages(self):
        return [SinkMessage(os.path.join(self.folder, name))
                for name in sorted(os.listdir(self.folder))]

    def wait_for_messages(self, count, timeout=zelmora_harness.DEFAULT_TIMEOUT):
        """The dumped messages once there are at least `count`, else what there is."""
        found = zelmora_harness.wait_until(
            lambda: len(self.messages()) >= count and self.messages(), timeout)
        return found or self.messages()


# ---- A scripted SMTP server --------------------------------------------------------------------


class Session:
    """What one client did: its command lines and whether it ended a text with "."."""

    def __init__(self):
        self.started = time.monotonic()
        self.ended = None     # when the server's side of the session ended
        self.tls = False      # STARTTLS completed
        self.commands = []
        self.texts = []       # complete texts, dot-unstuffed, CR LF kept
        self.cut_short = []   # bytes received after 354 when the client went before "."


class ScriptedRelay:
    """A small SMTP server on address:port (a free port unless given; an IPv6 address such as
    "::1" listens over IPv6). It answers every
    command with success and records each session. Hooks let a test hold a reply:
    `before_data(session)` runs before the 354 reply, `before_text(session, sock)` right after
    it (before the text is read), and `text_reply(session)` gives the reply to a complete
    text. `greeting`, the EHLO lines and, in `replies`, the reply to any other command can be
    changed. Sessions open at the same time are counted in `most_open`.
    A hostile relay: `hostile` maps "GREETING" or a command verb to a function of the socket
    and a stop event that writes whatever it likes instead of the reply; each is used once,
    and the session ends after it. With `tls_context` (an ssl server context) STARTTLS is
    answered and the session goes on under TLS."""

    def __init__(self, case, address, port=0, greeting="220 relay.test ESMTP ready",
                 ehlo=("relay.test", "DSN", "SIZE 100000000"), receive_buffer=None,
                 tls_context=None):
        self.address = address
        self.hostile = {}
        self.tls_context = tls_context
        self.greeting = greeting
        self.ehlo = ehlo
        # verb -> the reply line to give instead of success, or a function of the session and
        # the command line that gives one (None: success)
        self.replies = {}
        self.close_after = set()
        self.before_data = None
        self.before_text = None
        self.text_reply = None
        self.sessions = []
        self.lock = threading.Lock()
        self.open_now = 0
        self.most_open = 0
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer:
            # Before listen, so accepted connections advertise the small window.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.listener.bind((address, port))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(50)
        self.listener.settimeout(0.1)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        case.addCleanup(self.stop)

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.listener.close()

    def texts(self):
        with self.lock:
            return [text for session in self.sessions for text in session.texts]

    def wait_for_texts(self, count, timeout=zelmora_harness.DEFAULT_TIMEOUT):
        return zelmora_harness.wait_until(
            lambda: len(self.texts()) >= count and self.texts(), timeout) or self.texts()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            session = Session()
            with self.lock:
                # Counted here, not in the session's thread: a test seeing the session must
                # also see it counted as open.
                self.sessions.append(session)
                self.open_now += 1
                self.most_open = max(self.most_open, self.open_now)
            threading.Thread(target=self._serve, args=(conn, session), daemon=True).start()

    def _serve(self, conn, session):
        try:
            conn.settimeout(120)
            hostile = self.hostile.pop("GREETING", None)
            if hostile is not None:
                hostile(conn, self.stopped)
                return
            reader = conn.makefile("rb")
            conn.sendall((self.greeting + "\r\n").encode())
            self._dialogue(conn, reader, session)
        except OSError:
            pass
        finally:
            with self.lock:
                self.open_now -= 1
                session.ended = time.monotonic()
            conn.close()

    def _dialogue(self, conn, reader, session):
        while True:
            raw = reader.readline(8192)
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            with self.lock:
                session.commands.append(line)
            verb = line.split(" ", 1)[0].upper()
            hostile = self.hostile.pop(verb, None)
            if hostile is not None:
                hostile(conn, self.stopped)
                return
            if verb == "STARTTLS" and self.tls_context is not None:
                conn.sendall(b"220 go ahead\r\n")
                conn = self.tls_context.wrap_socket(conn, server_side=True)
                reader = conn.makefile("rb")
                with self.lock:
                    session.tls = True
                continue
            special = self.replies.get(verb)
            if callable(special):
                special = special(session, line)
            if special is not None:
                reply = special + "\r\n"
            elif verb == "EHLO":
                lines = list(self.ehlo)
                reply = "".join("250-%s\r\n" % item for item in lines[:-1])
                reply += "250 %s\r\n" % lines[-1]
            elif verb == "DATA":
                if self.before_data is not None:
                    self.before_data(session)
                conn.sendall(b"354 go ahead\r\n")
                if self.before_text is not None:
                    self.before_text(session, conn)
                text = self._read_text(reader, session)
                if text is None:
                    return
                with self.lock:
                    session.texts.append(text)
                reply = self.text_reply(session) if self.text_reply else "250 accepted"
                reply += "\r\n"
            elif verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                reply = "250 ok\r\n"
            conn.sendall(reply.encode())
            if verb in self.close_after:
                return

    def _read_text(self, reader, session):
        """The text up to the line ".", dot-unstuffed; None when the client went first."""
        received = []
        while True:
            raw = reader.readline(1 << 20)
            if not raw:
                with self.lock:
                    session.cut_short.append(b"".join(received))
                return None
            if raw == b".\r\n":
                return b"".join(line[1:] if line.startswith(b".") else line
                                for line in received)
            received.append(raw)


def trickle(lines, pause):
    """A hostile writer: the lines of the iterable `lines`, `pause` seconds apart, until the
    client goes or the relay stops; when they run out it holds the connection open until
    the client closes it."""
    def write(conn, stopped):
        for line in lines:
            conn.sendall(line)
            if pause and stopped.wait(pause):
                return
        while conn.recv(4096):
            pass
    return write


def certificates(names):
    """A test authority and certificates signed by it, made with the openssl command: a
    dict with "ca" (its certificate), "good" (for `names`), "wrong" (for other.invalid) and
    "untrusted" (self-signed, for `names`); each but "ca" a (certificate, key) pair."""
    folder = tempfile.mkdtemp(prefix="zelmora-relay-ca-")
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]

    def run(*arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, capture_output=True)

    run("req", "-x509", *curve, "-days", "2", "-subj", "/CN=Zelmora Test Authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", path("ca.key"), "-out", path("ca.pem"))
    made = {"ca": path("ca.pem")}
    alt = ",".join("DNS:%s" % name for name in names)
    for kind, subject_names in (("good", alt), ("wrong", "DNS:other.invalid")):
        with open(path(kind + ".ext"), "w") as handle:
            handle.write("subjectAltName=%s\n" % subject_names)
        run("req", *curve, "-subj", "/CN=%s" % subject_names.split(":", 1)[1].split(",")[0],
            "-keyout", path(kind + ".key"), "-out", path(kind + ".csr"))
        run("x509", "-req", "-in", path(kind + ".csr"), "-CA", path("ca.pem"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path(kind + ".ext"),
            "-out", path(kind + ".pem"))
        made[kind] = (path(kind + ".pem"), path(kind + ".key"))
    run("req", "-x509", *curve, "-days", "2", "-subj", "/CN=%s" % names[0],
        "-addext", "subjectAltName=" + alt, "-keyout", path("untrusted.key"),
        "-out", path("untrusted.pem"))
    made["untrusted"] = (path("untrusted.pem"), path("untrusted.key"))
    return made


# ---- A name server that fails on purpose ---------------------------------------------------------


class FlakyNameServer(FakeNameServer):
    """FakeNameServer that answers MX questions for the names in `failing` with a server
    failure and ignores every question about the names in `silent`. Both sets may change
    while it runs. Questions about the names in `held` wait unanswered until release()
    answers them all at once; `asked` holds every name a question came for."""

    def __init__(self, addresses, exchangers, held=()):
        self.failing = set()
        self.silent = set()
        self.held = set(held)
        self.asked = set()
        self._held_lock = threading.Lock()
        self._waiting = []  # (query, peer) of held questions
        super().__init__(addresses, exchangers)

    def release(self):
        """Answers the held questions, and every later one at once."""
        with self._held_lock:
            self.held = set()
            waiting, self._waiting = self._waiting, []
        for query, peer in waiting:
            self.sock.sendto(self._answer(query), peer)

    @staticmethod
    def _question(query):
        at, labels = 12, []
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        return ".".join(labels).lower(), struct.unpack("!H", query[at + 1:at + 3])[0], at

    def _run(self):
        while not self.stopped.is_set():
            try:
                query, peer = self.sock.recvfrom(1500)
            except OSError:
                continue
            if len(query) <= 17:
                continue
            name, qtype, at = self._question(query)
            with self._held_lock:
                self.asked.add(name)
                if name in self.held:
                    self._waiting.append((query, peer))
                    continue
            if name in self.silent:
                continue
            if qtype == 15 and name in self.failing:
                reply = query[:2] + struct.pack("!HHHHH", 0x8182, 1, 0, 0, 0) + query[12:at + 5]
            else:
                reply = self._answer(query)
            self.sock.sendto(reply, peer)

