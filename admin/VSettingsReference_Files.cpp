// The settings files of the server: for each, the rule tables its readers read with and a
// description of every key. Types and ranges come from the rules; defaults and meanings are
// written here, beside the list of tables, and SettingsReferenceText refuses any key that
// is in one but not the other.

#include "admin/VSettingsReference.h"

#include "access/VAccessModule.h"
#include "access/VIMAP.h"
#include "access/VIMAPInput.h"
#include "access/VPreLoginLimits.h"
#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "accounts/VLocal.h"
#include "acme/VACMERenewal.h"
#include "auth/VIPLists.h"
#include "auth/VLoginThrottle.h"
#include "core/VConcreteLog.h"
#include "core/VGeneralSettings.h"
#include "core/VModule.h"
#include "dns/VDNR.h"
#include "filter/VMilterChain.h"
#include "mailauth/VSenderAuthentication.h"
#include "mailbox/VClosedMailboxCache.h"
#include "net/VListener.h"
#include "net/VTLSContext.h"
#include "queue/VMessage.h"
#include "queue/VQueueFlow.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPInput.h"
#include "smtp/VSMTPOutput.h"
#include "web/VHTTP.h"

namespace {

// A module reads its level from its file only when the file exists: no file at all gives 3,
// a file without the key leaves the level the module was created with, 5. The first start
// writes no module files but SMTP.settings (LogLevel and POPBeforeSMTP); submitting a
// module's page writes its file with every key.
constexpr std::string_view kModuleLogLevelDefault =
    "3 without a settings file; 5 when the file exists but lacks the key";
constexpr std::string_view kModuleLogLevelMeaning =
    "The module's log level, 0 to 5 as for the server. The first start writes no module "
    "settings files but SMTP.settings (with LogLevel = 3), so a fresh server runs its modules "
    "at 3; the file written when the "
    "module's page is submitted always holds LogLevel. A file written by hand without "
    "LogLevel leaves the module at 5 (every command and reply of every session is logged), "
    "so put \"LogLevel = 3;\" in such a file.";

constexpr VKeyDescription kMainKeys[] = {
    {"LogLevel", "5",
     "How much the server logs: 0 crashes only, 1 failures, 2 major events, "
     "3 problems, 4 low-level events, 5 everything."},
    {"DomainName", "the machine's host name",
     "The main domain: the server's name in greetings, Message-IDs and reports, and the "
     "domain of the accounts under Accounts/. A name that is not a host name is refused "
     "and the old one kept."},
    {"PublicAddress", "none",
     "The server's public address as the Internet sees it (the address of the router in "
     "front of it, behind a NAT), IPv4 or IPv6. The DNS records zelmora-admin dns-records "
     "proposes name it: the SPF record allows it (\"v=spf1 mx ip4:ADDRESS -all\", or ip6:) and "
     "its PTR record should name the server. Empty: unknown. Anything but an IPv4 or IPv6 "
     "address is refused and the old value kept; IPv6 is kept in its RFC 5952 form."},
    {"LoginFailureDelay", "2",
     "Seconds a refused POP3, IMAP, password-change or web login waits before its answer, "
     "whatever the reason."},
    {"LoginFailureLimit", "10",
     "Failed logins from one client address, over SMTP AUTH, POP3, IMAP, ManageSieve, the "
     "password server and the web pages together, after which its logins of every account "
     "it failed on are refused at once (the ordinary failure answer, no password check), and "
     "its logins of other accounts wait AccountLoginSlowdown before their check, until "
     "LoginFailureWindow has passed since the first failure. So a user who keeps mistyping "
     "stops, while the others behind the same address still log in. Logged once per window; "
     "counted in zelmora_logins_throttled_total. An IPv6 client is counted with every "
     "address of its /64, which one host or site is handed whole. 0: no address limits."},
    {"AddressLoginFailureLimit", "100",
     "Failed logins from one client address, over all accounts, after which every login from "
     "it is refused at once until LoginFailureWindow has passed since the first failure: "
     "one password tried on many names stops too. 0: no such limit."},
    {"LoginFailureWindow", "300",
     "The window of LoginFailureLimit, AddressLoginFailureLimit and AccountLoginFailureLimit: "
     "it starts with a failure and ends this long after it; the next failure starts a new "
     "one."},
    {"AccountLoginFailureLimit", "50",
     "Failed logins of one account from all addresses in a window after which its logins take "
     "turns, one check per AccountLoginSlowdown however many connections they come on (never "
     "a lock, so guessing cannot lock the owner out); a login whose turn is more than 15 "
     "seconds (or one slowdown) ahead is refused at once. Logged once per window; counted "
     "in zelmora_logins_slowed_total. 0: never slowed."},
    {"AccountLoginSlowdown", "3000",
     "Milliseconds between the turns of a slowed account's logins, and the wait of a login "
     "from an address past LoginFailureLimit."},
    {"LoginThrottleExemptTrusted", "YES",
     "YES counts this machine's own addresses (127.0.0.1 and ::1 too: a webmail on this "
     "machine) and the configured client hosts for AccountLoginFailureLimit only, not for the "
     "address limits: "
     "they speak for other people's clients, whom a count per address would lock out all "
     "together. NO counts them like any address (a machine whose local users are not "
     "trusted)."},
    {"SieveClockOffset", "0",
     "Seconds added to the clock Sieve scripts run by at local delivery (the periods of "
     "vacation replies). Meant for tests, which move the clock past a period without "
     "waiting; leave it at 0."},
    {"ClosedMailboxCacheSize", "67108864",
     "Bytes of memory that mailboxes no session has open may keep: the message table of each "
     "and the ENVELOPE and BODYSTRUCTURE texts IMAP built from its messages, so that the next "
     "session (and local delivery) opens the mailbox without reading and parsing its file "
     "again. The least recently closed go first past the limit, and past 1000 mailboxes; a "
     "mailbox larger than the limit is not kept. Nothing is kept open: a mailbox file that "
     "changed since the server closed it (its inode, size, modification or change time "
     "differ) is parsed again, as is one written within 50 ms (2 s on a file system whose "
     "times have no fractions) before its close, whose change might not show in its times. "
     "0 keeps nothing."},
    {"ClosedMailboxCacheTime", "600",
     "Seconds what a closed mailbox keeps (see ClosedMailboxCacheSize) stays; 0 keeps "
     "nothing."},
    {"DNRLogLevel", "3", "Log level of the DNS resolver."},
    {"DNSTimeout", "50",
     "How long one DNS query waits for its answer before it is sent again (three sends in all); "
     "also the limit of the whole TCP exchange when an answer too long for UDP is asked for "
     "again over TCP."},
    {"DNSServers", "the name servers of /etc/resolv.conf",
     "The name servers to ask, as \"address\" or \"address:port\" texts, an IPv6 address "
     "bare or as \"[address]:port\"; at most 5 are used."},
    {"TempFilesLogLevel", "1", "Log level of the queue-file layer."},
    {"QueueJournalSize", "64",
     "Megabytes of the queue journal (Queue/queue.journal, written in full at the first "
     "start): an accepted message is made durable by one flush of the journal shared by every "
     "session finishing meanwhile, instead of two flushes of its own queue file. Messages "
     "larger than an eighth of it, and all messages when the journal is full, are flushed the "
     "old way. 0: no journal (an existing one is replayed, then deleted). Takes effect at the "
     "next start."},
    {"QueueJournalCheckpointInterval", "1000",
     "Milliseconds between checkpoints of the queue journal: one flush of the queue's file "
     "system, after which the journal's space is used again (sooner when it is half full). "
     "Longer keeps more for replay after a crash; takes effect at the next start."},
    {"EnqueuerLogLevel", "5", "Log level of the enqueuer (accepting messages into the queue)."},
    {"DequeuerLogLevel", "5", "Log level of the dequeuer (finishing messages, delivery reports)."},
    {"DequeuerWaitTime", "15",
     "Seconds the results of a partly delivered message wait, so that one report covers "
     "several recipients."},
    {"QueueSizeLimit", "500000",
     "Queued messages at which new mail is refused for now (451 \"queue full, try later\" to "
     "MAIL); mail already accepted is always kept. 0: no limit."},
    {"QueueMemoryLimit", "20000",
     "Queued messages held in memory; the rest wait as files only and are read in, oldest "
     "first, as messages leave. The queue pages list only the messages in memory."},
    {"InFlowDelay", "1000",
     "Milliseconds a new SMTP transaction waits at most, while the queue fills faster than it "
     "drains, for a message to leave before MAIL is answered. 0: no waiting."},
    {"TLSCertificateFile", "none: a self-signed certificate made at the first start",
     "The server's certificate chain (PEM), absolute or under the base directory; read again "
     "on SIGHUP. Without it (and TLSPrivateKeyFile) the server makes Settings/"
     "TLSCertificate.pem for its own name and prints its SHA-256 fingerprint."},
    {"TLSPrivateKeyFile", "none", "The private key (PEM) of TLSCertificateFile."},
    {"TLSHandshakeTimeOut", "30",
     "Seconds a TLS handshake may take before the connection is closed."},
    {"ACMEDirectoryURL", "none: no ACME",
     "The directory of the ACME CA (RFC 8555) the server gets its certificate from, e.g. "
     "Let's Encrypt's https://acme-v02.api.letsencrypt.org/directory (its staging directory "
     "for trials). Set, the server registers an account, proves control of its name and "
     "serves the certificate it gets on every TLS port, renewing it on its own. Empty: the "
     "configured or self-signed certificate, as before."},
    {"ACMEContact", "none",
     "The mail address the CA may write to about the account (expiry, problems)."},
    {"ACMEChallenge", "http-01",
     "How control of the name is proved: http-01 (the CA fetches a file from port 80, "
     "answered by the user web server: forward port 80 to its plain listener), tls-alpn-01 "
     "(the CA connects to port 443 with ALPN acme-tls/1: forward port 443 to a TLS port of "
     "the server), dns-01 (a TXT record, through DNS updates; refused while the server has "
     "none)."},
    {"ACMETrustFile", "none: the system's trust store",
     "The certificate authorities (PEM), absolute or under the base directory, that the "
     "ACME CA's HTTPS certificate must chain to."},
    {"ACMEKeyType", "ecdsa-p256",
     "The key of the certificate: ecdsa-p256 or rsa-2048; a certificate of the other type is "
     "replaced at the next check. The account key is ECDSA P-256."},
    {"ACMEReuseKey", "NO",
     "YES: a renewed certificate keeps the key of the one it replaces, so a DANE \"3 1 1\" "
     "TLSA record stays valid. NO: a new key each time."},
    {"ACMECheckInterval", "1d", "How often the certificate is looked at (and renewed when due)."},
    {"ACMERetryDelay", "1h",
     "The wait after a failed attempt, doubled after each further failure up to 24 times "
     "this; each failure is logged as a warning and the certificate in use stays."},
    {"ACMERenewBefore", "0: when a third of the certificate's life is left",
     "Renew when less than this is left of the certificate; the CA's renewal information "
     "(ARI) may ask for an earlier renewal."},
    {"TLSTrustFile", "none: the system's trust store",
     "The certificate authorities (PEM), absolute or under the base directory, that relays "
     "must chain to where RequireTLSDomains or RequireTLSForeignServer asks for TLS; read "
     "again on SIGHUP."},
};

constexpr VKeyDescription kModuleKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
};

