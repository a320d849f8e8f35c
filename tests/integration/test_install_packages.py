"""The packages scripts/install-packages.sh installs for "build" (what ./run.sh installs before it
configures the build) must hold every Debian package that provides a library the build looks
for: a library added to CMakeLists.txt but not to that list breaks ./run.sh on a fresh machine
while ./test.sh, with its longer list, still passes. The .pc files and headers are traced to
their packages with dpkg -S on this machine, where the build just found them."""

import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "install-packages.sh")


def listed(what):
    out = subprocess.run([SCRIPT, what, "--list"], capture_output=True, text=True, check=True)
    return set(out.stdout.split())


def owner(path):
    """The Debian package that installed `path` (without its architecture)."""
    out = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True, text=True)
    if out.returncode != 0:
        out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True, check=True)
    return out.stdout.split(":", 1)[0].split(",")[0].strip()


def with_dependencies(packages, depth=3):
    """`packages` and what they depend on, `depth` levels down (pkg-config is a name for
    pkgconf, whose program is in pkgconf-bin)."""
    found = set(packages)
    level = set(packages)
    for _ in range(depth):
        following = set()
        out = subprocess.run(["dpkg-query", "-W", "-f=${Depends},\n"] + sorted(level),
                             capture_output=True, text=True)
        for alternative in out.stdout.replace("\n", "").split(","):
            name = alternative.split("|")[0].split("(")[0].split(":")[0].strip()
            if name and name not in found:
                following.add(name)
        found |= following
        level = following
    return found


class InstallPackagesTest(unittest.TestCase):

    def test_the_build_list_holds_every_library_the_build_needs(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as handle:
            cmake = handle.read()
        modules = re.findall(r"pkg_check_modules\(\w+ REQUIRED IMPORTED_TARGET ([\w-]+)\)", cmake)
        self.assertTrue(modules, "no pkg_check_modules found: the pattern is out of date")
        files = []
        for module in modules:
            folder = subprocess.run(["pkg-config", "--variable=pcfiledir", module],
                                    capture_output=True, text=True, check=True).stdout.strip()
            files.append(os.path.join(folder, module + ".pc"))
        # The find_package libraries, by a header each.
        headers = {"OpenSSL": "/usr/include/openssl/evp.h", "GTest": "/usr/include/gtest/gtest.h",
                   "PkgConfig": "/usr/bin/pkg-config",
                   "nlohmann_json": "/usr/include/nlohmann/json.hpp", "ZLIB": "/usr/include/zlib.h"}
        for name in re.findall(r"find_package\((\w+)", cmake):
            if name != "Threads":
                self.assertIn(name, headers, "a library this test does not know: " + name)
                files.append(headers[name])
        build = listed("build")
        installed = with_dependencies(build)
        for path in files:
            self.assertIn(owner(path), installed, path)
        # The public suffix list is read at run time, from the system's package.
        self.assertIn("publicsuffix", build)
        self.assertLessEqual(build, listed("test"))


if __name__ == "__main__":
    sys.argv[1:] = []  # the binary's path is not needed here
    unittest.main()
