"""Mail filters for the tests of the server's filter client: the library filter of
milter_filter.py (python3-milter) as a process of its own, and hand-written filters that
misbehave on purpose (never answer, close mid-message, send garbage or hostile changes)."""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import zelmora_harness

HERE = os.path.dirname(os.path.abspath(__file__))


def python_with(module):
    """A Python interpreter that can import `module`: this one, or Debian's own (the packages
    of the test tools are installed for it), or None."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import " + module], capture_output=True).returncode == 0:
            return candidate
    return None


class LibraryFilter:
    """milter_filter.py with `config` on `port` (a free loopback port when none is given);
    address is what "Milters" names it by. calls() reads back what it was sent."""

    def __init__(self, case, port=None, **config):
        self.python = python_with("Milter")
        if self.python is None:
            case.skipTest("python3-milter is not installed")
        self.directory = tempfile.mkdtemp(prefix="zelmora_milter_")
        self.port = port or zelmora_harness.free_port()
        self.log = os.path.join(self.directory, "calls.jsonl")
        config.update({"socket": "inet:%d@127.0.0.1" % self.port, "log": self.log})
        path = os.path.join(self.directory, "config.json")
        with open(path, "w") as handle:
            json.dump(config, handle)
        self.process = subprocess.Popen(
            [self.python, os.path.join(HERE, "milter_filter.py"), path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        case.addCleanup(self.stop)
        case.assertTrue(zelmora_harness.wait_until(
            lambda: zelmora_harness.accepts_connections(self.port)), "the filter did not start")
        self.address = "inet:127.0.0.1:%d" % self.port

    def stop(self):
        zelmora_harness.stop_process(self.process)
        self.process.stderr.close()

    def calls(self, stage=None):
        try:
            with open(self.log) as handle:
                entries = [json.loads(line) for line in handle if line.strip()]
        except FileNotFoundError:
            return []
        return [e for e in entries if stage is None or e["stage"] == stage]


def _packet(command, data=b""):
    return struct.pack(">I", len(data) + 1) + command + data


class FaultyFilter:
    """A hand-written filter on a loopback port. It misbehaves once, the first time the
    command `trigger` (a protocol letter: b"H" HELO, b"M" MAIL, b"B" body, b"E" end) arrives:
    "silent" never answers (the connection stays open), "close" closes it, "garbage" sends
    bytes that are no packet. Otherwise it answers continue to everything and accept to the
    end of the message. connections counts the connections made."""

    def __init__(self, case, trigger, fault):
        self.trigger = trigger
        self.fault = fault
        self.connections = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.address = "inet:127.0.0.1:%d" % self.port
        self.held = []
        self.stopping = False
        self.faulted = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        case.addCleanup(self.stop)

    def stop(self):
        self.stopping = True
        self.listener.close()
        for conn in self.held:
            conn.close()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    @staticmethod
    def read_packet(conn):
        head = b""
        while len(head) < 4:
            more = conn.recv(4 - len(head))
            if not more:
                return None, None
            head += more
        (length,) = struct.unpack(">I", head)
        data = b""
        while len(data) < length:
            more = conn.recv(length - len(data))
            if not more:
                return None, None
            data += more
        return data[:1], data[1:]

    def fault_now(self):
        with self.lock:
            first = not self.faulted
            self.faulted = True
            return first

    def session(self, conn):
        with conn:
            while True:
                command, _ = self.read_packet(conn)
                if command is None or command == b"Q":
                    return
                if command == b"O":
                    conn.sendall(_packet(b"O", struct.pack(">III", 6, 0, 0)))
                    continue
                if command in (b"D", b"A"):
                    continue
                if command == self.trigger and self.fault_now():
                    if self.fault == "silent":
                        self.held.append(conn.dup())
                        return
                    if self.fault == "close":
                        return
                    conn.sendall(b"garbage that is no packet\r\n")
                    return
                conn.sendall(_packet(b"a" if command == b"E" else b"c"))


class HostileFilter(FaultyFilter):
    """A hand-written filter that answers the end of a message with packets a test chooses by
    the message's Subject: `answers` maps a subject to a list of (command letter, data)
    packets sent before the final accept, or to "progress" (a progress report every 0.1 s
    until the server closes, at most 100). With `close_at` (a command letter) the first
    connection to see that command closes then. It negotiates every action and answers
    continue to every other command; sessions holds, per connection, the (letter, data) of
    each packet the server sent."""

    def __init__(self, case, answers=None, close_at=None):
        self.answers = answers or {}
        self.sessions = []
        super().__init__(case, close_at or b"", "close")

    @staticmethod
    def answer_end(conn, answer):
        """Sends the answer to the end of the message; False once the server has closed."""
        try:
            if answer == "progress":
                for _ in range(100):
                    conn.sendall(_packet(b"p"))
                    time.sleep(0.1)
            else:
                for command, data in answer:
                    conn.sendall(_packet(command, data))
            conn.sendall(_packet(b"a"))
        except OSError:
            return False
        return True

    def session(self, conn):
        seen = []
        self.sessions.append(seen)
        subject = ""
        with conn:
            while True:
                try:
                    command, data = self.read_packet(conn)
                except OSError:  # reset by a server that gave up on this filter
                    return
                if command is None or command == b"Q":
                    return
                seen.append((command, data))
                if command == b"O":
                    conn.sendall(_packet(b"O", struct.pack(">III", 6, 0x1FF, 0)))
                elif command in (b"D", b"A"):
                    continue
                elif command == self.trigger and self.fault_now():
                    return
                elif command == b"E":
                    if not self.answer_end(conn, self.answers.get(subject, [])):
                        return
                else:
                    if command == b"L" and data.split(b"\0")[0].lower() == b"subject":
                        subject = data.split(b"\0")[1].decode("latin-1").strip()
                    conn.sendall(_packet(b"c"))


RSPAMD_RULES = r"""
-- A test symbol of a low threshold: a message holding the word is spam (add header).
rspamd_config:register_symbol({
  name = 'ZELMORA_TEST_SPAM',
  score = 8.0,
  callback = function(task)
    local text = task:get_rawbody()
    return text ~= nil and tostring(text):find('zelmora-test-spam-word', 1, true) ~= nil
  end,
})
"""

RSPAMD_CONFIG = """
options {
  pidfile = "%(dir)s/rspamd.pid";
  dns { nameserver = ["127.0.0.1:9"]; timeout = 1s; retransmits = 1; }
}
logging { type = "file"; filename = "%(dir)s/rspamd.log"; level = "info"; }
lua = "%(dir)s/rules.lua";
modules { path = "${PLUGINSDIR}/milter_headers.lua"; }
milter_headers {
  use = ["x-spamd-result", "x-rspamd-queue-id"];
  skip_local = false;
  skip_authenticated = false;
}
actions { reject = 15; add_header = 6; }
worker "normal" { bind_socket = "127.0.0.1:%(normal)d"; count = 1; }
worker "controller" { bind_socket = "127.0.0.1:%(controller)d"; count = 1; password = "x"; }
worker "rspamd_proxy" {
  bind_socket = "127.0.0.1:%(proxy)d";
  milter = yes;
  timeout = 60s;
  upstream "local" { default = yes; self_scan = yes; }
  count = 1;
  spam_header = "X-Spam";
}
"""


class Rspamd:
    """rspamd from Debian with a private configuration on free loopback ports: its proxy in
    milter mode (address), scanning itself, no name server (every DNS question goes to a
    closed port), only the milter_headers module and one test symbol. Skips the test when
    rspamd is not installed."""

    def __init__(self, case):
        program = shutil.which("rspamd")
        if program is None:
            case.skipTest("rspamd is not installed")
        self.dir = tempfile.mkdtemp(prefix="zelmora_rspamd_")
        ports = {"normal": zelmora_harness.free_port(),
                 "controller": zelmora_harness.free_port(),
                 "proxy": zelmora_harness.free_port(), "dir": self.dir}
        with open(os.path.join(self.dir, "rules.lua"), "w") as handle:
            handle.write(RSPAMD_RULES)
        config = os.path.join(self.dir, "rspamd.conf")
        with open(config, "w") as handle:
            handle.write(RSPAMD_CONFIG % ports)
        command = [program, "-f", "-c", config, "--var", "DBDIR=" + self.dir,
                   "--var", "RUNDIR=" + self.dir, "--var", "LOGDIR=" + self.dir]
        if os.geteuid() == 0:
            command += ["-u", "root", "-g", "root", "-i"]
        env = dict(os.environ, TMPDIR=self.dir)
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=env,
                                        start_new_session=True)
        case.addCleanup(self.stop)
        self.address = "inet:127.0.0.1:%d" % ports["proxy"]
        self.controller = ports["controller"]
        # The first start compiles its tables: allow it a minute.
        started = zelmora_harness.wait_until(
            lambda: self.process.poll() is None and zelmora_harness.accepts_connections(
                ports["proxy"]) and zelmora_harness.accepts_connections(ports["normal"]), 60)
        if not started:
            case.fail("rspamd did not start:\n" + self.log())

    def log(self):
        try:
            with open(os.path.join(self.dir, "rspamd.log"), errors="replace") as handle:
                return handle.read()[-4000:]
        except FileNotFoundError:
            return "(no log)"

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class OpenDKIM:
    """OpenDKIM's milter from Debian signing mail of `domain` under `selector` with a key made
    here (an RSA key of openssl), on a free loopback port; record is the TXT record a verifier
    would find at <selector>._domainkey.<domain>. Skips the test when opendkim is missing."""

    def __init__(self, case, domain, selector="milter"):
        program = shutil.which("opendkim") or "/usr/sbin/opendkim"
        if not os.path.exists(program):
            case.skipTest("opendkim is not installed")
        self.dir = tempfile.mkdtemp(prefix="zelmora_opendkim_")
        key = os.path.join(self.dir, "key.private")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True,
                       capture_output=True)
        public = subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-outform", "DER"],
                                check=True, capture_output=True).stdout
        self.record = "v=DKIM1; k=rsa; p=" + base64.b64encode(public).decode()
        port = zelmora_harness.free_port()
        config = os.path.join(self.dir, "opendkim.conf")
        with open(config, "w") as handle:
            handle.write("Syslog no\nBackground no\nMode s\nDomain %s\nSelector %s\n"
                         "KeyFile %s\nSocket inet:%d@127.0.0.1\nCanonicalization relaxed/simple\n"
                         "InternalHosts 127.0.0.1\nRequireSafeKeys no\nPidFile %s/pid\n" %
                         (domain, selector, key, port, self.dir))
        self.process = subprocess.Popen([program, "-f", "-x", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        case.addCleanup(self.stop)
        self.address = "inet:127.0.0.1:%d" % port
        if not zelmora_harness.accepts_connections(port):
            case.fail("opendkim did not start")

    def stop(self):
        zelmora_harness.stop_process(self.process)
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


VERIFY_PROGRAM = r"""
import sys, dkim
record = sys.argv[1].encode()
message = sys.stdin.buffer.read()
ok = dkim.verify(message, dnsfunc=lambda name, timeout=5: record)
print("verified" if ok else "failed")
"""


def dkim_verifies(message, record):
    """Whether dkimpy (python3-dkim) verifies the DKIM-Signature of `message` (bytes) with the
    key `record`; None when dkimpy is not installed."""
    python = python_with("dkim")
    if python is None:
        return None
    result = subprocess.run([python, "-c", VERIFY_PROGRAM, record], input=message,
                            capture_output=True, timeout=60)
    return result.stdout.strip() == b"verified"