constexpr VKeyDescription kListenerModuleKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
    {"Listener", "the standard port on all addresses",
     "Where the module listens: a Listener dictionary (below)."},
    {"TLSListener", "POP3 995 (8995), IMAP 993 (8993), the password server 9106",
     "Where the module listens with TLS from the first byte: a Listener dictionary (below). "
     "The ports in brackets are used when the process may not bind the standard ones; the "
     "password server's TLS port needs no privilege and is the same either way."},
    {"RequireTLSForLogin", "NO",
     "YES refuses every login on a connection without TLS, except from loopback; IMAP then "
     "announces LOGINDISABLED until STARTTLS."},
};

// The limits before login of POP3, IMAP and ManageSieve (VPreLoginLimits).
constexpr std::string_view kPreLoginTimeOutMeaning =
    "Seconds a connection that has not logged in may stay silent, or take for one command "
    "line, before it is closed. Connections that have not logged in may hold at most half of "
    "a listener's MaxInputChannels; one more is told so and closed.";
constexpr std::string_view kMaxPreLoginTimeMeaning =
    "Seconds a connection may take to log in at all, however busy it keeps the server; then "
    "it is closed.";

constexpr VKeyDescription kPOPKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
    {"Listener", "the standard port on all addresses",
     "Where the module listens: a Listener dictionary (below). One client address holds at "
     "most a tenth of its MaxInputChannels (see MaxChannelsPerAddress)."},
    {"TLSListener", "port 995 (8995) on all addresses",
     "Where POP3 listens with TLS from the first byte: a Listener dictionary (below). The "
     "port in brackets is used when the process may not bind the standard one."},
    {"RequireTLSForLogin", "NO",
     "YES refuses every login on a connection without TLS, except from loopback; CAPA then "
     "offers neither USER nor SASL until STLS."},
    {"PreLoginTimeOut", "60", kPreLoginTimeOutMeaning},
    {"MaxPreLoginTime", "300", kMaxPreLoginTimeMeaning},
};

