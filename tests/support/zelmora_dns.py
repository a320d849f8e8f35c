"""A small name server on loopback for integration tests: answers A and MX questions from a
table and NXDOMAIN for every other name, at once, so the server under test never waits for a
time-out and never asks the machine's resolver."""

import socket
import struct
import threading


class FakeNameServer:
    """Answers A and MX questions from a table; NXDOMAIN for any other name. Questions about a
    name in `held` go unanswered, like those to a name server that has gone silent, until
    release() answers them; `asked` holds every name a question came for."""

    def __init__(self, addresses, exchangers, held=()):
        self.addresses = addresses  # name -> list of dotted addresses
        self.exchangers = exchangers  # name -> list of (preference, host)
        self.held = set(held)
        self.waiting = []  # (query, peer) of the held questions
        self.asked = set()
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.sock.getsockname()[1]

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.sock.close()

    def release(self):
        """Answers the held questions, and from now on every question at once."""
        with self.lock:
            self.held = set()
            waiting, self.waiting = self.waiting, []
        for query, peer in waiting:
            self.sock.sendto(self._answer(query), peer)

    @staticmethod
    def _question(query):
        at, labels = 12, []
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        return ".".join(labels).lower(), at

    @staticmethod
    def _name(labels):
        out = b""
        for label in labels.split("."):
            out += bytes([len(label)]) + label.encode("ascii")
        return out + b"\0"

    def _answer(self, query):
        name, at = self._question(query)
        qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
        records = []
        known = name in self.addresses or name in self.exchangers
        if qtype == 1:
            for dotted in self.addresses.get(name, []):
                records.append((1, socket.inet_aton(dotted)))
        elif qtype == 15:
            for preference, host in self.exchangers.get(name, []):
                records.append((15, struct.pack("!H", preference) + self._name(host)))
        flags = 0x8180 if known else 0x8183
        reply = query[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0)
        reply += query[12:at + 5]
        for rtype, data in records:
            reply += self._name(name) + struct.pack("!HHIH", rtype, 1, 300, len(data)) + data
        return reply

    def _run(self):
        while not self.stopped.is_set():
            try:
                query, peer = self.sock.recvfrom(1500)
            except OSError:
                continue
            if len(query) > 17:
                name = self._question(query)[0]
                with self.lock:
                    self.asked.add(name)
                    if name in self.held:
                        self.waiting.append((query, peer))
                        continue
                self.sock.sendto(self._answer(query), peer)
