"""Runs the real zelmora binary for integration tests.

Each ZelmoraServer gets its own temporary base directory, its own loopback ports and its own
console capture, so several servers (and several test files) can run at once. Every wait is
bounded in time. ZelmoraTestCase stops what a test started, prints the server's log and
console when the test failed, and removes the base directories.

The binary comes from the first command-line argument of the test file (ctest passes
$<TARGET_FILE:zelmora>) or from the environment variable ZELMORA_BINARY.
"""

import atexit
import fcntl
import glob
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Modules whose "Listener" sub-dictionary holds "PortNumber" and "Address".
LISTENING_MODULES = ("SMTP", "POP", "IMAP", "PWD", "SIEVE")

# The listeners of the TLS ports, by module: the key in the module's settings and the name its
# port gets in ZelmoraServer.ports. Every settings file the harness writes for one of these
# modules gives them free loopback ports unless the test names its own, so that servers
# running at once never fight over 465, 587, 993, 995, 9010, 9100 or 9106.
TLS_LISTENERS = {
    "SMTP": (("SubmissionListener", "Submission"), ("SubmissionsListener", "Submissions")),
    "POP": (("TLSListener", "POPTLS"),),
    "IMAP": (("TLSListener", "IMAPTLS"),),
    "PWD": (("TLSListener", "PWDTLS"),),
    "HTTP": (("AdminTLSListener", "HTTPAdminTLS"), ("UserTLSListener", "HTTPUserTLS")),
}

DEFAULT_TIMEOUT = 20.0  # seconds; generous for the sanitizer build on a busy machine
POLL_INTERVAL = 0.05


def binary_path():
    path = os.environ.get("ZELMORA_BINARY")
    if not path:
        raise RuntimeError("set ZELMORA_BINARY or pass the zelmora binary as first argument")
    return path


# ---- Settings files -------------------------------------------------------------------------