constexpr VKeyDescription kSieveKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
    {"Listener", "port 4190 (8190) on all addresses",
     "Where the ManageSieve server listens (TLS by STARTTLS): a Listener dictionary (below). "
     "The port in brackets is used when the process may not bind the standard ports."},
    {"TLSListener", "none",
     "ManageSieve has no port of TLS from the first byte; a Listener dictionary here opens "
     "one anyway."},
    {"RequireTLSForLogin", "NO",
     "YES refuses every login on a connection without TLS, except from loopback; the "
     "capabilities then offer no SASL mechanism until STARTTLS."},
    {"PreLoginTimeOut", "60", kPreLoginTimeOutMeaning},
    {"MaxPreLoginTime", "300",
     "Seconds a connection may take to log in at all, however busy it keeps the server; then "
     "it is closed. UNAUTHENTICATE starts the time again."},
};

constexpr VKeyDescription kIMAPKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
    {"Listener", "the standard port on all addresses",
     "Where the module listens: a Listener dictionary (below)."},
    {"TLSListener", "port 993 (8993) on all addresses",
     "Where IMAP listens with TLS from the first byte: a Listener dictionary (below). The "
     "port in brackets is used when the process may not bind the standard one."},
    {"RequireTLSForLogin", "NO",
     "YES refuses every login on a connection without TLS, except from loopback; IMAP then "
     "announces LOGINDISABLED until STARTTLS."},
    {"PreLoginTimeOut", "60",
     "Seconds a connection that has not logged in may stay silent before it is closed (after "
     "login the time-out is 30 minutes). Connections that have not logged in may hold at most "
     "half of a listener's MaxInputChannels; one more is turned away with \"* BYE "
     "[UNAVAILABLE]\"."},
    {"MaxPreLoginTime", "300", kMaxPreLoginTimeMeaning},
    {"IdleTimeOut", "1800",
     "Seconds an IDLE command may last; then the connection is closed without a response "
     "and the client connects again. An idling session holds no thread."},
    {"CreateSpecialFolders", "YES",
     "YES makes the missing special folders (Sent, Drafts, Trash, Junk, Archive) of an account "
     "made by an older version at its first IMAP login, once, and subscribes them (an account "
     "that had the first four gets Archive only); NO leaves such accounts as they are. A new "
     "folder account always gets them, subscribed."},
    {"SpamLearnURL", "none",
     "Where a message a user copies or moves into the Junk folder is reported as spam, and one "
     "taken out of it (except into Trash) as ham, for the spam filter to learn from: rspamd's "
     "controller, \"http://127.0.0.1:11334\" (a POST of the message to /learnspam or "
     "/learnham). Empty: no reports. The reports go out in the background; a failed one is "
     "logged and never holds up the user."},
};

