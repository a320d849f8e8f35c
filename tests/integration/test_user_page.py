"""The account's own page on the user port ("/account/") over HTTP: the login with the
account's address and password (refused and throttled when wrong, plain HTTP from loopback,
HTTPS on the user TLS port), the password change (the new password then opens POP3 and
IMAP), forms refused without the login's token or from another site, each form writing the
script "user-page" that ManageSieve (python3-sievelib) then shows as active, a form with a
fault refused with its reason and nothing stored changed, and the owner's own script taking
precedence over the page's."""

import base64
import html
import http.client
import imaplib
import os
import poplib
import re
import ssl
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
from sievelib.managesieve import Client  # noqa: E402  (python3-sievelib)

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

USER = "holly"
ADDRESS = USER + "@" + mail.DOMAIN
FAILURE_LIMIT = 3
HEADER = "# Made by the account's own page; saving the page replaces it.\r\n"


def Lines(script):
    """A script as sievelib's getscript returns it."""
    return script.replace("\r\n", "\n").rstrip("\n")


class UserPageTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.srv = mail.start(self, mail.prepare(self, accounts=(USER,), main={
            "LoginFailureLimit": str(FAILURE_LIMIT), "LoginFailureWindow": "600",
            "LoginThrottleExemptTrusted": "NO"}))  # the tests' browser is on loopback
        self.port = self.srv.ports["HTTPUser"]
        self.assertTrue(zelmora_harness.accepts_connections(self.port), self.srv.console())
        with imaplib.IMAP4("127.0.0.1", self.srv.imap_port, timeout=30) as imap:
            imap.login(USER, mail.PASSWORD)
            for folder in ("Work", "Lists/acme"):
                self.assertEqual(imap.create(folder)[0], "OK")

    # ---- HTTP ------------------------------------------------------------------------------

    def request(self, method="GET", path="/account/", user=ADDRESS, password=mail.PASSWORD,
                fields=None, headers=None, port=None, tls=False):
        """(status, headers, text) of one request with Basic credentials (none for user None)."""
        port = port or self.port
        if tls:
            context = ssl.create_default_context(cafile=self.srv.tls_certificate)
            context.check_hostname = False
            connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                                     context=context)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        sent = dict(headers or {})
        if user is not None:
            sent["Authorization"] = "Basic " + base64.b64encode(
                ("%s:%s" % (user, password)).encode()).decode()
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields)
            sent["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def token(self, password=mail.PASSWORD):
        status, _, text = self.request(password=password)
        self.assertEqual(status, 200, text)
        return re.search(r'name="Token" value="([^"]+)"', text).group(1)

    def post(self, fields, password=mail.PASSWORD):
        """Sends one form of the page with the login's token; the page's text."""
        fields = dict(fields, Token=self.token(password))
        status, _, text = self.request("POST", fields=fields, password=password)
        self.assertEqual(status, 200, text)
        return text

    def result(self, text):
        """The page's result line: ("ok" or "error", its text)."""
        found = re.search(r'<p class="result (ok|error)"[^>]*>(.*?)</p>', text, re.S)
        self.assertIsNotNone(found, text)
        return found.group(1), html.unescape(found.group(2))

    # ---- ManageSieve ----------------------------------------------------------------------

    def sieve(self, password=mail.PASSWORD):
        client = Client("127.0.0.1", self.srv.ports["SIEVE"])
        client.errmsg = b""  # set only by a refusal; the assertions below show it
        self.assertTrue(client.connect(USER, password, authmech="PLAIN"), client.errmsg)
        self.addCleanup(lambda: client.sock.close())
        return client

    def script_file(self):
        with open(self.srv.path("Accounts", USER + ".macnt", "sieve", "user-page.sieve"),
                  "rb") as script:
            return script.read().decode()

    def active_script(self):
        """(active name, text of the page's script) as ManageSieve shows them; sievelib
        gives the text with LF line ends and without the last one."""
        client = self.sieve()
        active, others = client.listscripts()
        names = others + ([active] if active else [])
        text = client.getscript("user-page") if "user-page" in names else None
        return active, text

    # ---- Tests -----------------------------------------------------------------------------

    def test_login(self):
        status, headers, _ = self.request(user=None)
        self.assertEqual(status, 401)
        self.assertIn("Basic realm=", headers["WWW-Authenticate"])
        # Plain HTTP from loopback: the page, with the account's address.
        status, headers, text = self.request()
        self.assertEqual(status, 200, text)
        self.assertIn("<h1>Your account %s</h1>" % ADDRESS, text)
        self.assertEqual(headers["Cache-Control"], "no-store")
        # HTTPS on the user TLS port.
        status, _, text = self.request(port=self.srv.ports["HTTPUserTLS"], tls=True)
        self.assertEqual(status, 200, text)
        # A wrong password is refused; once the limit is reached from this address, so is the
        # right one of the account it failed on, until the window has passed.
        for _ in range(FAILURE_LIMIT):
            self.assertEqual(self.request(password="wrong")[0], 401)
        self.assertEqual(self.request()[0], 401)
        self.assertIsNotNone(self.srv.wait_for_log("too many failed logins from this address"))

    def test_quota(self):
        text = self.request()[2]
        self.assertIn("0&#32;bytes&#32;of&#32;", text)
        mail.run_admin(self.srv.base, "account-set", USER, "MaxAccountSize=100000")
        body = "Subject: big\r\n\r\n" + ("x" * 70 + "\r\n") * 300
        with mail.SMTPConversation(self.srv.smtp_port) as smtp:
            smtp.command("HELO client.test")
            self.assertTrue(smtp.deliver("a@client.test", [ADDRESS], body).startswith("250"))

        def bar():
            found = re.search(r'<progress class="quota" value="(\d+)" max="(\d+)">(\d+)%',
                              self.request()[2])
            return found and int(found.group(1)) > 0 and found

        found = mail.wait_until(bar)
        self.assertTrue(found)
        used, limit, percent = (int(found.group(n)) for n in (1, 2, 3))
        self.assertEqual(limit, 100000)
        self.assertGreaterEqual(used, len(body))
        self.assertLess(used, len(body) + 4000)
        self.assertEqual(percent, used * 100 // limit)
        self.assertIn("of&#32;97.7&#32;KB&#32;(%d%%)" % percent, self.request()[2])

    def test_password_change(self):
        refusals = (
            ({"OldPassword": "not it", "NewPassword": "n1 new", "NewPasswordAgain": "n1 new"},
             "The current password is not right; the password was not changed."),
            ({"OldPassword": mail.PASSWORD, "NewPassword": "n1 new", "NewPasswordAgain": "n2"},
             "The two new passwords differ; the password was not changed."),
            ({"OldPassword": mail.PASSWORD, "NewPassword": "", "NewPasswordAgain": ""},
             "The new password is empty; the password was not changed."),
            ({"OldPassword": mail.PASSWORD, "NewPassword": "x" * 100,
              "NewPasswordAgain": "x" * 100},
             "The new password is longer than 99 characters; the password was not changed."),
        )
        for fields, reason in refusals:
            self.assertEqual(self.result(self.post(dict(fields, Action="Password"))),
                             ("error", reason))
        new = "new pass \u00e9 2"
        text = self.post({"Action": "Password", "OldPassword": mail.PASSWORD,
                          "NewPassword": new, "NewPasswordAgain": new})
        self.assertEqual(self.result(text)[0], "ok", text)
        # Stored as a hash, as every other way of setting a password stores it.
        with open(self.srv.path("Accounts", USER + ".macnt", "account.settings"),
                  encoding="utf-8") as settings:
            stored = settings.read()
        self.assertIn("PasswordHash", stored)
        self.assertNotIn(new, stored)
        pop = poplib.POP3("127.0.0.1", self.srv.pop_port, timeout=30)
        pop.user(USER)
        self.assertTrue(pop.pass_(new).startswith(b"+OK"))
        pop.quit()
        with imaplib.IMAP4("127.0.0.1", self.srv.imap_port, timeout=30) as imap:
            plain = b"\0" + USER.encode() + b"\0" + new.encode()
            self.assertEqual(imap.authenticate("PLAIN", lambda _: plain)[0], "OK")
        self.assertEqual(self.request(password=new)[0], 200)
        self.assertEqual(self.request()[0], 401)

    def test_forms_need_the_token_and_this_site(self):
        token = self.token()
        vacation = {"Action": "Vacation", "VacationOn": "1", "Reply": "away"}
        for fields, headers in ((vacation, {}),
                                (dict(vacation, Token="0" * len(token)), {}),
                                (dict(vacation, Token=token),
                                 {"Origin": "http://elsewhere.example"})):
            status, _, _ = self.request("POST", fields=fields, headers=headers)
            self.assertEqual(status, 403)
        # A GET with the fields in the query changes nothing either.
        query = urllib.parse.urlencode(dict(vacation, Token=token))
        self.assertEqual(self.request(path="/account/?" + query)[0], 200)
        self.assertEqual(self.active_script(), (None, None))
        self.assertFalse(os.path.exists(self.srv.path("Accounts", USER + ".macnt",
                                                      "account.userpage")))

    def test_each_form_writes_the_active_script(self):
        steps = (
            ({"Action": "Vacation", "VacationOn": "1", "Subject": "Away",
              "Reply": "Back on Monday.\r\nHolly", "FirstDay": "2026-07-01",
              "LastDay": "2026-07-14"},
             'require ["vacation", "date", "relational"];\r\n'
             'if allof (currentdate :value "ge" "date" "2026-07-01",\r\n'
             '          currentdate :value "le" "date" "2026-07-14") {\r\n'
             '  vacation :days 7 :subject "Away" "Back on Monday.\r\nHolly";\r\n}\r\n'),
            ({"Action": "Forward", "ForwardTo": "holly@elsewhere.example", "Keep": "1"},
             'require ["vacation", "date", "relational", "copy"];\r\n'
             'if allof (currentdate :value "ge" "date" "2026-07-01",\r\n'
             '          currentdate :value "le" "date" "2026-07-14") {\r\n'
             '  vacation :days 7 :subject "Away" "Back on Monday.\r\nHolly";\r\n}\r\n'
             'redirect :copy "holly@elsewhere.example";\r\n'),
            ({"Action": "Vacation", "Subject": "Away", "Reply": "Back on Monday."},
             'require ["copy"];\r\nredirect :copy "holly@elsewhere.example";\r\n'),
            ({"Action": "Forward", "ForwardTo": ""}, ""),
            ({"Action": "AddFilter", "Field": "From", "Contains": 'boss "big"', "Folder": "Work"},
             'require ["fileinto"];\r\nif header :contains "from" "boss \\"big\\"" {\r\n'
             '  fileinto "Work";\r\n  stop;\r\n}\r\n'),
            ({"Action": "AddFilter", "Field": "Subject", "Contains": "[acme]",
              "Folder": "Lists/acme"},
             'require ["fileinto"];\r\nif header :contains "from" "boss \\"big\\"" {\r\n'
             '  fileinto "Work";\r\n  stop;\r\n}\r\n'
             'if header :contains "subject" "[acme]" {\r\n  fileinto "Lists/acme";\r\n'
             '  stop;\r\n}\r\n'),
            ({"Action": "RemoveFilter", "Index": "0", "RuleText": 'boss "big"'},
             'require ["fileinto"];\r\n'
             'if header :contains "subject" "[acme]" {\r\n  fileinto "Lists/acme";\r\n'
             '  stop;\r\n}\r\n'),
        )
        for fields, script in steps:
            text = self.post(fields)
            self.assertEqual(self.result(text)[0], "ok", (fields, text))
            self.assertEqual(self.active_script(),
                             ("user-page", Lines(HEADER + script)), fields)
            self.assertEqual(self.script_file(), HEADER + script)
        # The page shows what is stored.
        text = self.post({"Action": "Vacation", "VacationOn": "1", "Subject": "S <b>&",
                          "Reply": "R"})
        self.assertIn('value="S&#32;&lt;b&gt;&amp;"', text)
        self.assertIn("contains <b>[acme]</b>, move it to <b>Lists/acme</b>", text)
        # The page's script passes the checker ManageSieve uses for uploads.
        client = self.sieve()
        self.assertTrue(client.checkscript(self.script_file()), client.errmsg)

    def test_bad_forms_change_nothing(self):
        self.post({"Action": "Vacation", "VacationOn": "1", "Reply": "stored reply"})
        stored = self.active_script()
        refusals = (
            ({"Action": "Vacation", "VacationOn": "1", "Reply": "new", "FirstDay": "2026-13-01"},
             "The first day must be a date like 2026-07-01."),
            ({"Action": "Vacation", "VacationOn": "1", "Reply": "new", "FirstDay": "2026-07-14",
              "LastDay": "2026-07-01"},
             "The last day of the vacation comes before its first day."),
            ({"Action": "Vacation", "VacationOn": "1", "Reply": "new",
              "Subject": "a\r\nBcc: x@example.com"},
             "The subject of the reply must be one line of text."),
            ({"Action": "Vacation", "VacationOn": "1", "Reply": "x" * 4001},
             "The text of the reply is longer than 4000 characters."),
            ({"Action": "Vacation", "VacationOn": "1", "Reply": "new", "Subject": "a\x00b"},
             "The subject of the reply must be one line of text."),
            ({"Action": "Vacation", "VacationOn": "1", "Reply": " \r\n"},
             "A vacation reply needs a text."),
            ({"Action": "Forward", "ForwardTo": "not an address"},
             "The forwarding address is not a mail address (name@domain)."),
            ({"Action": "AddFilter", "Field": "From", "Contains": "x", "Folder": "../../etc"},
             "Choose one of your folders for the rule."),
            ({"Action": "AddFilter", "Field": "Cc", "Contains": "x", "Folder": "Work"},
             "A filter rule looks at From, To or Subject."),
            ({"Action": "AddFilter", "Field": "From", "Contains": "", "Folder": "Work"},
             "A filter rule needs a text to look for."),
            ({"Action": "RemoveFilter", "Index": "0", "RuleText": "x"},
             "That rule is no longer there; the list below is the current one."),
            ({"Action": "Other"}, "The form was not recognised; nothing was changed."),
        )
        for fields, reason in refusals:
            text = self.post(fields)
            self.assertEqual(self.result(text), ("error", reason), fields)
            self.assertEqual(self.active_script(), stored, fields)
        # A refused vacation form comes back as it was sent, to be put right.
        text = self.post({"Action": "Vacation", "VacationOn": "1", "Reply": "typed <i>",
                          "LastDay": "soon"})
        self.assertIn("typed&#32;&lt;i&gt;</textarea>", text)
        self.assertIn('name="LastDay" value="soon"', text)

    def test_own_script_takes_precedence(self):
        client = self.sieve()
        self.assertTrue(client.putscript("mine", 'require "fileinto";\r\nfileinto "Work";\r\n'))
        self.assertTrue(client.setactive("mine"))
        text = self.post({"Action": "Vacation", "VacationOn": "1", "Reply": "away"})
        kind, line = self.result(text)
        self.assertEqual(kind, "ok")
        self.assertIn('Your own script "mine" stays active', line)
        self.assertIn('<p class="notice">', text)
        active, script = self.active_script()
        self.assertEqual(active, "mine")
        self.assertIn('vacation :days 7 "away";', script)
        # Once the owner switches theirs off, the next save activates the page's script.
        self.assertTrue(client.setactive(""))
        text = self.post({"Action": "Vacation", "VacationOn": "1", "Reply": "away"})
        self.assertNotIn('<p class="notice">', text)
        self.assertEqual(self.active_script()[0], "user-page")


if __name__ == "__main__":
    zelmora_harness.main()
