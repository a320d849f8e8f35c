"""The Debian package: built with cpack from the build folder, checked with dpkg-deb and
lintian, installed with dpkg -i, its user, files, modes and systemd unit checked, the
installed server started on a test base as the zelmora user, and purged again.

Installing a package changes the machine, so the test needs root and dpkg; elsewhere it is
skipped. It does not need a running systemd: the unit is checked offline (verify, and the
exposure score of `systemd-analyze security`), and a service manager that does run is kept
from starting the service by a policy-rc.d guard. What the unit's sandbox asks of the server
is checked on the installed program itself: it runs with /proc mounted as ProtectProc and
ProcSubset leave it, every system call it makes is in the set SystemCallFilter lets through,
and none of its memory is both writable and executable (MemoryDenyWriteExecute).
"""

import os
import pwd
import grp
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import zelmora_harness  # noqa: E402  (needs the path above)

PACKAGE = "zelmora"
USER = "zelmora"
BASE = "/var/lib/zelmora"
UNIT = "/usr/lib/systemd/system/zelmora.service"
POLICY = "/usr/sbin/policy-rc.d"

# Installed paths: kind, mode, owner.
INSTALLED_FILES = (
    ("/usr/lib/zelmora/zelmora", "file", 0o755, "root"),
    ("/usr/lib/zelmora/WebAdmin/Unauthorized.html", "file", 0o644, "root"),
    ("/usr/lib/zelmora/WebUser/default.html", "file", 0o644, "root"),
    ("/usr/sbin/zelmora", "link", None, "root"),
    ("/usr/sbin/zelmora-admin", "file", 0o755, "root"),
    (UNIT, "file", 0o644, "root"),
    ("/usr/share/doc/zelmora/copyright", "file", 0o644, "root"),
    (BASE, "dir", 0o700, USER),
)

# Unit settings the service depends on: key, a value it must hold.
UNIT_SETTINGS = (
    ("Type", "simple"),
    ("User", USER),
    ("ExecStart", "/usr/sbin/zelmora --ZelmBase " + BASE),
    ("ExecReload", "/bin/kill -HUP $MAINPID"),
    ("KillSignal", "SIGTERM"),
    ("Restart", "on-failure"),
    ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
    ("ProtectSystem", "strict"),
    ("ReadWritePaths", BASE),
    ("NoNewPrivileges", "yes"),
    ("PrivateTmp", "yes"),
    ("SystemCallFilter", "@system-service"),
    ("SystemCallFilter", "~@privileged @resources"),
    ("MemoryDenyWriteExecute", "yes"),
    ("ProtectProc", "invisible"),
    ("ProcSubset", "pid"),
    ("RemoveIPC", "yes"),
    ("PrivateMounts", "yes"),
    ("MemoryMax", "2G"),
)
# The unit's exposure score (systemd-analyze security, 0 best, 10 worst) may not rise above
# this; it was 3.4 before the system call filter and the /proc settings.
EXPOSURE_MAX = 1.5

# Where an installation could leave something behind. Package databases and logs change on
# every dpkg run and are not the package's to clean.
WATCHED_TREES = ("/etc", "/usr/lib", "/usr/sbin", "/usr/share/doc", "/var/lib")
IGNORED_TREES = ("/var/lib/dpkg", "/var/lib/apt", "/var/lib/ucf", "/etc/ld.so.cache")


def run(command, check=True, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=check, **kwargs)


def snapshot():
    """Every path under the watched trees, and the account files' entries for the user."""
    paths = set()
    for top in WATCHED_TREES:
        for folder, dirs, files in os.walk(top):
            if folder.startswith(IGNORED_TREES):
                dirs[:] = []
                continue
            for name in dirs + files:
                path = os.path.join(folder, name)
                # Backups of the account files come and go with any user change.
                if not path.startswith(IGNORED_TREES) and not path.endswith("-"):
                    paths.add(path)
    accounts = []
    for name in ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"):
        if os.path.exists(name):
            with open(name, encoding="utf-8") as handle:
                accounts += [line for line in handle if line.startswith(USER + ":")]
    return paths, accounts


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode("ascii"))
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return answer
            answer += chunk


