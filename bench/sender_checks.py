#!/usr/bin/env python3
"""The cost of checking who sent a stranger's mail (SPF, DKIM, DMARC and the
"Authentication-Results:" field): SMTP acceptance of 4 KB messages from 127.0.0.2 (an address
the server does not trust) with "SenderChecks" = YES against NO, on fresh base directories.

Each message is DKIM-signed (dkimpy, RSA 2048) by a domain that publishes SPF, DKIM and DMARC
records at a name server on loopback that answers at once (tests/support/zelmora_dns.py), so
a checked message costs one SPF lookup, one key lookup and one DMARC lookup. The messages go
to a local account (the delivery runs in both modes alike). The name server runs in a
process of its own. Prints messages per second of
each mode, alternating the modes over the rounds, and the ratio checked / unchecked.

usage: bench/sender_checks.py [--build DIR] [--sessions N] [--messages N] [--rounds N]
Needs python3-dkim and openssl; DIR defaults to build-bench (built here when missing).
"""
import argparse
import base64
import json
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
if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")
import dkim  # noqa: E402  (python3-dkim)

DOMAIN = "bench.zelmora.test"
SENDER = "news@sender.bench.test"
STRANGER = "127.0.0.2"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def key_and_record(directory):
    path = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", path], check=True, capture_output=True)
    with open(path, "rb") as handle:
        pem = handle.read()
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem,
                         check=True, capture_output=True).stdout
    return pem, "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode("ascii")


def signed_message(pem, size):
    line = b"x" * 70 + b"\r\n"
    body = line * (size // len(line))
    text = (b"From: News <" + SENDER.encode() + b">\r\nTo: user@" + DOMAIN.encode() +
            b"\r\nSubject: bench\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"Message-ID: <bench@sender.bench.test>\r\n\r\n" + body)
    return dkim.sign(text, b"sel", b"sender.bench.test", pem,
                     include_headers=[b"from", b"to", b"subject", b"date"]) + text


class NameServerProcess:
    """The fake name server in a process of its own, so that its answers do not wait for the
    load's client threads (one Python interpreter would serve both in turn)."""

    def __init__(self, texts):
        script = ("import json, sys, time\n"
                  "sys.path.insert(0, %r)\n"
                  "from zelmora_dns import FakeNameServer\n"
                  "server = FakeNameServer({'mta.sender.bench.test': [%r]}, {},\n"
                  "                        texts=json.loads(sys.argv[1]))\n"
                  "print(server.address, flush=True)\n"
                  "time.sleep(86400)\n" % (os.path.join(ROOT, "tests", "support"), STRANGER))
        self.process = subprocess.Popen([sys.executable, "-c", script, json.dumps(texts)],
                                        stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Server:
    def __init__(self, build, dns, checks):
        self.base = tempfile.mkdtemp(prefix="zelmora-bench-")
        self.port = free_port()
        admin = os.path.join(build, "zelmora-admin")
        settings = os.path.join(self.base, "Settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "Main.settings"), "w") as handle:
            handle.write('{ DomainName = %s; LogLevel = 1; DNSServers = ("%s"); }\n'
                         % (DOMAIN, dns.address))
        with open(os.path.join(settings, "SMTP.settings"), "w") as handle:
            handle.write("{ LogLevel = 1; SenderChecks = %s; Listener = { PortNumber = %d; "
                         "Address = 127.0.0.1; MaxInputChannels = 32; }; }\n"
                         % ("YES" if checks else "NO", self.port))
        subprocess.run([admin, "--ZelmBase", self.base, "account-create", "user"], check=True,
                       capture_output=True)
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
    """Messages per second: `sessions` connections from 127.0.0.2 share `messages`."""
    errors = []

    def session(count):
        try:
            client = smtplib.SMTP("127.0.0.1", port, source_address=(STRANGER, 0), timeout=60)
            client.ehlo("mta.sender.bench.test")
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
    with tempfile.TemporaryDirectory() as keys:
        pem, record = key_and_record(keys)
        text = signed_message(pem, 4096)
    dns = NameServerProcess({
        "sender.bench.test": ["v=spf1 ip4:%s -all" % STRANGER],
        "sel._domainkey.sender.bench.test": [record],
        "_dmarc.sender.bench.test": ["v=DMARC1; p=reject"],
    })
    figures = {True: [], False: []}
    try:
        for _ in range(args.rounds):
            for checks in (False, True):
                server = Server(args.build, dns, checks)
                try:
                    figures[checks].append(load(server.port, text, args.sessions,
                                                args.messages))
                finally:
                    server.stop()
    finally:
        dns.stop()
    print("SMTP acceptance from a stranger, %d sessions, %d x 4 KB signed messages" %
          (args.sessions, args.messages))
    for checks in (False, True):
        print("  SenderChecks = %-3s  %s msg/s" % ("YES" if checks else "NO", "  ".join(
            "%7.1f" % figure for figure in figures[checks])))
    best = {checks: max(values) for checks, values in figures.items()}
    print("  checked / unchecked (best of each): %.2fx" % (best[True] / best[False]))


if __name__ == "__main__":
    main()
