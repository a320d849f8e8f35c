"""A scripted mail filter on the milter library (python3-milter, Debian's build of libmilter's
filter side), for the integration tests of the server's filter client. Runs as a program of
its own, as libmilter has one main loop per process:

    python3 milter_filter.py CONFIG.json

CONFIG holds "socket" ("inet:PORT@127.0.0.1"), "log" (a file that gets one JSON line per
callback: its stage, arguments and the macros the server sent), "at" (the stage that answers
differently: connect, hello, envfrom, envrcpt, data, header, eoh, body, eom), "verdict" at that
stage (continue, accept, reject, tempfail, discard, skip), an optional "reply" [code, xcode,
text] set with setreply, an optional "clients" list: the client addresses that verdict is
for (every client without it), and "changes": the message changes made at the end of the message,
each a list: ["addheader", name, value], ["insheader", index, name, value], ["chgheader",
name, index, value], ["chgfrom", sender], ["addrcpt", recipient], ["delrcpt", recipient],
["replacebody", text], ["quarantine", reason]."""

import json
import sys

import Milter

CONFIG = {}
MACROS = ("j", "{daemon_name}", "v", "_", "{client_addr}", "{client_name}", "{client_port}",
          "{if_addr}", "i", "{auth_type}", "{auth_authen}", "{tls_version}", "{cipher}",
          "{mail_addr}", "{rcpt_addr}", "{rcpt_mailer}")
VERDICTS = {"continue": Milter.CONTINUE, "accept": Milter.ACCEPT, "reject": Milter.REJECT,
            "tempfail": Milter.TEMPFAIL, "discard": Milter.DISCARD, "skip": Milter.SKIP}


class ScriptedFilter(Milter.Base):

    def __init__(self):
        self.body_bytes = b""
        self.client = ""

    def note(self, stage, *args):
        macros = {}
        for name in MACROS:
            value = self.getsymval(name)
            if value is not None:
                macros[name] = value
        with open(CONFIG["log"], "a") as log:
            log.write(json.dumps({"stage": stage, "args": [
                a.decode("latin-1") if isinstance(a, bytes) else a for a in args],
                "macros": macros}) + "\n")
        if CONFIG.get("at") != stage:
            return Milter.CONTINUE
        if "clients" in CONFIG and self.client not in CONFIG["clients"]:
            return Milter.CONTINUE
        if CONFIG.get("reply"):
            self.setreply(*CONFIG["reply"])
        return VERDICTS[CONFIG.get("verdict", "continue")]

    def connect(self, hostname, family, hostaddr):
        self.client = str(hostaddr[0]) if hostaddr else ""
        return self.note("connect", hostname, self.client)

    def hello(self, name):
        return self.note("hello", name)

    def envfrom(self, sender, *params):
        return self.note("envfrom", sender, *params)

    def envrcpt(self, recipient, *params):
        return self.note("envrcpt", recipient, *params)

    def data(self):
        return self.note("data")

    def header(self, name, value):
        return self.note("header", name, value)

    def eoh(self):
        return self.note("eoh")

    def body(self, chunk):
        self.body_bytes += chunk
        return self.note("body", len(chunk))

    def eom(self):
        with open(CONFIG["log"], "a") as log:
            log.write(json.dumps({"stage": "body_text",
                                  "args": [self.body_bytes.decode("latin-1")]}) + "\n")
        for change in CONFIG.get("changes", []):
            kind, args = change[0], change[1:]
            if kind == "addheader":
                self.addheader(args[0], args[1])
            elif kind == "insheader":
                self.addheader(args[1], args[2], args[0])
            elif kind == "chgheader":
                self.chgheader(args[0], args[1], args[2])
            elif kind == "chgfrom":
                self.chgfrom(args[0])
            elif kind == "addrcpt":
                self.addrcpt(args[0])
            elif kind == "delrcpt":
                self.delrcpt(args[0])
            elif kind == "replacebody":
                self.replacebody(args[0].encode("latin-1"))
            elif kind == "quarantine":
                self.quarantine(args[0])
        self.body_bytes = b""
        return self.note("eom")


def main():
    with open(sys.argv[1]) as handle:
        CONFIG.update(json.load(handle))
    Milter.factory = ScriptedFilter
    Milter.set_flags(Milter.ADDHDRS | Milter.CHGHDRS | Milter.CHGBODY | Milter.ADDRCPT |
                     Milter.DELRCPT | Milter.CHGFROM | Milter.QUARANTINE)
    Milter.runmilter("scripted", CONFIG["socket"], 60)


if __name__ == "__main__":
    main()
