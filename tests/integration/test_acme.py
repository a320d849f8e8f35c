"""Certificates from an ACME CA: the server gets its certificate from pebble (a small ACME CA
started here on loopback, with an HTTPS certificate of its own made by openssl and handed to
the server as ACMETrustFile) and serves it afterwards. Pebble resolves the server's name
through a fake name server and validates on the server's own ports: HTTP-01 on the user web
port, TLS-ALPN-01 on the user web server's TLS port. Renewal is forced by a short
ACMERenewBefore threshold and a short check interval; with ACMEReuseKey the key (its SPKI hash,
what a DANE "3 1 1" record names) stays. A CA that goes away leaves the certificate in use and
is retried with a doubling back-off, each failure logged as a warning. Renewal information
(ARI), which pebble lacks, comes from a small HTTPS directory here that adds it to pebble's: a
window moved into the past starts a renewal. A kill between order and finalization is
completed by the next start, on the same account. With MailHostName and a domain whose
CertificateNames is on, one certificate names them all and verifies for each name a mail
program may ask for (or, asking for none, for MailHostName); a domain switched on at run time
is in the certificate of the next check. While the mail host publishes TLSA records, renewals
keep the key until the next key's record (dns-records prints it) is published, and a
certificate whose key no record names is held back."""

import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import xml.etree.ElementTree as ElementTree

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

NAME = mail.DOMAIN
INSTALLED = r"ACME: certificate for %s installed" % re.escape(NAME)
PEBBLE_TIMEOUT = 60.0  # issuance under the sanitizer build on a busy machine


