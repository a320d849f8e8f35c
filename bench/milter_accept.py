#!/usr/bin/env python3
"""The cost of one mail filter in the SMTP transaction: acceptance of 4 KB messages with
rspamd (Debian's package, its proxy in milter mode, scanning itself, on a private
configuration and free loopback ports: tests/support/zelmora_milter.py) in "Milters", against
the same load without it, on fresh base directories. The messages go to a local account (the
delivery runs in both modes alike). Prints messages per second of each mode, alternating the
modes over the rounds, and the ratio filtered / unfiltered.

usage: bench/milter_accept.py [--build DIR] [--sessions N] [--messages N] [--rounds N]
Needs rspamd; DIR defaults to build-bench (built here when missing).
"""
import argparse
import os
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from zelmora_milter import Rspamd  # noqa: E402

DOMAIN = "bench.zelmora.test"
SENDER = "news@sender.bench.test"


class Standalone:
    """What Rspamd expects of a test case, outside of one."""

    def __init__(self):
        self.cleanups = []

    def addCleanup(self, function, *args):
        self.cleanups.append((function, args))

    def skipTest(self, reason):
        raise SystemExit("milter_accept: " + reason)

    def fail(self, reason):
        raise RuntimeError(reason)

    def close(self):
        for function, args in reversed(self.cleanups):
            function(*args)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def message(size):
    line = b"x" * 70 + b"\r\n"
    body = line * (size // len(line))
    return (b"From: News <" + SENDER.encode() + b">\r\nTo: user@" + DOMAIN.encode() +
            b"\r\nSubject: bench\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"Message-ID: <bench@sender.bench.test>\r\n\r\n" + body)


class Server:
    def __init__(self, build, milter):
        self.base = tempfile.mkdtemp(prefix="zelmora-bench-")
        self.port = free_port()
        settings = os.path.join(self.base, "Settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "Main.settings"), "w") as handle:
            handle.write('{ DomainName = %s; LogLevel = 1; DNSServers = ("127.0.0.1:9"); '
                         'DNSTimeout = 1; }\n' % DOMAIN)
        milters = 'Milters = ("%s"); ' % milter if milter else ""
        with open(os.path.join(settings, "SMTP.settings"), "w") as handle:
            handle.write("{ LogLevel = 1; %sListener = { PortNumber = %d; "
                         "Address = 127.0.0.1; MaxInputChannels = 32; }; }\n"
                         % (milters, self.port))
        subprocess.run([os.path.join(build, "zelmora-admin"), "--ZelmBase", self.base,
                        "account-create", "user"], check=True, capture_output=True)
        self.process = subprocess.Popen([os.path.join(build, "zelmora"), "--ZelmBase",
                                         self.base], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not open its SMTP port")

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        shutil.rmtree(self.base, ignore_errors=True)


def load(port, text, sessions, messages):
    """Messages per second: `sessions` connections from this machine share `messages`."""
    errors = []

    def session(count):
        try:
            client = smtplib.SMTP("127.0.0.1", port, timeout=120)
            client.ehlo("client.bench.test")
            for _ in range(count):
                refused = client.sendmail(SENDER, ["user@" + DOMAIN], text)
                if refused:
                    errors.append(refused)
            client.quit()
        except (OSError, smtplib.SMTPException) as error:
            errors.append(error)

    threads = [threading.Thread(target=session, args=(messages // sessions,))
               for _ in range(sessions)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - start
    if errors:
        raise RuntimeError("refused: %r" % errors[:3])
    return sessions * (messages // sessions) / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    parser.add_argument("--sessions", type=int, default=4)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.build, "zelmora")):
        subprocess.run(["cmake", "-S", ROOT, "-B", args.build,
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", args.build, "-j2", "--target", "zelmora",
                        "zelmora-admin"], check=True, stdout=subprocess.DEVNULL)
    standalone = Standalone()
    text = message(4096)
    figures = {True: [], False: []}
    try:
        rspamd = Rspamd(standalone)
        for _ in range(args.rounds):
            for filtered in (False, True):
                server = Server(args.build, rspamd.address if filtered else None)
                try:
                    figures[filtered].append(load(server.port, text, args.sessions,
                                                  args.messages))
                finally:
                    server.stop()
    finally:
        standalone.close()
    print("SMTP acceptance, %d sessions, %d x 4 KB messages to a local account" %
          (args.sessions, args.messages))
    for filtered in (False, True):
        print("  %-22s %s msg/s" % ("rspamd in Milters:" if filtered else "no filter:",
                                    "  ".join("%7.1f" % figure for figure in figures[filtered])))
    best = {filtered: max(values) for filtered, values in figures.items()}
    print("  filtered / unfiltered (best of each): %.2fx" % (best[True] / best[False]))


if __name__ == "__main__":
    main()
