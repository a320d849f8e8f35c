"""Postfix beside Zelmora in the acceptance rows of a sitting (bench/milter_accept.py --peer,
bench/sender_checks.py --peer): the shared harness's private Postfix (peers/postfix.sh, called
where it lies) on a fresh state directory and a free loopback port, delivering into its mbox,
with the given milters in smtpd_milters; and the milters that only Postfix needs: OpenDKIM
verifying (keys from a file) and OpenDMARC checking SPF itself (asking a loopback name
server), each on a Unix socket."""
import os
import re
import shutil
import subprocess
import tempfile
import time

from acceptance_load import free_port

AUTHSERV = "bench.localdomain"  # the harness's myhostname, the milters' authserv-id


class PostfixPeer:
    """Mail to `to` goes into `mailbox`; pid() is the master's (the harness's readers sum its
    process tree)."""

    to = "mailbench@localhost"

    def __init__(self, harness, milters=()):
        self.state = tempfile.mkdtemp(prefix="zelmora-postfix-peer-")
        os.chmod(self.state, 0o755)  # Postfix's own users work below it
        self.port = free_port()
        self.script = os.path.join(harness, "peers", "postfix.sh")
        self.env = dict(os.environ, BENCH_STATE=self.state, SMTP_PORT=str(self.port),
                        PATH=os.environ.get("PATH", "") + ":/usr/sbin")
        self.mailbox = os.path.join(self.state, "mail", "mailbench")
        self._run("setup")
        if milters:
            subprocess.run(["postconf", "-c", os.path.join(self.state, "postfix", "etc"), "-e",
                            "smtpd_milters = " + ", ".join(milters),
                            "milter_default_action = tempfail"], check=True, env=self.env)
        self._run("start")

    def _run(self, command):
        return subprocess.run(["bash", self.script, command], check=True, env=self.env,
                              capture_output=True, text=True).stdout.strip()

    def pid(self):
        return self._run("pid")

    def stop(self):
        try:
            self._run("stop")
        finally:
            shutil.rmtree(self.state, ignore_errors=True)


class Milter:
    """A milter program started on a private configuration in its own folder, listening on a
    Unix socket there (as Debian installs them; over loopback TCP each libmilter reply waits
    for a delayed acknowledgement, some 100 ms per message); address is what smtpd_milters
    names. config_text(folder, socket) gives the configuration."""

    def __init__(self, name, command_for, config_text):
        self.dir = tempfile.mkdtemp(prefix="zelmora-%s-" % name)
        os.chmod(self.dir, 0o755)  # Postfix's smtpd, running as its own user, connects
        self.socket = os.path.join(self.dir, "milter.sock")
        config = os.path.join(self.dir, name + ".conf")
        with open(config, "w") as handle:
            handle.write(config_text(self.dir, self.socket))
        self.process = subprocess.Popen(command_for(config, self.dir), stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.dir, "log"), "w"),
                                        start_new_session=True)
        self.address = "unix:" + self.socket
        for _ in range(600):
            if self.process.poll() is not None or os.path.exists(self.socket):
                break
            time.sleep(0.05)
        if not os.path.exists(self.socket):
            with open(os.path.join(self.dir, "log")) as log:
                raise RuntimeError("%s did not start: %s" % (name, log.read()[-2000:]))

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            self.process.wait(15)
        shutil.rmtree(self.dir, ignore_errors=True)


def opendkim_verifier(keys):
    """OpenDKIM in Mode v, reading the public keys from its TestPublicKeys file (`keys`: name
    -> record, the same records the name server holds) instead of the DNS. Its resolver
    (Unbound) cannot be pointed at a loopback name server by its Nameservers setting alone,
    and the Unbound configuration file that could is read again for every message, by
    several threads at once, which fails at any concurrency (libunbound's parser is not
    reentrant): the mail would be refused with 451."""
    def config(folder, socket_path):
        table = os.path.join(folder, "keys")
        with open(table, "w") as handle:
            handle.writelines("%s %s\n" % item for item in keys.items())
        return ("Syslog no\nBackground no\nMode v\nSocket local:%s\nUMask 000\n"
                "AuthservID %s\nTestPublicKeys %s\nPidFile %s/pid\n"
                % (socket_path, AUTHSERV, table, folder))
    return Milter("opendkim", lambda conf, _: ["/usr/sbin/opendkim", "-f", "-x", conf], config)


def opendmarc_checker(dns_host):
    """OpenDMARC checking SPF itself (SPFSelfValidate, SPFIgnoreResults) and taking OpenDKIM's
    results (the same authserv-id). It reads its name server from /etc/resolv.conf only, so it
    runs in a mount namespace of its own where that file names DNS_HOST."""
    def config(folder, socket_path):
        with open(os.path.join(folder, "resolv.conf"), "w") as handle:
            handle.write("nameserver %s\noptions attempts:1 timeout:2\n" % dns_host)
        return ("Syslog false\nSocket local:%s\nUMask 000\nAuthservID %s\n"
                "TrustedAuthservIDs %s\nSPFSelfValidate true\nSPFIgnoreResults true\n"
                "RejectFailures false\nPidFile %s/pid\n"
                % (socket_path, AUTHSERV, AUTHSERV, folder))

    def command(conf, folder):
        return ["unshare", "-m", "sh", "-c",
                'mount --bind "$1/resolv.conf" /etc/resolv.conf && exec /usr/sbin/opendmarc -f '
                '-c "$2"', "sh", folder, conf]
    return Milter("opendmarc", command, config)


def first_message_fields(mailbox, name, seconds=30):
    """The values of the `name` fields of the first message delivered into the mbox file (it
    waits that long for one); [] when none came."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(mailbox, "rb") as handle:
                text = handle.read(65536).decode("latin-1").replace("\r\n", "\n")
        except FileNotFoundError:
            text = ""
        head = text.split("\n\n", 1)
        if len(head) == 2:
            unfolded = re.sub(r"\n[ \t]+", " ", head[0])
            return [line.split(":", 1)[1].strip() for line in unfolded.splitlines()
                    if line.lower().startswith(name.lower() + ":")]
        time.sleep(0.1)
    return []
