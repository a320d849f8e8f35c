"""A small, strict reader of IMAP4rev1 server responses (RFC 3501 section 9) and a raw client
that keeps every byte the server sent.

The reader accepts only what the grammar allows: quoted strings of 7-bit text without CR, LF,
NUL and with backslash only before a quote or a backslash; literals whose byte count is right;
atoms of ATOM-CHAR; lists with single blanks between items. Anything else raises
IMAPSyntaxError with the position, so a response that a real client would choke on fails the
test instead of being read leniently.
"""

import re
import socket

NIL = None


class IMAPSyntaxError(ValueError):
    pass


class Literal(bytes):
    """A string value that arrived as a literal (the wire form matters to some tests)."""


# ATOM-CHAR: any CHAR except atom-specials: ( ) { SP CTL % * " \ ]
_ATOM = re.compile(rb"[^(){ \x00-\x1f\x7f%*\"\\\]\x80-\xff]+")
_NUMBER = re.compile(rb"[0-9]+")


class Reader:
    """Reads values from one response (bytes), keeping its position."""

    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def fail(self, what):
        raise IMAPSyntaxError("%s at byte %d: %r" % (what, self.pos,
                                                     self.data[self.pos:self.pos + 60]))

    def peek(self):
        return self.data[self.pos:self.pos + 1]

    def expect(self, text):
        if not self.data.startswith(text, self.pos):
            self.fail("expected %r" % text)
        self.pos += len(text)

    def at_end(self):
        return self.pos == len(self.data)

    def number(self):
        match = _NUMBER.match(self.data, self.pos)
        if not match:
            self.fail("expected a number")
        self.pos = match.end()
        return int(match.group())

    def atom(self):
        match = _ATOM.match(self.data, self.pos)
        if not match:
            self.fail("expected an atom")
        self.pos = match.end()
        return match.group()

    def quoted(self):
        self.expect(b'"')
        out = bytearray()
        while True:
            ch = self.peek()
            if not ch:
                self.fail("unterminated quoted string")
            if ch == b'"':
                self.pos += 1
                return bytes(out)
            if ch == b"\\":
                nxt = self.data[self.pos + 1:self.pos + 2]
                if nxt not in (b'"', b"\\"):
                    self.fail("backslash before %r in a quoted string" % nxt)
                out += nxt
                self.pos += 2
                continue
            if ch in (b"\r", b"\n", b"\x00") or ch[0] >= 0x80:
                self.fail("byte %r in a quoted string" % ch)
            out += ch
            self.pos += 1

    def literal(self):
        self.expect(b"{")
        count = self.number()
        self.expect(b"}\r\n")
        if self.pos + count > len(self.data):
            self.fail("literal of %d bytes runs past the response" % count)
        value = Literal(self.data[self.pos:self.pos + count])
        self.pos += count
        return value

    def nstring(self):
        """NIL, a quoted string or a literal."""
        ch = self.peek()
        if ch == b'"':
            return self.quoted()
        if ch == b"{":
            return self.literal()
        self.expect(b"NIL")
        return NIL

    def value(self):
        """Any value: a list, a string, a number or an atom (NIL gives None)."""
        ch = self.peek()
        if ch == b"(":
            return self.list()
        if ch in (b'"', b"{"):
            return self.nstring()
        if _NUMBER.match(ch or b"x"):
            match = _NUMBER.match(self.data, self.pos)
            end = match.end()
            if end == len(self.data) or self.data[end:end + 1] in (b" ", b")", b"\r"):
                return self.number()
        if ch == b"\\":  # a flag: "\" atom
            self.pos += 1
            return b"\\" + self.atom()
        word = self.atom()
        return NIL if word == b"NIL" else word

    def list(self):
        self.expect(b"(")
        items = []
        if self.peek() == b")":
            self.pos += 1
            return items
        while True:
            items.append(self.value())
            if self.peek() == b")":
                self.pos += 1
                return items
            # The bodies of a multipart follow each other without a blank (body-type-mpart).
            if not (isinstance(items[-1], list) and self.peek() == b"("):
                self.expect(b" ")


