"""The domain, account and access-rights pages against the real binary over raw sockets:
listing with filters, creating, configuring, renaming and removing domains and accounts, the
rights page, the name guards of rename and remove, a password set through the page and used
over POP3, the rule that only a "Master" administrator changes an account that holds access
rights, and a domain whose name server is silent holding up nothing but its own creation. Every
change is sent as its page sends it: a POST with the login's token."""

import os
import poplib
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
from zelmora_peers import FlakyNameServer  # noqa: E402
from zelmora_web import WebClient  # noqa: E402

DOMAIN = "accounts.zelmora.test"
STARTED = r"SYSTEM.*server accounts\.zelmora\.test initiated"
MASTER_PASSWORD = "master pass 1"
KEEPER = "keeper"  # holds "UserAccounts" only
KEEPER_PASSWORD = "keeper pass"
MASTER_ONLY = "Only a Master"
MASTER_REQUIRED = "only a Master administrator may change an account that holds access rights"
SILENT = "slow.test"  # the name server does not answer for it until told to


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


class WebAccountsTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.server_ = self.server()
        os.makedirs(self.server_.base, exist_ok=True)
        self.admin("account-password", "postmaster", stdin=MASTER_PASSWORD + "\n")
        self.admin("account-create", KEEPER)
        self.admin("account-password", KEEPER, stdin=KEEPER_PASSWORD + "\n")
        self.server_.write_settings("Access", {"postmaster": ["Master"],
                                               KEEPER: ["UserAccounts"]})
        # Domains look up their addresses: a name server of our own answers at once, except
        # for SILENT. A lookup that is never answered would take DNSTimeout.
        self.dns = FlakyNameServer({}, {}, held=[SILENT])
        self.addCleanup(self.dns.stop)
        self.addCleanup(self.dns.release)
        self.server_.write_settings("Main", {"DomainName": DOMAIN, "LoginFailureDelay": "0",
                                             "DNSServers": [self.dns.address],
                                             "DNSTimeout": "30"})
        self.server_.start()
        self.assertIsNotNone(self.server_.wait_for_log(STARTED), self.server_.console())
        port = self.server_.ports["HTTP"]
        self.assertIsNotNone(self.server_.wait_for_greeting(self.server_.ports["POP"]))
        self.master = WebClient(port, "postmaster", MASTER_PASSWORD)
        self.keeper = WebClient(port, KEEPER, KEEPER_PASSWORD)
        # Each listener opens on a thread of its own, the web port maybe after the POP port.
        self.assertTrue(zelmora_harness.accepts_connections(port), self.server_.console())
        self.assertTrue(zelmora_harness.wait_until(
            lambda: self.master.get("/Accounts/Domains.html").status == 200))

    def admin(self, *args, stdin=""):
        result = subprocess.run([admin_binary(), "--ZelmBase", self.server_.base] + list(args),
                                input=stdin, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def read(self, *parts):
        with open(self.server_.path(*parts), encoding="latin-1") as handle:
            return handle.read()

    def account_settings(self, name, domain_folder="Accounts"):
        return self.read(domain_folder, name + ".macnt", "account.settings")

    def pop_accepts(self, user, password):
        client = poplib.POP3("127.0.0.1", self.server_.ports["POP"], timeout=30)
        try:
            client.user(user)
            client.pass_(password)
            return True
        except poplib.error_proto:
            return False
        finally:
            client.quit()

    def rows(self, answer):
        return re.findall(r"<TR><TD><A HREF=\"[^\"]*\">([^<]*)</A>", answer.body)

    # ---- domains ---------------------------------------------------------------------------

    def test_domain_list_create_settings_rename_remove(self):
        page = self.master.get("/Accounts/Domains.html")
        self.assertIn("(0 of 0 shown)", page.body)
        self.assertEqual(self.rows(page), [])
        # Each step: (path, fields, expected status, expected result, check of the body).
        cases = [
            ("create with a filter it does not match", "/Accounts/Domains.html",
             {"Filter": "alphx", "NewName": "alpha.test", "Create": "1"}, 200, "Created",
             lambda a: self.assertEqual(self.rows(a), ["alpha.test"]) or
             self.assertIn('NAME="Filter" VALUE="alph"', a.body)),
            ("a second one", "/Accounts/Domains.html",
             {"NewName": "other.test", "Create": "1"}, 200, "Created",
             lambda a: self.assertIn("(2 of 2 shown)", a.body)),
            ("filter shows one of two", "/Accounts/Domains.html", {"Filter": "OTH"}, 200, "",
             lambda a: self.assertEqual(self.rows(a), ["other.test"]) or
             self.assertIn("(1 of 2 shown)", a.body)),
            ("an existing name", "/Accounts/Domains.html",
             {"NewName": "alpha.test", "Create": "1"}, 200, None, None),
            ("a name with a path", "/Accounts/Domains.html",
             {"NewName": "../evil", "Create": "1"}, 200, None,
             lambda a: self.assertFalse(os.path.exists(self.server_.path("evil")))),
            ("markup in a name is shown escaped", "/Accounts/Domains.html",
             {"NewName": "<b>x", "Filter": "<i>", "Create": "1"}, 200, None,
             lambda a: self.assertNotIn("<b>x", a.body) or self.assertNotIn("<i>", a.body)),
            ("an illegal MailToAll writes nothing", "/Accounts/Domain/alpha.test.html",
             {"MailToAll": "3", "MailToUnknown": "1"}, 200, "Illegal Parameter Value",
             lambda a: self.assertNotIn("Discarded", self.domain_settings("alpha.test"))),
            ("settings stored", "/Accounts/Domain/alpha.test.html",
             {"MailToUnknown": "2", "MailRerouteAddress": "boss@alpha.test", "MailToAll": "1",
              "AccountsLogLevel": "5"}, 200, "Updated",
             lambda a: self.assertIn("Rerouted to", self.domain_settings("alpha.test")) or
             self.assertIn("boss@alpha.test", a.body)),
            ("an illegal MTASTSMode writes nothing", "/Accounts/Domain/alpha.test.html",
             {"MTASTSMode": "3"}, 200, "Illegal Parameter Value",
             lambda a: self.assertNotIn("MTASTSMode", self.domain_settings("alpha.test"))),
            ("MTA-STS mode stored", "/Accounts/Domain/alpha.test.html",
             {"MTASTSMode": "2"}, 200, "Updated",
             lambda a: self.assertIn("MTASTSMode = enforce;", self.domain_settings("alpha.test"))),
            ("a DNS update server that is not an address writes nothing",
             "/Accounts/Domain/alpha.test.html", {"DNSUpdateServer": "ns.alpha.test"}, 200,
             "invalid domain settings",
             lambda a: self.assertNotIn("ns.alpha.test", self.domain_settings("alpha.test"))),
            ("a rotation past ten years writes nothing", "/Accounts/Domain/alpha.test.html",
             {"DKIMRotation": "121"}, 200, "Illegal Parameter Value",
             lambda a: self.assertNotIn("DKIMRotation", self.domain_settings("alpha.test"))),
            ("DNS updates and rotation stored", "/Accounts/Domain/alpha.test.html",
             {"DNSUpdateServer": "127.0.0.1:1", "DNSUpdateKeyName": "alpha-key",
              "DNSUpdateKeyAlgorithm": "hmac-sha512", "DKIMRotation": "6",
              "DNSUpdateRecords": "1", "Update": "1"}, 200, "Updated",
             lambda a: [self.assertIn(text, self.domain_settings("alpha.test")) for text in (
                 "DNSUpdateServer = 127.0.0.1:1;", "DNSUpdateKeyName = alpha-key;",
                 "DNSUpdateKeyAlgorithm = hmac-sha512;", "DKIMRotation = 6;",
                 "DNSUpdateRecords = YES;")] and
             self.assertRegex(a.body, r'NAME="DNSUpdateRecords"[^>]*CHECKED') or
             self.assertIn('NAME="DKIMRotation" VALUE="6"', a.body)),
            ("a new domain signs with the key it was given", "/Accounts/Domain/alpha.test.html",
             None, 200, "",
             lambda a: self.assertIn('NAME="DKIMSelectors" VALUE="zelmora"', a.body) or
             self.assertRegex(a.body, r'NAME="DKIMSign"[^>]*CHECKED')),
            ("an illegal selector writes nothing", "/Accounts/Domain/alpha.test.html",
             {"DKIMSelectors": "a/b", "DKIMSign": "1"}, 200, "invalid domain settings",
             lambda a: self.assertNotIn("a/b", self.domain_settings("alpha.test"))),
            ("signing switched off, selectors kept", "/Accounts/Domain/alpha.test.html",
             {"DKIMSelectors": "zelmora, next"}, 200, "Updated",
             lambda a: self.assertRegex(self.domain_settings("alpha.test"),
                                        r'DKIMSign = NO;[\s\S]*DKIMSelectors = "zelmora, next"|'
                                        r'DKIMSelectors = "zelmora, next";[\s\S]*DKIMSign = NO')),
            ("main domain: no rename or remove controls", "/Accounts/Domain/*.html", None, 200,
             "", lambda a: self.assertNotIn('NAME="Remove"', a.body) or
             self.assertIn(DOMAIN, a.body)),
            ("main domain: a rename is not served", "/Accounts/Domain/*.html",
             {"Rename": "1", "NewName": "x.test"}, 200, "Illegal Parameter Value", None),
            ("main domain: no removal page", "/Accounts/DomainRemove/*.html",
             {"Remove": "1"}, 404, None, None),
            ("unknown domain", "/Accounts/Domain/nowhere.test.html", None, 404, None, None),
            ("rename onto an existing domain", "/Accounts/Domain/alpha.test.html",
             {"Rename": "1", "NewName": "other.test"}, 200, None,
             lambda a: self.assertTrue(os.path.isdir(self.server_.path("Domains", "alpha.test")))),
            ("rename to a path", "/Accounts/Domain/alpha.test.html",
             {"Rename": "1", "NewName": "../../x"}, 200, None,
             lambda a: self.assertTrue(os.path.isdir(self.server_.path("Domains", "alpha.test")))),
            ("rename", "/Accounts/Domain/alpha.test.html",
             {"Rename": "1", "NewName": "beta.test"}, 200, "",
             lambda a: self.assertIn('url=beta.test.html', a.body) or
             self.assertTrue(os.path.isdir(self.server_.path("Domains", "beta.test")))),
            ("remove asks to confirm", "/Accounts/Domain/beta.test.html", {"Remove": "1"}, 200,
             "", lambda a: self.assertIn("url=../DomainRemove/beta.test.html", a.body)),
            ("removed", "/Accounts/DomainRemove/beta.test.html",
             {"Remove": "1", "IfEmpty": "1"}, 200, "The domain beta.test has been removed.",
             lambda a: self.assertFalse(os.path.exists(self.server_.path("Domains",
                                                                         "beta.test")))),
        ]
        for name, path, fields, status, result, check in cases:
            with self.subTest(name):
                answer = self.master.post(path, fields) if fields else self.master.get(path)
                self.assertEqual(answer.status, status, answer.body)
                if result is not None:
                    self.assertEqual(answer.result(), result)
                elif status == 200:
                    self.assertNotIn(answer.result(), ("", "Created", "Updated"))
                if check:
                    check(answer)
        self.assertEqual(self.rows(self.master.get("/Accounts/Domains.html")), ["other.test"])

    def domain_settings(self, name):
        path = self.server_.path("Domains", name, "DOMAIN.settings")
        return self.read("Domains", name, "DOMAIN.settings") if os.path.exists(path) else ""

    # ---- accounts --------------------------------------------------------------------------

    def test_a_silent_name_server_holds_up_only_the_domain_it_is_asked_about(self):
        """Creating a domain looks its name up; while that lookup waits, the domain pages, the
        creation of another domain, and mail delivery and routing go on."""
        created = {}
        creating = threading.Thread(target=lambda: created.setdefault(
            "answer", self.master.post("/Accounts/Domains.html",
                                       {"NewName": SILENT, "Create": "1"}, timeout=60)))
        creating.start()
        self.addCleanup(creating.join, 60)
        self.assertTrue(zelmora_harness.wait_until(lambda: SILENT in self.dns.asked))

        others = {}

        def meanwhile():
            others["list"] = self.master.get("/Accounts/Domains.html")
            others["create"] = self.master.post("/Accounts/Domains.html",
                                                {"NewName": "other.test", "Create": "1"})
            with mail.SMTPConversation(self.server_.ports["SMTP"]) as client:
                others["mail"] = client.deliver(
                    "someone@client.test", [KEEPER + "@" + DOMAIN],
                    "Subject: meanwhile\r\n\r\nbody\r\n")
            others["stored"] = mail.wait_until(lambda: mail.inbox_messages(
                self.server_.path("Accounts", KEEPER + ".macnt", "INBOX.mbox")))

        # Bounded well below DNSTimeout: a wait for the lookup shows as a failure here.
        worker = threading.Thread(target=meanwhile)
        worker.start()
        worker.join(15)
        waited = worker.is_alive()
        still_creating = creating.is_alive()
        self.dns.release()
        worker.join(60)
        creating.join(60)
        self.assertFalse(waited, "waited for the lookup of " + SILENT)
        self.assertTrue(still_creating, "the lookup was answered before the release")
        self.assertEqual(sorted(others), ["create", "list", "mail", "stored"])
        self.assertEqual(others["list"].status, 200)
        self.assertEqual(others["create"].result(), "Created")
        self.assertTrue(others["mail"].startswith("250 "), others["mail"])
        self.assertTrue(others["stored"])
        self.assertEqual(created["answer"].result(), "Created")
        self.assertCountEqual(self.rows(self.master.get("/Accounts/Domains.html")),
                              ["other.test", SILENT])

    def test_account_create_password_switches_rename_remove(self):
        cases = [
            ("create", "/Accounts/UserList/*.html",
             {"NewName": "carol", "NewType": "0", "Create": "1", "Filter": "zz"}, "Created",
             lambda a: self.assertIn("url=../User/*/carol.html", a.body)),
            ("an existing name", "/Accounts/UserList/*.html",
             {"NewName": "carol", "NewType": "0", "Create": "1"}, None, None),
            ("a name with a path", "/Accounts/UserList/*.html",
             {"NewName": "../x", "NewType": "0", "Create": "1"}, None, None),
            ("a type that does not exist", "/Accounts/UserList/*.html",
             {"NewName": "dan", "NewType": "7", "Create": "1"}, "Illegal Parameter Value",
             None),
            ("a text mailbox account", "/Accounts/UserList/*.html",
             {"NewName": "erin", "NewType": "1", "Create": "1"}, "Created", None),
            ("the list", "/Accounts/UserList/*.html", {"Details": "1"}, "",
             lambda a: self.assertEqual(self.rows(a), ["carol", "erin", "keeper", "postmaster"])
             or self.assertIn("Text mailbox", a.body)),
            ("the filter", "/Accounts/UserList/*.html", {"Filter": "ER"}, "",
             lambda a: self.assertEqual(self.rows(a), ["erin", "keeper", "postmaster"])),
            ("password and real name set", "/Accounts/User/*/carol.html",
             {"RealName": "Carol <b>C</b>", "Password": "carol pass 1", "UseAppPassword": "1",
              "LoginEnabled": "1", "AccountEnabled": "1"}, "Updated",
             lambda a: self.assertNotIn("carol pass 1", a.body) or
             self.assertNotIn("carol pass 1", self.account_settings("carol")) or
             self.assertRegex(self.account_settings("carol"), r'PasswordHash = "?\$y\$') or
             self.assertNotIn("<b>C</b>", a.body) or
             self.assertIn("Carol&#32;&lt;b&gt;C&lt;/b&gt;", a.body)),
            ("an empty password field keeps the password", "/Accounts/User/*/carol.html",
             {"RealName": "Carol", "Password": "", "UseAppPassword": "1", "LoginEnabled": "1",
              "AccountEnabled": "1"}, "Updated",
             lambda a: self.assertTrue(self.pop_accepts("carol", "carol pass 1"))),
            ("an over-long password is refused whole", "/Accounts/User/*/carol.html",
             {"Password": "p" * 100, "UseAppPassword": "1", "LoginEnabled": "1"},
             "Illegal Parameter Value",
             lambda a: self.assertTrue(self.pop_accepts("carol", "carol pass 1"))),
            ("rename onto an existing account", "/Accounts/User/*/carol.html",
             {"Rename": "1", "NewName": "erin"}, None,
             lambda a: self.assertTrue(self.pop_accepts("carol", "carol pass 1"))),
            ("rename to a path", "/Accounts/User/*/carol.html",
             {"Rename": "1", "NewName": "../../x"}, None, None),
            ("rename", "/Accounts/User/*/carol.html", {"Rename": "1", "NewName": "dora"}, "",
             lambda a: self.assertIn("url=dora.html", a.body) or
             self.assertTrue(self.pop_accepts("dora", "carol pass 1"))),
            ("remove asks to confirm", "/Accounts/User/*/dora.html", {"Remove": "1"}, "",
             lambda a: self.assertIn("url=../../UserRemove/*/dora.html", a.body)),
            ("removed", "/Accounts/UserRemove/*/dora.html", {"Remove": "1"},
             "The account dora has been removed.",
             lambda a: self.assertFalse(self.pop_accepts("dora", "carol pass 1"))),
        ]
        for name, path, fields, result, check in cases:
            with self.subTest(name):
                answer = self.keeper.post(path, fields) if fields else self.keeper.get(path)
                self.assertEqual(answer.status, 200, answer.body)
                if result is not None:
                    self.assertEqual(answer.result(), result)
                else:
                    self.assertNotIn(answer.result(), ("", "Created", "Updated"))
                if check:
                    check(answer)
        for path in ("/Accounts/User/*/nobody.html", "/Accounts/User/*/..%2F..%2Fx.html",
                     "/Accounts/UserList/nowhere.test.html", "/Accounts/User/carol.html"):
            with self.subTest(path):
                self.assertEqual(self.keeper.get(path).status, 404)

    def test_switches_cleared_store_no(self):
        self.assertEqual(self.master.post("/Accounts/UserList/*.html",
                                         {"NewName": "fay", "NewType": "0",
                                          "Create": "1"}).status, 200)
        answer = self.master.post("/Accounts/User/*/fay.html", {"RealName": "Fay"})
        self.assertEqual(answer.result(), "Updated")
        stored = self.account_settings("fay")
        for key in ("AccountEnabled", "LoginEnabled", "UseAppPassword", "UseSysPassword",
                    "RequireAPOP", "AllowAPOP"):
            self.assertRegex(stored, key + r' = "?NO"?;')
        for box in ("AccountEnabled", "LoginEnabled", "UseAppPassword", "UseSysPassword",
                    "RequireAPOP", "AllowAPOP"):
            self.assertNotRegex(answer.body, r'NAME="%s"[^>]*CHECKED' % box)

    # ---- access rights ---------------------------------------------------------------------

    def test_only_a_master_changes_an_account_with_rights(self):
        before = self.account_settings("postmaster")
        refused = [
            ("password", "/Accounts/User/*/postmaster.html",
             {"Password": "taken over", "UseAppPassword": "1", "LoginEnabled": "1"}),
            ("rename", "/Accounts/User/*/postmaster.html", {"Rename": "1", "NewName": "pm2"}),
            ("remove jump", "/Accounts/User/*/postmaster.html", {"Remove": "1"}),
            ("remove", "/Accounts/UserRemove/*/postmaster.html", {"Remove": "1"}),
            ("its own password too", "/Accounts/User/*/keeper.html", {"Password": "mine"}),
        ]
        for name, path, fields in refused:
            with self.subTest(name):
                answer = self.keeper.post(path, fields) if fields else self.keeper.get(path)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.result(), MASTER_REQUIRED)
        self.assertEqual(self.account_settings("postmaster"), before)
        self.assertTrue(self.pop_accepts("postmaster", MASTER_PASSWORD))
        self.assertFalse(self.pop_accepts("postmaster", "taken over"))
        # The rights page is for Master administrators only.
        self.assertEqual(self.keeper.post("/Master/UserRights/keeper.html",
                                         {"Master": "1", "Sent": "1"}).status, 401)
        self.assertNotIn("Master", self.read("Settings", "Access.settings").split(KEEPER)[1]
                         .split(";")[0])
        # A Master may change it.
        answer = self.master.post("/Accounts/User/*/keeper.html",
                                 {"Password": "new keeper pass", "UseAppPassword": "1",
                                  "LoginEnabled": "1"})
        self.assertEqual(answer.result(), "Updated")
        self.assertTrue(self.pop_accepts(KEEPER, "new keeper pass"))

    def test_rights_page(self):
        self.master.post("/Accounts/UserList/*.html", {"NewName": "gus", "NewType": "0",
                                                      "Create": "1"})
        page = self.master.get("/Master/UserRights/postmaster.html")
        self.assertEqual(page.status, 200)
        checked = re.findall(r'NAME="(\w+)" VALUE="1" CHECKED', page.body)
        self.assertEqual(checked, ["Master"])
        answer = self.master.post("/Master/UserRights/gus.html",
                                 {"Monitor": "1", "ServerSettings": "1", "Sent": "1"})
        self.assertEqual(answer.result(), "Updated")
        self.assertEqual(re.findall(r'NAME="(\w+)" VALUE="1" CHECKED', answer.body),
                         ["ServerSettings", "Monitor"])
        answer = self.master.post("/Master/UserRights/gus.html", {"Monitor": "1", "Sent": "1"})
        self.assertEqual(re.findall(r'NAME="(\w+)" VALUE="1" CHECKED', answer.body), ["Monitor"])
        self.assertEqual(self.master.get("/Master/UserRights/nobody.html").status, 404)
        # gus now holds a right: the keeper may no longer change it.
        answer = self.keeper.post("/Accounts/User/*/gus.html", {"Password": "x"})
        self.assertEqual(answer.result(), MASTER_REQUIRED)

    def test_empty_stored_password_cannot_log_in(self):
        self.master.post("/Accounts/UserList/*.html", {"NewName": "hal", "NewType": "0",
                                                      "Create": "1"})
        self.master.post("/Accounts/User/*/hal.html",
                        {"UseAppPassword": "1", "LoginEnabled": "1", "AccountEnabled": "1"})
        self.master.post("/Master/UserRights/hal.html", {"UserAccounts": "1", "Sent": "1"})
        self.assertEqual(WebClient(self.server_.ports["HTTP"], "hal", "")
                         .get("/Accounts/Domains.html").status, 401)
        self.assertFalse(self.pop_accepts("hal", ""))


if __name__ == "__main__":
    zelmora_harness.main()
