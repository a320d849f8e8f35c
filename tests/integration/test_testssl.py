"""testssl.sh against one TLS port of each kind: SMTP submission with STARTTLS, POP3 and IMAP
with implicit TLS, and the administrator's HTTPS port. No protocol below TLS 1.2, no weak
cipher, and no finding rated HIGH or CRITICAL. The test certificate is trusted as its own
authority (--add-ca) and names 127.0.0.1; being a private certificate it has no revocation
address, the one finding that is about the certificate rather than the server and is left out.
The findings above INFO of every port are printed, so the summary stays in the test output."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

# Each run takes well under a minute; protocols, cipher categories, forward secrecy, server
# defaults and the known vulnerabilities are checked, the long per-cipher lists are not.
SCAN_TIMEOUT = 240
CHECKS = ["--protocols", "--std", "--fs", "--server-defaults", "--vulnerable"]
# About the private test certificate, not the server: it names no CRL or OCSP responder.
CERTIFICATE_ONLY = {"cert_revocation"}
FORBIDDEN_PROTOCOLS = ("SSLv2", "SSLv3", "TLS1", "TLS1_1")


class TestSSLTest(zelmora_harness.ZelmoraTestCase):

    def test_every_kind_of_tls_port_passes_testssl(self):
        if shutil.which("testssl") is None:
            self.skipTest("testssl is not installed")
        server = mail.start(self, mail.prepare(self, accounts=("user",)))
        scratch = tempfile.mkdtemp(prefix="zelmora-testssl-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        targets = [("SMTP submission (STARTTLS)", server.ports["Submission"], "smtp"),
                   ("POP3 (implicit TLS)", server.ports["POPTLS"], None),
                   ("IMAP (implicit TLS)", server.ports["IMAPTLS"], None),
                   ("HTTPS administration", server.ports["HTTPAdminTLS"], None)]
        results = {}

        def scan(label, port, starttls):
            report = os.path.join(scratch, "%d.json" % port)
            command = ["testssl", "--quiet", "--color", "0", "--warnings", "off", "--ip", "one",
                       "--add-ca", server.tls_certificate, "--jsonfile", report] + CHECKS
            if starttls:
                command += ["--starttls", starttls]
            command.append("127.0.0.1:%d" % port)
            try:
                subprocess.run(command, capture_output=True, timeout=SCAN_TIMEOUT,
                               env=dict(os.environ, HOME=scratch))
                with open(report) as handle:
                    results[label] = json.load(handle)
            except (OSError, ValueError, subprocess.TimeoutExpired) as error:
                results[label] = error

        # All scans at once: each one mostly waits on its own time-outs and the network
        # (four at once took two thirds of the time of two pairs, with the same CPU time).
        threads = [threading.Thread(target=scan, args=target) for target in targets]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        for label, _, _ in targets:
            with self.subTest(port=label):
                findings = results.get(label)
                self.assertIsInstance(findings, list, "testssl gave no report: %r" % (findings,))
                print("\n---- testssl: %s ----" % label, file=sys.stderr)
                for finding in findings:
                    if finding.get("severity") not in ("OK", "INFO", "DEBUG"):
                        print("  %-28s %-8s %s" % (finding["id"], finding["severity"],
                                                   finding["finding"][:100]), file=sys.stderr)
                by_id = {finding["id"]: finding for finding in findings}
                for protocol in ("TLS1_2", "TLS1_3"):
                    self.assertIn("offered", by_id[protocol]["finding"], protocol)
                for protocol in FORBIDDEN_PROTOCOLS:
                    self.assertIn("not offered", by_id[protocol]["finding"], protocol)
                for category in ("cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT",
                                 "cipherlist_LOW", "cipherlist_3DES_IDEA", "cipherlist_AVERAGE"):
                    self.assertEqual(by_id[category]["finding"], "not offered", category)
                serious = ["%s: %s" % (f["id"], f["finding"]) for f in findings
                           if f.get("severity") in ("HIGH", "CRITICAL")
                           and f["id"] not in CERTIFICATE_ONLY]
                self.assertEqual(serious, [])


if __name__ == "__main__":
    zelmora_harness.main()