constexpr VKeyDescription kSMTPKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
    {"RelayStrangers", "NO",
     "YES relays mail from any client to any domain (an open relay); NO relays only for "
     "client hosts (ClientHosts.data), this machine, sessions logged in with AUTH, and with "
     "POPBeforeSMTP addresses logged in with POP3 or IMAP (while logged in and for 60 seconds "
     "after), or to a domain whose mail server is a client host."},
    {"POPBeforeSMTP", "NO (YES written at the first start of a base made by an older version)",
     "YES lets a client whose address logged in with POP3 or IMAP (while logged in and for 60 "
     "seconds after) relay on port 25 without AUTH. Such mail is not signed and is checked "
     "as a stranger's (SPF, DKIM, DMARC): anyone behind the same address, a shared NAT say, "
     "could send it. Prefer AUTH on the submission ports. The first start of this version "
     "writes the key into SMTP.settings: NO in a new base, YES in a base made by an older "
     "version (one that had a Settings folder), which relayed for such clients unasked."},
    {"VerifyReturnPath", "NO",
     "YES checks the domain of every MAIL FROM address except \"<>\" before accepting it: "
     "an address without a domain gets 572, one the router refuses 573, one the router "
     "routes to the error address 581; a domain of this server or one a routing rule accepts "
     "passes; an address literal passes only for a client host or this machine (else 581); "
     "any other domain must have an MX record or, without one, an address record: an "
     "unknown name gets 572, a DNS failure 472 (try later)."},
    {"UseForeignServer", "NO", "YES sends all outgoing mail through ForeignServer."},
    {"ForeignServer", "none",
     "The relay (smart host) for UseForeignServer, as \"host\" or \"host:port\"; an IPv6 "
     "address bare (\"2001:db8::25\") or in brackets with a port (\"[2001:db8::25]:587\")."},
    {"Listener", "port 25 (8025 when the process may not bind it) on all addresses",
     "Where SMTP listens: a Listener dictionary (below)."},
    {"SubmissionListener", "port 587 (8587) on all addresses",
     "Message submission for mail clients: STARTTLS, then AUTH PLAIN or LOGIN; a logged-in "
     "session may relay. A Listener dictionary (below)."},
    {"SubmissionsListener", "port 465 (8465) on all addresses",
     "Message submission with TLS from the first byte, then AUTH as on SubmissionListener. A "
     "Listener dictionary (below)."},
    {"InputSizeLimit", "52428800", "Largest message accepted, in bytes; -1 for no limit."},
    {"MaxRecipients", "1000", "Recipients accepted in one SMTP transaction."},
    {"MaxTimeWithoutMessage", "300",
     "Seconds a session may go on without sending a message: from the greeting, and again "
     "after each message, until the next message's DATA. Past it the session is told "
     "\"421\" and closed. The message text is read under its own time-outs."},
    {"MaxIdleCommands", "20",
     "Commands that bring no message (NOOP, RSET, HELP, VRFY, ETRN, HELO, EHLO, unknown or "
     "refused ones) a session may send between two messages; the next one is answered "
     "\"421\" and the session closed."},
    {"MaxEmptyTransactions", "10",
     "Transactions (MAIL) a session may start between two messages; the next MAIL is "
     "answered \"421\" and the session closed. This also bounds the SPF checks one session "
     "causes."},
    {"SenderChecks", "YES",
     "YES checks SPF, DKIM and DMARC on mail from clients that are neither trusted nor logged "
     "in, and puts the outcome in an \"Authentication-Results:\" field at the top of the "
     "message (fields claiming this server's name that come with it are removed first)."},
    {"DMARCEnforce", "NO",
     "YES applies the DMARC policy of the From domain: a failing message under \"reject\" is "
     "refused with 550 5.7.1 at the end of DATA, one under \"quarantine\" gets \"X-Spam: "
     "Yes\" and goes to the Junk folder of accounts that have one; when the policy cannot be "
     "learnt (a DNS failure) the sender is told 451 to try later. Each domain of the From "
     "field is judged and the worst result stands; several From fields fail under their "
     "domains' policies, and a message without a From field, with an unreadable one or "
     "without a From domain is refused. NO only records the result."},
    {"SPFRejectFail", "NO",
     "YES refuses MAIL FROM with 550 5.7.23 when SPF gives \"fail\"; NO only records it."},
    {"MaxOutputChannels", "50", "Outgoing SMTP connections at once; 0 stops relaying."},
    {"ChannelsPerHost", "1", "Outgoing connections at once to one host."},
    {"RelayPort", "25", "The port of other domains' mail servers."},
    {"ConnectTimeout", "60", "How long a connection to another server may take to open."},
    {"RelayAddressOrder", "IPv4 first",
     "Which addresses (A and AAAA records) of each MX host, or of a host without MX records, "
     "are tried, in what order: \"IPv4 first\", \"IPv6 first\" or \"IPv4 only\". Large mail "
     "providers refuse mail sent over IPv6 from an address without a matching PTR record, so "
     "choose \"IPv6 first\" only when this server's IPv6 address has one; with \"IPv4 only\" "
     "mail for a host that has IPv6 addresses only waits and is reported as failed in the end."},
    {"RelayReplyTimeout", "300",
     "How long another server may take over its greeting and its whole reply to EHLO, MAIL "
     "and RCPT (RFC 5321 4.5.3.2); DATA gets 2/5 of it, each block of text 3/5, the final dot "
     "twice as long. A reply of more than 200 lines or 64 KB is given up on at once; either "
     "way the host is tried again later."},
    {"RequireTLSForeignServer", "NO",
     "YES delivers to ForeignServer only over STARTTLS with a certificate that chains to "
     "TLSTrustFile (or the system's trust store) and names the host; otherwise the mail waits "
     "and is tried again, never sent in the clear."},
    {"RequireTLSDomains", "none",
     "Domains (separated by commas or blanks) whose mail goes only over STARTTLS with a "
     "verified certificate naming the relay (the MX host), as for RequireTLSForeignServer."},
    {"MaxAttemptsTime", "21600",
     "How long a message is retried before it is reported as failed (6 hours)."},
    {"DelayFailedTime", "1800", "Wait before a host that did not answer is tried again."},
    {"DelayFailedFrom", "1800", "Wait before a message whose sender was refused is tried again."},
    {"DelayFailedRecipient", "3600",
     "Wait before a recipient refused for now (4xx) is tried again."},
    {"StartParallel", "60",
     "How long mail for one host waits before a second connection to it is opened."},
    {"SendWakeups", "NO", "YES asks BackupServer (ETRN) to flush the mail it holds for us."},
    {"BackupServer", "none", "The backup mail server asked by SendWakeups, \"host:port\"."},
    {"WakeupInterval", "1800", "How often the backup server is asked."},
    {"Milters", "none",
     "Mail filters (milters, such as rspamd's proxy in milter mode), asked in this order "
     "during every SMTP transaction: a refusal is the reply to the client's command, and "
     "their changes are made to the message before \"250\". Each entry is the filter's "
     "address, \"inet:HOST:PORT\" or \"unix:PATH\", as in ( \"inet:127.0.0.1:11332\" ), or "
     "a dictionary with \"Address\", \"ConnectTimeOut\" (30 s), \"CommandTimeOut\" (30 s), "
     "\"EndTimeOut\" (300 s, for the whole answer to the end of the message, progress reports "
     "included) and \"DefaultAction\": what a filter that fails (does not answer in time, "
     "closes, answers nonsense, makes a change that would break the header, or changes more "
     "than InputSizeLimit bytes, adds more than MaxRecipients recipients or makes more than "
     "1000 header changes) gives, "
     "\"tempfail\" (the default: 451, the sender tries again), \"accept\" or \"reject\". A "
     "failed filter is connected again for the next message. A malformed entry refuses the "
     "whole list."},
    {"MiltersForSubmissions", "YES",
     "NO spares sessions logged in with AUTH from the Milters (YES lets a filter such as "
     "rspamd sign and rate-limit outgoing mail; it sees the login as {auth_authen})."},
};

