"""Prints dns/VDNSUpdateTestVectors.h: DNS UPDATE messages and their answers, signed with TSIG
by dnspython (an implementation other than the server's), at fixed times, for the unit tests
of the update writer and the TSIG code. Run with the Debian python3-dnspython:
    python3 tests/support/make_dns_update_vectors.py > dns/VDNSUpdateTestVectors.h
"""

import base64
import sys
import textwrap
import time

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")
import dns.message  # noqa: E402  (python3-dnspython)
import dns.name  # noqa: E402
import dns.rcode  # noqa: E402
import dns.tsig  # noqa: E402
import dns.update  # noqa: E402

TIME = 1700000000
SECRET_TEXT = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTAxMjM="
SECRET = base64.b64decode(SECRET_TEXT)
KEY_NAME = "zelmora-key."


def at(seconds):
    """dnspython signs at time.time()."""
    time.time = lambda: seconds


def key(algorithm):
    return dns.tsig.Key(KEY_NAME, SECRET, algorithm)


def constant(name, comment, data):
    text = data.hex()
    for line in textwrap.wrap(comment, 96):
        print("// " + line)
    print("inline constexpr const char* %s =" % name)
    for i in range(0, len(text), 88):
        print('    "%s"%s' % (text[i:i + 88], ";" if i + 88 >= len(text) else ""))


def main():
    print("#pragma once")
    print("// Made by tests/support/make_dns_update_vectors.py with dnspython; do not edit.")
    print("// The key \"zelmora-key\", secret %s (base64)," % SECRET_TEXT)
    print("// signed at %d, fudge 300. Each constant is the message in hex." % TIME)
    print()
    print("inline constexpr const char* tVectorSecretBase64 = \"%s\";" % SECRET_TEXT)
    print("inline constexpr unsigned long long kVectorTime = %d;" % TIME)
    print()
    at(TIME)
    update = dns.update.UpdateMessage("example.test", id=0x1234)
    update.replace("_acme-challenge.mail.example.test.", 60, "TXT", '"token-one"')
    update.add("_acme-challenge.mail.example.test.", 60, "TXT", '"token-two"')
    constant("tVectorReplaceUnsigned",
             "Zone example.test, id 0x1234: replace the TXT set of "
             "_acme-challenge.mail.example.test by \"token-one\" and \"token-two\", TTL 60.",
             update.to_wire())
    update.use_tsig(key("hmac-sha256"), fudge=300)
    request = update.to_wire()
    constant("tVectorReplaceSHA256", "The same, signed with hmac-sha256.", request)
    constant("tVectorReplaceSHA256MAC", "Its MAC.", update.mac)
    keyring = {dns.name.from_text(KEY_NAME): key("hmac-sha256")}
    asked = dns.message.from_wire(request, keyring=keyring)
    at(TIME + 2)
    answer = dns.message.make_response(asked)
    constant("tVectorAnswerNoError", "The server's answer, NOERROR, signed 2 s later.",
             answer.to_wire())
    refused = dns.message.make_response(asked)
    refused.set_rcode(dns.rcode.REFUSED)
    constant("tVectorAnswerRefused", "An answer REFUSED, signed 2 s later.", refused.to_wire())
    at(TIME + 1000)
    late = dns.message.make_response(asked)
    late.set_rcode(dns.rcode.NOTAUTH)
    late.use_tsig(key("hmac-sha256"), tsig_error=dns.rcode.BADTIME,
                  other_data=(TIME + 1000).to_bytes(6, "big"))
    late.request_mac = asked.mac
    constant("tVectorAnswerBadTime",
             "An answer NOTAUTH with TSIG error BADTIME, signed by a clock 1000 s ahead.",
             late.to_wire())
    at(TIME)
    update = dns.update.UpdateMessage("Example.Test", id=0xBEEF)
    update.add("host.example.test.", 3600, "A", "192.0.2.1")
    update.delete("host.example.test.", "TXT", '"old"')
    update.delete("other.example.test.", "AAAA")
    update.use_tsig(key("hmac-sha512"), fudge=300)
    constant("tVectorMixedSHA512",
             "Zone Example.Test, id 0xbeef: add host A 192.0.2.1 TTL 3600, delete the TXT "
             "record \"old\" of host, delete the AAAA set of other; hmac-sha512.",
             update.to_wire())
    update = dns.update.UpdateMessage("example.test", id=0x0001)
    update.delete("x.example.test.", "TXT")
    update.use_tsig(key("hmac-sha1"), fudge=300)
    constant("tVectorDeleteSHA1",
             "Zone example.test, id 1: delete the TXT set of x.example.test; hmac-sha1.",
             update.to_wire())


main()
