"""What the acceptance benchmarks share (bench/sender_checks.py, bench/milter_accept.py): a
server on a fresh base directory with one local account, a name server that answers at once
(the tests' fake one in a process of its own, or dnsmasq), the build they run, and a load of
SMTP sessions that each send their share of the messages, one transaction after another."""
import json
import os
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOMAIN = "bench.zelmora.test"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def ensure_build(build):
    """Builds the server and the admin tool in `build` when either is missing (a build
    folder of the relay comparison has only the server)."""
    if all(os.path.exists(os.path.join(build, name)) for name in ("zelmora", "zelmora-admin")):
        return
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "zelmora", "zelmora-admin"],
                   check=True, stdout=subprocess.DEVNULL)


class NameServerProcess:
    """tests/support/zelmora_dns.py's fake name server in a process of its own, so that its
    answers do not wait for the load's client threads (one interpreter would serve both in
    turn). `addresses` and `texts` are its A and TXT tables; any other name is unknown."""

    def __init__(self, addresses, texts):
        script = ("import json, sys, time\n"
                  "sys.path.insert(0, %r)\n"
                  "from zelmora_dns import FakeNameServer\n"
                  "tables = json.loads(sys.argv[1])\n"
                  "server = FakeNameServer(tables[0], {}, texts=tables[1])\n"
                  "print(server.address, flush=True)\n"
                  "time.sleep(86400)\n" % os.path.join(ROOT, "tests", "support"))
        self.process = subprocess.Popen(
            [sys.executable, "-c", script, json.dumps([addresses, texts])],
            stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Dnsmasq:
    """dnsmasq (Debian's dnsmasq-base, installed here when missing) answering from its own
    tables on a free loopback port: a name server that keeps up with any load this machine
    can make, where the Python one answers a few thousand questions a second. Names under
    `zone` that it has no record of are unknown (NXDOMAIN); it asks no other server.
    `addresses` and `texts` are its A and TXT tables (a TXT text may be longer than 255
    bytes: it is sent as several strings)."""

    def __init__(self, zone, addresses, texts, host="127.0.0.1", port=None):
        program = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
        if not os.path.exists(program):
            subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                            "dnsmasq-base"], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if port and answers(host, port):
            # A name server left there (by a run that was killed) would answer in place of
            # this one, which could not bind, with its own records.
            raise RuntimeError("a name server already answers on %s:%d" % (host, port))
        port = port or free_port()
        command = [program, "--keep-in-foreground", "--port=%d" % port,
                   "--listen-address=" + host, "--bind-interfaces", "--no-resolv",
                   "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
                   "--local=/%s/" % zone, "--cache-size=0", "--user=" + getpass_user()]
        for name, values in addresses.items():
            for value in values:
                command.append("--host-record=%s,%s" % (name, value))
        for name, values in texts.items():
            for value in values:
                # Each comma separates two strings of the record; no quotes, which dnsmasq
                # would keep in the text when they come on its command line.
                if "," in value:
                    raise ValueError("a TXT text here cannot hold a comma: %r" % value)
                parts = [value[i:i + 255] for i in range(0, len(value), 255)]
                command.append("--txt-record=%s,%s" % (name, ",".join(parts)))
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.address = "%s:%d" % (host, port)
        for _ in range(100):
            if self.process.poll() is not None:
                raise RuntimeError("dnsmasq did not start")
            if answers(host, port):
                return
            time.sleep(0.05)
        raise RuntimeError("dnsmasq does not answer")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def answers(host, port):
    """Whether a name server answers on host:port (a question for the root: any answer)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.settimeout(0.1)
        probe.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01",
                     (host, port))
        probe.recv(512)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def getpass_user():
    """The user dnsmasq runs as: itself when not started by root."""
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


class Server:
    """A server with the account "user", SMTP on a free loopback port, `smtp_keys` (text of
    settings keys) in SMTP.settings, asking `dns` (a NameServerProcess or Dnsmasq)."""

    def __init__(self, build, dns, smtp_keys=""):
        self.base = tempfile.mkdtemp(prefix="zelmora-bench-")
        self.port = free_port()
        settings = os.path.join(self.base, "Settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "Main.settings"), "w") as handle:
            handle.write('{ DomainName = %s; LogLevel = 1; DNSServers = ("%s"); }\n'
                         % (DOMAIN, dns.address))
        with open(os.path.join(settings, "SMTP.settings"), "w") as handle:
            handle.write("{ LogLevel = 1; %s Listener = { PortNumber = %d; "
                         "Address = 127.0.0.1; MaxInputChannels = 32; }; }\n"
                         % (smtp_keys, self.port))
        subprocess.run([os.path.join(build, "zelmora-admin"), "--ZelmBase", self.base,
                        "account-create", "user"], check=True, capture_output=True)
        self.process = subprocess.Popen([os.path.join(build, "zelmora"), "--ZelmBase",
                                         self.base], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not open its SMTP port")

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        shutil.rmtree(self.base, ignore_errors=True)


def load(port, sender, text, sessions, messages, source="127.0.0.1", helo="client.bench.test",
         to="user@" + DOMAIN):
    """Messages per second: `sessions` connections from `source` share `messages` to `to`,
    each message a transaction of its own."""
    errors = []

    def session(count):
        try:
            client = smtplib.SMTP("127.0.0.1", port, source_address=(source, 0), timeout=120)
            client.ehlo(helo)
            for _ in range(count):
                refused = client.sendmail(sender, [to], text)
                if refused:
                    errors.append(refused)
            client.quit()
        except (OSError, smtplib.SMTPException) as error:
            errors.append(error)

    threads = [threading.Thread(target=session, args=(messages // sessions,))
               for _ in range(sessions)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - start
    if errors:
        raise RuntimeError("refused: %r" % errors[:3])
    return sessions * (messages // sessions) / seconds


def print_figures(title, labels, figures):
    """The runs of each mode (labels: mode -> text), then the ratio of the best of the second
    mode to the best of the first."""
    print(title)
    for mode, label in labels.items():
        print("  %-22s %s msg/s" % (label, "  ".join("%7.1f" % f for f in figures[mode])))
    first, second = list(labels)
    print("  %s / %s (best of each): %.2fx" % (labels[second].rstrip(":"),
                                                labels[first].rstrip(":"),
                                                max(figures[second]) / max(figures[first])))


def write_json(path, test, labels, figures, **case):
    """Every run of every mode as one JSON line (label: labels[mode]) appended to `path`, in
    the form bench/all_table.py reads."""
    with open(path, "a") as handle:
        for mode, label in labels.items():
            for rep, figure in enumerate(figures[mode], 1):
                handle.write(json.dumps(dict(case, test=test, label=label, rep=rep,
                                             warmup=False, msgs_per_s=figure)) + "\n")