constexpr VKeyDescription kHTTPKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
    {"AdminListener", "port 8010 on all addresses, 10 sessions, 3 from one address",
     "The administration web server: a Listener dictionary (below). Use it from this machine "
     "only; from other hosts use AdminTLSListener."},
    {"UserListener", "port 8100 on all addresses, 50 sessions",
     "The web server for users: a Listener dictionary (below)."},
    {"AdminTLSListener", "port 9010 on all addresses, 10 sessions, 3 from one address",
     "The administration pages over HTTPS: a Listener dictionary (below)."},
    {"UserTLSListener", "port 9100 on all addresses",
     "The user pages over HTTPS: a Listener dictionary (below)."},
    {"ACMEListener", "none: closed (port 80, 10 sessions when the dictionary leaves them out)",
     "A port that answers only ACME HTTP-01 validations (/.well-known/acme-challenge/), for "
     "ACMEChallenge = http-01 when nothing else serves port 80: a Listener dictionary "
     "(below), e.g. { PortNumber = 80; }."},
    {"RequireTLSForLogin", "NO",
     "YES refuses the administration pages on a connection without TLS, except from "
     "loopback, before any password is sent (403)."},
    {"IdleTimeOut", "5",
     "Seconds a connection may stay silent before the first byte of its request."},
    {"RequestTimeOut", "30", "Seconds a whole request (header and form) may take to arrive."},
    {"StreamTimeLimit", "600",
     "Seconds a page sent in pieces may go on: a log view whose Till lies ahead ends then."},
    {"AllowUserLoginWithoutTLS", "NO",
     "The users' own page on the user port (`/account/`) asks for the account's password only "
     "over HTTPS or from loopback; YES also takes it over plain HTTP from other hosts (for "
     "example on a private network the administrator trusts). Refused with 403 before any "
     "password is sent otherwise."},
    {"LimitLoopback", "NO",
     "YES applies the administration ports' limit per address to loopback too (a machine "
     "whose local users are not trusted); NO spares it, as a browser here or through a tunnel "
     "opens several connections at once."},
};

constexpr VKeyDescription kListenerKeys[] = {
    {"PortNumber", "the module's port",
     "The TCP port. Ports below 1024 need root or CAP_NET_BIND_SERVICE (the service unit "
     "gives it); without the right the module uses its alternate port."},
    {"Address", "all addresses",
     "The address to listen on: an IPv4 address such as 127.0.0.1; an IPv6 address such as "
     "::1, which takes IPv6 clients only; \"::\" for every address of both families on one "
     "socket; \"0.0.0.0\" for every IPv4 address alone. Without it (or empty) the listener "
     "takes both families as \"::\" does, or IPv4 alone on a system without IPv6. Log lines "
     "name the port as 127.0.0.1:25 or [::1]:25."},
    {"MaxInputChannels", "50",
     "Sessions at once; further connections are answered busy. An IMAP session waiting for "
     "its next command or idling holds no thread (it is parked), so tens of thousands are "
     "possible; each takes one open file. The listen backlog follows this limit up to "
     "/proc/sys/net/core/somaxconn, and the log says at start when the open-file limit is "
     "below what the channels of every port need."},
    {"MaxChannelsPerAddress", "20 (3 on the administration web ports)",
     "Sessions at once from one client address; 0 for no limit. On the SMTP and POP3 ports "
     "also at most a tenth of MaxInputChannels (at least 1), so that a few addresses cannot "
     "hold every channel. An IPv6 client is counted with every address of its /64. Loopback "
     "(127.0.0.0/8, ::1) and client hosts are exempt (on the administration web ports "
     "loopback only while LimitLoopback is NO)."},
    {"ProxyProtocol", "none (off)",
     "The trusted proxies of a load balancer in front of the port, addresses or networks: "
     "`ProxyProtocol = (\"127.0.0.1\", \"10.0.0.0/8\");`. A connection from one of them must "
     "start with a PROXY protocol header (version 1 or 2, as HAProxy's send-proxy and "
     "send-proxy-v2 write it); the session then takes the client's address and port from it "
     "for everything: relay rules, IP lists, login throttling, SPF, \"Received:\" lines and "
     "the log. A connection from any other address, or whose header is malformed, cut short "
     "or late, is closed without a greeting and logged. A v2 LOCAL or v1 UNKNOWN header (a "
     "health check) keeps the proxy's own address. While the list is set, "
     "MaxChannelsPerAddress does not apply: every connection comes from the balancer."},
    {"ProxyProtocolTimeOut", "5",
     "Seconds a trusted proxy has to send the whole PROXY protocol header."},
};