def installed():
    answer = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return answer.returncode == 0 and "installed" in answer.stdout.split()[-1:]


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("dpkg") and shutil.which("cpack"),
                     "installing a package needs root, dpkg and cpack")
class PackageTest(zelmora_harness.ZelmoraTestCase):

    @classmethod
    def setUpClass(cls):
        # The build folder of the binary under test holds the package configuration.
        build = os.path.dirname(zelmora_harness.binary_path())
        cls.workdir = tempfile.mkdtemp(prefix="zelmora-package-")
        made = run(["cpack", "-G", "DEB", "-B", cls.workdir,
                    "--config", os.path.join(build, "CPackConfig.cmake")], check=False, cwd=build)
        debs = [name for name in os.listdir(cls.workdir) if name.endswith(".deb")]
        if made.returncode != 0 or len(debs) != 1:
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        cls.deb = os.path.join(cls.workdir, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        super().setUp()
        if installed() or os.path.exists(BASE):
            self.fail("a zelmora package or %s is already on this machine; the test would "
                      "change an installation it does not own" % BASE)
        self.guard = not os.path.exists(POLICY)
        if self.guard:
            with open(POLICY, "w", encoding="ascii") as out:
                out.write("#!/bin/sh\nexit 101\n")
            os.chmod(POLICY, 0o755)

    def tearDown(self):
        super().tearDown()
        if installed():
            run(["dpkg", "--purge", PACKAGE], check=False)
        if self.guard and os.path.exists(POLICY):
            os.remove(POLICY)

    def install(self):
        answer = run(["dpkg", "-i", self.deb], check=False)
        self.assertEqual(answer.returncode, 0, answer.stdout + answer.stderr)

    def purge(self):
        answer = run(["dpkg", "--purge", PACKAGE], check=False)
        self.assertEqual(answer.returncode, 0, answer.stdout + answer.stderr)
        return answer.stdout + answer.stderr

    def test_package_metadata_and_lintian(self):
        info = run(["dpkg-deb", "--info", self.deb]).stdout
        for field in ("Package: zelmora", "Section: mail", "Depends: adduser"):
            self.assertIn(field, info)
        # The public suffix list libpsl reads is a data package: shlibdeps does not add it.
        self.assertRegex(info, r"\n Depends: [^\n]*\bpublicsuffix\b")
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info, r"\n\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\s" % script)

        listing = {}
        for line in run(["dpkg-deb", "--contents", self.deb]).stdout.splitlines():
            fields = line.split()
            listing[fields[5].lstrip(".")] = (fields[0], fields[1], fields[6:])
        for path, kind, mode, _ in INSTALLED_FILES:
            if path == BASE:
                continue  # made by the maintainer scripts, so that purge can decide its fate
            with self.subTest(path=path):
                self.assertIn(path, listing)
                permissions, owner, rest = listing[path]
                self.assertEqual(owner, "root/root")
                if kind == "link":
                    self.assertEqual(rest, ["->", "../lib/zelmora/zelmora"])
                else:
                    self.assertEqual(stat.filemode(mode | stat.S_IFREG), permissions)
        self.assertFalse([path for path in listing if path.startswith("/var/")],
                         "mail data must not be a file of the package")

        if not shutil.which("lintian"):
            self.fail("lintian is not installed (./test.sh installs it)")
        checked = run(["lintian", "--fail-on", "error", self.deb], check=False)
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_install_run_and_purge_leave_nothing(self):
        before = snapshot()
        self.install()

        account = pwd.getpwnam(USER)
        self.assertLess(account.pw_uid, 1000, "a system user")
        self.assertEqual(account.pw_dir, BASE)
        self.assertTrue(account.pw_shell.endswith("nologin"))
        self.assertEqual(grp.getgrgid(account.pw_gid).gr_name, USER)
        for path, kind, mode, owner in INSTALLED_FILES:
            with self.subTest(path=path):
                info = os.lstat(path)
                self.assertEqual(pwd.getpwuid(info.st_uid).pw_name, owner)
                if kind == "link":
                    self.assertTrue(stat.S_ISLNK(info.st_mode))
                    self.assertEqual(os.path.realpath(path), "/usr/lib/zelmora/zelmora")
                else:
                    self.assertEqual(stat.S_IMODE(info.st_mode), mode)
                    self.assertEqual(stat.S_ISDIR(info.st_mode), kind == "dir")

        self.check_unit()
        self.run_installed_server()

        # Remove takes the programs and keeps the base directory and its owner; purge then
        # takes the rest.
        removed = run(["dpkg", "--remove", PACKAGE], check=False)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        for path, _, _, _ in INSTALLED_FILES:
            with self.subTest(removed=path):
                self.assertEqual(os.path.lexists(path), path == BASE)
        self.assertEqual(pwd.getpwnam(USER).pw_uid, account.pw_uid)
        self.purge()
        self.assertFalse(installed())
        self.assertEqual(snapshot(), before)

    def test_purge_keeps_mail(self):
        before = snapshot()
        self.install()
        account = pwd.getpwnam(USER)
        mailbox = os.path.join(BASE, "Accounts", "postmaster.mbox")
        os.makedirs(os.path.dirname(mailbox))
        with open(mailbox, "w", encoding="ascii") as out:
            out.write("From alice@example.org Sun Dec 13 12:00:00 2026\n\nkeep me\n")
        os.chown(mailbox, account.pw_uid, account.pw_gid)

        said = self.purge()
        self.assertFalse(installed())
        with open(mailbox, encoding="ascii") as handle:
            self.assertIn("keep me", handle.read())
        self.assertIn(BASE, said)
        self.assertEqual(pwd.getpwnam(USER).pw_uid, account.pw_uid, "the owner of the mail stays")

        # What the administrator would do by hand once the mail is no longer needed.
        shutil.rmtree(BASE)
        run(["deluser", "--system", "--quiet", USER])
        if USER in [group.gr_name for group in grp.getgrall()]:
            run(["delgroup", "--system", "--quiet", USER])
        self.assertEqual(snapshot(), before)

    def check_unit(self):
        settings = {}
        with open(UNIT, encoding="utf-8") as handle:
            for line in handle:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings.setdefault(key, []).append(value)
        for key, value in UNIT_SETTINGS:
            with self.subTest(unit_key=key):
                self.assertIn(value, settings.get(key, []))
        if shutil.which("systemd-analyze"):
            verified = run(["systemd-analyze", "verify", UNIT], check=False)
            complaints = [line for line in (verified.stdout + verified.stderr).splitlines()
                          if line.startswith("zelmora.service")]
            self.assertEqual(complaints, [])
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        else:
            self.fail("systemd-analyze is not installed (./test.sh installs systemd)")
        scored = run(["systemd-analyze", "security", "--offline=yes", UNIT], check=False)
        score = re.search(r"Overall exposure level for zelmora\.service: ([\d.]+)", scored.stdout)
        self.assertIsNotNone(score, scored.stdout + scored.stderr)
        self.assertLessEqual(float(score.group(1)), EXPOSURE_MAX, scored.stdout)

    @staticmethod
    def syscall_set(*groups):
        """The system calls of systemd's named groups, nested groups expanded."""
        calls, pending, seen = set(), list(groups), set()
        while pending:
            group = pending.pop()
            if group in seen:
                continue
            seen.add(group)
            listing = run(["systemd-analyze", "syscall-filter", group]).stdout.splitlines()
            for line in listing[1:]:
                if not line.startswith(" "):
                    break  # the next group of a listing that goes on
                item = line.strip()
                if item.startswith("@"):
                    pending.append(item)
                elif item and not item.startswith("#"):
                    calls.add(item)
        return calls

    def check_system_calls(self, trace_prefix):
        """Every call the server made after it started is one the unit's filter lets through;
        the calls of the wrapper before it (setpriv's change of user) are not the server's."""
        used = set()
        for name in os.listdir(os.path.dirname(trace_prefix)):
            path = os.path.join(os.path.dirname(trace_prefix), name)
            if not path.startswith(trace_prefix):
                continue
            with open(path, encoding="latin-1") as handle:
                lines = handle.read().splitlines()
            # One file a thread: the first one's calls count from the exec of the server,
            # the others' (its threads) all.
            start = next((i for i, line in enumerate(lines)
                          if line.startswith('execve("/usr/sbin/zelmora"')), 0)
            for line in lines[start:]:
                match = re.match(r"([a-z0-9_]+)\(", line)
                if match:
                    used.add(match.group(1))
        self.assertIn("accept4", used, "the trace saw no sessions")
        allowed = self.syscall_set("@system-service") - self.syscall_set("@privileged",
                                                                         "@resources")
        self.assertEqual(sorted(used - allowed), [])

    def run_installed_server(self):
        """The installed program, started through its link in sbin as the zelmora user on a
        base of its own: it takes its ports, serves pages from its installed folders and
        writes its files as that user."""
        account = pwd.getpwnam(USER)
        for tool in ("strace", "unshare"):
            if not shutil.which(tool):
                self.fail("%s is not installed (./test.sh installs it)" % tool)
        wrapper = os.path.join(self.workdir, "as-zelmora")
        trace = os.path.join(self.workdir, "trace", "calls")
        os.makedirs(os.path.dirname(trace))
        with open(wrapper, "w", encoding="ascii") as out:
            # A /proc of its own as ProtectProc=invisible and ProcSubset=pid make it; strace -D
            # traces from a detached process, and setpriv replaces itself with the server, so
            # the harness's signals reach the server.
            out.write("#!/bin/sh\nexec unshare -m --propagation private sh -c '"
                      "mount -t proc -o hidepid=invisible,subset=pid proc /proc && "
                      "exec strace -D -f -qq -ff -o %s setpriv --reuid=%s --regid=%s "
                      "--init-groups -- /usr/sbin/zelmora \"$@\"' zelmora \"$@\"\n"
                      % (trace, USER, USER))
        os.chmod(wrapper, 0o755)

        server = self.server()
        server.binary = wrapper
        server.isolate_ports()
        for folder, _, files in os.walk(server.root):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, account.pw_uid, account.pw_gid)
        server.start(isolate=False)
        self.assertTrue(server.wait_for_greeting(server.ports["SMTP"], timeout=30) or "",
                        "no SMTP greeting")
        # Each listener opens on a thread of its own, the web port maybe after the SMTP port.
        self.assertTrue(zelmora_harness.accepts_connections(server.ports["HTTP"]),
                        server.console())
        # Pages come from the folders installed beside the program: the start page is
        # open to all, a settings page asks for a login.
        for path, status, text in (("/", b"200", b"Server administration"),
                                   ("/Settings/General.html", b"401", b"Login required")):
            with self.subTest(page=path):
                answer = http_get(server.ports["HTTP"], path)
                self.assertEqual(answer.split(b"\r\n", 1)[0].split(b" ")[1:2], [status])
                self.assertIn(text, answer)

        with open("/proc/%d/maps" % server.process.pid, encoding="ascii") as handle:
            writable_code = [line for line in handle
                             if "w" in line.split()[1] and "x" in line.split()[1]]
        self.assertEqual(writable_code, [])
        self.assertEqual(server.stop(), 0)
        self.check_system_calls(trace)
        for folder, _, files in os.walk(server.base):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                with self.subTest(path=name):
                    self.assertEqual(os.lstat(name).st_uid, account.pw_uid)
        listed = run(["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups", "--",
                      "/usr/sbin/zelmora-admin",
                      "--ZelmBase", server.base, "accounts"], check=False)
        self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
        self.assertIn("postmaster", listed.stdout)


if __name__ == "__main__":
    zelmora_harness.main()
