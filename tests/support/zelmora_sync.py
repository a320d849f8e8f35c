"""What the IMAP synchronisation tests give mbsync and offlineimap, and how they read the
Maildir folders those clients keep."""

import os
import re

# mbsync: the server as the far side, a Maildir tree as the near side, every mailbox; over
# STARTTLS with the certificate checked (mbsync checks names only: the server is "localhost").
MBSYNC_CONFIG = """IMAPAccount zelmora
Host localhost
Port %(port)d
User %(user)s
Pass "%(password)s"
SSLType STARTTLS
CertificateFile %(certificate)s
AuthMechs LOGIN

IMAPStore far
Account zelmora

MaildirStore near
Path %(local)s/
Inbox %(local)s/INBOX
SubFolders Verbatim

Channel everything
Far :far:
Near :near:
Patterns *
Create Both
Expunge Both
SyncState %(state)s/
Sync All
"""

# offlineimap: the server as the far side, a Maildir tree as the near side. `tls` holds the
# far repository's TLS lines (OFFLINEIMAP_PLAIN, or OFFLINEIMAP_TLS for the port of implicit
# TLS with the certificate checked; offlineimap too checks names only: "localhost").
OFFLINEIMAP_CONFIG = """[general]
accounts = zelmora
metadata = %(meta)s

[Account zelmora]
localrepository = near
remoterepository = far

[Repository near]
type = Maildir
localfolders = %(local)s

[Repository far]
type = IMAP
remotehost = localhost
remoteport = %(port)d
remoteuser = %(user)s
remotepass = %(password)s
%(tls)s
createfolders = True
"""
OFFLINEIMAP_PLAIN = "ssl = no\nstarttls = no"
OFFLINEIMAP_TLS = "ssl = yes\nsslcacertfile = %s"

# IMAP flags of a Maildir file name suffix.
MAILDIR_FLAGS = {"D": rb"\Draft", "F": rb"\Flagged", "R": rb"\Answered", "S": rb"\Seen",
                 "T": rb"\Deleted"}


def lf(data):
    """The Maildir clients keep LF line ends where the server stores CR LF."""
    return data.replace(b"\r\n", b"\n")


def without_tuid(data):
    """mbsync and offlineimap mark a message they upload with a header line of their own
    (X-TUID, X-OfflineIMAP) to find its UID afterwards."""
    return re.sub(rb"(?m)^X-(TUID|OfflineIMAP): [^\n]*\n", b"", data)


def maildir_files(folder):
    """(path, flag letters) of every message file of one Maildir folder."""
    found = []
    for sub in ("cur", "new"):
        path = os.path.join(folder, sub)
        for name in sorted(os.listdir(path)) if os.path.isdir(path) else ():
            found.append((os.path.join(path, name), name.partition(":2,")[2]))
    return found


def maildir_state(folder):
    """{message text: sorted flags} of one Maildir folder (text with LF line ends)."""
    state = {}
    for path, letters in maildir_files(folder):
        with open(path, "rb") as handle:
            text = without_tuid(handle.read())
        state[text] = sorted(MAILDIR_FLAGS[c] for c in letters if c in MAILDIR_FLAGS)
    return state
