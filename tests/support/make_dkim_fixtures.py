#!/usr/bin/python3
"""Writes mailauth/VDKIMTestFixtures.h: messages signed by dkimpy (python3-dkim), which the unit
tests verify with the server's own canonicalization and key code. Run again only to change
the fixtures: python3 tests/support/make_dkim_fixtures.py > mailauth/VDKIMTestFixtures.h"""
import base64
import subprocess
import sys

sys.path.append("/usr/lib/python3/dist-packages")
import dkim  # noqa: E402
import nacl.signing  # noqa: E402

MESSAGES = [
    (b"From: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject:  folded\r\n\tsubject"
     b"  text \r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nHello  there \r\n\r\n\r\n"),
    (b"From: ann@example.org\r\nTO: x@example.net\r\nTo: y@example.net\r\nSubject: empty"
     b"\r\n\r\n"),
    (b"from: ann@example.org\r\nSubject: dots and 8 bit\r\n\r\n.leading dot\r\n"
     b"caf\xc3\xa9 \t tab\r\nno final line end"),
]
CANONS = [(b"relaxed", b"relaxed"), (b"simple", b"simple"), (b"relaxed", b"simple"),
          (b"simple", b"relaxed")]


def literal(data):
    out = []
    for b in data:
        c = chr(b)
        if c == "\\" or c == '"':
            out.append("\\" + c)
        elif c == "\r":
            out.append("\\r")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append('\\x%02x""' % b)
    return '"' + "".join(out) + '"'


def main():
    rsa_pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                              "rsa_keygen_bits:1024"], capture_output=True, check=True).stdout
    rsa_pub = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=rsa_pem,
                             capture_output=True, check=True).stdout
    rsa_record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(rsa_pub)
    seed = nacl.signing.SigningKey.generate()
    ed_private = base64.b64encode(bytes(seed))
    ed_record = b"v=DKIM1; k=ed25519; p=" + base64.b64encode(bytes(seed.verify_key))
    print("#pragma once")
    print("// Messages signed by dkimpy (made by tests/support/make_dkim_fixtures.py); do not edit.")
    print()
    print("struct VDKIMFixture {")
    print("  const char* message;  // the signed message, its DKIM-Signature first")
    print("  const char* record;   // the key's TXT record")
    print("};")
    print()
    print("inline constexpr VDKIMFixture kDKIMFixtures[] = {")
    n = 0
    for message in MESSAGES:
        for header, body in CANONS:
            for key, selector, record, algo in ((rsa_pem, b"rsa", rsa_record, b"rsa-sha256"),
                                                (ed_private, b"ed", ed_record, b"ed25519-sha256")):
                headers = [b"from", b"to", b"subject", b"date"]
                sig = dkim.sign(message, selector, b"example.org", key, canonicalize=(header, body),
                                include_headers=headers, signature_algorithm=algo)
                signed = sig + message
                assert dkim.verify(signed, dnsfunc=lambda name, timeout=5: record)
                print("    {%s,\n     %s}," % (literal(signed), literal(record)))
                n += 1
    print("};")


if __name__ == "__main__":
    main()
