"""DNS-01 from end to end: the server proves control of its name with a TXT record it puts
into its zone by a TSIG-signed dynamic update, and gets its certificate. knotd (started here on
loopback, as in test_dns_update) is the zone's primary and the name server pebble (as in
test_acme) asks for "_acme-challenge.<name>"; the server's own resolver knows nothing of the
zone, which DNSUpdateZone names. Afterwards the certificate is served under the name, verified
up to pebble's root, and the challenge record is gone from the zone again."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from test_acme import INSTALLED, PEBBLE_TIMEOUT, Pebble  # noqa: E402
from test_dns_update import KEY_FILE, KEY_NAME, SECRET, Knot, Resolver, write_key_file  # noqa

NAME = mail.DOMAIN  # mail.zelmora.test
ZONE = NAME.split(".", 1)[1]
RECORD = "_acme-challenge." + NAME


class ACMEDNSTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.require("pebble", "openssl", "knotd", "kdig")
        self.folder = tempfile.mkdtemp(prefix="zelmora-acme-dns-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.knot = Knot(self, zone=ZONE)
        # Pebble validates DNS-01 only: its HTTP and TLS validation ports go nowhere.
        self.pebble = Pebble(self.folder, Resolver("127.0.0.1:%d" % self.knot.port),
                             zelmora_harness.free_port(), zelmora_harness.free_port())
        self.addCleanup(self.pebble.stop)

    def start_server(self):
        server = mail.prepare(self, accounts=(), main={
            "ACMEDirectoryURL": self.pebble.directory, "ACMETrustFile": self.pebble.ca,
            "ACMEContact": "postmaster@" + NAME, "ACMEChallenge": "dns-01",
            "DNSUpdateServer": "127.0.0.1:%d" % self.knot.port, "DNSUpdateKeyName": KEY_NAME,
            "DNSUpdateKeyAlgorithm": "hmac-sha256", "DNSUpdateKeyFile": KEY_FILE,
            "DNSUpdateZone": ZONE})
        write_key_file(server)
        return mail.start(self, server)

    def verify_served(self, port):
        """openssl's verdict on the chain served on `port` for SNI NAME, checked up to pebble's
        root and for the name; and the certificate's text."""
        root = os.path.join(self.folder, "pebble-root.pem")
        with open(root, "w", encoding="ascii") as out:
            out.write(self.pebble.root())
        session = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", NAME,
             "-verify_hostname", NAME, "-CAfile", root, "-verify_return_error"],
            input="", capture_output=True, text=True, timeout=60)
        certificate = subprocess.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-ext",
                                      "subjectAltName"], input=session.stdout,
                                     capture_output=True, text=True, timeout=60)
        return session, certificate.stdout

    def test_the_challenge_record_is_published_by_dns_update_and_removed_after_issuance(self):
        server = self.start_server()
        self.assertTrue(zelmora_harness.wait_until(
            lambda: re.search(INSTALLED, server.log_text()), PEBBLE_TIMEOUT),
            server.log_text() + self.knot.console())

        session, certificate = self.verify_served(server.ports["IMAPTLS"])
        self.assertEqual(session.returncode, 0, session.stdout + session.stderr)
        self.assertIn("Verify return code: 0 (ok)", session.stdout)
        self.assertRegex(certificate, r"issuer=.*Pebble")
        self.assertRegex(certificate, r"DNS:%s\s*$" % re.escape(NAME))

        # The record was replaced (set), then deleted, both in the zone named by the settings,
        # at knotd, signed with the key.
        updated = (r"DNS-UPDATE\(%s\) updated at 127\.0\.0\.1:%d with key %s: "
                   % (re.escape(ZONE), self.knot.port, KEY_NAME))
        log = server.log_text()
        changes = re.findall(updated + r"([^\r\n]*)", log)
        self.assertEqual(changes, ["delete TXT %s, add TXT %s" % (RECORD, RECORD),
                                   "delete TXT %s" % RECORD], log)
        self.assertNotIn(SECRET, log)
        # Withdrawn once validated: nothing is left at the name.
        self.assertEqual(self.knot.texts(RECORD), [])


if __name__ == "__main__":
    zelmora_harness.main()