constexpr VKeyDescription kIPListsKeys[] = {
    {"UseRBL", "NO",
     "YES (with RBLDomain set) asks the DNS block list about every SMTP client that is not "
     "in BlackListed.data when it connects: the address record of its reversed address "
     "under RBLDomain (for 192.0.2.1 \"1.2.0.192.\" then RBLDomain; for an IPv6 client its "
     "32 hexadecimal digits in reverse order, for 2001:db8::1 \"1.0.0.0. ... .8.b.d.0.1.0.0.2.\" "
     "then RBLDomain, as RFC 5782 has it). A client listed there "
     "(first answer 127.0.0.2; other answers and DNS failures do not count) is treated as "
     "black-listed: greeted with \"It's you again :-(\", never trusted to relay, and every "
     "RCPT is refused with 591."},
    {"RBLDomain", "none",
     "The DNS block list zone for UseRBL, such as \"bl.example.org\"; empty turns the query "
     "off."},
};

constexpr VKeyDescription kRouterKeys[] = {
    {"LogLevel", "5", "Log level of the router."},
};

constexpr VKeyDescription kLogKeys[] = {
    {"SwapInterval", "86400", "How often a new log file is started (900 s to 1 day)."},
    {"DeleteInterval", "604800", "Log files older than this are deleted (at least 3 days)."},
    {"SizeLimit", "-1",
     "A log file larger than this many bytes is closed and a new one started; -1 for no "
     "limit."},
};

constexpr VKeyDescription kDomainKeys[] = {
    {"AccountsLogLevel", "3", "Log level of the domain's accounts."},
    {"MailboxesLogLevel", "3", "Log level of the domain's mailboxes."},
    {"MailToUnknown", "\"Rejected\"",
     "What happens to mail for an account the domain does not have: \"Rejected\" refuses the "
     "recipient, \"Discarded\" accepts and drops it, \"Rerouted to\" sends it to "
     "MailRerouteAddress (refused while that is empty), \"Accepted and Bounced\" accepts it "
     "and reports the failure to the sender later."},
    {"MailRerouteAddress", "none", "The address that takes mail for unknown accounts."},
    {"MailToAll", "\"Rejected\"",
     "Whether mail to \"all\" reaches every account of the domain: \"Rejected\" (no), "
     "\"Distributed\" (from anyone), or \"Distributed for Clients Only\" (only mail from a client "
     "trusted to relay: a client host, this machine, a recent POP3 or IMAP login with "
     "POPBeforeSMTP, or an SMTP login; other mail fails). Checked again at delivery."},
    {"DKIMSelectors", "none",
     "The active DKIM selectors (separated by commas or blanks): each signs the domain's mail "
     "with its key, the file \"<selector>.dkim\" in the domain's folder (mode 0600), so a "
     "domain with an RSA and an Ed25519 key sends two signatures. A domain whose settings lack "
     "this key gets an RSA 2048 key under the selector \"zelmora\" at its creation or the "
     "next start. Mail is signed when it leaves by relaying, its From: address is in the "
     "domain, and it came from a login, a client host, this machine or the server itself "
     "(delivery reports), once, when it enters the queue."},
    {"DKIMSign", "YES", "NO sends the domain's mail unsigned, whatever DKIMSelectors says."},
    {"MaxMessagesPerDay", "1000",
     "Messages each account of the domain may send in one day (GMT) after an SMTP login; "
     "past it MAIL FROM gets \"451 4.7.1 daily message limit of the account reached\", the "
     "refusal is logged, counted (zelmora_sending_limited_total) and shown on the account's "
     "page. An account's own MaxMessagesPerDay overrides it. 0: no limit."},
    {"MaxNewRecipientsPerDay", "200",
     "Recipients an account of the domain never sent to before that it may send to in one "
     "day after an SMTP login; past it RCPT TO gets \"451 4.7.1 daily limit of new "
     "recipients of the account reached\" (logged, counted, shown as above). An account's "
     "own MaxNewRecipientsPerDay overrides it. 0: no limit."},
    {"MaxRedirectsPerDay", "1000",
     "Copies the Sieve script of each account of the domain may redirect in one day (GMT). "
     "Counted apart from MaxMessagesPerDay and MaxNewRecipientsPerDay, so that mail from "
     "strangers to a forwarding account cannot use up what its owner may send; past it the "
     "message is kept in the INBOX instead (\"daily redirect limit of the account reached\", "
     "logged, counted and shown as above). An account's own MaxRedirectsPerDay overrides it. "
     "0: no limit."},
    {"MaxAutoRepliesPerDay", "200",
     "Vacation replies the Sieve script of each account of the domain may send in one day "
     "(GMT), apart from the other limits; past it no reply goes (\"daily limit of automatic "
     "replies of the account reached\", logged, counted and shown as above) and the sender may "
     "get one later. An account's own MaxAutoRepliesPerDay overrides it. 0: no limit."},
};

