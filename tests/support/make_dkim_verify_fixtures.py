#!/usr/bin/python3
"""Writes mailauth/VDKIMVerifyFixtures.h: a table of messages signed by dkimpy (python3-dkim), each
with the result dkimpy's own verifier gives every signature and the result class the server's
verifier must give it. Run again only to change the table:
  python3 tests/support/make_dkim_verify_fixtures.py > mailauth/VDKIMVerifyFixtures.h
  clang-format -i mailauth/VDKIMVerifyFixtures.h

dkimpy answers only True or False. The expected class is "pass" exactly where dkimpy says True,
except where a case's note says why the two differ."""
import base64
import contextlib
import os
import subprocess
import sys
import time

sys.path.append("/usr/lib/python3/dist-packages")
sys.path.append(os.path.dirname(os.path.abspath(__file__)))
import dkim  # noqa: E402
import nacl.signing  # noqa: E402
from make_dkim_fixtures import literal  # noqa: E402

DOMAIN = b"example.org"
NOW = int(time.time())
DAY = 86400


def rsa_key(bits):
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                          "rsa_keygen_bits:%d" % bits], capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem,
                         capture_output=True, check=True).stdout
    return pem, b"v=DKIM1; k=rsa; p=" + base64.b64encode(der)


def ed_key():
    seed = nacl.signing.SigningKey.generate()
    return (base64.b64encode(bytes(seed)),
            b"v=DKIM1; k=ed25519; p=" + base64.b64encode(bytes(seed.verify_key)))


RSA = rsa_key(1024)
ED = ed_key()
OTHER_RSA = rsa_key(1024)
SHORT_RSA = rsa_key(512)
ALGORITHMS = {b"rsa": (RSA[0], b"rsa-sha256"), b"ed": (ED[0], b"ed25519-sha256")}

# The key records by selector; None is "no such name", TEMP a lookup that times out.
TEMP = "temporary failure"
RECORDS = {
    b"rsa": RSA[1],
    b"ed": ED[1],
    b"wrong": OTHER_RSA[1],           # signed with RSA, publishes another key
    b"revoked": b"v=DKIM1; k=rsa; p=",
    b"short": SHORT_RSA[1],
    b"mismatch": RSA[1],              # signed with Ed25519, publishes an RSA key
    b"gone": None,
    b"busy": TEMP,
}


def dnsfunc(name, timeout=5):
    selector = name.split(b".")[0] if isinstance(name, bytes) else name.encode().split(b".")[0]
    record = RECORDS.get(selector)
    if record == TEMP:
        raise dkim.DnsTimeoutError("timed out")
    return record


@contextlib.contextmanager
def signing(at=None, change=None):
    """Signs as at time `at`, and lets `change` rewrite the tags (and signed fields) before
    dkimpy computes the signature, so that it signs what no option of its own writes."""
    real_time = time.time
    real_gen = dkim.DKIM.gen_header

    def gen_header(self, fields, include_headers, *rest, **named):
        if change:
            fields, include_headers = change(fields, include_headers)
        return real_gen(self, fields, include_headers, *rest, **named)

    if at is not None:
        time.time = lambda: at
    dkim.DKIM.gen_header = gen_header
    try:
        yield
    finally:
        time.time = real_time
        dkim.DKIM.gen_header = real_gen


def sign(message, selector=b"rsa", key=b"rsa", canon=(b"relaxed", b"relaxed"), length=False,
         headers=(b"from", b"to", b"subject"), identity=None, **how):
    private, algorithm = ALGORITHMS[key]
    with signing(**how):
        return dkim.sign(message, selector, DOMAIN, private, canonicalize=canon,
                         include_headers=list(headers), signature_algorithm=algorithm,
                         length=length, identity=identity) + message


def add_expiry(fields, include_headers):
    at = [i for i, (tag, _) in enumerate(fields) if tag == b"t"][0]
    return fields[:at + 1] + [(b"x", str(NOW - 2 * DAY).encode())] + fields[at + 1:], \
        include_headers


def drop_from(fields, include_headers):
    kept = tuple(h for h in include_headers if h != b"from")
    return [(t, b" : ".join(kept) if t == b"h" else v) for t, v in fields], kept


def dkimpy_verdicts(message):
    verdicts = []
    count = len([line for line in message.split(b"\r\n\r\n")[0].split(b"\r\n")
                 if line.lower().startswith(b"dkim-signature:")])
    for index in range(count):
        try:
            verdicts.append(bool(dkim.DKIM(message).verify(idx=index, dnsfunc=dnsfunc)))
        except dkim.DKIMException:
            verdicts.append(False)
    return verdicts


MESSAGE = (b"From: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  folded\r\n\tsubject"
           b"  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n"
           b"\tsecond \t line\r\n\r\nthird line\r\n\r\n\r\n")
APPENDED = b"-- \r\nappended by a list\r\n"


