"""MTA-STS for the hosted domains (RFC 8461), the receiving side: a domain whose MTASTSMode is
enforce or testing has its policy at /.well-known/mta-sts.txt on the user port for the Host
mta-sts.DOMAIN, parsed here as a sender parses it (key: value lines ended by CRLF); a domain
without a policy, or another host, gets 404. zelmora-admin dns-records proposes the
_mta-sts TXT record whose id changes with the policy, and the mta-sts alias."""

import http.client
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

SECOND = "example.org"
MAIL_HOST = "mx.zelmora.test"
MAX_AGE = 86400
POLICY_PATH = "/.well-known/mta-sts.txt"


def parse_policy(body):
    """The policy's fields as a sender reads them: each line "key: value" ended by CRLF; the
    mx key may repeat."""
    text = body.decode("ascii")
    if not text.endswith("\r\n"):
        raise AssertionError("policy does not end with CRLF: %r" % text)
    fields = {}
    for line in text[:-2].split("\r\n"):
        key, separator, value = line.partition(": ")
        if not separator or "\n" in line:
            raise AssertionError("not a policy line: %r" % line)
        fields.setdefault(key, []).append(value)
    return fields


def record_id(output, domain):
    """The id of the _mta-sts TXT record dns-records prints for `domain`, or None."""
    match = re.search(r'^_mta-sts\.%s\. \d+ IN TXT "v=STSv1; id=([A-Za-z0-9]{1,32})"$'
                      % re.escape(domain), output, re.MULTILINE)
    return match.group(1) if match else None


class MTASTSTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        server = mail.prepare(self, main={"MailHostName": MAIL_HOST,
                                          "MTASTSMaxAge": str(MAX_AGE)})
        mail.run_admin(server.base, "domain-create", SECOND)
        mail.run_admin(server.base, "domain-set", SECOND, "MTASTSMode=enforce")
        self.server_ = mail.start(self, server)
        self.port = server.ports["HTTPUser"]
        self.assertTrue(zelmora_harness.wait_until(self.user_port_answers))

    def user_port_answers(self):
        try:
            self.fetch("localhost", "/default.html")
            return True
        except OSError:
            return False

    def fetch(self, host, path=POLICY_PATH):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request("GET", path, headers={"Host": host})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def assert_policy(self, host, mode):
        status, kind, body = self.fetch(host)
        self.assertEqual(status, 200, body)
        self.assertTrue(kind.startswith("text/plain"), kind)
        self.assertEqual(parse_policy(body), {"version": ["STSv1"], "mode": [mode],
                                              "mx": [MAIL_HOST], "max_age": [str(MAX_AGE)]})

    def test_policy_served_for_the_domains_that_publish_one(self):
        # Host with a port and in any case, as clients send it.
        for host in ("mta-sts." + SECOND, "MTA-STS.Example.ORG:%d" % self.port):
            with self.subTest(host=host):
                self.assert_policy(host, "enforce")
        # No policy: the main domain (mode none), a domain the server does not hold, the
        # domain's own name without the mta-sts label.
        for host in ("mta-sts." + mail.DOMAIN, "mta-sts.unknown.test", SECOND, "mta-sts."):
            with self.subTest(host=host):
                status, _, body = self.fetch(host)
                self.assertEqual(status, 404, body)
        # Switched to none at run time: the policy is gone.
        mail.run_admin(self.server_.base, "domain-set", SECOND, "MTASTSMode=none")
        status, _, body = self.fetch("mta-sts." + SECOND)
        self.assertEqual(status, 404, body)

    def test_dns_records_carry_an_id_that_follows_the_policy(self):
        output = mail.run_admin(self.server_.base, "dns-records", SECOND)
        enforce_id = record_id(output, SECOND)
        self.assertIsNotNone(enforce_id, output)
        self.assertRegex(output, r"(?m)^mta-sts\.%s\. \d+ IN CNAME %s\.$"
                         % (re.escape(SECOND), re.escape(MAIL_HOST)))
        self.assertEqual(record_id(mail.run_admin(self.server_.base, "dns-records", SECOND),
                                   SECOND), enforce_id)
        # The main domain publishes no policy: neither record.
        main = mail.run_admin(self.server_.base, "dns-records", mail.DOMAIN)
        self.assertIsNone(record_id(main, mail.DOMAIN), main)
        self.assertNotIn("mta-sts." + mail.DOMAIN, main)

        mail.run_admin(self.server_.base, "domain-set", SECOND, "MTASTSMode=testing")
        self.assert_policy("mta-sts." + SECOND, "testing")
        output = mail.run_admin(self.server_.base, "dns-records", SECOND)
        testing_id = record_id(output, SECOND)
        self.assertIsNotNone(testing_id, output)
        self.assertNotEqual(testing_id, enforce_id)

    def test_bad_mode_is_refused_and_the_policy_kept(self):
        with self.assertRaises(AssertionError):
            mail.run_admin(self.server_.base, "domain-set", SECOND, "MTASTSMode=strict")
        self.assert_policy("mta-sts." + SECOND, "enforce")


if __name__ == "__main__":
    zelmora_harness.main()
