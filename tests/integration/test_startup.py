"""Start-up and shutdown of the real server: the command line, the base tree, the first log
line, the lock on the base directory, stop signals, and the refusal of a file in place of the
base."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

STARTED = r"SYSTEM.*server 1\.0b5 started under \S"
FINISHED = "Zelmora Server finished OK"


class StartupTest(zelmora_harness.ZelmoraTestCase):

    def start_and_wait(self, server, **kwargs):
        server.start(**kwargs)
        self.assertIsNotNone(server.wait_for_log(STARTED),
                             "no start line in the log; console:\n" + server.console())

    def test_creates_the_base_tree_and_logs_its_start(self):
        server = self.server()
        self.start_and_wait(server)
        self.assertTrue(os.path.isdir(server.path("Settings")))
        logs = server.log_files()
        self.assertEqual(len(logs), 1, logs)
        # Named by the local date it starts.
        self.assertRegex(os.path.basename(logs[0]), r"^\d{4}-\d{2}-\d{2}")
        self.assertEqual(server.stop(), 0)

    def open_entries(self, base):
        """Every file or folder under `base` (itself included) that its group or others may
        use, with its mode."""
        found = []
        for folder, folders, files in os.walk(base):
            for path in [folder] + [os.path.join(folder, name) for name in files]:
                info = os.lstat(path)
                if not os.path.islink(path) and info.st_mode & 0o077:
                    found.append((os.path.relpath(path, base), oct(info.st_mode & 0o777)))
        return found

    def test_the_base_tree_is_private_to_the_server_user(self):
        """Files are 0600 and folders 0700 whatever the umask; a tree left with group rights by
        an older version is tightened at start."""
        server = mail.prepare(self, accounts=("user",))
        old = server.path("Accounts", "user.macnt")
        os.chmod(server.path("Accounts"), 0o775)
        os.chmod(old, 0o770)
        os.chmod(server.path("Settings", "Main.settings"), 0o664)
        self.assertNotEqual(self.open_entries(server.base), [])
        previous = os.umask(0)  # the server sets its modes itself
        try:
            mail.start(self, server)
        finally:
            os.umask(previous)
        self.assertIsNotNone(server.wait_for_log(r"permissions: [1-9]\d* of \d+ files and "
                                                 r"folders tightened, 0 failed"))
        with mail.SMTPConversation(server.smtp_port) as client:
            answer = client.deliver("someone@client.test", ["user@" + mail.DOMAIN],
                                    "Subject: modes\r\n\r\nbody\r\n")
        self.assertTrue(answer.startswith("250 "), answer)
        self.assertTrue(mail.wait_until(lambda: mail.inbox_messages(mail.inbox_path(server, "user"))))
        self.assertTrue(mail.wait_for_empty_queue(server))
        self.assertEqual(self.open_entries(server.base), [])
        self.assertEqual(server.stop(), 0)
        self.assertEqual(os.stat(server.path("Settings", "Main.settings")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(old).st_mode & 0o777, 0o700)

    def test_modules_listen_on_the_ports_of_their_settings(self):
        server = self.server()
        self.start_and_wait(server)
        # Each module restored its own settings file, whose listener names the port.
        for name, greeting in (("SMTP", "220"), ("POP", "+OK")):
            with self.subTest(module=name):
                line = server.wait_for_greeting(server.ports[name])
                self.assertIsNotNone(line, "no greeting from " + name)
                self.assertTrue(line.startswith(greeting), line)
        self.assertEqual(server.stop(), 0)

    def test_stop_signals_end_the_server_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                server = self.server()
                self.start_and_wait(server)
                self.assertEqual(server.stop(sig), 0, server.console())
                self.assertIn(FINISHED, server.console())
                self.assertRegex(server.log_text(), r"server 1\.0b5 stopped under \S")
                # Every layer gave its locks back: no "+++" diagnostics at the end.
                self.assertNotIn("+++", server.console())

    def test_a_second_signal_during_shutdown_changes_nothing(self):
        server = self.server()
        self.start_and_wait(server)
        server.process.send_signal(signal.SIGTERM)
        server.process.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(), 0, server.console())
        self.assertIn(FINISHED, server.console())

    def test_a_second_server_on_the_same_base_refuses_to_start(self):
        first = self.server()
        self.start_and_wait(first)
        second = self.server(base=first.base)
        second.start()
        code = second.wait_exit()
        self.assertIsNotNone(code, "the second server kept running")
        self.assertNotEqual(code, 0)
        self.assertIn("already running", second.console())
        self.assertNotIn(FINISHED, second.console())
        # The first one is unharmed and still stops cleanly.
        self.assertTrue(first.running())
        self.assertEqual(first.stop(), 0)
        # Once it is gone, the base directory can be used again.
        third = self.server(base=first.base)
        self.start_and_wait(third)
        self.assertEqual(third.stop(), 0)

    def test_a_file_in_place_of_the_base_directory_is_refused(self):
        server = self.server()
        os.makedirs(os.path.dirname(server.base), exist_ok=True)
        with open(server.base, "w") as handle:
            handle.write("not a directory\n")
        server.start()
        self.assertEqual(server.wait_exit(), 255)
        self.assertIn("'%s' is not a directory" % server.base, server.console())
        self.assertNotIn(FINISHED, server.console())

    def test_help_version_and_unknown_arguments_never_start_a_server(self):
        root = tempfile.mkdtemp(prefix="zelmora-it-")
        self.addCleanup(shutil.rmtree, root, True)
        base = os.path.join(root, "never-created")
        cases = [
            # (arguments, exit code, start of standard output, part of standard error)
            (["--help"], 0, "usage: zelmora ", ""),
            (["--ZelmBase", base, "--help"], 0, "usage: zelmora ", ""),
            (["--version"], 0, "zelmora 1.0b5\n", ""),
            (["--bogus"], 2, "", "zelmora: unknown argument '--bogus'\nusage: zelmora "),
            (["--ZelmBase", base, "-h"], 2, "", "unknown argument '-h'"),
            (["--ZelmBase", base, "extra"], 2, "", "unknown argument 'extra'"),
        ]
        environment = dict(os.environ, ZelmBase=base)
        environment.pop("LogToConsole", None)
        for arguments, code, out, err in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([zelmora_harness.binary_path()] + arguments, cwd=root,
                                        env=environment, capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertTrue(result.stdout.startswith(out), result.stdout)
                self.assertIn(err, result.stderr)
                if code == 0:
                    self.assertEqual(result.stderr, "")
                if "--help" in arguments:
                    for option in ("--ZelmBase", "--LogToConsole", "--help", "--version"):
                        self.assertIn(option, result.stdout)
                self.assertFalse(os.path.exists(base), "a base directory was created")
                self.assertNotIn(FINISHED, result.stdout + result.stderr)

    def test_main_settings_are_applied_at_start(self):
        cases = [
            # (settings, expected in the log, not expected in the log)
            ({"DomainName": "mail.example.test.", "LogLevel": 5},
             "server mail.example.test initiated", None),
            ({"LogLevel": 2}, "server 1.0b5 stopped under", "initiated"),
            ({"LogLevel": 9, "DomainName": "kept.example.test"},
             "server kept.example.test initiated", None),
            # Not a host name: it would break greetings and headers, so the host's name stays.
            ({"DomainName": "mail.example.test\r\nX-Injected: yes", "LogLevel": 5},
             "DomainName is not a valid host name", "X-Injected"),
            ({"DomainName": 'mail "quoted" \\ example.test', "LogLevel": 5},
             "DomainName is not a valid host name", "quoted"),
        ]
        for settings, present, absent in cases:
            with self.subTest(settings=settings):
                server = self.server()
                server.write_settings("Main", settings)
                self.start_and_wait(server)
                self.assertEqual(server.stop(), 0)
                self.assertIn(present, server.log_text())
                if absent:
                    self.assertNotIn(absent, server.log_text())

    def test_the_option_wins_over_the_environment(self):
        server = self.server()
        elsewhere = os.path.join(os.path.dirname(server.base), "from-environment")
        self.start_and_wait(server, env={"ZelmBase": elsewhere})
        self.assertFalse(os.path.exists(elsewhere))
        self.assertEqual(server.stop(), 0)

    def test_the_environment_names_the_base_without_the_option(self):
        server = self.server()
        self.start_and_wait(server, base_option=False, env={"ZelmBase": server.base})
        self.assertTrue(os.path.isdir(server.path("Settings")))
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    zelmora_harness.main()
