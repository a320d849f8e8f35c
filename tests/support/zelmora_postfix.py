"""A private Postfix instance for the tests that send mail to the server from a real MTA: its
own configuration, queue and log under a temporary folder (`postfix -c`), listening on a
loopback port, never the system's service. Started in a mount namespace of its own whose
/etc/resolv.conf names `nameserver` (with trust-ad, so the AD bit of a validating resolver
reaches Postfix): glibc's resolver knows no port but 53, so that resolver must listen there.

    postfix = PostfixInstance(case, nameserver="127.0.0.44", main={...})
    postfix.send("a@postfix.test", ["user@dane.test"], text)
    postfix.wait_for_log(r"status=sent")"""

import os
import re
import shutil
import smtplib
import subprocess
import tempfile

import zelmora_harness

MASTER = """{listen} inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
tlsmgr unix - - n 1000? 1 tlsmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
smtp unix - - n - - smtp
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
"""


def missing():
    """Why no instance can run here, or None."""
    if os.geteuid() != 0:
        return "Postfix's private instance needs root"
    for tool in ("postfix", "unshare", "script"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return tool + " is not installed"
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return "no mount namespaces here"
    return None


class PostfixInstance:

    def __init__(self, case, nameserver, main):
        reason = missing()
        if reason:
            case.skipTest(reason)
        self.folder = tempfile.mkdtemp(prefix="zelmora-postfix-")
        os.chmod(self.folder, 0o755)  # the daemons run as "postfix" below it
        for name in ("etc", "spool", "data"):
            os.makedirs(self.path(name))
        shutil.chown(self.path("data"), "postfix")
        self.port = zelmora_harness.free_port()
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.path("spool"), "data_directory": self.path("data"),
            "meta_directory": "/etc/postfix",
            "maillog_file": self.path("maillog"), "maillog_file_prefixes": self.folder,
            "myhostname": "postfix.test", "mydomain": "postfix.test",
            "myorigin": "postfix.test", "mydestination": "",
            "inet_interfaces": "127.0.0.1", "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8", "alias_maps": "", "alias_database": "",
            "biff": "no", "smtputf8_enable": "no",
            "queue_run_delay": "1s", "minimal_backoff_time": "1s", "maximal_backoff_time": "2s",
        }
        settings.update(main)
        with open(self.path("etc", "main.cf"), "w", encoding="ascii") as out:
            out.write("".join("%s = %s\n" % item for item in settings.items()))
        with open(self.path("etc", "master.cf"), "w", encoding="ascii") as out:
            out.write(MASTER.format(listen="127.0.0.1:%d" % self.port))
        with open(self.path("resolv.conf"), "w", encoding="ascii") as out:
            out.write("nameserver %s\noptions trust-ad\n" % nameserver)
        # `script` gives the master a terminal: without one, and without syslog, a fatal
        # start-up error would be written nowhere.
        command = ("mount --bind %s /etc/resolv.conf && exec postfix -c %s start-fg"
                   % (self.path("resolv.conf"), self.path("etc")))
        self.output = open(self.path("postfix.out"), "wb")
        self.process = subprocess.Popen(
            ["script", "-qc", "unshare -m sh -c '%s'" % command, "/dev/null"],
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)
        case.addCleanup(self.stop)
        if not zelmora_harness.wait_until(self.listening):
            raise AssertionError("Postfix did not start:\n" + self.console())

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def listening(self):
        try:
            with smtplib.SMTP("127.0.0.1", self.port, timeout=1) as client:
                return client.noop()[0] == 250
        except OSError:
            return False

    def send(self, sender, recipients, text):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.sendmail(sender, recipients, text)

    def log(self):
        try:
            with open(self.path("maillog"), "rb") as handle:
                return handle.read().decode("latin-1")
        except OSError:
            return ""

    def wait_for_log(self, pattern, timeout=zelmora_harness.DEFAULT_TIMEOUT):
        regex = re.compile(pattern)
        return zelmora_harness.wait_until(lambda: regex.search(self.log()), timeout)

    def console(self):
        with open(self.path("postfix.out"), "rb") as handle:
            return handle.read().decode("latin-1") + self.log()

    def stop(self):
        subprocess.run(["postfix", "-c", self.path("etc"), "stop"], capture_output=True)
        zelmora_harness.stop_process(self.process)
        self.output.close()
        shutil.rmtree(self.folder, ignore_errors=True)