def make_pebble_certificate(folder):
    """A CA and a certificate for localhost and 127.0.0.1 signed by it, for pebble's HTTPS:
    (CA path, certificate path, key path)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("key.pem", "req.pem", "cert.pem"))
    extensions = os.path.join(folder, "ext.cnf")
    with open(extensions, "w", encoding="ascii") as out:
        out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for command in (
            ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=ACME test CA", "-keyout", ca_key, "-out", ca],
            ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", "/CN=localhost", "-keyout", key, "-out", csr],
            ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days",
             "2", "-extfile", extensions, "-out", cert]):
        subprocess.run(["openssl"] + command, check=True, capture_output=True, timeout=60)
    return ca, cert, key


class Pebble:
    """pebble on loopback with a private configuration; validations go to `http_port` and
    `tls_port` of the names `dns` resolves."""

    def __init__(self, folder, dns, http_port, tls_port):
        self.ca, self.certificate, self.key = make_pebble_certificate(folder)
        certificate, key = self.certificate, self.key
        self.port = zelmora_harness.free_port()
        self.management_port = zelmora_harness.free_port()
        config = os.path.join(folder, "pebble.json")
        with open(config, "w", encoding="ascii") as out:
            json.dump({"pebble": {
                "listenAddress": "127.0.0.1:%d" % self.port,
                "managementListenAddress": "127.0.0.1:%d" % self.management_port,
                "certificate": certificate, "privateKey": key,
                "httpPort": http_port, "tlsPort": tls_port,
                "ocspResponderURL": "", "externalAccountBindingRequired": False}}, out)
        environment = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0",
                           PEBBLE_AUTHZREUSE="0")
        self.output = open(os.path.join(folder, "pebble.log"), "wb")
        self.process = subprocess.Popen(
            ["pebble", "-config", config, "-dnsserver", dns.address],
            stdout=self.output, stderr=subprocess.STDOUT, env=environment)
        if not zelmora_harness.wait_until(
                lambda: zelmora_harness.accepts_connections(self.port)):
            raise RuntimeError("pebble did not start")

    @property
    def directory(self):
        return "https://localhost:%d/dir" % self.port

    def root(self):
        """The PEM root pebble issues under (a new one at each start)."""
        context = ssl.create_default_context(cafile=self.ca)
        url = "https://localhost:%d/roots/0" % self.management_port
        with urllib.request.urlopen(url, context=context, timeout=30) as answer:
            return answer.read().decode("ascii")

    def stop(self):
        zelmora_harness.stop_process(self.process)
        self.output.close()


class FakeRenewalInfo:
    """A directory over HTTPS that is pebble's plus "renewalInfo" (which pebble lacks), and the
    renewal information behind it: `window` (start, end in seconds since 1970) for every
    certificate; the IDs asked for are kept in `asked`."""

    def __init__(self, pebble):
        self.window = (time.time() + 30 * 86400, time.time() + 31 * 86400)
        self.asked = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/dir":
                    context = ssl.create_default_context(cafile=pebble.ca)
                    with urllib.request.urlopen(pebble.directory, context=context) as answer:
                        directory = json.load(answer)
                    directory["renewalInfo"] = "https://localhost:%d/ari/" % fake.port
                    self.answer(200, directory)
                elif self.path.startswith("/ari/"):
                    fake.asked.append(self.path[len("/ari/"):])
                    stamp = [time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
                             for t in fake.window]
                    self.answer(200, {"suggestedWindow": {"start": stamp[0], "end": stamp[1]}})
                else:
                    self.answer(404, {})

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pebble.certificate, pebble.key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def directory(self):
        return "https://localhost:%d/dir" % self.port

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def renewal_id(certificate):
    """RFC 9773's certificate identifier: the authority key identifier and the serial
    number's DER bytes, each base64url."""
    def encode(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    key_id = certificate.extensions.get_extension_for_class(
        x509.AuthorityKeyIdentifier).value.key_identifier
    serial = certificate.serial_number
    return encode(key_id) + "." + encode(serial.to_bytes((serial.bit_length() + 8) // 8, "big"))


def served_certificate(port, name=NAME):
    """The certificate the TLS port serves for SNI `name`."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=name) as tls:
            return x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))


def spki_hash(certificate):
    return hashlib.sha256(certificate.public_key().public_bytes(
        serialization.Encoding.DER,
        serialization.PublicFormat.SubjectPublicKeyInfo)).hexdigest()


def issuer_name(certificate):
    return certificate.issuer.rfc4514_string()


class ACMECase(zelmora_harness.ZelmoraTestCase):
    """A server and pebble on loopback, and the fake name server both use."""

    def setUp(self):
        super().setUp()
        self.require("pebble", "openssl")
        self.folder = tempfile.mkdtemp(prefix="zelmora-acme-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.dns = FakeNameServer({NAME: ["127.0.0.1"]}, {})
        self.addCleanup(self.dns.stop)

    def start_pebble(self, server):
        pebble = Pebble(self.folder, self.dns, server.ports.get("ACME", server.ports["HTTPUser"]),
                        server.ports["HTTPUserTLS"])
        self.addCleanup(pebble.stop)
        return pebble

    def prepare(self, acme, acme_listener=False):
        """A server whose web ports are known before it starts (pebble needs them), with the
        ACME settings `acme` (the directory URL filled in by start_server); with
        `acme_listener`, HTTP-01 validations go to the ACMEListener instead of the user
        port."""
        server = mail.prepare(self, dns=self.dns)
        server.ports["HTTP"] = zelmora_harness.free_port()
        server.ports["HTTPUser"] = zelmora_harness.free_port()
        http = {"AdminListener": server.listener_settings(server.ports["HTTP"]),
                "UserListener": server.listener_settings(server.ports["HTTPUser"])}
        if acme_listener:
            server.ports["ACME"] = zelmora_harness.free_port()
            http["ACMEListener"] = server.listener_settings(server.ports["ACME"])
        server.write_settings("HTTP", http)
        server.acme = acme
        return server

    def start_server(self, server, directory, trust):
        main = {"DomainName": NAME, "DNSServers": [self.dns.address], "DNSTimeout": "2",
                "LoginFailureDelay": "0", "ACMEDirectoryURL": directory, "ACMETrustFile": trust,
                "ACMEContact": "postmaster@" + NAME}
        main.update(mail.install_certificate(server))
        main.update(server.acme)
        server.write_settings("Main", main)
        return mail.start(self, server)

    def wait_installed(self, server, count=1, name=NAME):
        installed = r"ACME: certificate for %s installed" % re.escape(name)
        ok = zelmora_harness.wait_until(
            lambda: len(re.findall(installed, server.log_text())) >= count, PEBBLE_TIMEOUT)
        self.assertTrue(ok, "no certificate installed (%d wanted)" % count)

    def account_urls(self, server):
        with open(server.path("Settings", "ACME", "account.json"), encoding="utf-8") as stored:
            return json.load(stored)


class ACMETest(ACMECase):

    def test_http01_issues_renews_with_the_same_key_and_keeps_it_when_the_ca_is_down(self):
        server = self.prepare({"ACMEChallenge": "http-01", "ACMEReuseKey": "YES",
                               "ACMERenewBefore": "3650d", "ACMECheckInterval": "1",
                               "ACMERetryDelay": "1"})
        pebble = self.start_pebble(server)
        self.start_server(server, pebble.directory, pebble.ca)
        tls_port = server.ports["HTTPUserTLS"]
        self.wait_installed(server)
        first = served_certificate(tls_port)
        self.assertIn("Pebble", issuer_name(first))
        names = first.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(names.get_values_for_type(x509.DNSName), [NAME])
        # IMAP's TLS port serves the same certificate: one TLS context for every port.
        self.assertEqual(served_certificate(server.ports["IMAPTLS"]).serial_number,
                         first.serial_number)

        # The threshold is longer than the certificate's life: every check renews.
        self.wait_installed(server, 2)
        renewed = served_certificate(tls_port)
        self.assertNotEqual(renewed.serial_number, first.serial_number)
        self.assertEqual(spki_hash(renewed), spki_hash(first))
        self.assertEqual(len(re.findall(r"ACME: account \S+ registered", server.log_text())), 1)
        self.assertEqual(len(self.account_urls(server)), 1)
        for name in ("account.key", "account.json", "certificate-%s.key" % NAME):
            mode = os.stat(server.path("Settings", "ACME", name)).st_mode & 0o777
            self.assertEqual(mode, 0o600, name)

        # The CA goes away: the certificate in use stays, the client tries again later and
        # later, each failure a warning.
        pebble.stop()
        mark = len(server.log_text())
        warning = re.compile(r"ACME warning: no certificate for %s \(failure (\d+), retry in "
                             r"(\d+)s\)" % re.escape(NAME))
        self.assertTrue(zelmora_harness.wait_until(
            lambda: warning.search(server.log_text()[mark:]), PEBBLE_TIMEOUT))
        in_use = served_certificate(tls_port)
        self.assertTrue(zelmora_harness.wait_until(
            lambda: len(warning.findall(server.log_text()[mark:])) >= 3, PEBBLE_TIMEOUT),
            "no third warning")
        tries = [(int(failure), int(wait))
                 for failure, wait in warning.findall(server.log_text()[mark:])]
        self.assertEqual(tries[:3], [(1, 1), (2, 2), (3, 4)])
        kept = served_certificate(tls_port)
        self.assertEqual(kept.serial_number, in_use.serial_number)
        self.assertIn("Pebble", issuer_name(kept))
        self.assertEqual(spki_hash(kept), spki_hash(first))
        # Stopping while the client waits for its next attempt ends at once.
        started = time.monotonic()
        self.assertEqual(server.stop(), 0, server.console())
        self.assertLess(time.monotonic() - started, 10)

    def test_tlsa_records_keep_the_key_until_the_next_ones_record_is_published(self):
        # The records name the key of the certificate served now (the test certificate);
        # ACMEReuseKey is off, and every check renews.
        with open(mail.test_certificate()[0], "rb") as handle:
            served_now = spki_hash(x509.load_pem_x509_certificate(handle.read()))
        tlsa_name = "_25._tcp." + NAME
        self.dns.tlsa = {tlsa_name: [(3, 1, 1, served_now)]}
        server = self.prepare({"ACMEChallenge": "http-01", "ACMERenewBefore": "3650d",
                               "ACMECheckInterval": "1", "ACMERetryDelay": "1"})
        pebble = self.start_pebble(server)
        self.start_server(server, pebble.directory, pebble.ca)
        tls_port = server.ports["HTTPUserTLS"]

        def proposed():
            """The keys of the TLSA lines dns-records prints: [in use, next]."""
            output = mail.run_admin(server.base, "dns-records")
            return re.findall(r"(?m)^%s\. 3600 IN TLSA 3 1 1 ([0-9a-f]{64})"
                              % re.escape(tlsa_name), output)

        # The first certificate gets the next key, which no record names yet: held back.
        self.assertIsNotNone(server.wait_for_log(
            r"DANE warning: new certificate for %s refused" % re.escape(NAME), PEBBLE_TIMEOUT))
        self.assertEqual(spki_hash(served_certificate(tls_port)), served_now)
        self.assertIn("DANE warning", self.certificates_warnings(server))
        current, first_next = proposed()
        self.assertEqual(current, served_now)

        # Published beside the old one: the certificate goes in with that key, and renewals
        # keep it while only the old and the current records are published.
        self.dns.tlsa = {tlsa_name: [(3, 1, 1, served_now), (3, 1, 1, first_next)]}
        self.wait_installed(server)
        self.assertEqual(spki_hash(served_certificate(tls_port)), first_next)
        mark = len(re.findall(INSTALLED, server.log_text()))
        self.wait_installed(server, mark + 2)
        self.assertEqual(spki_hash(served_certificate(tls_port)), first_next)
        current, second_next = proposed()
        self.assertEqual(current, first_next)
        self.assertNotEqual(second_next, first_next)

        # Only the next key's record left: nothing is gained by waiting, the next renewal
        # moves to it, and another next key is made.
        self.dns.tlsa = {tlsa_name: [(3, 1, 1, second_next)]}
        self.assertTrue(zelmora_harness.wait_until(
            lambda: spki_hash(served_certificate(tls_port)) == second_next, PEBBLE_TIMEOUT),
            server.log_text()[-3000:])
        # A new next key comes with the next round.
        self.assertTrue(zelmora_harness.wait_until(
            lambda: (lambda keys: len(keys) == 2 and keys[0] == second_next
                     and keys[1] not in (first_next, second_next))(proposed()),
            PEBBLE_TIMEOUT))
        self.assertNotIn("DANE warning", self.certificates_warnings(server))

    def certificates_warnings(self, server):
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", server.base, "certificates"],
                                capture_output=True, text=True, timeout=60)
        return result.stderr

    def test_tls_alpn01_issues_with_a_new_key(self):
        server = self.prepare({"ACMEChallenge": "tls-alpn-01", "ACMEKeyType": "rsa-2048"})
        pebble = self.start_pebble(server)
        self.start_server(server, pebble.directory, pebble.ca)
        self.wait_installed(server)
        served = served_certificate(server.ports["HTTPUserTLS"])
        self.assertIn("Pebble", issuer_name(served))
        self.assertEqual(served.public_key().key_size, 2048)
        with open(server.path("Settings", "ACME", "certificate-%s.pem" % NAME), "rb") as stored:
            self.assertEqual(x509.load_pem_x509_certificate(stored.read()).serial_number,
                             served.serial_number)
        # Once done, an "acme-tls/1" handshake has nothing to answer with.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["acme-tls/1"])
        with socket.create_connection(("127.0.0.1", server.ports["HTTPUserTLS"]), 10) as raw:
            with self.assertRaises(ssl.SSLError):
                context.wrap_socket(raw, server_hostname=NAME)
        # The renewal thread ends with the server, which leaves nothing behind (under the
        # sanitizers a leak would change the exit code).
        self.assertEqual(server.stop(), 0, server.console())
        self.assertNotIn("LeakSanitizer", server.console())

        # Asked for another key type, the next start serves the stored certificate at once,
        # then replaces it with one of that type: validated while an RSA certificate is
        # served, the challenge's ECDSA certificate must be the only one offered.
        server.acme["ACMEKeyType"] = "ecdsa-p256"
        self.start_server(server, pebble.directory, pebble.ca)
        self.wait_installed(server, 3)
        self.assertIsInstance(served_certificate(server.ports["HTTPUserTLS"]).public_key(),
                              ec.EllipticCurvePublicKey)

    def test_dns01_is_refused_with_its_reason_while_the_server_has_no_dns_updates(self):
        server = self.prepare({"ACMEChallenge": "dns-01", "ACMERetryDelay": "1"})
        pebble = self.start_pebble(server)
        self.start_server(server, pebble.directory, pebble.ca)
        refused = (r"ACME warning: no certificate for %s \(failure 2, retry in 2s\): dns-01 "
                   r"needs DNS updates, which this server cannot make" % re.escape(NAME))
        self.assertTrue(zelmora_harness.wait_until(
            lambda: re.search(refused, server.log_text()), PEBBLE_TIMEOUT))
        self.assertFalse(os.path.exists(server.path("Settings", "ACME", "order-%s.json" % NAME)))
        self.assertNotIn("Pebble", issuer_name(served_certificate(server.ports["HTTPUserTLS"])))

    def test_renewal_information_from_the_ca_starts_a_renewal(self):
        server = self.prepare({"ACMEChallenge": "http-01", "ACMECheckInterval": "1"})
        pebble = self.start_pebble(server)
        ari = FakeRenewalInfo(pebble)
        self.addCleanup(ari.stop)
        self.start_server(server, ari.directory, pebble.ca)
        self.wait_installed(server)
        first = served_certificate(server.ports["HTTPUserTLS"])
        # A window a month ahead: the checks ask about this certificate and leave it.
        self.assertTrue(zelmora_harness.wait_until(lambda: len(ari.asked) >= 2, PEBBLE_TIMEOUT))
        self.assertEqual(set(ari.asked), {renewal_id(first)})
        self.assertEqual(len(re.findall(INSTALLED, server.log_text())), 1)
        # The CA moves the window into the past: the next check renews.
        ari.window = (time.time() - 3600, time.time() - 60)
        self.wait_installed(server, 2)
        self.assertNotEqual(served_certificate(server.ports["HTTPUserTLS"]).serial_number,
                            first.serial_number)

    def test_a_kill_between_order_and_finalization_is_completed_on_the_same_account(self):
        # Validated on the port that answers challenges only.
        server = self.prepare({"ACMEChallenge": "http-01"}, acme_listener=True)
        pebble = self.start_pebble(server)
        self.start_server(server, pebble.directory, pebble.ca)
        order = server.path("Settings", "ACME", "order-%s.json" % NAME)
        self.assertTrue(zelmora_harness.wait_until(lambda: os.path.exists(order),
                                                   PEBBLE_TIMEOUT), "no order stored")
        server.process.send_signal(signal.SIGKILL)
        server.wait_exit()
        accounts = self.account_urls(server)
        self.assertEqual(list(accounts), [pebble.directory])

        mail.start(self, server)
        self.wait_installed(server)
        self.assertEqual(self.account_urls(server), accounts)
        log = server.log_text()
        # The second start found the stored order: it went on with it, or (when the CA had
        # given it up meanwhile) started over cleanly.
        self.assertRegex(log, r"ACME: (resuming order|stored order) \S+ ")
        self.assertEqual(len(re.findall(r"ACME: account \S+ registered", log)), 1, log)
        self.assertFalse(os.path.exists(order))
        self.assertIn("Pebble", issuer_name(served_certificate(server.ports["HTTPUserTLS"])))
        # That port shows nothing else: no site, no open challenge now.
        for path in ("/", "/default.html", "/.well-known/acme-challenge/none"):
            connection = http.client.HTTPConnection("127.0.0.1", server.ports["ACME"], timeout=10)
            connection.request("GET", path)
            self.assertEqual(connection.getresponse().status, 404, path)
            connection.close()


# The names of a server whose mail programs are told "mail.example.test", holding the domain
# example.test whose CertificateNames is on, and other.test whose CertificateNames is switched
# on while the server runs.
HOST = "mail.example.test"
SECOND, THIRD = "example.test", "other.test"
PREFIXES = ("autoconfig", "autodiscover", "mta-sts")


def domain_names(domain):
    return ["%s.%s" % (prefix, domain) for prefix in PREFIXES]


class ACMECertificateNamesTest(ACMECase):
    """One certificate from pebble for MailHostName and the names of each domain whose
    CertificateNames is YES, checked as mail programs check it: against pebble's root only,
    for the name they asked for (or, asking for none, for MailHostName)."""

    def openssl_verifies(self, port, name, root, server_name=True):
        """Whether `openssl s_client` verifies the chain served on `port` up to `root` and for
        host `name`, sending `name` as SNI or (server_name false) no SNI at all."""
        sni = ["-servername", name] if server_name else ["-noservername"]
        result = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", root,
             "-verify_hostname", name] + sni,
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return "Verify return code: 0 (ok)" in result.stdout, result.stdout + result.stderr

    def autoconfig_over_https(self, port, domain, root):
        """Thunderbird's first look-up for an address of `domain`: the autoconfig host over
        HTTPS, trusting pebble's root only. The handshake fails (ssl.SSLCertVerificationError)
        unless the certificate verifies for that host. Returns (status, body)."""
        host = "autoconfig." + domain
        context = ssl.create_default_context(cadata=root)
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        connection = http.client.HTTPConnection(host, port, timeout=10)
        try:
            connection.sock = context.wrap_socket(raw, server_hostname=host)
            connection.request("GET", "/mail/config-v1.1.xml?emailaddress=user%40" + domain)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()
            raw.close()

    def test_one_certificate_covers_the_mail_host_and_the_domains_names(self):
        for name in [HOST] + domain_names(SECOND):
            self.dns.addresses[name] = ["127.0.0.1"]
        # A check each second, so that a change of names is seen at once.
        server = self.prepare({"ACMEChallenge": "http-01", "ACMECheckInterval": "1",
                               "MailHostName": HOST})
        mail.run_admin(server.base, "domain-create", SECOND)
        mail.run_admin(server.base, "domain-set", SECOND, "CertificateNames=YES")
        mail.run_admin(server.base, "domain-create", THIRD)
        pebble = self.start_pebble(server)
        self.start_server(server, pebble.directory, pebble.ca)
        self.wait_installed(server, name=HOST)
        root_pem = pebble.root()
        root = os.path.join(self.folder, "pebble-root.pem")
        with open(root, "w", encoding="ascii") as out:
            out.write(root_pem)
        tls_port = server.ports["HTTPUserTLS"]

        wanted = [HOST] + domain_names(SECOND)
        served = served_certificate(tls_port, HOST)
        names = served.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(sorted(names.get_values_for_type(x509.DNSName)), sorted(wanted))
        for port, name in [(tls_port, name) for name in wanted] + [
                (server.ports["IMAPTLS"], HOST), (server.ports["Submissions"], HOST)]:
            with self.subTest(port=port, name=name):
                verified, output = self.openssl_verifies(port, name, root)
                self.assertTrue(verified, output)
        # A client that names no server connected to MailHostName, which it checks.
        for port in (tls_port, server.ports["IMAPTLS"]):
            with self.subTest(port=port, sni=None):
                verified, output = self.openssl_verifies(port, HOST, root, server_name=False)
                self.assertTrue(verified, output)

        # A mail program setting up an address of the domain finds its servers without a
        # certificate warning, and is sent on to MailHostName, which the certificate names.
        status, body = self.autoconfig_over_https(tls_port, SECOND, root_pem)
        self.assertEqual(status, 200, body)
        provider = ElementTree.fromstring(body).find("emailProvider")
        self.assertEqual(provider.get("id"), SECOND)
        hosts = {(element.get("type"), element.findtext("hostname"))
                 for element in list(provider.iter("incomingServer")) +
                 list(provider.iter("outgoingServer"))}
        self.assertEqual(hosts, {("imap", HOST), ("pop3", HOST), ("smtp", HOST)})
        # A domain whose names the certificate lacks: the same look-up is refused.
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.autoconfig_over_https(tls_port, THIRD, root_pem)

        # Switched on while the server runs, the other domain's names are in the certificate
        # of the next check.
        for name in domain_names(THIRD):
            self.dns.addresses[name] = ["127.0.0.1"]
        mail.run_admin(server.base, "domain-set", THIRD, "CertificateNames=YES")
        self.wait_installed(server, 2, name=HOST)
        renewed = served_certificate(tls_port, HOST)
        names = renewed.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(sorted(names.get_values_for_type(x509.DNSName)),
                         sorted(wanted + domain_names(THIRD)))
        status, body = self.autoconfig_over_https(tls_port, THIRD, root_pem)
        self.assertEqual(status, 200, body)
        self.assertEqual(ElementTree.fromstring(body).find("emailProvider").get("id"), THIRD)
        self.assertEqual(server.stop(), 0, server.console())


if __name__ == "__main__":
    zelmora_harness.main()
