"""Dynamic DNS updates signed with TSIG against a real primary name server: a knotd started
here on a loopback port with a private configuration, the zone example.test and a TSIG key.
`zelmora-admin dns-update` (what the ACME client does with its challenge records) sets,
replaces and deletes TXT records through the running server, which finds the zone by its SOA
record through its resolver (knotd as well) and signs each update; kdig reads the records back
from knotd. A long record goes over TCP. A wrong secret and an unknown key are refused by
knotd, and the server says so in its answer and its log, naming BADSIG and BADKEY. On the
files, without a server, the tool runs the same update itself."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

ZONE = "example.test"
NAME = "_acme-challenge.mail." + ZONE
KEY_NAME = "zelmora-key"
SECRET = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTAxMjM="
OTHER_SECRET = "b3RoZXItc2VjcmV0LW90aGVyLXNlY3JldC0wMTIzNDU="
KEY_FILE = "Settings/dns-update.key"

ZONE_TEXT = """$ORIGIN {zone}.
$TTL 3600
@ SOA ns.{zone}. hostmaster.{zone}. 1 3600 900 604800 300
@ NS ns.{zone}.
ns A 127.0.0.1
"""


class Knot:
    """knotd in the foreground on 127.0.0.1:self.port (UDP and TCP), authoritative for
    `zone`, which the key KEY_NAME may update."""

    def __init__(self, case, zone=ZONE):
        self.folder = tempfile.mkdtemp(prefix="zelmora-knot-")
        self.port = zelmora_harness.free_port()
        self.zone = zone
        with open(os.path.join(self.folder, zone + ".zone"), "w", encoding="ascii") as out:
            out.write(ZONE_TEXT.format(zone=zone))
        config = """server:
    rundir: "{folder}"
    listen: 127.0.0.1@{port}
key:
  - id: {key}
    algorithm: hmac-sha256
    secret: {secret}
acl:
  - id: update
    key: {key}
    action: update
database:
    storage: "{folder}"
template:
  - id: default
    storage: "{folder}"
    file: "%s.zone"
zone:
  - domain: {zone}
    acl: update
log:
  - target: stderr
    any: info
""".format(folder=self.folder, port=self.port, key=KEY_NAME, secret=SECRET, zone=zone)
        self.config = os.path.join(self.folder, "knot.conf")
        with open(self.config, "w", encoding="ascii") as out:
            out.write(config)
        self.output = open(os.path.join(self.folder, "knotd.out"), "wb")
        self.process = subprocess.Popen(["knotd", "-c", self.config],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        case.addCleanup(self.stop)
        case.assertTrue(mail.wait_until(self.serving), self.console())

    def serving(self):
        if self.process.poll() is not None:
            return True  # ended: the assertion shows its output
        return "SOA" in self.dig("SOA", self.zone, check=False)

    def dig(self, rtype, name, check=True):
        result = subprocess.run(["kdig", "@127.0.0.1", "-p", str(self.port), "+time=5",
                                 "+retry=0", rtype, name], capture_output=True, text=True,
                                timeout=30, check=check)
        return result.stdout

    def texts(self, name):
        """The TXT records of `name` in knotd's answer, each its strings joined, sorted."""
        records = []
        for line in self.dig("TXT", name).splitlines():
            fields = line.split(None, 4)
            if line.startswith(";") or len(fields) < 5 or fields[3] != "TXT":
                continue
            strings = re.findall(r'"((?:[^"\\]|\\.)*)"', fields[4])
            records.append("".join(strings))
        return sorted(records)

    def console(self):
        with open(os.path.join(self.folder, "knotd.out"), "rb") as handle:
            return handle.read().decode("latin-1")

    def stop(self):
        zelmora_harness.stop_process(self.process)
        self.output.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def write_key_file(server, secret=SECRET, name=KEY_NAME):
    """KEY_FILE of `server`'s base directory, holding the key `name` with `secret`."""
    path = server.path(*KEY_FILE.split("/"))
    with open(path, "w", encoding="ascii") as out:
        out.write('key "%s" {\n\talgorithm hmac-sha256;\n\tsecret "%s";\n};\n' % (name, secret))
    os.chmod(path, 0o600)


class Resolver:
    """The name server the server's resolver asks, as mail.prepare takes it."""

    def __init__(self, address):
        self.address = address


class DNSUpdateTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.require("knotd", "kdig")
        self.knot = Knot(self)

    def prepare(self, key_name=KEY_NAME):
        """The server, not started, sending updates to knotd signed with the key `key_name`
        of KEY_FILE (which holds SECRET)."""
        server = "127.0.0.1:%d" % self.knot.port
        # The resolver asks knotd too: it finds the zone of each name there.
        self.server_ = mail.prepare(self, accounts=(), dns=Resolver(server), main={
            "DNSServers": [server], "DNSTimeout": "5", "DNRLogLevel": "4",
            "DNSUpdateServer": server, "DNSUpdateKeyName": key_name,
            "DNSUpdateKeyFile": KEY_FILE})
        self.write_key(SECRET, key_name)

    def write_key(self, secret, name=KEY_NAME):
        write_key_file(self.server_, secret, name)

    def admin(self, *args, code=0):
        result = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base,
                                 "dns-update"] + list(args),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, code, " ".join(args) + ": " + result.stdout +
                         result.stderr + self.knot.console())
        return result

    def assert_logged(self, pattern):
        self.assertIsNotNone(self.server_.wait_for_log(pattern), self.server_.log_text())

    def test_records_are_set_replaced_and_deleted(self):
        self.prepare()
        mail.start(self, self.server_)
        self.assertEqual(self.admin("set-txt", NAME, "token-one", "token-two").stdout,
                         "set TXT %s\n" % NAME)
        self.assertEqual(self.knot.texts(NAME), ["token-one", "token-two"])
        self.admin("set-txt", NAME + ".", "token-three", "--ttl", "120")
        self.assertEqual(self.knot.texts(NAME), ["token-three"])
        self.assertRegex(self.knot.dig("TXT", NAME), r"\s120\s+IN\s+TXT\s")
        # A DKIM-sized record: more than a UDP datagram of 512 bytes, so sent over TCP, and
        # cut into strings of 255 bytes.
        long_text = "v=DKIM1; k=rsa; p=" + "A" * 700
        self.admin("set-txt", "z2026._domainkey." + ZONE, long_text)
        self.assertEqual(self.knot.texts("z2026._domainkey." + ZONE), [long_text])
        self.assertEqual(self.admin("delete-txt", NAME).stdout, "deleted TXT %s\n" % NAME)
        self.assertEqual(self.knot.texts(NAME), [])
        # Deleting what is not there is no failure.
        self.admin("delete-txt", NAME)
        self.assert_logged(r"DNS-UPDATE\(example\.test\) updated at 127\.0\.0\.1:%d with key "
                           r"zelmora-key: delete TXT %s, add 2 TXT %s"
                           % (self.knot.port, re.escape(NAME), re.escape(NAME)))
        self.assertNotIn(SECRET, self.server_.log_text())

    def test_a_wrong_secret_is_refused(self):
        self.prepare()
        mail.start(self, self.server_)
        self.admin("set-txt", NAME, "kept")
        # The key file is read at each update: the new secret counts at once.
        self.write_key(OTHER_SECRET)
        refused = self.admin("set-txt", NAME, "forged", code=1)
        self.assertIn("DNS update of example.test at 127.0.0.1:%d: BADSIG" % self.knot.port,
                      refused.stderr)
        self.assertEqual(self.knot.texts(NAME), ["kept"])
        self.assert_logged(r"DNS-UPDATE.*DNS update of example\.test at [0-9.:]+: BADSIG: ")
        # A file without the key the settings name is refused before anything is sent.
        self.write_key(SECRET, name="another-key")
        refused = self.admin("delete-txt", NAME, code=1)
        self.assertIn("the key file holds no key named zelmora-key", refused.stderr)
        self.assertEqual(self.knot.texts(NAME), ["kept"])
        log = self.server_.log_text()
        for secret in (SECRET, OTHER_SECRET):
            self.assertNotIn(secret, log)

    def test_an_unknown_key_is_refused(self):
        self.prepare(key_name="unknown-key")
        mail.start(self, self.server_)
        refused = self.admin("set-txt", NAME, "forged", code=1)
        self.assertIn(": BADKEY: ", refused.stderr)
        self.assertEqual(self.knot.texts(NAME), [])
        self.assert_logged(r"DNS-UPDATE.*: BADKEY: ")

    def test_on_the_files_without_a_server(self):
        # The tool reads Main.settings, finds the key file under the base directory and runs
        # the resolver itself.
        self.prepare()
        self.admin("set-txt", NAME, "from the tool")
        self.assertEqual(self.knot.texts(NAME), ["from the tool"])
        self.admin("delete-txt", NAME)
        self.assertEqual(self.knot.texts(NAME), [])


if __name__ == "__main__":
    zelmora_harness.main()
