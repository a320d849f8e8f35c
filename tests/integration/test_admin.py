"""The zelmora-admin command on a base directory: round trips of domains and accounts, the
password and switches it writes, the values it refuses, the queue listing, its command line,
and its refusal while a server runs."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)

STARTED = r"SYSTEM.*server 1\.0b5 started under \S"


def admin_binary():
    return os.path.join(os.path.dirname(zelmora_harness.binary_path()), "zelmora-admin")


class AdminTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.base_server = self.server()
        os.makedirs(self.base_server.base, exist_ok=True)

    def admin(self, *args, stdin="", code=0, env_base=False):
        command = [admin_binary()] + ([] if env_base else ["--ZelmBase", self.base_server.base])
        environment = dict(os.environ)
        if env_base:
            environment["ZelmBase"] = self.base_server.base
        result = subprocess.run(command + list(args), input=stdin, capture_output=True,
                                text=True, timeout=60, env=environment)
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)
        return result

    def test_account_round_trip(self):
        first = self.admin("account-create", "alice")
        # The first run makes the postmaster and says where its first password is.
        self.assertIn("postmaster.macnt/account.settings", first.stdout + first.stderr)
        self.admin("account-create", "bob", "mbox")
        self.assertEqual(self.admin("accounts").stdout,
                         "alice\tfolder\nbob\tmbox\npostmaster\tfolder\n")
        self.admin("account-password", "alice", stdin="pass word\n")
        settings = self.base_server.path("Accounts", "alice.macnt", "account.settings")
        with open(settings, encoding="latin-1") as handle:
            text = handle.read()
        self.assertRegex(text, r'Password = "pass word";')
        self.assertEqual(os.stat(settings).st_mode & 0o077, 0)  # readable by its owner only
        self.admin("account-remove", "alice")
        self.admin("account-remove", "bob", env_base=True)
        self.assertEqual(self.admin("accounts").stdout, "postmaster\tfolder\n")
        failed = self.admin("account-remove", "alice", code=1)
        self.assertIn("unknown user account", failed.stderr)

    def test_domain_round_trip(self):
        self.admin("domain-create", "second.test")
        self.admin("account-create", "carol@second.test")
        self.assertEqual(self.admin("domains").stdout, "second.test\n")
        self.admin("domain-rename", "second.test", "third.test")
        self.assertEqual(self.admin("accounts", "third.test").stdout, "carol\tfolder\n")
        self.admin("domain-remove", "third.test", "--force")
        self.assertEqual(self.admin("domains").stdout, "")

    def test_refuses_while_a_server_runs(self):
        self.admin("account-create", "dave")
        server = self.server(base=self.base_server.base)
        server.start()
        self.assertIsNotNone(server.wait_for_log(STARTED), server.console())
        refused = self.admin("account-remove", "dave", code=3)
        self.assertIn("a server is running", refused.stderr)
        self.assertTrue(os.path.isdir(self.base_server.path("Accounts", "dave.macnt")))
        self.assertEqual(server.stop(), 0)
        self.admin("account-remove", "dave")

    def test_refused_values_write_nothing(self):
        self.admin("account-create", "erin")
        self.admin("domain-create", "second.test")
        self.admin("account-set", "erin", "MaxAccountSize=5000", "AccountEnabled=YES")
        account = self.base_server.path("Accounts", "erin.macnt", "account.settings")
        domain = self.base_server.path("Domains", "second.test", "DOMAIN.settings")
        cases = [
            (("account-set", "erin", "MaxAccountSize=abc"),
             "MaxAccountSize must be a whole number"),
            (("account-set", "erin", "AccountEnabled=maybe"), "AccountEnabled must be YES or NO"),
            (("account-set", "erin", "LoginEnabled=NO", "MaxAccountSize=-5"),
             "MaxAccountSize must be a whole number from -1 to 2147483647"),
            (("account-set", "erin", "Password=x"), "not a setting of an account"),
            (("domain-set", "second.test", "MailToAll=Sometimes"),
             "MailToAll must be one of: Rejected, Distributed, Distributed for Clients Only"),
            (("domain-set", "*", "AccountsLogLevel=9"), "AccountsLogLevel must be"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                before = [self.read(path) for path in (account, domain)]
                refused = self.admin(*args, code=2)
                self.assertIn(error, refused.stderr)
                self.assertEqual([self.read(path) for path in (account, domain)], before)
        self.assertIn('MaxAccountSize = 5000;', self.read(account))
        self.assertNotIn("LoginEnabled", self.read(account))

    def test_help_version_and_unknown_options(self):
        # None of them needs a base directory.
        missing = os.path.join(self.base_server.base, "missing")
        for args, code, out, err in (
                (["--help"], 0, "usage: zelmora-admin", ""),
                (["--version"], 0, "zelmora-admin 1.0b5\n", ""),
                (["--bogus", "accounts"], 2, "", "unknown option '--bogus'\nusage: zelmora-admin"),
        ):
            with self.subTest(args=args):
                result = subprocess.run([admin_binary(), "--ZelmBase", missing] + args,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertIn(err, result.stderr)
                self.assertFalse(os.path.exists(missing))

    def read(self, path):
        with open(path, encoding="latin-1") as handle:
            return handle.read()

    def test_queue_listing(self):
        self.assertEqual(self.admin("queue").stdout, "the queue is empty\n")


if __name__ == "__main__":
    zelmora_harness.main()
