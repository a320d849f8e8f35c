"""Full-disk tests: a small tmpfs the server's base directory lives on, a ballast file that
fills it almost completely, and numbered messages of about 100 KB that can be found again
whole by their "X-Prove-ID:" header."""

import os
import re
import shutil
import subprocess
import tempfile

import zelmora_harness

ID_HEADER = re.compile(rb"\r\nX-Prove-ID: (\d+)\r\n")
BODY_LINES = 1200  # about 100 KB per message


def message_text(number, filler="z"):
    lines = ["line %06d of message %d %s" % (i, number, filler * 60) for i in range(BODY_LINES)]
    return ("Subject: disk filler %d\r\nX-Prove-ID: %d\r\n\r\n" % (number, number) +
            "\r\n".join(lines) + "\r\n")


def free_bytes(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


def fill(disk, leave_free):
    """Writes a ballast file that leaves about `leave_free` bytes of the disk; its path."""
    ballast = os.path.join(disk, "ballast")
    with open(ballast, "wb") as handle:
        handle.write(b"\0" * max(0, free_bytes(disk) - leave_free))
    return ballast


class SmallDiskTestCase(zelmora_harness.ZelmoraTestCase):
    """`self.disk` is a fresh tmpfs of DISK_SIZE; skipped where it cannot be mounted."""

    DISK_SIZE = "8m"

    def setUp(self):
        super().setUp()
        self.root = tempfile.mkdtemp(prefix="zelmora-disk-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.disk = os.path.join(self.root, "disk")
        os.makedirs(self.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + self.DISK_SIZE, "tmpfs",
                                  self.disk], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs (needs root): " + mounted.stderr.strip())
        # Cleanups run after tearDown has stopped the servers.
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk], capture_output=True)
