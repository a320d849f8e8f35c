"""A small name server on loopback for integration tests: answers A, AAAA, MX, TXT, SRV, PTR
and TLSA questions from a table and NXDOMAIN for every other name, at once, so the server under test
never waits for a time-out and never asks the machine's resolver. Like a real server it listens
for UDP and TCP on the same port: an answer longer than 512 bytes (or one for a name in
`truncated`) goes out over UDP with TC set and no records, and whole over TCP (RFC 7766
framing)."""

import socket
import struct
import threading
import traceback

UDP_ANSWER_MAX = 512


def _bound_pair(host="127.0.0.1", port=0):
    """A UDP socket and a listening TCP socket on the same loopback port of `host` (`port`, or
    a free one)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(50):
        udp = socket.socket(family, socket.SOCK_DGRAM)
        udp.bind((host, port))
        tcp = socket.socket(family, socket.SOCK_STREAM)
        try:
            tcp.bind((host, udp.getsockname()[1]))
            tcp.listen(8)
            return udp, tcp
        except OSError:  # another program holds that TCP port
            udp.close()
            tcp.close()
    raise OSError("no port free for both UDP and TCP")


def _read_exactly(conn, size):
    data = b""
    while len(data) < size:
        part = conn.recv(size - len(data))
        if not part:
            return None
        data += part
    return data


class FakeNameServer:
    """Answers A, AAAA, MX, TXT, SRV and PTR questions from its tables; NXDOMAIN for any other
    name.

    `texts` maps a name to its TXT records; a record is a list of character-strings, or one
    string. A string over 255 bytes is sent as several of at most 255 (how a zone file holds a
    long DKIM key). `services` maps a name to its SRV records, each (priority, weight, port,
    target), a target of "." saying the service is not offered; `pointers` maps a name under
    in-addr.arpa or ip6.arpa to its PTR host names; `addresses6` maps a name to its IPv6
    addresses as texts.
    A name of any table exists for every type: a type it has no records of gets an empty
    answer. Names in `silent` get no answer at all, over either transport. With `ipv6` it
    listens on ::1 instead of 127.0.0.1.
    `cnames` maps a name to the name it is an alias of: a question for it gets the CNAME
    record and the target's records of the type, as a recursive server answers. `servfail`
    holds names, or (name, type number) pairs, answered at once with SERVFAIL. Every question
    answered is noted in `questions` as (name, type number). `tlsa` maps a name
    ("_25._tcp.HOST") to its TLSA records, each (usage, selector, matching type, data in
    hex). `bind` = (address, port) listens there instead of on a free port of loopback (port
    53 of a 127.0.0.x address, for programs that read /etc/resolv.conf)."""

    def __init__(self, addresses, exchangers, texts=None, silent=(), truncated=(),
                 services=None, pointers=None, addresses6=None, ipv6=False, cnames=None,
                 servfail=(), tlsa=None, bind=None):
        self.addresses = addresses  # name -> list of dotted addresses
        self.exchangers = exchangers  # name -> list of (preference, host)
        self.texts = texts or {}  # name -> list of TXT records
        self.services = services or {}  # name -> list of (priority, weight, port, target)
        self.pointers = pointers or {}  # name -> list of host names
        self.addresses6 = addresses6 or {}  # name -> list of IPv6 address texts
        self.silent = set(silent)
        self.truncated = set(truncated)
        self.cnames = cnames or {}
        self.servfail = set(servfail)
        self.tlsa = tlsa or {}  # name -> list of (usage, selector, matching, hex)
        self.questions = []
        self.tcp_questions = 0
        self.host = bind[0] if bind else "::1" if ipv6 else "127.0.0.1"
        self.sock, self.listener = _bound_pair(self.host, bind[1] if bind else 0)
        self.sock.settimeout(0.1)
        self.listener.settimeout(0.1)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.tcp_thread = threading.Thread(target=self._run_tcp, daemon=True)
        self.tcp_thread.start()

    @property
    def address(self):
        """As the "DNSServers" setting names it: "127.0.0.1:port" or "[::1]:port"."""
        port = self.sock.getsockname()[1]
        return ("[%s]:%d" if ":" in self.host else "%s:%d") % (self.host, port)

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.tcp_thread.join(5)
        self.sock.close()
        self.listener.close()

    @staticmethod
    def _name(labels):
        out = b""
        for label in labels.rstrip(".").split(".") if labels.rstrip(".") else []:
            out += bytes([len(label)]) + label.encode("ascii")
        return out + b"\0"

    @staticmethod
    def _strings(record):
        if isinstance(record, (str, bytes)):
            record = [record]
        out = b""
        for text in record:
            data = text.encode("utf-8") if isinstance(text, str) else text
            for at in range(0, max(len(data), 1), 255):
                out += bytes([len(data[at:at + 255])]) + data[at:at + 255]
        return out

    def _question(self, query):
        at, labels = 12, []
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        return ".".join(labels).lower(), struct.unpack("!H", query[at + 1:at + 3])[0], at

    def _records(self, name, qtype):
        """The records of one name and type, as (type, data) pairs."""
        records = []
        if qtype == 1:
            for dotted in self.addresses.get(name, []):
                records.append((1, socket.inet_aton(dotted)))
        elif qtype == 28:
            for text in self.addresses6.get(name, []):
                records.append((28, socket.inet_pton(socket.AF_INET6, text)))
        elif qtype == 15:
            for preference, host in self.exchangers.get(name, []):
                records.append((15, struct.pack("!H", preference) + self._name(host)))
        elif qtype == 16:
            for record in self.texts.get(name, []):
                records.append((16, self._strings(record)))
        elif qtype == 33:
            for priority, weight, port, target in self.services.get(name, []):
                records.append((33, struct.pack("!HHH", priority, weight, port)
                                + self._name(target)))
        elif qtype == 12:
            for host in self.pointers.get(name, []):
                records.append((12, self._name(host)))
        elif qtype == 52:
            for usage, selector, matching, data in self.tlsa.get(name, []):
                records.append((52, bytes([usage, selector, matching]) + bytes.fromhex(data)))
        return records

    def _answer(self, query, udp=True):
        name, qtype, at = self._question(query)
        self.questions.append((name, qtype))
        tables = (self.addresses, self.exchangers, self.texts, self.services, self.pointers,
                  self.addresses6, self.cnames, self.tlsa)
        known = any(name in table for table in tables)
        records = []  # (owner, type, data)
        owner = name
        for _ in range(8):  # a chain of aliases, loops included, ends here
            if owner not in self.cnames:
                records += [(owner, rtype, data) for rtype, data in self._records(owner, qtype)]
                break
            target = self.cnames[owner].rstrip(".").lower()
            records.append((owner, 5, self._name(target)))
            if qtype == 5:
                break
            owner = target
        flags = 0x8180 if known else 0x8183
        if name in self.servfail or (name, qtype) in self.servfail:
            flags, records = 0x8182, []
        answers = b""
        for owner, rtype, data in records:
            answers += self._name(owner) + struct.pack("!HHIH", rtype, 1, 300, len(data)) + data
        question = query[12:at + 5]
        if udp and (name in self.truncated or 12 + len(question) + len(answers) > UDP_ANSWER_MAX):
            flags |= 0x0200  # TC: ask again over TCP
            records, answers = [], b""
        return query[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0) + question + answers

    def _run(self):
        while not self.stopped.is_set():
            try:
                query, peer = self.sock.recvfrom(1500)
            except OSError:
                continue
            if len(query) > 17 and self._question(query)[0] not in self.silent:
                self.sock.sendto(self._answer(query), peer)

    def _run_tcp(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    self._serve(conn)
                except OSError:
                    pass  # the client went away
                except Exception:  # noqa: BLE001  (a test's bad table must not end the thread)
                    traceback.print_exc()

    def _serve(self, conn):
        """Answers the framed queries of one connection until the client closes it."""
        while not self.stopped.is_set():
            prefix = _read_exactly(conn, 2)
            query = prefix and _read_exactly(conn, struct.unpack("!H", prefix)[0])
            if not query or len(query) <= 17:
                return
            self.tcp_questions += 1
            if self._question(query)[0] in self.silent:
                continue
            reply = self._answer(query, udp=False)
            conn.sendall(struct.pack("!H", len(reply)) + reply)


def point_dnspython_at(case, name_server):
    """For the test `case`: dnspython's default resolver (the one pyspf asks through) asks
    `name_server` only, two seconds at most a question."""
    import dns.resolver  # python3-dnspython, imported only by the tests that compare with it
    resolver = dns.resolver.Resolver(configure=False)
    host, port = name_server.address.split(":")
    resolver.nameservers = [host]
    resolver.port = int(port)
    resolver.timeout = resolver.lifetime = 2
    saved = dns.resolver.default_resolver
    dns.resolver.default_resolver = resolver
    case.addCleanup(setattr, dns.resolver, "default_resolver", saved)
