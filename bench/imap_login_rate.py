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

    imap_login_rate.py BUILD_DIR [--clients 4] [--seconds 5]

Given the build of a version from before hashed passwords, all three lines measure clear
passwords (the "uncached" one then is the rate of refused logins).

The server runs on a fresh temporary base on loopback ports (the test harness starts it).
The machine may be shared: the figures are indicative."""
import argparse
import imaplib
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=5)
    options = parser.parse_args()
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
            print("%-9s %7.1f IMAP LOGIN+LOGOUT per second (%d clients)"
                  % (kind, figure, options.clients))
    finally:
        server.cleanup()


if __name__ == "__main__":
    main()
