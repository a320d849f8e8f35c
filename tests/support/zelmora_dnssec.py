"""A small DNSSEC world on loopback for the tests: knotd serves test zones, some signed with
ldns-signzone, and unbound validates them as the resolver the server trusts. Nothing leaves
the machine: unbound knows no root and reaches the zones through stub zones; each signed zone
has its own trust anchor. A zone made "bogus" is signed with one key while unbound trusts
another, so every answer from it fails validation (SERVFAIL).

    world = DNSSECWorld(case, {"dane.test": ("signed", records), "plain.test": ("unsigned", ...)})
    world.resolver        # "127.0.0.1:<port>", for "DNSSECValidatingResolvers"
    world.dig("TLSA", "_25._tcp.mx.dane.test")   # unbound's answer, with +dnssec

`records` are zone-file lines relative to the zone's origin ("mx A 127.0.0.3"); the SOA and
NS records are added. TLSAKeyDigest gives the "3 1 1" data of a certificate's key."""

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile

import zelmora_harness

TOOLS = ("knotd", "unbound", "ldns-keygen", "ldns-signzone", "kdig", "openssl")
ALGORITHM = "ECDSAP256SHA256"


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None and
            not os.path.exists(os.path.join("/usr/sbin", tool))]


def tlsa_key_digest(certificate_path):
    """The SHA-256 of the certificate's SubjectPublicKeyInfo, in hex: "3 1 1" data."""
    key = subprocess.run(["openssl", "x509", "-in", certificate_path, "-noout", "-pubkey"],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                         check=True, capture_output=True).stdout
    return hashlib.sha256(der).hexdigest()


def _answers_tcp(address, port):
    with socket.socket() as sock:
        sock.settimeout(0.5)
        return sock.connect_ex((address, port)) == 0


class DNSSECWorld:

    def __init__(self, case, zones, address="127.0.0.1", port=None):
        """unbound listens on address:port (a free port when none is given)."""
        missing = missing_tools()
        if missing:
            case.skipTest("not installed: " + ", ".join(missing))
        self.folder = tempfile.mkdtemp(prefix="zelmora-dnssec-")
        self.knot_port = zelmora_harness.free_port()
        self.unbound_address = address
        self.unbound_port = port or zelmora_harness.free_port()
        self.resolver = "%s:%d" % (address, self.unbound_port)
        self.processes = []
        case.addCleanup(self.stop)
        anchors = []
        for zone, (kind, records) in zones.items():
            anchor = self._write_zone(zone, kind, records)
            if anchor:
                anchors.append(anchor)
        with open(self.path("anchors"), "w", encoding="ascii") as out:
            out.write("".join(anchors))
        self._start("knotd", ["knotd", "-c", self._knot_config(zones)], self.knot_port)
        self._start("unbound", ["unbound", "-d", "-c", self._unbound_config(zones)],
                    self.unbound_port, address)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def _run(self, *arguments):
        return subprocess.run(list(arguments), check=True, capture_output=True, text=True,
                              cwd=self.folder).stdout.strip()

    def _keygen(self, zone):
        """A new key for `zone` (a KSK, used alone to sign); its file name base."""
        return self._run("ldns-keygen", "-a", ALGORITHM, "-k", zone)

    def _write_zone(self, zone, kind, records):
        """The zone file knotd serves; the trust anchor (DS lines) unbound gets, if any."""
        text = ["$ORIGIN %s." % zone, "$TTL 300",
                "@ SOA ns.%s. hostmaster.%s. 1 3600 600 86400 300" % (zone, zone),
                "@ NS ns.%s." % zone, "ns A 127.0.0.1"] + list(records)
        zone_file = self.path(zone + ".zone")
        with open(zone_file, "w", encoding="ascii") as out:
            out.write("\n".join(text) + "\n")
        if kind == "unsigned":
            return ""
        key = self._keygen(zone)
        self._run("ldns-signzone", "-o", zone, zone_file, key)
        os.replace(zone_file + ".signed", zone_file)
        trusted = self._keygen(zone) if kind == "bogus" else key
        with open(self.path(trusted + ".ds"), encoding="ascii") as handle:
            return handle.read()

    def _knot_config(self, zones):
        config = self.path("knot.conf")
        with open(config, "w", encoding="ascii") as out:
            out.write('server:\n    rundir: "{0}"\n    listen: 127.0.0.1@{1}\n'
                      'database:\n    storage: "{0}"\n'
                      'template:\n  - id: default\n    storage: "{0}"\n    file: "%s.zone"\n'
                      '    zonefile-sync: -1\n    journal-content: none\n'
                      'zone:\n'.format(self.folder, self.knot_port))
            for zone in zones:
                out.write("  - domain: %s\n" % zone)
            out.write("log:\n  - target: stderr\n    any: info\n")
        return config

    def _unbound_config(self, zones):
        config = self.path("unbound.conf")
        lines = ["server:",
                 "  interface: %s" % self.unbound_address, "  port: %d" % self.unbound_port,
                 "  do-ip6: no", '  username: ""', '  chroot: ""',
                 '  directory: "%s"' % self.folder, '  pidfile: ""',
                 "  use-syslog: no", '  logfile: ""', "  verbosity: 1", "  val-log-level: 2",
                 "  do-not-query-localhost: no", "  access-control: 127.0.0.0/8 allow",
                 '  module-config: "validator iterator"', "  qname-minimisation: no",
                 # RFC 6761 makes "test." a local zone of unbound's own; these zones are real.
                 '  local-zone: "test." nodefault',
                 '  trust-anchor-file: "%s"' % self.path("anchors"),
                 "remote-control:", "  control-enable: no"]
        for zone in zones:
            lines += ["stub-zone:", '  name: "%s"' % zone,
                      "  stub-addr: 127.0.0.1@%d" % self.knot_port]
        with open(config, "w", encoding="ascii") as out:
            out.write("\n".join(lines) + "\n")
        return config

    def _start(self, name, command, port, address="127.0.0.1"):
        output = open(self.path(name + ".out"), "wb")
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT,
                                   cwd=self.folder)
        output.close()
        self.processes.append(process)
        up = zelmora_harness.wait_until(lambda: process.poll() is not None or
                                        _answers_tcp(address, port))
        if not up or process.poll() is not None:
            raise AssertionError("%s did not start:\n%s" % (name, self.console(name)))

    def console(self, name):
        try:
            with open(self.path(name + ".out"), "rb") as handle:
                return handle.read().decode("latin-1")
        except OSError:
            return ""

    def dig(self, rtype, name):
        """unbound's answer for `name` and `rtype`, as kdig prints it."""
        return subprocess.run(["kdig", "@" + self.unbound_address, "-p", str(self.unbound_port),
                               "+time=5",
                               "+retry=0", "+dnssec", rtype, name], capture_output=True,
                              text=True, timeout=30).stdout

    def stop(self):
        for process in reversed(self.processes):
            zelmora_harness.stop_process(process)
        self.processes = []
        shutil.rmtree(self.folder, ignore_errors=True)