def parse_fetch(response):
    """One untagged FETCH response '* n FETCH (...)\\r\\n' -> (n, {item name: value}).
    Item names are kept as sent (section text and origin included)."""
    reader = Reader(response)
    reader.expect(b"* ")
    number = reader.number()
    reader.expect(b" FETCH (")
    items = {}
    while True:
        match = re.compile(rb"[A-Z0-9.]+").match(response, reader.pos)
        if not match:
            reader.fail("expected a fetch item name")
        name = match.group()
        reader.pos = match.end()
        if reader.peek() == b"[":
            end = response.index(b"]", reader.pos)
            name += response[reader.pos:end + 1]
            reader.pos = end + 1
            if reader.peek() == b"<":
                end = response.index(b">", reader.pos)
                name += response[reader.pos:end + 1]
                reader.pos = end + 1
        reader.expect(b" ")
        if name in items:
            reader.fail("item %r twice" % name)
        items[name] = reader.value()
        if reader.peek() == b")":
            reader.pos += 1
            break
        reader.expect(b" ")
    reader.expect(b"\r\n")
    if not reader.at_end():
        reader.fail("bytes after the response")
    return number, items


def check_envelope(value):
    """Checks the shape of an ENVELOPE (RFC 3501 7.4.2) and returns it as a dict."""
    names = ("date", "subject", "from", "sender", "reply-to", "to", "cc", "bcc",
             "in-reply-to", "message-id")
    if not isinstance(value, list) or len(value) != 10:
        raise IMAPSyntaxError("an envelope has 10 fields: %r" % (value,))
    envelope = dict(zip(names, value))
    for name in ("from", "sender", "reply-to", "to", "cc", "bcc"):
        addresses = envelope[name]
        if addresses is NIL:
            continue
        if not isinstance(addresses, list) or not addresses:
            raise IMAPSyntaxError("%s: an address list or NIL: %r" % (name, addresses))
        for address in addresses:
            if not isinstance(address, list) or len(address) != 4:
                raise IMAPSyntaxError("%s: an address has 4 fields: %r" % (name, address))
            if any(not (field is NIL or isinstance(field, bytes)) for field in address):
                raise IMAPSyntaxError("%s: address fields are nstrings: %r" % (name, address))
    for name in ("date", "subject", "in-reply-to", "message-id"):
        if not (envelope[name] is NIL or isinstance(envelope[name], bytes)):
            raise IMAPSyntaxError("%s: an nstring: %r" % (name, envelope[name]))
    return envelope


def _params(value):
    if value is NIL:
        return {}
    if not isinstance(value, list) or len(value) % 2:
        raise IMAPSyntaxError("parameters are pairs of strings: %r" % (value,))
    return {value[i].lower(): value[i + 1] for i in range(0, len(value), 2)}


