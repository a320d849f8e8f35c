#!/usr/bin/env python3
"""IMAP logins per second: CLIENTS clients at once, each connecting, logging in (LOGIN) and
logging out again and again for SECONDS; prints one line per kind of stored password:

    clear     the password kept in the clear (an account that allows APOP): no hash at all,
              as every account was stored before passwords were hashed
    hashed    a yescrypt hash, checked through the cache of recent successful checks (the
              usual case: a client logging in again and again with its right password)
    uncached  a yescrypt hash checked in full every time: the clients send a wrong password,
              which the cache never holds (refusals are answered at once and not throttled
              here), so this is the rate the hash itself allows

    imap_login_rate.py BUILD_DIR [--clients 4] [--seconds 5] [--peer HARNESS] [--json FILE]

Given the build of a version from before hashed passwords, all three lines measure clear
passwords (the "uncached" one then is the rate of refused logins).

The server runs on a fresh temporary base on loopback ports (the test harness starts it).
The machine may be shared: the figures are indicative.

--peer: Dovecot with the same scheme, by the same client, twice more:
    dovecot         the harness's private Dovecot (peers/dovecot.sh setup, called where it
                    lies, in a temporary state folder) with a configuration derived from the
                    one it writes: its passdb reads a file whose password is {CRYPT} with a
                    $y$ (yescrypt) hash made by mkpasswd; its defaults otherwise (no cache of
                    checked passwords, so every login is a full check)
    dovecot-cache   the same with auth_cache_size = 10M (its cache of passdb answers)
Each client logs in as the one account, as the harness's user. --json appends every line
as JSON ("test": "imap_login", labels zelmora-clear, zelmora-hashed, zelmora-uncached,
dovecot, dovecot-cache) for bench/all_table.py. Five runs of SECONDS plus start-ups: about
40 s at 5 s."""
import argparse
import imaplib
import json
import re
import shutil
import tempfile
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)

DOMAIN = "bench.zelmora.test"


def admin(build, base, *args, stdin=""):
    subprocess.run([os.path.join(build, "zelmora-admin"), "--ZelmBase", base] + list(args),
                   input=stdin, capture_output=True, text=True, timeout=60, check=True)


def rate(port, user, password, clients, seconds):
    """LOGIN+LOGOUT exchanges per second of `clients` threads for `seconds`; user(i) is the
    account of client i. A refused login counts as well (its LOGOUT follows)."""
    counts = [0] * clients
    busy_answers = [0] * clients
    errors = []
    deadline = time.monotonic() + seconds

    def run(i):
        while time.monotonic() < deadline:
            try:
                try:
                    client = imaplib.IMAP4("127.0.0.1", port, timeout=30)
                except imaplib.IMAP4.error as refused:  # a "* BYE [UNAVAILABLE]" greeting
                    raise imaplib.IMAP4.abort(str(refused)) from refused
                try:
                    client.login(user(i), password)
                except imaplib.IMAP4.abort:
                    raise
                except imaplib.IMAP4.error:
                    if password == "bench pass":
                        raise
                client.logout()
                counts[i] += 1
            except imaplib.IMAP4.abort as busy:  # the server answered busy: again
                busy_answers[i] += 1
                if busy_answers[i] > 1000:
                    errors.append("always busy: %s" % busy)
                    return
                time.sleep(0.01)
            except (imaplib.IMAP4.error, OSError) as error:
                errors.append(str(error))
                return
    started = time.monotonic()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise RuntimeError(errors[0])
    return sum(counts) / (time.monotonic() - started)


def free_port():
    return zelmora_harness.free_port()