_BARE = re.compile(r"^[A-Za-z0-9_$/:.\-]+$")
_ESCAPES = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def _quote(text):
    if _BARE.match(text):
        return text
    out = []
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\%03o" % ord(ch))
        elif ord(ch) > 0x7F:
            out.append("\\U%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def format_plist(value, indent=0):
    """Old-style property-list text of a dict, list, str, int or bool (YES/NO)."""
    pad = "    " * (indent + 1)
    if isinstance(value, dict):
        lines = ["{"]
        for key, item in value.items():
            lines.append("%s%s = %s;" % (pad, _quote(str(key)), format_plist(item, indent + 1)))
        lines.append("    " * indent + "}")
        return "\n".join(lines)
    if isinstance(value, (list, tuple)):
        if not value:
            return "()"
        items = [pad + format_plist(item, indent + 1) for item in value]
        return "(\n" + ",\n".join(items) + "\n" + "    " * indent + ")"
    if isinstance(value, bool):  # before int: bool is an int in Python
        return "YES" if value else "NO"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return _quote(value)
    raise TypeError("cannot write %r into a settings file" % (value,))


# ---- Ports ----------------------------------------------------------------------------------


# Ports handed out by the kernel for outgoing connections (32768 and up here) can be taken
# by any client socket between our check and the server's bind, so test listeners draw
# from the range below it. A port is checked on the wildcard address, which also finds
# one bound on a single address, and a port given out once in this process is not
# given out again.
#
# Test files run in parallel (ctest -j) each check a port and pass it on to a server that
# binds it a moment later; two processes could pick the same port in that moment. So each
# process draws only from blocks of the range it holds a lock on (a file per block, locked
# until the process ends), and no other process draws from them meanwhile.
_PORT_RANGE = (20000, 32767)
_PORT_BLOCK = 64
_ports_given = set()
_port_blocks = []  # (open lock file, first port) of the blocks this process holds


def _take_port_block():
    """Locks a block of the range no other test process holds; returns its first port."""
    # One folder per user: another user's lock files could not be opened.
    folder = os.path.join(tempfile.gettempdir(), "zelmora-test-ports-%d" % os.getuid())
    os.makedirs(folder, exist_ok=True)
    starts = list(range(_PORT_RANGE[0], _PORT_RANGE[1] + 1 - _PORT_BLOCK, _PORT_BLOCK))
    random.shuffle(starts)
    held = {start for _, start in _port_blocks}
    for start in starts:
        if start in held:
            continue
        handle = open(os.path.join(folder, "%d.lock" % start), "a")
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            handle.close()
            continue
        _port_blocks.append((handle, start))
        return start
    raise RuntimeError("every block of test ports is held by another process")


@atexit.register
def _release_port_blocks():
    """The locks end with the process anyway; closed here, the files draw no warning."""
    for handle, _ in _port_blocks:
        handle.close()
    _port_blocks.clear()


def free_port():
    """A TCP port outside the outgoing range that nobody had bound a moment ago."""
    while True:
        for _, start in _port_blocks:
            for port in range(start, start + _PORT_BLOCK):
                if port in _ports_given:
                    continue
                _ports_given.add(port)
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
                    try:
                        sock.bind(("0.0.0.0", port))
                    except OSError:
                        continue
                return port
        _take_port_block()


def stop_process(process, timeout=10):
    """Ends a helper daemon a test started (a name server, a CA, a proxy, a filter): asked
    to stop first, killed when it does not within `timeout` seconds."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_until(predicate, timeout=DEFAULT_TIMEOUT):
    """Polls predicate until it returns something true or the time is up; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(POLL_INTERVAL)


def connect_host(listen_address):
    """The loopback address a test reaches a listener bound to `listen_address` on: the
    address itself, or 127.0.0.1 for every interface ("", "0.0.0.0", "::")."""
    if listen_address in (None, "", "0.0.0.0", "::"):
        return "127.0.0.1"
    return listen_address


def accepts_connections(port, host="127.0.0.1"):
    """Whether something listens on the loopback port, waiting a while for it."""
    def connected():
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            return False
    return wait_until(connected)


# ---- One server process ---------------------------------------------------------------------


class ZelmoraServer:
    """One server process on its own base directory (created fresh unless given)."""

    def __init__(self, base=None, binary=None, listen_address="127.0.0.1"):
        self.owns_base = base is None
        # The "Address" the harness gives the listeners it sets up: "::1" runs a server on
        # IPv6 loopback only, None leaves the listeners at their default (every interface).
        self.listen_address = listen_address
        self.root = tempfile.mkdtemp(prefix="zelmora-it-") if base is None else None
        self.base = os.path.join(self.root, "base") if base is None else base
        self.binary = binary or binary_path()
        self.process = None
        self._console = []
        self._console_lock = threading.Lock()
        self._reader = None
        self._log_mark = 0  # log bytes present before the current start
        self.ports = {}  # module name -> loopback port given to it by isolate_ports()

    # Files in the base directory.

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def write_settings(self, name, settings):
        """Writes Settings/<name>.settings from a dict, before or while the server runs. The
        TLS listeners of the module get free loopback ports unless the dict names them."""
        settings = dict(settings)
        for key, port_name in TLS_LISTENERS.get(name, ()):
            if key not in settings:
                if port_name not in self.ports:
                    self.ports[port_name] = free_port()
                settings[key] = self.listener_settings(self.ports[port_name])
        folder = self.path("Settings")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".settings"), "w", encoding="ascii") as out:
            out.write(format_plist(settings) + "\n")

    def listener_settings(self, port):
        """A "Listener" dictionary for `port` on the harness's listen address."""
        settings = {"PortNumber": str(port)}
        if self.listen_address is not None:
            settings["Address"] = self.listen_address
        return settings

    @property
    def host(self):
        """The address tests connect to the listeners on."""
        return connect_host(self.listen_address)

    def isolate_ports(self):
        """Gives every listening module without a settings file a free loopback port, so that
        servers running at once never fight over the standard ports."""
        for name in LISTENING_MODULES:
            if name in self.ports or os.path.exists(self.path("Settings", name + ".settings")):
                continue
            self.ports[name] = free_port()
            self.write_settings(name, {"Listener": self.listener_settings(self.ports[name])})
        # The web server has two listeners: the administrator port here, the user port as
        # ports["HTTPUser"].
        if "HTTP" not in self.ports and not os.path.exists(self.path("Settings", "HTTP.settings")):
            self.ports["HTTP"] = free_port()
            self.ports["HTTPUser"] = free_port()
            self.write_settings("HTTP", {
                "AdminListener": self.listener_settings(self.ports["HTTP"]),
                "UserListener": self.listener_settings(self.ports["HTTPUser"])})

    def log_files(self):
        return sorted(glob.glob(self.path("SystemLogs", "*")))

    def log_text(self):
        parts = []
        for name in self.log_files():
            with open(name, "rb") as handle:
                parts.append(handle.read().decode("latin-1"))
        return "".join(parts)

    # The process.

    def start(self, args=None, env=None, base_option=True, log_to_console=True, isolate=True):
        """Starts the binary; by default with --ZelmBase <base> --LogToConsole YES and with
        free loopback ports for the modules that have no settings file yet."""
        if isolate and not os.path.isfile(self.base):
            self.isolate_ports()
        # Lines of an earlier server on the same base must not count as signs of this one.
        self._log_mark = len(self.log_text())
        command = [self.binary]
        if base_option:
            command += ["--ZelmBase", self.base]
        if log_to_console:
            command += ["--LogToConsole", "YES"]
        command += list(args or [])
        environment = dict(os.environ)
        environment.pop("ZelmBase", None)
        environment.pop("LogToConsole", None)
        environment.update(env or {})
        self.process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=environment)
        # A thread drains the console so a chatty server never blocks on a full pipe.
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        return self

    def _read_console(self):
        for raw in iter(self.process.stdout.readline, b""):
            with self._console_lock:
                self._console.append(raw.decode("utf-8", "replace"))

    def console(self):
        with self._console_lock:
            return "".join(self._console)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit code, or None when the process is still running after the timeout."""
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if self._reader is not None:
            self._reader.join(timeout)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        """Sends sig, waits a bounded time, then kills. Returns the exit code."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(sig)
            if self.wait_exit(timeout) is None:
                self.process.kill()
        code = self.process.wait()
        if self._reader is not None:
            self._reader.join(timeout)
        if self.process.stdout is not None:
            self.process.stdout.close()
        return code

    # Waiting for signs of life.

    def wait_for_log(self, pattern, timeout=DEFAULT_TIMEOUT):
        """The first match of the regular expression in what the log files gained since the
        server was started, or None."""
        regex = re.compile(pattern)
        return wait_until(lambda: regex.search(self.log_text()[self._log_mark:]), timeout)

    def wait_for_console(self, pattern, timeout=DEFAULT_TIMEOUT):
        regex = re.compile(pattern)
        return wait_until(lambda: regex.search(self.console()), timeout)

    def wait_for_greeting(self, port, timeout=DEFAULT_TIMEOUT):
        """The first line a server sends on port (of self.host), or None when none came in
        time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.running():
            try:
                with socket.create_connection((self.host, port), timeout=2) as sock:
                    sock.settimeout(max(0.1, deadline - time.monotonic()))
                    data = b""
                    while b"\n" not in data and len(data) < 4096:
                        chunk = sock.recv(1024)
                        if not chunk:
                            break
                        data += chunk
                    if data:
                        return data.split(b"\n", 1)[0].decode("latin-1").rstrip("\r")
            except OSError:
                pass
            time.sleep(POLL_INTERVAL * 2)
        return None

    def report(self):
        """The console and log text, for a failed test."""
        return "---- console of %s ----\n%s\n---- log ----\n%s\n" % (
            self.base, self.console(), self.log_text())

    def cleanup(self):
        self.stop()
        if self.owns_base and self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)


class ZelmoraTestCase(unittest.TestCase):
    """Test case whose servers are stopped after each test and reported when it failed."""

    def setUp(self):
        self._servers = []

    def server(self, base=None):
        """A new, not yet started server; stopped and removed after the test."""
        instance = ZelmoraServer(base=base)
        self._servers.append(instance)
        return instance

    def require(self, *programs):
        """Skips the test unless every client program is installed."""
        for program in programs:
            if shutil.which(program) is None:
                self.skipTest("%s is not installed" % program)

    def tearDown(self):
        for instance in self._servers:
            instance.stop()

    def run(self, result=None):
        result = result or self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        super().run(result)
        failed = len(result.failures) + len(result.errors) > before
        for instance in getattr(self, "_servers", []):
            if failed:
                sys.stderr.write(instance.report())
            instance.cleanup()
        return result


def main():
    """Entry point of an integration test file: python3 test_x.py /path/to/zelmora"""
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        os.environ["ZELMORA_BINARY"] = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
