"""What the IMAP synchronisation tests give mbsync."""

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