constexpr VKeyDescription kAccountKeys[] = {
    {"AccountEnabled", "YES", "NO refuses mail for the account."},
    {"LoginEnabled", "YES", "NO refuses the account's POP3, IMAP and web logins."},
    {"RequireAPOP", "NO",
     "YES refuses a POP3 login with a plain password. The account keeps its Password in the "
     "clear (APOP needs it)."},
    {"AllowAPOP", "NO",
     "YES lets the account log in over POP3 with APOP as well as with its password; like "
     "RequireAPOP it keeps the Password in the clear. With both NO the password is stored "
     "as PasswordHash only and APOP fails as a wrong password does. Set the password again "
     "after switching it on."},
    {"UseAppPassword", "NO",
     "YES checks logins (and APOP) against the stored Password; zelmora-admin "
     "account-password and the first start's postmaster set it. With NO the account "
     "cannot log in."},
    {"MaxAccountSize", "-1 (a new account is created with 1073741824)",
     "Most bytes the account's mail may take; -1 for no limit. Every account created gets "
     "1073741824 (1 GB) written here, so that copying mail cannot fill the disk; an account "
     "whose file lacks the key, as one made by an older version, has no limit."},
    {"MaxMailboxes", "1000",
     "Mailboxes and folders the account may hold; creating one more is refused (\"too many "
     "mailboxes in the account\"). Renaming the INBOX, which makes a new INBOX, is never "
     "refused."},
    {"RealName", "none", "The account owner's name."},
    {"MaxMessagesPerDay", "the domain's (1000)",
     "The account's own daily message limit, instead of its domain's MaxMessagesPerDay."},
    {"MaxNewRecipientsPerDay", "the domain's (200)",
     "The account's own daily limit of new recipients, instead of its domain's "
     "MaxNewRecipientsPerDay."},
    {"MaxRedirectsPerDay", "the domain's (1000)",
     "The account's own daily limit of copies its Sieve script redirects, instead of its "
     "domain's MaxRedirectsPerDay."},
    {"MaxAutoRepliesPerDay", "the domain's (200)",
     "The account's own daily limit of vacation replies, instead of its domain's "
     "MaxAutoRepliesPerDay."},
    {"SendAs", "none",
     "Addresses (separated by commas or blanks) the account may send as after an SMTP login, "
     "besides its name at each name of its domain; an account with the \"Master\" right may "
     "send as anyone."},
    {"SpamToJunk", "YES",
     "YES files mail marked as spam (a header field \"X-Spam: Yes\" or \"X-Spam-Flag: YES\", "
     "as a mail filter such as rspamd or a DMARC quarantine policy adds it) in the account's "
     "\"Junk\" folder, made when it is missing; NO leaves it in the INBOX."},
    {"Password", "none",
     "The account's password in the clear, kept only while RequireAPOP or AllowAPOP is YES. "
     "Any other account's clear Password (as older versions wrote it) is replaced by "
     "PasswordHash at its next successful login or settings change, or at once by "
     "zelmora-admin hash-passwords. The file is readable by the server's user only."},
    {"PasswordHash", "none (the first start gives postmaster a random password)",
     "The account's password as a crypt(3) hash: yescrypt (\"$y$...\") for every password set "
     "with zelmora-admin account-password or the account's page; SHA-512 (\"$6$...\"), "
     "bcrypt (\"$2b$...\") and other methods libxcrypt accepts are checked too, so hashes "
     "made elsewhere (mkpasswd) can be imported with account-password --hash. Older versions "
     "ignore the key, so on them such an account cannot log in."},
    {"UseSysPassword", "YES",
     "Meant to accept, for accounts of the main domain, the password of this machine's "
     "user of the same name; the server never checks system passwords, so it accepts "
     "nothing and only the stored Password (with UseAppPassword) logs in."},
    {"subscription", "none",
     "The IMAP mailboxes the account has subscribed to, by their names in UTF-8."},
};

