"""Certificates chosen by the client's server name (SNI) on every TLS listener and STARTTLS,
the configured files replaced under a running server (taken by "zelmora-admin tls-reload" and by
the watcher, refused while broken or while the key has not followed the certificate), and the
certificates shown to the administrator: "zelmora-admin certificates" with and without a
server, the metrics, the General page and the warning of the start page. The certificates are
made by the openssl command; the clients are "openssl s_client"."""

import calendar
import hashlib
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_web as web  # noqa: E402

TIMEOUT = 30
ONE = "one.zelmora.test"
TWO = "*.two.zelmora.test"
SOON = "soon.zelmora.test"
PEM_CERTIFICATE = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)


def make_certificate(folder, stem, names, days=90):
    """A self-signed certificate for `names` (the first is the CN) and its key, made by the
    openssl command as "<stem>.pem" and "<stem>.key" in `folder`: (chain path, key path)."""
    certificate = os.path.join(folder, stem + ".pem")
    key = os.path.join(folder, stem + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", str(days),
                    "-subj", "/CN=" + names[0], "-addext",
                    "subjectAltName=" + ",".join("DNS:" + name for name in names),
                    "-keyout", key, "-out", certificate],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o600)
    return certificate, key


def fingerprint_of_pem(text):
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(PEM_CERTIFICATE.search(text).group(0))
                          ).hexdigest()


def fingerprint_of_file(path):
    with open(path) as handle:
        return fingerprint_of_pem(handle.read())


def not_after(path):
    """The certificate's end as a Unix time, as openssl reads it."""
    result = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", path],
                            capture_output=True, text=True, check=True, timeout=30)
    moment = result.stdout.strip().split("=", 1)[1]
    return calendar.timegm(time.strptime(moment, "%b %d %H:%M:%S %Y GMT"))


def replace_file(path, source):
    """As certbot and acme.sh do it: a new file renamed over the old one."""
    shutil.copy(source, path + ".new")
    os.rename(path + ".new", path)


class TLSReloadTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.require("openssl")
        self.scratch = tempfile.mkdtemp(prefix="zelmora-certs-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def start(self, interval, stored=()):
        """A server whose default certificate is Settings/live/cert.pem (for mail.DOMAIN),
        watched every `interval` seconds, with the pairs `stored` ((name, chain, key)) in
        Settings/Certificates."""
        self.srv = mail.prepare(self, accounts=("boss",),
                                main={"LogLevel": "5", "TLSFileCheckInterval": str(interval),
                                      "TLSCertificateFile": "Settings/live/cert.pem",
                                      "TLSPrivateKeyFile": "Settings/live/key.pem"})
        self.srv.write_settings("Access", {"boss": ["Master"]})
        live = self.srv.path("Settings", "live")
        os.makedirs(live)
        self.default = make_certificate(self.scratch, "default", [mail.DOMAIN])
        shutil.copy(self.default[0], os.path.join(live, "cert.pem"))
        shutil.copy(self.default[1], os.path.join(live, "key.pem"))
        folder = self.srv.path("Settings", "Certificates")
        os.makedirs(folder)
        for name, chain, key in stored:
            stem = name.replace("*.", "_.")
            shutil.copy(chain, os.path.join(folder, stem + ".pem"))
            shutil.copy(key, os.path.join(folder, stem + ".key"))
        mail.start(self, self.srv)
        self.ports = self.srv.ports
        for name in ("Submissions", "POPTLS", "IMAPTLS", "HTTPAdminTLS"):
            self.assertTrue(zelmora_harness.accepts_connections(self.ports[name]), name)

    def served(self, port, server_name, starttls=None):
        """The SHA-256 digest of the certificate `openssl s_client` is shown on `port` when it
        asks for `server_name`."""
        command = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                   "-servername", server_name]
        if starttls:
            command += ["-starttls", starttls]
        result = subprocess.run(command, input="", capture_output=True, text=True,
                                timeout=TIMEOUT)
        self.assertIn("BEGIN CERTIFICATE", result.stdout,
                      "%s port %d: %s" % (server_name, port, result.stderr))
        return fingerprint_of_pem(result.stdout)

    def live_file(self, name):
        return self.srv.path("Settings", "live", name)

    def admin(self, *args):
        return subprocess.run([mail.admin_binary(), "--ZelmBase", self.srv.base] + list(args),
                              capture_output=True, text=True, timeout=60)

    # ---- SNI ----------------------------------------------------------------------------------

    def test_each_listener_serves_the_certificate_of_the_name_asked_for(self):
        one = make_certificate(self.scratch, "one", [ONE, "www." + ONE])
        two = make_certificate(self.scratch, "two", [TWO])
        self.start(3600, [(ONE, *one), (TWO, *two)])
        listeners = [(self.ports["Submissions"], None), (self.ports["POPTLS"], None),
                     (self.ports["IMAPTLS"], None), (self.ports["HTTPAdminTLS"], None),
                     (self.srv.smtp_port, "smtp"), (self.ports["Submission"], "smtp"),
                     (self.srv.pop_port, "pop3"), (self.srv.imap_port, "imap"),
                     (self.ports["SIEVE"], "sieve")]
        expected = {ONE: fingerprint_of_file(one[0]), "www." + ONE: fingerprint_of_file(one[0]),
                    "mx.two.zelmora.test": fingerprint_of_file(two[0]),
                    "a.b.two.zelmora.test": fingerprint_of_file(self.default[0]),
                    "other.test": fingerprint_of_file(self.default[0])}
        for port, starttls in listeners:
            for name, digest in expected.items():
                with self.subTest(port=port, starttls=starttls, name=name):
                    self.assertEqual(self.served(port, name, starttls), digest)
        self.assertIsNotNone(self.srv.wait_for_log(r"2 stored TLS certificates loaded"))

    # ---- Replaced files -----------------------------------------------------------------------

    def test_tls_reload_takes_replaced_files_and_refuses_broken_ones(self):
        self.start(3600)
        port = self.ports["IMAPTLS"]
        first = fingerprint_of_file(self.default[0])
        self.assertEqual(self.served(port, mail.DOMAIN), first)
        # A session opened now keeps its certificate through every reload below.
        context = ssl.create_default_context(cafile=self.default[0])
        context.check_hostname = False
        open_session = context.wrap_socket(socket.create_connection(("127.0.0.1", port),
                                                                    timeout=TIMEOUT))
        self.addCleanup(open_session.close)
        self.assertTrue(open_session.recv(200).startswith(b"* OK"))

        renewed = make_certificate(self.scratch, "renewed", [mail.DOMAIN])
        # certbot's moment between its two renames: the certificate is new, the key is not.
        replace_file(self.live_file("cert.pem"), renewed[0])
        refused = self.admin("tls-reload")
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("does not match", refused.stderr)
        self.assertEqual(self.served(port, mail.DOMAIN), first)
        self.assertIsNotNone(self.srv.wait_for_log(
            r"TLS certificate .*live/cert\.pem refused, the loaded one stays: .*does not match"))

        replace_file(self.live_file("key.pem"), renewed[1])
        taken = self.admin("tls-reload")
        self.assertEqual(taken.returncode, 0, taken.stdout + taken.stderr)
        self.assertIn("TLS certificate loaded", taken.stdout)
        self.assertEqual(self.served(port, mail.DOMAIN), fingerprint_of_file(renewed[0]))
        self.assertEqual(self.served(self.srv.smtp_port, mail.DOMAIN, "smtp"),
                         fingerprint_of_file(renewed[0]))

        broken = os.path.join(self.scratch, "broken.pem")
        with open(broken, "w") as handle:
            handle.write("-----BEGIN CERTIFICATE-----\nnot a certificate\n"
                         "-----END CERTIFICATE-----\n")
        replace_file(self.live_file("cert.pem"), broken)
        refused = self.admin("tls-reload")
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertEqual(self.served(port, mail.DOMAIN), fingerprint_of_file(renewed[0]))

        open_session.sendall(b"a NOOP\r\n")
        self.assertEqual(open_session.recv(200), b"a OK completed\r\n")

    def test_the_watcher_takes_replaced_files_and_keeps_the_old_one_for_broken_files(self):
        self.start(1)
        port = self.ports["POPTLS"]
        self.assertEqual(self.served(port, mail.DOMAIN), fingerprint_of_file(self.default[0]))
        renewed = make_certificate(self.scratch, "renewed", [mail.DOMAIN])
        replace_file(self.live_file("key.pem"), renewed[1])
        replace_file(self.live_file("cert.pem"), renewed[0])
        digest = fingerprint_of_file(renewed[0])
        self.assertTrue(zelmora_harness.wait_until(
            lambda: self.served(port, mail.DOMAIN) == digest), self.srv.log_text())
        # A certificate of another name's key: refused by the next round, the renewed one stays.
        other = make_certificate(self.scratch, "other", [mail.DOMAIN])
        replace_file(self.live_file("cert.pem"), other[0])
        self.assertIsNotNone(self.srv.wait_for_log(
            r"TLS certificate .*live/cert\.pem refused, the loaded one stays"))
        self.assertEqual(self.served(port, mail.DOMAIN), digest)

    # ---- Shown to the administrator -----------------------------------------------------------

    def test_certificates_command_metrics_pages_and_expiry_warning(self):
        one = make_certificate(self.scratch, "one", [ONE])
        soon = make_certificate(self.scratch, "soon", [SOON], days=5)
        self.start(3600, [(ONE, *one), (SOON, *soon)])
        # Warned in the log at start, and on the start page (which asks for no login).
        self.assertIsNotNone(self.srv.wait_for_log(
            r"TLS certificate soon\.zelmora\.test \(ACME\) expires on .*, in [45] days"))
        start_page = web.WebAnswer(web.exchange(self.ports["HTTP"],
                                                "GET / HTTP/1.0\r\nHost: test\r\n\r\n"))
        self.assertEqual(start_page.status, 200)
        self.assertRegex(start_page.body, r'<p class="warning">TLS&#32;certificate&#32;'
                                          r'soon\.zelmora\.test')
        self.assertNotIn("one.zelmora.test", start_page.body)

        listing = self.admin("certificates")
        self.assertEqual(listing.returncode, 0, listing.stderr)
        rows = {line.split("\t")[0]: line.split("\t") for line in listing.stdout.splitlines()[1:]}
        self.assertEqual(set(rows), {mail.DOMAIN + " (default)", ONE, SOON})
        self.assertEqual(rows[ONE][3], "ACME")
        self.assertEqual(rows[mail.DOMAIN + " (default)"][3], "file")
        self.assertEqual(rows[ONE][1], "CN=" + ONE)
        self.assertEqual(rows[ONE][2], time.strftime("%Y-%m-%d %H:%M:%S UTC",
                                                     time.gmtime(not_after(one[0]))))
        self.assertEqual(rows[ONE][4], "-")
        self.assertIn("warning: TLS certificate soon.zelmora.test", listing.stderr)

        client = web.WebClient(self.ports["HTTP"], "boss", mail.PASSWORD)
        metrics = client.get("/Monitor/metrics")
        self.assertEqual(metrics.status, 200)
        for name, path in ((ONE, one[0]), (SOON, soon[0]), (mail.DOMAIN, self.default[0])):
            source = "file" if name == mail.DOMAIN else "ACME"
            self.assertIn('zelmora_tls_certificate_expiry_seconds{name="%s",source="%s"} %d\n'
                          % (name, source, not_after(path)), metrics.body)
        general = client.get("/Settings/General.html")
        self.assertEqual(general.status, 200)
        self.assertRegex(general.body, r"<tr><td>soon\.zelmora\.test</td><td>CN=soon\.zelmora"
                                       r"\.test</td><td class=\"warning\">")
        self.assertIn("<tr><td>one.zelmora.test</td>", general.body)

        # Without a server the command reads the same files.
        self.srv.stop()
        offline = self.admin("certificates")
        self.assertEqual(offline.returncode, 0, offline.stderr)
        self.assertEqual({line.split("\t")[0] for line in offline.stdout.splitlines()[1:]},
                         set(rows))
        self.assertEqual(self.admin("tls-reload").returncode, 1)


if __name__ == "__main__":
    zelmora_harness.main()
