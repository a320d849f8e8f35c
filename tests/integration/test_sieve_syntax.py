"""`zelmora-admin sieve-check FILE` against an independent Sieve parser, Debian's sievelib
(python3-sievelib): every row of scripts, valid and invalid, goes through both, and both must
call it valid or invalid alike; where both refuse a script they must name the same line. The
few rows where sievelib 1.2.1 is known to judge otherwise carry its verdict and the reason."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
from sievelib.parser import Parser  # noqa: E402  (python3-sievelib)

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

SAME = None  # sievelib agrees with us

# (script, valid for us, sievelib's verdict when it differs, why it differs)
ROWS = [
    # Valid scripts, most from the RFCs' examples.
    ('require "fileinto";\nfileinto "x";\n', True, SAME, ""),
    ('require "fileinto";\n'
     'if header :is "Sender" "owner-ietf-mta-filters@imc.org" { fileinto "filter"; }\n'
     'elsif address :DOMAIN :is ["From", "To"] "example.com" { keep; }\n'
     'elsif anyof (NOT address :all :contains ["To", "Cc", "Bcc"] "me@example.com",\n'
     '             header :matches "subject" ["*make*money*fast*", "*university*dipl*mas*"])\n'
     '  { fileinto "spam"; }\n'
     'else { fileinto "personal"; }\n', True, SAME, ""),
    ('if size :over 100K { # a comment\n  discard;\n}\n', True, SAME, ""),
    ('if size :under 1M { discard; }', True, SAME, ""),
    ('if not exists ["From","Date"] { discard; }', True, SAME, ""),
    ('if true {}', True, SAME, ""),
    ('require "envelope";\nif envelope :all :is "from" "tim@example.com" { discard; }',
     True, SAME, ""),
    ('require ["fileinto", "variables"];\nif header :matches "List-ID" "*<*@*" {\n'
     '    fileinto "INBOX.lists.${2}"; stop;\n}', True, SAME, ""),
    ('require "body";\nif body :raw :contains "MAKE MONEY FAST" { discard; }', True, SAME, ""),
    ('require "body";\nif body :content "text" :contains ["missile", "coordinates"] '
     '{ discard; }', True, SAME, ""),
    ('require "vacation";\nvacation :days 23 :addresses ["tjs@example.edu",\n'
     '    "ts4z@landru.example.edu"]\n   "I\'m away until October 19.";', True, SAME, ""),
    ('require "vacation";\nvacation :days 3 :mime :handle "h" :subject "s" :from "a@b.example" '
     '"x";', True, SAME, ""),
    ('require "reject";\nreject text:\nI am not taking mail from you.\n.\n;', True, SAME, ""),
    ('require ["copy", "fileinto"];\nfileinto :copy "incoming";\nredirect :copy '
     '"acme@example.com";', True, SAME, ""),
    ('require ["fileinto", "mailbox"];\nfileinto :create "INBOX.folder";', True, SAME, ""),
    ('require ["imap4flags"];\nif size :over 500K { setflag "\\\\Deleted"; }', True, SAME, ""),
    ('require ["imap4flags", "fileinto"];\nfileinto :flags "\\\\Seen" "x";', True, SAME, ""),
    ('require ["imap4flags", "variables"];\nif hasflag "a" "b" { keep; }', True, SAME, ""),
    ('require "relational";\nif header :count "gt" "to" "1" { keep; }', True, SAME, ""),
    ('if header :contains "from" "x" { discard; } elsif true { keep; } else { stop; }',
     True, SAME, ""),
    ('require ["date", "relational", "vacation"];\n'
     'if allof(currentdate :value "ge" "date" "2007-06-30",\n'
     '         currentdate :value "le" "date" "2007-07-07")\n'
     '{ vacation :days 7  "I\'m away during the first week in July."; }', True, SAME, ""),
    ('require ["date", "fileinto"];\n'
     'if currentdate :zone "+0000" :is "weekday" "0" { fileinto "weekend"; }', True, SAME, ""),
    ('require ["date", "relational", "fileinto"];\n'
     'if allof(header :is "from" "boss@example.com",\n'
     '         date :value "ge" :originalzone "date" "hour" "09",\n'
     '         date :value "lt" :originalzone "date" "hour" "17")\n'
     '{ fileinto "urgent"; }', True, SAME, ""),
    ('require "date";\nif date :zone "+0100" :originalzone "date" "hour" "09" { keep; }',
     False, True, "sievelib lets :zone and :originalzone stand together (RFC 5260 4.1: one)"),
    # Valid scripts sievelib 1.2.1 refuses: it lacks these extensions or tags.
    ('require "ereject";\nereject "no";', True, False, "sievelib knows no ereject (RFC 5429)"),
    ('require "variables";\nif string :is "a" "b" { keep; }', True, False,
     "sievelib knows no string test (RFC 5229 section 5)"),
    ('require "variables";\nset :lower "a" "B";', True, False,
     "sievelib knows no modifiers of set (RFC 5229 section 4)"),
    ('require "imap4flags";\nkeep :flags "\\\\Seen";', True, False,
     "sievelib knows no :flags on keep (RFC 5232 section 5)"),
    ('require ["relational", "comparator-i;ascii-numeric"];\n'
     'if header :value "lt" :comparator "i;ascii-numeric" "x-priority" "3" { keep; }',
     True, False, "sievelib knows no i;ascii-numeric comparator (RFC 4790)"),
    # Invalid scripts both refuse on the same line.
    ('fileinto "x";\n', False, SAME, ""),
    ('require "relational";\nif currentdate :is "year" "2007" { keep; }', False, SAME, ""),
    ('keep;\n\nfrob;', False, SAME, ""),
    ('if true { keep; }\nelse { discard; }\nelse { keep; }', False, SAME, ""),
    ('elsif true { keep; }', False, SAME, ""),
    ('if envelope :is "from" "a" {}', False, SAME, ""),
    ('require "fileinto";\nfileinto :copy "x";', False, SAME, ""),
    ('if header :comparator "i;frob" "a" "b" {}', False, SAME, ""),
    ('redirect ["a@example.com"];', False, SAME, ""),
    ('if size { keep; }', False, SAME, ""),
    ('if size :over 10x {}', False, SAME, ""),
    ('if anyof (true false) {}', False, SAME, ""),
    ('if anyof (true,) {}', False, SAME, ""),
    ('if not (true, false) {}', False, SAME, ""),
    ('keep;\n}', False, SAME, ""),
    ('discard; "x";', False, SAME, ""),
    ('if true;', False, SAME, ""),
    ('if header :is "a" "b" keep;', False, SAME, ""),
    ('if header :contains ["a" "b"] "c" {}', False, SAME, ""),
    ('if header :contains "from" "coyote" {\n   discard;\n}\n"unterminated', False, SAME, ""),
    ('/* unterminated comment', False, SAME, ""),
    ('exists "a";', False, SAME, ""),
    ('if keep { }', False, SAME, ""),
    ('require "variables";\nset :lower :upper "a" "b";', False, SAME, ""),
    # Invalid scripts sievelib 1.2.1 accepts: it checks less than RFC 5228 asks.
    ('keep', False, True, "sievelib lets the last command go without its ';'"),
    ('keep;\nrequire "fileinto";', False, True,
     "sievelib allows require after other commands (RFC 5228 section 3.2 forbids it)"),
    ('if true { require "fileinto"; }', False, True, "sievelib allows require in a block"),
    ('require "frob";', False, True, "sievelib accepts unknown capabilities in require"),
    ('vacation "away";', False, True, "sievelib does not ask vacation to be required"),
    ('if header :is :contains "a" "b" {}', False, True, "sievelib allows two match types"),
    ('if address :domain :all "to" "x" {}', False, True, "sievelib allows two address parts"),
    ('require "variables";\nset "1" "b";', False, True,
     "sievelib lets set assign a match variable"),
    ('stop true;', False, True, "sievelib lets a test follow an action"),
    ('if header :is "a" {}', False, True, "sievelib lets header go without its key list"),
    ('redirect;', False, True, "sievelib lets redirect go without its address"),
    ('keep { }', False, True, "sievelib lets an action take a block"),
    ('redirect "not an address";', False, True,
     "sievelib does not check redirect addresses (RFC 5228 section 4.2 asks for one)"),
    ('if address :is ["from", "Subject"] "x" {}', False, True,
     "sievelib lets the address test read any field (RFC 5228 section 5.1 forbids it)"),
    ('require "imap4flags";\nsetflag "v" "\\\\Seen";', False, True,
     "sievelib allows a flag variable without variables (RFC 5232 section 3)"),
    ('require "fileinto";\nfileinto "";', False, True, "sievelib accepts an empty mailbox name"),
    # With variables, addresses are checked only at run time.
    ('require ["fileinto", "variables"];\n'
     'if header :matches "x" "*" { redirect "${1}"; }', True, SAME, ""),
]


def sieve_check(script):
    """Our verdict: (valid, the line of the fault or None)."""
    with tempfile.NamedTemporaryFile("w", suffix=".sieve", delete=False) as f:
        f.write(script)
    try:
        result = subprocess.run([mail.admin_binary(), "sieve-check", f.name],
                                capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(f.name)
    if result.returncode == 0:
        assert result.stdout == "ok\n", result.stdout
        return True, None
    found = re.match(r"line (\d+): \S", result.stdout)
    assert result.returncode == 1 and found, result.stdout + result.stderr
    return False, int(found.group(1))


def sievelib_check(script):
    parser = Parser()
    if parser.parse(script):
        return True, None
    found = re.match(r"line (\d+):", parser.error)
    return False, int(found.group(1)) if found else None


class SieveSyntaxTest(unittest.TestCase):
    def test_rows_against_sievelib(self):
        for script, valid, theirs, why in ROWS:
            with self.subTest(script=script):
                ours_valid, ours_line = sieve_check(script)
                their_valid, their_line = sievelib_check(script)
                self.assertEqual(ours_valid, valid)
                if theirs is SAME:
                    self.assertEqual(their_valid, valid, "sievelib differs")
                    if not valid:
                        self.assertEqual(ours_line, their_line, "the fault's line differs")
                else:
                    self.assertTrue(why)
                    self.assertEqual(their_valid, theirs, "sievelib no longer differs: " + why)


if __name__ == "__main__":
    zelmora_harness.main()