std::vector<VSettingsFileReference> MakeFiles() {
  std::vector<VSettingsFileReference> files;
  files.push_back(
      {"Settings/Main.settings",
       "Settings > General and Settings > Queue & DNS",
       "The server's own settings, and those of the queue, the resolver and the "
       "dequeuer.",
       {VGeneralSettings::settingRules, VDNR::settingRules, tempFileSettingRules,
        VMessage::enqueuerSettingRules, VMessage::dequeuerSettingRules, VQueueFlow::settingRules,
        VTLSContext::settingRules, VLoginThrottle::settingRules, VLocal::sieveSettingRules,
        VClosedMailboxCache::settingRules, VACMERenewal::settingRules},
       kMainKeys});
  files.push_back(
      {"Settings/SMTP.settings",
       "Settings > SMTP and Settings > Access",
       "Receiving mail (SMTP in) and relaying it to other servers (SMTP out).",
       {VModule::settingRules, VSMTP::settingRules, VSMTPInput::settingRules,
        VSenderAuthentication::settingRules, VSMTPOutput::settingRules, VMilterChain::settingRules},
       kSMTPKeys});
  files.push_back({"Settings/LOCAL.settings",
                   "Settings > Local delivery",
                   "Delivery into the local mailboxes.",
                   {VModule::settingRules},
                   kModuleKeys});
  for (const char* name :
       {"Settings/POP.settings", "Settings/IMAP.settings", "Settings/PWD.settings"}) {
    const bool imap = std::string_view(name) == "Settings/IMAP.settings";
    const bool pop = std::string_view(name) == "Settings/POP.settings";
    std::vector<std::span<const VSettingRule>> rules = {VModule::settingRules,
                                                        VAccessModule::settingRules};
    if (imap || pop) {
      rules.emplace_back(VPreLoginLimits::settingRules);
    }
    if (imap) {
      rules.emplace_back(VIMAP::settingRules);
    }
    files.push_back({name, "Settings > POP, Settings > IMAP and Settings > Access",
                     "An access module for users: POP3 (port 110), IMAP (143), or the "
                     "password-change server (106); 8110, 8143 and 8106 when the process may "
                     "not bind the standard ports.",
                     std::move(rules),
                     imap  ? std::span<const VKeyDescription>(kIMAPKeys)
                     : pop ? std::span<const VKeyDescription>(kPOPKeys)
                           : std::span<const VKeyDescription>(kListenerModuleKeys)});
  }
  files.push_back(
      {"Settings/SIEVE.settings",
       "none (edit the file while the server is stopped)",
       "The ManageSieve server (RFC 5804) on port 4190, 8190 when the process may "
       "not bind the standard ports: users store, check and choose their Sieve "
       "scripts. Each account keeps at most 20 scripts of at most 64 KiB, 256 KiB "
       "in all, in the \"sieve\" folder of its account folder.",
       {VModule::settingRules, VAccessModule::settingRules, VPreLoginLimits::settingRules},
       kSieveKeys});
  files.push_back({"Settings/HTTP.settings",
                   "Settings > HTTP and Settings > Access",
                   "The web servers for administrators and for users.",
                   {VModule::settingRules, VHTTP::settingRules},
                   kHTTPKeys});
  files.push_back({"Listener dictionary",
                   "Settings > Access (channel limits) and each module's page",
                   "The value of \"Listener\" and the other ...Listener keys: "
                   "\"SubmissionListener\" and \"SubmissionsListener\" in SMTP.settings, "
                   "\"TLSListener\" in POP.settings, IMAP.settings and PWD.settings, and "
                   "\"AdminListener\", \"UserListener\", \"AdminTLSListener\" and "
                   "\"UserTLSListener\" in HTTP.settings, for example "
                   "`Listener = { PortNumber = 2525; Address = 127.0.0.1; };`.",
                   {VListener::settingRules},
                   kListenerKeys});
  files.push_back({"Settings/IPLists.settings",
                   "Settings > IP lists",
                   "The DNS block list. The lists themselves are Settings/BlackListed.data "
                   "(clients refused) and Settings/ClientHosts.data (clients trusted to "
                   "relay), one address or network per line, edited on the same page: an "
                   "IPv4 address (192.0.2.1), a range (192.0.2.1 - 192.0.2.9), a network "
                   "(192.0.2.0/24), or the same for IPv6 (2001:db8::1, 2001:db8::1 - "
                   "2001:db8::9, 2001:db8::/32), each optionally in brackets and followed by a "
                   "comment starting with \";\", \"%\" or \"-\". Files written before IPv6 "
                   "read as they always have.",
                   {VIPLists::settingRules},
                   kIPListsKeys});
  files.push_back({"Settings/Router.settings",
                   "Settings > Router",
                   "The router's log level. The routing rules are in Settings/Router.data, "
                   "edited and tested on the same page.",
                   {routerSettingRules},
                   kRouterKeys});
  files.push_back({"Settings/Log.settings",
                   "Monitor > Log files",
                   "When the log in SystemLogs/ starts a new file and deletes old ones.",
                   {VConcreteLog::settingRules},
                   kLogKeys});
  files.push_back({"Settings/Access.settings",
                   "the rights page of an account of the main domain (Master realm), or "
                   "zelmora-admin rights",
                   "Access rights: each key is an account name of the main domain, its value a "
                   "list of rights: \"Master\" (all), \"ServerSettings\", \"Monitor\", "
                   "\"UserAccounts\". The first start gives postmaster \"Master\".",
                   {},
                   {}});
  files.push_back({"Accounts/DOMAIN.settings, Domains/NAME/DOMAIN.settings",
                   "Accounts > Domains (a domain's page), or zelmora-admin domain-set",
                   "One per domain: the main domain's in Accounts/, a secondary domain's in "
                   "its folder under Domains/.",
                   {VDomain::settingRules},
                   kDomainKeys});
  files.push_back({"NAME.macnt/account.settings, NAME.settings",
                   "Accounts > a domain > an account's page, or zelmora-admin account-set and "
                   "account-password",
                   "One per account, in its domain's folder: inside the account's folder "
                   "(NAME.macnt), or beside the mailbox file of an account kept as one "
                   "mailbox (NAME.mbox).",
                   {VAccount::settingRules, VAccount::ownWaySettingRules,
                    std::span(&VIMAPInput::ruleSubscription, 1)},
                   kAccountKeys});
  return files;
}

}  // namespace

const std::vector<VSettingsFileReference>& SettingsFiles() {
  static const std::vector<VSettingsFileReference> files = MakeFiles();
  return files;
}
