"""Client autoconfiguration on the user port: the Mozilla autoconfig file (both paths), the
Outlook autodiscover answer to a POST, and the Apple profile. Each is parsed as its program
parses it (XML, a property list), and a lookup done the way Thunderbird does it (the
well-known path of the address's domain, the first IMAP and SMTP servers) must find the
server's real ports with the right TLS. Addresses of domains the server does not hold, and
addresses carrying markup, get no document."""

import http.client
import os
import plistlib
import sys
import urllib.parse
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

SECOND = "example.org"
OUTLOOK_REQUEST = """<?xml version="1.0" encoding="utf-8"?>
<Autodiscover xmlns="http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006">
  <Request>
    <EMailAddress>%s</EMailAddress>
    <AcceptableResponseSchema>http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a</AcceptableResponseSchema>
  </Request>
</Autodiscover>"""
OUTLOOK = "{http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a}"


class AutoconfigTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        server = mail.prepare(self)
        mail.run_admin(server.base, "domain-create", SECOND)
        self.server_ = mail.start(self, server)
        self.port = server.ports["HTTPUser"]
        self.assertTrue(zelmora_harness.wait_until(self.user_port_answers))

    def user_port_answers(self):
        try:
            self.request("GET", "/default.html")
            return True
        except OSError:
            return False

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def expected_ports(self):
        ports = self.server_.ports
        return {("imap", "SSL"): ports["IMAPTLS"], ("imap", "STARTTLS"): self.server_.imap_port,
                ("pop3", "SSL"): ports["POPTLS"], ("pop3", "STARTTLS"): self.server_.pop_port,
                ("smtp", "SSL"): ports["Submissions"], ("smtp", "STARTTLS"): ports["Submission"]}

    def thunderbird_lookup(self, address):
        """What Thunderbird takes from the well-known file of the address's domain: the first
        IMAP incoming server and the first outgoing server."""
        query = urllib.parse.urlencode({"emailaddress": address})
        status, kind, body = self.request(
            "GET", "/.well-known/autoconfig/mail/config-v1.1.xml?" + query)
        self.assertEqual(status, 200, body)
        self.assertEqual(kind, "application/xml")
        provider = ElementTree.fromstring(body).find("emailProvider")
        servers = {}
        for element in list(provider.iter("incomingServer")) + list(
                provider.iter("outgoingServer")):
            servers.setdefault(element.get("type"), []).append(
                (element.findtext("hostname"), int(element.findtext("port")),
                 element.findtext("socketType"), element.findtext("username"),
                 element.findtext("authentication")))
        return provider, servers

    def test_mozilla_files_name_the_real_ports(self):
        ports = self.expected_ports()
        for address, domain in (("user@" + mail.DOMAIN, mail.DOMAIN), ("ann@" + SECOND, SECOND)):
            with self.subTest(address=address):
                provider, servers = self.thunderbird_lookup(address)
                self.assertEqual(provider.get("id"), domain)
                self.assertEqual(provider.findtext("domain"), domain)
                for kind in ("imap", "pop3", "smtp"):
                    self.assertEqual(
                        [(port, tls) for _, port, tls, _, _ in servers[kind]],
                        [(ports[(kind, "SSL")], "SSL"), (ports[(kind, "STARTTLS")], "STARTTLS")])
                    for host, _, _, user, authentication in servers[kind]:
                        self.assertEqual((host, user, authentication),
                                         (mail.DOMAIN, "%EMAILADDRESS%", "password-cleartext"))
        status, _, plain = self.request("GET", "/mail/config-v1.1.xml")
        self.assertEqual(status, 200)
        self.assertEqual(ElementTree.fromstring(plain).find("emailProvider").get("id"),
                         mail.DOMAIN)

    def test_outlook_autodiscover_answers_a_post(self):
        address = "ann@" + SECOND
        for path in ("/autodiscover/autodiscover.xml", "/Autodiscover/Autodiscover.xml"):
            with self.subTest(path=path):
                status, kind, body = self.request("POST", path, OUTLOOK_REQUEST % address,
                                                  {"Content-Type": "text/xml"})
                self.assertEqual(status, 200, body)
                account = ElementTree.fromstring(body).find(OUTLOOK + "Response").find(
                    OUTLOOK + "Account")
                protocols = {p.findtext(OUTLOOK + "Type"): p
                             for p in account.findall(OUTLOOK + "Protocol")}
                self.assertEqual(sorted(protocols), ["IMAP", "POP3", "SMTP"])
                imap = protocols["IMAP"]
                self.assertEqual(int(imap.findtext(OUTLOOK + "Port")),
                                 self.server_.ports["IMAPTLS"])
                self.assertEqual(imap.findtext(OUTLOOK + "Encryption"), "SSL")
                self.assertEqual(imap.findtext(OUTLOOK + "LoginName"), address)
                self.assertEqual(protocols["SMTP"].findtext(OUTLOOK + "Server"), mail.DOMAIN)
        for name, body in (("a stranger's domain", OUTLOOK_REQUEST % "a@gmail.example"),
                           ("markup in the address", OUTLOOK_REQUEST % "a<b>@example.org"),
                           ("no address", "<Autodiscover/>")):
            with self.subTest(name):
                status, _, _ = self.request("POST", "/autodiscover/autodiscover.xml", body)
                self.assertEqual(status, 404)
        # The user port takes no other POST.
        status, _, _ = self.request("POST", "/default.html", "a=b",
                                    {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 405)

    def test_apple_profile_is_a_property_list_with_fresh_identifiers(self):
        query = urllib.parse.urlencode({"emailaddress": "user@" + mail.DOMAIN})
        profiles = []
        for _ in range(2):
            status, kind, body = self.request("GET", "/apple/mail.mobileconfig?" + query)
            self.assertEqual(status, 200, body)
            self.assertEqual(kind, "application/x-apple-aspen-config")
            profiles.append(plistlib.loads(body))
        profile = profiles[0]
        self.assertEqual(profile["PayloadType"], "Configuration")
        account = profile["PayloadContent"][0]
        self.assertEqual(account["PayloadType"], "com.apple.mail.managed")
        self.assertEqual(account["EmailAccountType"], "EmailTypeIMAP")
        self.assertEqual(account["IncomingMailServerPortNumber"], self.server_.ports["IMAPTLS"])
        self.assertEqual(account["OutgoingMailServerPortNumber"],
                         self.server_.ports["Submissions"])
        self.assertEqual(account["IncomingMailServerUsername"], "user@" + mail.DOMAIN)
        self.assertTrue(account["IncomingMailServerUseSSL"])
        self.assertNotEqual(profile["PayloadUUID"], profiles[1]["PayloadUUID"])
        self.assertNotEqual(profile["PayloadUUID"], account["PayloadUUID"])
        for address in ("", "someone@gmail.example", "a\"b@" + mail.DOMAIN):
            with self.subTest(address=address):
                status, _, _ = self.request("GET", "/apple/mail.mobileconfig?" +
                                            urllib.parse.urlencode({"emailaddress": address}))
                self.assertEqual(status, 404)


if __name__ == "__main__":
    zelmora_harness.main()
