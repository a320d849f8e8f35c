"""A small name server on loopback for integration tests: answers A and MX questions from a
table and NXDOMAIN for every other name, at once, so the server under test never waits for a
time-out and never asks the machine's resolver."""

import socket
import struct
import threading


class FakeNameServer:
    """Answers A and MX questions from a table; NXDOMAIN for any other name."""

    def __init__(self, addresses, exchangers):
        self.addresses = addresses  # name -> list of dotted addresses
        self.exchangers = exchangers  # name -> list of (preference, host)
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

    @staticmethod
    def _name(labels):
        out = b""
        for label in labels.split("."):
            out += bytes([len(label)]) + label.encode("ascii")
        return out + b"\0"

    def _answer(self, query):
        at, labels = 12, []
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
        name = ".".join(labels).lower()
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
                self.sock.sendto(self._answer(query), peer)