class Dovecot:
    """The harness's Dovecot on a private configuration derived from peers/dovecot.sh's: the
    same file with its passdb reading a {CRYPT} yescrypt hash of `password` for its user."""

    def __init__(self, harness, password, cache):
        self.state = tempfile.mkdtemp(prefix="zelmora-dovecot-login-")
        os.chmod(self.state, 0o755)
        self.port = free_port()
        self.script = os.path.join(harness, "peers", "dovecot.sh")
        self.env = dict(os.environ, BENCH_STATE=self.state, IMAP_PORT=str(self.port),
                        POP3_PORT=str(free_port()), PATH=os.environ.get("PATH", "") + ":/usr/sbin")
        subprocess.run(["bash", self.script, "setup"], check=True, env=self.env,
                       capture_output=True)
        folder = os.path.join(self.state, "dovecot")
        with open(os.path.join(folder, "users")) as handle:
            user, _, rest = handle.read().strip().split(":", 2)
        self.user = user
        hashed = subprocess.run(["mkpasswd", "-m", "yescrypt", "--stdin"], input=password,
                                check=True, capture_output=True, text=True).stdout.strip()
        if not hashed.startswith("$y$"):
            raise RuntimeError("mkpasswd made no yescrypt hash: %r" % hashed)
        hashed_users = os.path.join(folder, "users-yescrypt")
        with open(hashed_users, "w") as handle:
            handle.write("%s:{CRYPT}%s:%s\n" % (user, hashed, rest))
        shutil.chown(hashed_users, group="dovecot")
        os.chmod(hashed_users, 0o640)
        with open(os.path.join(folder, "dovecot.conf")) as handle:
            config = handle.read()
        config, count = re.subn(r"args = scheme=PLAIN (username_format=%n) \S+",
                                "args = scheme=CRYPT \\1 " + hashed_users, config)
        if count != 1:
            raise RuntimeError("the harness's dovecot.conf has no passwd-file passdb to change")
        if cache:
            config += "auth_cache_size = 10M\n"
        self.config = os.path.join(folder, "dovecot-login.conf")
        with open(self.config, "w") as handle:
            handle.write(config)
        subprocess.run(["dovecot", "-c", self.config], check=True, env=self.env)
        if not zelmora_harness.wait_until(
                lambda: zelmora_harness.accepts_connections(self.port), 10):
            raise RuntimeError("dovecot did not start")

    def stop(self):
        subprocess.run(["dovecot", "-c", self.config, "stop"], env=self.env,
                       capture_output=True)
        zelmora_harness.wait_until(lambda: not os.path.exists(
            os.path.join(self.state, "dovecot", "run", "master.pid")), 10)
        shutil.rmtree(self.state, ignore_errors=True)


def report(options, label, figure, json_lines):
    print("%-13s %7.1f IMAP LOGIN+LOGOUT per second (%d clients)"
          % (label, figure, options.clients))
    json_lines.append({"test": "imap_login", "label": label, "clients": options.clients,
                       "seconds": options.seconds, "logins_per_s": figure, "rep": 1,
                       "warmup": False})


def measure_dovecot(options, json_lines):
    for label, cache in (("dovecot", False), ("dovecot-cache", True)):
        server = Dovecot(options.peer, "bench pass", cache)
        try:
            report(options, label, rate(server.port, lambda i: server.user, "bench pass",
                                        options.clients, options.seconds), json_lines)
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--peer", metavar="HARNESS")
    parser.add_argument("--json")
    options = parser.parse_args()
    json_lines = []
    build = os.path.abspath(options.build)
    server = zelmora_harness.ZelmoraServer(binary=os.path.join(build, "zelmora"))
    try:
        os.makedirs(server.base, exist_ok=True)
        for i in range(options.clients):
            for kind in ("clear", "hashed"):
                admin(build, server.base, "account-create", "%s%d" % (kind, i))
            try:
                admin(build, server.base, "account-set", "clear%d" % i, "AllowAPOP=YES")
            except subprocess.CalledProcessError:
                pass  # a version before hashed passwords: every password is clear
            for kind in ("clear", "hashed"):
                admin(build, server.base, "account-password", "%s%d" % (kind, i),
                      stdin="bench pass\n")
        port = zelmora_harness.free_port()
        server.write_settings("Main", {"DomainName": DOMAIN, "LogLevel": "1",
                                       "LoginFailureDelay": "0", "LoginFailureLimit": "0",
                                       "AccountLoginFailureLimit": "0"})
        server.write_settings("IMAP", {"LogLevel": "1", "Listener": {
            "PortNumber": str(port), "Address": "127.0.0.1", "MaxInputChannels": "500"}})
        server.start()
        if server.wait_for_greeting(port) is None:
            raise RuntimeError("the server did not start:\n" + server.console())
        for kind, account, password in (("clear", "clear", "bench pass"),
                                        ("hashed", "hashed", "bench pass"),
                                        ("uncached", "hashed", "wrong pass")):
            figure = rate(port, lambda i, account=account: "%s%d" % (account, i), password,
                          options.clients, options.seconds)
            report(options, "zelmora-" + kind, figure, json_lines)
    finally:
        server.cleanup()
    if options.peer:
        measure_dovecot(options, json_lines)
    if options.json:
        with open(options.json, "a") as handle:
            handle.writelines(json.dumps(line) + "\n" for line in json_lines)
        print("results: " + options.json)


if __name__ == "__main__":
    main()