def check_body(value, extended):
    """Checks the shape of a BODY or BODYSTRUCTURE value (RFC 3501 7.4.2) and returns a tree:
    {"type", "subtype", "params", "parts"} for a multipart; for a single part also "id",
    "description", "encoding", "size", "lines" (text and message), "envelope" and "body"
    (message/rfc822), "disposition" (extended, where sent)."""
    if not isinstance(value, list) or not value:
        raise IMAPSyntaxError("a body is a non-empty list: %r" % (value,))
    if isinstance(value[0], list):  # multipart: bodies, then the subtype
        parts = []
        index = 0
        while index < len(value) and isinstance(value[index], list):
            parts.append(check_body(value[index], extended))
            index += 1
        if index >= len(value) or not isinstance(value[index], bytes):
            raise IMAPSyntaxError("a multipart ends its bodies with a subtype: %r" % (value,))
        node = {"type": b"multipart", "subtype": value[index].lower(), "parts": parts,
                "params": {}}
        rest = value[index + 1:]
        if rest and not extended:
            raise IMAPSyntaxError("BODY carries no multipart extension data: %r" % (rest,))
        if rest:
            node["params"] = _params(rest[0])
        if len(rest) > 1 and rest[1] is not NIL:
            node["disposition"] = rest[1]
        return node
    if len(value) < 7:
        raise IMAPSyntaxError("a single part has at least 7 fields: %r" % (value,))
    kind, subtype, params, ident, description, encoding, size = value[:7]
    for field in (kind, subtype, encoding):
        if not isinstance(field, bytes):
            raise IMAPSyntaxError("type, subtype and encoding are strings: %r" % (value,))
    if not isinstance(size, int):
        raise IMAPSyntaxError("the size is a number: %r" % (value,))
    node = {"type": kind.lower(), "subtype": subtype.lower(), "params": _params(params),
            "id": ident, "description": description, "encoding": encoding.upper(),
            "size": size}
    rest = value[7:]
    if node["type"] == b"message" and node["subtype"] == b"rfc822":
        if len(rest) < 3:
            raise IMAPSyntaxError("message/rfc822 has envelope, body, lines: %r" % (value,))
        node["envelope"] = check_envelope(rest[0])
        node["body"] = check_body(rest[1], extended)
        node["lines"] = rest[2]
        rest = rest[3:]
    elif node["type"] == b"text":
        if not rest or not isinstance(rest[0], int):
            raise IMAPSyntaxError("a text part has a line count: %r" % (value,))
        node["lines"] = rest[0]
        rest = rest[1:]
    if rest and not extended:
        raise IMAPSyntaxError("BODY carries no extension data: %r" % (rest,))
    if len(rest) > 1:
        disposition = rest[1]
        if disposition is not NIL:
            if not isinstance(disposition, list) or len(disposition) != 2:
                raise IMAPSyntaxError("a disposition is (type params): %r" % (disposition,))
            node["disposition"] = (disposition[0].lower(), _params(disposition[1]))
    return node


# ---- A raw client ---------------------------------------------------------------------------


class RawIMAP:
    """One IMAP connection driven by hand; responses come back as the exact bytes sent, each
    untagged response whole with its literals."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.reader = self.sock.makefile("rb")
        self.greeting = self.reader.readline()
        self.counter = 0

    def close(self):
        try:
            self.reader.close()
            self.sock.close()
        except OSError:
            pass

    def response(self):
        """The next response with every literal inside it."""
        out = bytearray()
        while True:
            line = self.reader.readline()
            if not line:
                raise ConnectionError("the server closed the connection: %r" % bytes(out))
            out += line
            match = re.search(rb"\{(\d+)\}\r\n$", line)
            if not match:
                return bytes(out)
            count = int(match.group(1))
            out += self.reader.read(count)

    def command(self, text):
        """Sends one command; returns (untagged responses, tagged completion line)."""
        self.counter += 1
        tag = b"t%d" % self.counter
        data = text if isinstance(text, bytes) else text.encode("latin-1")
        self.sock.sendall(tag + b" " + data + b"\r\n")
        untagged = []
        while True:
            response = self.response()
            if response.startswith(tag + b" "):
                return untagged, response[len(tag) + 1:]
            untagged.append(response)

    def ok(self, text):
        untagged, done = self.command(text)
        if not done.startswith(b"OK"):
            raise AssertionError("%s: %r" % (text, done))
        return untagged

    def fetch(self, text):
        """A FETCH or UID FETCH: {message number: items} from every FETCH response."""
        result = {}
        for response in self.ok(text):
            if re.match(rb"\* \d+ FETCH ", response):
                number, items = parse_fetch(response)
                result.setdefault(number, {}).update(items)
        return result

    def search(self, text):
        """A SEARCH or UID SEARCH: the numbers of its '* SEARCH' response, in order."""
        numbers = None
        for response in self.ok(text):
            if response.startswith(b"* SEARCH"):
                numbers = [int(n) for n in response[8:].split()]
        if numbers is None:
            raise AssertionError("no SEARCH response to %s" % text)
        return numbers
