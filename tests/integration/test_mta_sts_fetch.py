"""The MTA-STS policy fetched as a sender fetches it: `zelmora-admin dns-check DOMAIN` (and
the domain's web page after "Check") says whether
https://mta-sts.DOMAIN/.well-known/mta-sts.txt is reachable, served with a certificate
"TLSTrustFile" trusts and equal to the policy the server makes; and `mta-sts-query` of Debian's
postfix-mta-sts-resolver, an independent sender-side implementation, reads the policy the
server publishes. Both use the system's resolver and port 443, so each runs in a private mount
namespace (`unshare -m`) where /etc/hosts or /etc/resolv.conf is bound over with ours, the user
web server listening on port 443 of a 127.x.y.z address with a certificate of a test CA; they
need root and are skipped without it."""

import datetime
import html
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian package, under any Python
from cryptography import x509  # noqa: E402  (python3-cryptography)
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

TIMEOUT = 60
POLICY_DOMAIN = "sts.zelmora.test"   # its policy host has a certificate of the test CA
UNTRUSTED_DOMAIN = "nocert.zelmora.test"  # its policy host gets the default certificate


def pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM)


def issue(subject, key, issuer, issuer_key, names=(), ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), True))
    if names:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([x509.DNSName(name) for name in names]), False)
    return builder.sign(issuer_key, hashes.SHA256())


def free_address():
    """A 127.x.y.z address whose ports 443 and 53 are free (any of 127/8 is loopback)."""
    for _ in range(20):
        base = "127.%d.%d." % (random.randint(1, 254), random.randint(1, 254))
        try:
            for address, port, kind in ((base + "2", 443, socket.SOCK_STREAM),
                                        (base + "53", 53, socket.SOCK_DGRAM)):
                probe = socket.socket(socket.AF_INET, kind)
                probe.bind((address, port))
                probe.close()
            return base
        except OSError:
            continue
    raise OSError("no free 127.x.y address")


class MTASTSFetchTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root: a private mount namespace and port 443")
        self.require("unshare", "mount", "mta-sts-query")
        self.scratch = tempfile.mkdtemp(prefix="zelmora-sts-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        base = free_address()
        self.web_address = base + "2"
        self.dns_address = base + "53"

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca = issue("Zelmora Test CA", ca_key, "Zelmora Test CA", ca_key, ca=True)
        self.ca_file = self.write("ca.pem", pem(ca))
        policy_host = "mta-sts." + POLICY_DOMAIN
        leaf_key = ec.generate_private_key(ec.SECP256R1())
        leaf = issue(policy_host, leaf_key, "Zelmora Test CA", ca_key, names=[policy_host])

        self.srv = mail.prepare(self, main={"TLSTrustFile": self.ca_file})
        self.srv.write_settings("Access", {"user": ["Master"]})
        for domain in (POLICY_DOMAIN, UNTRUSTED_DOMAIN):
            mail.run_admin(self.srv.base, "domain-create", domain)
            mail.run_admin(self.srv.base, "domain-set", domain, "MTASTSMode=enforce")
        stored = self.srv.path("Settings", "Certificates")
        os.makedirs(stored)
        with open(os.path.join(stored, policy_host + ".pem"), "wb") as handle:
            handle.write(pem(leaf) + pem(ca))
        with open(os.path.join(stored, policy_host + ".key"), "wb") as handle:
            handle.write(leaf_key.private_bytes(serialization.Encoding.PEM,
                                                serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))
        os.chmod(os.path.join(stored, policy_host + ".key"), 0o600)
        self.srv.ports["HTTP"] = zelmora_harness.free_port()
        self.srv.ports["HTTPUser"] = zelmora_harness.free_port()
        self.srv.write_settings("HTTP", {
            "AdminListener": self.srv.listener_settings(self.srv.ports["HTTP"]),
            "UserListener": self.srv.listener_settings(self.srv.ports["HTTPUser"]),
            "UserTLSListener": {"PortNumber": "443", "Address": self.web_address}})

        # The server sees both policy hosts at the web server's address.
        hosts = self.write("hosts", "127.0.0.1 localhost\n%s %s mta-sts.%s\n" % (
            self.web_address, policy_host, UNTRUSTED_DOMAIN))
        self.srv.binary = self.write("zelmora-in-namespace", (
            "#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$0\" /etc/hosts && exec \"$@\"' "
            "%s %s \"$@\"\n") % (hosts, os.path.abspath(self.srv.binary)))
        os.chmod(self.srv.binary, 0o755)
        mail.start(self, self.srv)
        self.assertTrue(zelmora_harness.wait_until(self.policy_port_open), self.srv.log_text())

    def write(self, name, content):
        path = os.path.join(self.scratch, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as handle:
            handle.write(content)
        return path

    def policy_port_open(self):
        try:
            socket.create_connection((self.web_address, 443), timeout=2).close()
            return True
        except OSError:
            return False

    def policy_line(self, domain):
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.srv.base,
                                 "dns-check", domain], capture_output=True, text=True,
                                timeout=TIMEOUT)
        lines = [line for line in result.stdout.splitlines()
                 if line.startswith("mta-sts.%s. HTTPS " % domain)]
        self.assertEqual(len(lines), 1, result.stdout + result.stderr)
        return lines[0].split(" ", 3)[2:]

    def test_dns_check_fetches_the_policy_as_a_sender(self):
        self.assertEqual(self.policy_line(POLICY_DOMAIN),
                         ["ok", "valid certificate, the policy this server makes"])
        state, found = self.policy_line(UNTRUSTED_DOMAIN)
        self.assertEqual(state, "missing")
        self.assertIn("not fetched", found)
        self.assertRegex(found, r"(?i)certificate|verify")

        # The domain's page shows the same after "Check".
        client = WebClient(self.srv.ports["HTTP"], "user", mail.PASSWORD)
        for domain, row in ((POLICY_DOMAIN, "<td>HTTPS</td><td>recommended</td><td>ok</td>"
                             "<td>valid certificate, the policy this server makes</td>"),
                            (UNTRUSTED_DOMAIN, "<td>HTTPS</td><td>recommended</td><td>missing"
                             "</td><td>not fetched: ")):
            page = client.post("/Accounts/Domain/%s.html" % domain, {"Check": "1"})
            self.assertIn("<td>mta-sts.%s</td>%s" % (domain, row), html.unescape(page.body))

    def test_mta_sts_query_reads_the_published_policy(self):
        text = mail.run_admin(self.srv.base, "dns-records", POLICY_DOMAIN)
        policy_id = re.search(r'_mta-sts\.%s\. \d+ IN TXT "v=STSv1; id=([A-Za-z0-9]+)"'
                              % re.escape(POLICY_DOMAIN), text).group(1)
        name_server = FakeNameServer(
            {"mta-sts." + POLICY_DOMAIN: [self.web_address]}, {},
            texts={"_mta-sts." + POLICY_DOMAIN: ["v=STSv1; id=" + policy_id]},
            bind=(self.dns_address, 53))
        self.addCleanup(name_server.stop)
        resolv = self.write("resolv.conf", "nameserver %s\n" % self.dns_address)
        environment = dict(os.environ, SSL_CERT_FILE=self.ca_file)
        result = subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
             resolv, "mta-sts-query", POLICY_DOMAIN], capture_output=True, text=True,
            timeout=TIMEOUT, env=environment)
        self.assertIn("STSFetchResult.VALID", result.stdout, result.stdout + result.stderr)
        self.assertIn("'%s'" % policy_id, result.stdout)
        self.assertIn("'mode': 'enforce'", result.stdout)
        self.assertIn("'mx': ['%s']" % mail.DOMAIN, result.stdout)


if __name__ == "__main__":
    zelmora_harness.main()
