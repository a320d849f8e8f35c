"""Many idle IMAP connections against the real binary: sessions waiting in IDLE (plain and
over implicit TLS) hold no thread of the server, one delivery reaches every one of them,
DONE and further commands work after it, and the IDLE limit and the login time-out still
end connections (with one-second settings)."""

import os
import selectors
import smtplib
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail  # noqa: E402

USER = "idler"
PLAIN_IDLERS = 300
TLS_IDLERS = 20
LOGIN = b'a LOGIN %s "%s"\r\n' % (USER.encode(), zelmora_mail.PASSWORD.encode())


def server_threads(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def read_until(conn, marker, timeout=20):
    """Bytes from `conn` until `marker` is among them (bounded); what arrived otherwise."""
    data = b""
    deadline = time.monotonic() + timeout
    conn.settimeout(1)
    while marker not in data and time.monotonic() < deadline:
        try:
            chunk = conn.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        if not chunk:
            break
        data += chunk
    return data


class ManyIdlersTest(zelmora_harness.ZelmoraTestCase):
    def start_server(self, imap):
        self.srv = zelmora_mail.prepare(self, accounts=(USER,), imap=imap)
        zelmora_mail.start(self, self.srv)
        return self.srv

    def connect(self, tls=False):
        port = self.tls_port if tls else self.srv.imap_port
        conn = socket.create_connection(("127.0.0.1", port), timeout=20)
        if tls:
            context = ssl.create_default_context(cafile=self.srv.tls_certificate)
            context.check_hostname = False
            conn = context.wrap_socket(conn)
        self.addCleanup(conn.close)
        return conn

    def idler(self, tls=False):
        """A connection logged in, with INBOX selected, in IDLE."""
        conn = self.connect(tls)
        self.assertIn(b"* OK", read_until(conn, b"\r\n"))
        # Sent together: the session reads one command after the other from its buffer.
        conn.sendall(LOGIN + b"b SELECT INBOX\r\nc IDLE\r\n")
        reply = read_until(conn, b"+ idling\r\n")
        self.assertIn(b"+ idling\r\n", reply)
        return conn

    def deliver(self):
        with smtplib.SMTP("127.0.0.1", self.srv.smtp_port, timeout=30) as smtp:
            smtp.sendmail("sender@client.test", ["%s@%s" % (USER, zelmora_mail.DOMAIN)],
                          "Subject: to every idler\r\n\r\nhello\r\n")

    def wait_for_exists(self, conns, timeout=60):
        """Indexes of the connections that saw "* 1 EXISTS" within the bound."""
        seen = set()
        buffers = {}
        selector = selectors.DefaultSelector()
        for i, conn in enumerate(conns):
            conn.setblocking(False)
            selector.register(conn, selectors.EVENT_READ, i)
        deadline = time.monotonic() + timeout
        while len(seen) < len(conns) and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.5):
                i = key.data
                try:
                    chunk = conns[i].recv(65536)
                except (BlockingIOError, ssl.SSLWantReadError):
                    continue
                if not chunk:
                    selector.unregister(conns[i])
                    continue
                buffers[i] = buffers.get(i, b"") + chunk
                if b"* 1 EXISTS\r\n" in buffers[i]:
                    seen.add(i)
                    selector.unregister(conns[i])
        selector.close()
        for conn in conns:
            conn.setblocking(True)
        return seen

    def test_idlers_hold_no_thread_and_all_hear_of_a_delivery(self):
        channels = {"MaxInputChannels": "1000", "MaxChannelsPerAddress": "0"}
        self.tls_port = zelmora_harness.free_port()
        self.start_server({"Listener": channels,
                           "TLSListener": dict(channels, PortNumber=str(self.tls_port),
                                               Address="127.0.0.1")})
        pid = self.srv.process.pid
        before = server_threads(pid)
        conns = [self.idler() for _ in range(PLAIN_IDLERS)]
        conns += [self.idler(tls=True) for _ in range(TLS_IDLERS)]
        during = server_threads(pid)
        self.assertLess(during - before, 40,
                        "%d idle connections took %d threads" % (len(conns), during - before))

        self.deliver()
        seen = self.wait_for_exists(conns)
        self.assertEqual(len(seen), len(conns),
                         "idlers without the EXISTS: %s" % sorted(set(range(len(conns))) - seen))
        self.assertLess(server_threads(pid) - before, 60, "the fan-out kept its threads")

        # DONE ends each IDLE with OK, and the session goes on with commands (the TLS ones
        # included: they are at the end of the list).
        for conn in conns[:5] + conns[-5:]:
            conn.sendall(b"DONE\r\nd NOOP\r\ne LOGOUT\r\n")
            reply = read_until(conn, b"e OK")
            self.assertIn(b"c OK", reply)
            self.assertIn(b"d OK", reply)
            self.assertIn(b"* BYE", reply)

    def test_idle_limit_and_login_time_out_end_parked_sessions(self):
        self.start_server({"IdleTimeOut": "1", "PreLoginTimeOut": "1"})
        idling = self.idler()
        silent = self.connect()
        self.assertIn(b"* OK", read_until(silent, b"\r\n"))
        started = time.monotonic()
        # The IDLE limit ends the connection without a response.
        self.assertEqual(read_until(idling, b"never", timeout=15), b"")
        # A client that never logs in is told why it goes.
        self.assertIn(b"* BYE", read_until(silent, b"login time-out", timeout=15))
        self.assertLess(time.monotonic() - started, 10)
        # A logged-in session between commands still serves the next one.
        busy = self.connect()
        read_until(busy, b"\r\n")
        busy.sendall(LOGIN)
        self.assertIn(b"a OK", read_until(busy, b"a OK"))
        busy.sendall(b"b NOOP\r\n")
        self.assertIn(b"b OK", read_until(busy, b"b OK"))


if __name__ == "__main__":
    zelmora_harness.main()