def cases():
    for key in (b"rsa", b"ed"):
        for canon in ((b"relaxed", b"relaxed"), (b"simple", b"simple"), (b"relaxed", b"simple"),
                      (b"simple", b"relaxed")):
            name = "%s %s/%s" % (key.decode(), canon[0].decode(), canon[1].decode())
            yield name, sign(MESSAGE, key, key, canon), ["pass"], None
            signed = sign(MESSAGE, key, key, canon, length=True)
            yield name + " l=", signed, ["pass"], None
            yield name + " l= and more text", signed + APPENDED, ["policy"], \
                "text after l= is nobody's: dkimpy passes it, here it is policy"
        signed = sign(MESSAGE, key, key)
        yield key.decode() + " header changed", \
            signed.replace(b"Subject:  folded", b"Subject:  faked"), ["fail"], None
        yield key.decode() + " body changed", signed.replace(b"third", b"fifth"), ["fail"], None
        yield key.decode() + " no such key", sign(MESSAGE, b"gone", key), ["permerror"], None
        yield key.decode() + " key lookup times out", sign(MESSAGE, b"busy", key), \
            ["temperror"], None
    yield "i= in a subdomain of d=", sign(MESSAGE, identity=b"ann@mail.example.org"), \
        ["pass"], None
    yield "wrong key", sign(MESSAGE, b"wrong"), ["fail"], None
    yield "revoked key", sign(MESSAGE, b"revoked"), ["fail"], None
    yield "RSA key of 512 bits", sign(MESSAGE, b"short"), ["policy"], None
    yield "ed25519 signature, RSA key", sign(MESSAGE, b"mismatch", b"ed"), ["permerror"], None
    yield "body shorter than l=", \
        sign(MESSAGE, length=True).replace(b"third line\r\n", b""), ["fail"], None
    yield "x= in the past", \
        sign(MESSAGE, at=NOW - 3 * DAY, change=add_expiry), ["policy"], None
    yield "t= in the future", sign(MESSAGE, at=NOW + 2 * DAY), ["permerror"], None
    yield "From not in h=", sign(MESSAGE, change=drop_from), ["permerror"], \
        "dkimpy requires From in h= only when signing"
    yield "a second From added above the signed one", \
        b"From: ceo@example.org\r\n" + sign(MESSAGE), ["fail"], None
    yield "a second Subject added, Subject signed once", \
        b"Subject: urgent\r\n" + sign(MESSAGE), ["fail"], \
        "dkimpy counts the instances of From only; here every once-only field signed counts"
    yield "a second Subject added, Subject signed twice", \
        b"Subject: urgent\r\n" + sign(MESSAGE, headers=(b"from", b"to", b"subject", b"subject")), \
        ["fail"], None
    yield "a Reply-To added, Reply-To not signed", \
        b"Reply-To: x@example.net\r\n" + sign(MESSAGE), ["pass"], None
    good = sign(MESSAGE, b"ed", b"ed")
    yield "two signatures, the second bad", \
        sign(good, b"wrong"), ["fail", "pass"], None
    six = sign(MESSAGE, b"gone")
    for n in range(5):
        six = sign(six, (b"rsa", b"ed")[n % 2], (b"rsa", b"ed")[n % 2],
                   ((b"relaxed", b"simple"), (b"simple", b"simple"))[n % 2], length=n == 2)
    yield "six signatures, the sixth not looked at", six, ["pass"] * 5, None


def main():
    print("#pragma once")
    print("// DKIM verification cases signed by dkimpy, with dkimpy's own verdicts (made by")
    print("// tests/support/make_dkim_verify_fixtures.py); do not edit.")
    print()
    print("#include <cstdint>")
    print()
    print("// The time the cases were made and dkimpy checked them.")
    print("inline constexpr std::int64_t kDKIMVerifyTime = %d;" % NOW)
    print()
    print("// The key records by selector in example.org; a null record is \"no such name\",")
    print("// \"TEMP\" a lookup that times out.")
    print("struct VDKIMVerifyRecord {")
    print("  const char* selector;")
    print("  const char* record;")
    print("};")
    print("inline constexpr VDKIMVerifyRecord kDKIMVerifyRecords[] = {")
    for selector, record in RECORDS.items():
        text = "nullptr" if record is None else (
            '"TEMP"' if record == TEMP else literal(record))
        print("    {%s, %s}," % (literal(selector), text))
    print("};")
    print()
    print("struct VDKIMVerifyCase {")
    print("  const char* name;")
    print("  const char* message;")
    print("  const char* expected;  // the result class of each signature, top first")
    print("  const char* dkimpy;    // dkimpy's verdict on each signature: P pass, F not")
    print("  const char* note;      // why the two differ, if they do")
    print("};")
    print("inline constexpr VDKIMVerifyCase kDKIMVerifyCases[] = {")
    for name, message, expected, note in cases():
        verdicts = dkimpy_verdicts(message)
        differs = [e for e, v in zip(expected, verdicts) if (e == "pass") != v]
        assert not differs or note, (name, expected, verdicts)
        print("    {%s,\n     %s,\n     %s, %s, %s}," % (
            literal(name.encode()), literal(message), literal(" ".join(expected).encode()),
            literal("".join("P" if v else "F" for v in verdicts).encode()),
            literal(note.encode()) if note else "nullptr"))
    print("};")


if __name__ == "__main__":
    main()
