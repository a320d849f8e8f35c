"""The TLSA records of the mail host (DANE for incoming mail): `zelmora-admin dns-records`
proposes "_25._tcp.HOST TLSA 3 1 1" with the digest of the key the server presents on STARTTLS
(the digest taken by the openssl command from what `openssl s_client` is shown);
`zelmora-admin dns-check` says whether the published records (from the fake name server) name
it; and a certificate reload to a key no published record names is refused, with the old
certificate still served and the warning in the log, beside the certificates and on the start
page of the administration, unless the old certificate has expired. Certificates are made
with python3-cryptography, so that a renewal can keep its key and one can end within
seconds."""

import datetime
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian package, under any Python
from cryptography import x509  # noqa: E402  (python3-cryptography)
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_web as web  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

TIMEOUT = 30
HOST = mail.DOMAIN  # MailHostName is unset: the main domain's name
TLSA_NAME = "_25._tcp." + HOST


def write_pair(folder, stem, key=None, seconds=90 * 86400):
    """A self-signed certificate for HOST, with `key` (a new P-256 key when None), valid for
    `seconds` from now: (certificate path, key path, key)."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, HOST)])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(seconds=seconds))
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName(HOST)]), False)
                   .sign(key, hashes.SHA256()))
    chain_path = os.path.join(folder, stem + ".pem")
    key_path = os.path.join(folder, stem + ".key")
    with open(chain_path, "wb") as handle:
        handle.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as handle:
        handle.write(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    os.chmod(key_path, 0o600)
    return chain_path, key_path, key


def spki_digest(certificate_pem):
    """SHA-256 of the certificate's SubjectPublicKeyInfo, by the openssl command (the data of
    a "3 1 1" record)."""
    public = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=certificate_pem,
                            capture_output=True, check=True, timeout=TIMEOUT).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public,
                         capture_output=True, check=True, timeout=TIMEOUT).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-r"], input=der,
                            capture_output=True, check=True, timeout=TIMEOUT).stdout
    return digest.split()[0].decode()


def file_digest(path):
    with open(path, "rb") as handle:
        return spki_digest(handle.read())


class TLSARecordsTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.require("openssl")
        self.scratch = tempfile.mkdtemp(prefix="zelmora-tlsa-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.dns = FakeNameServer({HOST: ["127.0.0.1"]}, {HOST: [(10, HOST)]})
        self.addCleanup(self.dns.stop)
        self.srv = mail.prepare(self, accounts=("boss",), dns=self.dns,
                                main={"TLSCertificateFile": "Settings/live/cert.pem",
                                      "TLSPrivateKeyFile": "Settings/live/key.pem",
                                      "TLSFileCheckInterval": "3600"})
        os.makedirs(self.srv.path("Settings", "live"))
        self.first = self.install(write_pair(self.scratch, "first"))
        mail.start(self, self.srv)

    def install(self, pair):
        """Puts `pair` in the configured files, as certbot does (renamed over the old)."""
        for source, name in ((pair[0], "cert.pem"), (pair[1], "key.pem")):
            target = self.srv.path("Settings", "live", name)
            shutil.copy(source, target + ".new")
            os.rename(target + ".new", target)
        return pair

    def admin(self, *args):
        return subprocess.run([mail.admin_binary(), "--ZelmBase", self.srv.base] + list(args),
                              capture_output=True, text=True, timeout=60)

    def publish(self, *digests):
        self.dns.tlsa = {TLSA_NAME: [(3, 1, 1, digest) for digest in digests]} if digests else {}

    def served_key(self):
        """The SPKI digest of the certificate the SMTP port presents after STARTTLS."""
        result = subprocess.run(["openssl", "s_client", "-connect",
                                 "127.0.0.1:%d" % self.srv.smtp_port, "-starttls", "smtp",
                                 "-servername", HOST], input="", capture_output=True,
                                timeout=TIMEOUT)
        pem = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                        result.stdout, re.S)
        self.assertIsNotNone(pem, result.stderr)
        return spki_digest(pem.group(0))

    def tlsa_check_lines(self):
        """dns-check's lines for the TLSA name: [(state, found)]."""
        result = self.admin("dns-check")
        lines = []
        for line in result.stdout.splitlines():
            parts = line.split(" ", 3)
            if parts[0] == TLSA_NAME + "." and parts[1] == "TLSA":
                lines.append((parts[2], parts[3]))
        return lines

    def test_dns_records_and_check_name_the_served_key(self):
        served = self.served_key()
        self.assertEqual(served, file_digest(self.first[0]))
        records = self.admin("dns-records")
        self.assertEqual(records.returncode, 0, records.stderr)
        tlsa = [line for line in records.stdout.splitlines() if " TLSA " in line]
        self.assertEqual(tlsa, ["%s. 3600 IN TLSA 3 1 1 %s" % (TLSA_NAME, served)])

        other = file_digest(write_pair(self.scratch, "other")[0])
        for published, state in (((), "missing"), ((other,), "differs"),
                                 ((other, served), "ok")):
            with self.subTest(published=published):
                self.publish(*published)
                lines = self.tlsa_check_lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertEqual(lines[0][0], state, lines)
                for digest in published:
                    self.assertIn("3 1 1 " + digest, lines[0][1])

    def test_reload_to_an_unpublished_key_is_refused_while_the_old_one_is_valid(self):
        first_key = file_digest(self.first[0])
        self.publish(first_key)
        second = self.install(write_pair(self.scratch, "second"))
        second_key = file_digest(second[0])
        refused = self.admin("tls-reload")
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("no TLSA record of %s names its key 3 1 1 %s" % (TLSA_NAME, second_key),
                      refused.stderr)
        self.assertEqual(self.served_key(), first_key)
        self.assertIsNotNone(self.srv.wait_for_log(
            r"DANE warning: new certificate for %s refused" % re.escape(HOST)))
        listed = self.admin("certificates")
        self.assertIn("DANE warning", listed.stderr)
        start_page = web.WebAnswer(web.exchange(self.srv.ports["HTTP"],
                                                "GET / HTTP/1.0\r\nHost: test\r\n\r\n"))
        self.assertIn('<p class="warning">DANE warning: new certificate for %s refused' % HOST,
                      html.unescape(start_page.body))

        # Published beside the old one: taken, and the warning goes.
        self.publish(first_key, second_key)
        taken = self.admin("tls-reload")
        self.assertEqual(taken.returncode, 0, taken.stdout + taken.stderr)
        self.assertEqual(self.served_key(), second_key)
        self.assertNotIn("DANE warning", self.admin("certificates").stderr)
        start_page = web.WebAnswer(web.exchange(self.srv.ports["HTTP"],
                                                "GET / HTTP/1.0\r\nHost: test\r\n\r\n"))
        self.assertNotIn("DANE", html.unescape(start_page.body))

        # Renewed with the same key, ending within seconds: the records still name it.
        self.install(write_pair(self.scratch, "short", key=second[2], seconds=6))
        self.assertEqual(self.admin("tls-reload").returncode, 0)
        ends = time.time() + 6
        # Once it has ended, a certificate of a new key is better than none: taken, warned.
        third = self.install(write_pair(self.scratch, "third"))
        self.publish(second_key)
        time.sleep(max(0.0, ends - time.time()) + 1)  # the certificate's own end; no setting
        taken = self.admin("tls-reload")
        self.assertEqual(taken.returncode, 0, taken.stdout + taken.stderr)
        self.assertEqual(self.served_key(), file_digest(third[0]))
        self.assertIsNotNone(self.srv.wait_for_log(
            r"DANE warning: new certificate for %s matches no TLSA record; taken all the same"
            % re.escape(HOST)))


if __name__ == "__main__":
    zelmora_harness.main()
