// The settings reference of the modules' files: SMTP, local delivery, POP3, IMAP, the
// password server, ManageSieve and HTTP, and the Listener dictionary their listeners share.
// See VSettingsReference_Files.cpp for the rest of the document.

#include "admin/VSettingsReference.h"

#include "access/VAccessModule.h"
#include "access/VIMAP.h"
#include "access/VPreLoginLimits.h"
#include "admin/VSettingsReference_private.h"
#include "core/VModule.h"
#include "filter/VMilterChain.h"
#include "mailauth/VSenderAuthentication.h"
#include "net/VListener.h"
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
// Every table in this file that describes a module's own file opens with LogLevel, using this
// meaning and kModuleLogLevelDefault above. That is seven tables, all but kListenerKeys, so
// rewording either string changes the LogLevel row of all seven at once.
constexpr std::string_view kModuleLogLevelMeaning =
    "The module's log level, 0 to 5 as for the server. The first start writes no module "
    "settings files but SMTP.settings (with LogLevel = 3), so a fresh server runs its modules "
    "at 3; the file written when the "
    "module's page is submitted always holds LogLevel. A file written by hand without "
    "LogLevel leaves the module at 5 (every command and reply of every session is logged), "
    "so put \"LogLevel = 3;\" in such a file.";

// The key table for LOCAL.settings, its only user here. It has just the LogLevel row because that
// entry gets VModule's rules alone, with no listener or access-module rules to document.
constexpr VKeyDescription kModuleKeys[] = {
    {"LogLevel", kModuleLogLevelDefault, kModuleLogLevelMeaning},
};

// The key table chosen for PWD.settings. The loop in AddModuleSettingsFiles falls back to it when
// the name is neither IMAP's nor POP's. It documents the rows shared by the access modules without
// the pre-login limits, matching the absence of VPreLoginLimits rules for that file.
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
// Shared by the MaxPreLoginTime rows of POP3 and IMAP. ManageSieve writes its own text, which adds
// that UNAUTHENTICATE restarts the time. kPreLoginTimeOutMeaning is shared by POP3 and ManageSieve
// only, since IMAP's row also states the 30-minute post-login time-out and its BYE reply.
constexpr std::string_view kMaxPreLoginTimeMeaning =
    "Seconds a connection may take to log in at all, however busy it keeps the server; then "
    "it is closed.";

// POP.settings gets the listener-module rows, reworded for POP3 (STLS and CAPA instead of STARTTLS
// and LOGINDISABLED), plus the two pre-login rows. Those rows correspond to the VPreLoginLimits
// rules the loop adds for POP and IMAP. By the Listener text, a MaxInputChannels of 50 leaves one
// client address at most 5 sessions.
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

// Documents SIEVE.settings, whose entry takes the same three rule sets as POP. Unlike the other
// modules, its default for TLSListener is "none", while its Listener row names a STARTTLS port.
// Its MaxPreLoginTime meaning is inline so it can mention UNAUTHENTICATE.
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

// Only IMAP.settings has the IdleTimeOut, CreateSpecialFolders and SpamLearnURL rows. They match
// the VIMAP rules the loop appends for IMAP alone. IdleTimeOut's default of 1800 seconds is the
// same 30 minutes the PreLoginTimeOut text gives as the post-login time-out.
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

// The largest table, paired with six rule sets in its entry. Worked defaults from the text:
// InputSizeLimit 52428800 is 50 × 1048576 bytes. MaxAttemptsTime 21600 is 6 × 3600 seconds.
// RelayReplyTimeout 300 gives DATA 2/5, or 120 s, each text block 3/5, or 180 s, and the final dot
// twice, or 600 s.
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
    {"MTASTSOutgoing", "YES",
     "YES looks up the MTA-STS policy (RFC 8461) of each recipient domain and follows it: in "
     "mode enforce only the MX hosts the policy names are tried, each only over STARTTLS with a "
     "certificate that chains to TLSTrustFile (or the system's trust store) and names the MX "
     "host, else the mail waits; in mode testing failures are only recorded. Policies are kept "
     "in the queue folder (mta-sts-policies.txt) until their max_age passes. Not for "
     "ForeignServer nor address literals."},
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

// HTTP.settings documents five listener keys, each with its own default port and session counts,
// instead of the single Listener and TLSListener of the access modules. Its entry takes VHTTP
// rules with VModule's but no VAccessModule rules, so RequireTLSForLogin here has its own wording
// about the administration pages.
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

// The rows of the Listener dictionary, which the per-file tables point to with "(below)". Its
// entry takes only VListener's rules, so there is no LogLevel row. Worked limits from the text:
// MaxInputChannels 50 allows 25 sessions not yet logged in and, on SMTP and POP3, 5 per address. A
// value of 5 still allows 1 per address.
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

}  // namespace

// Appends eight entries, in this order: SMTP, LOCAL, POP, IMAP, PWD, SIEVE, HTTP, then the
// Listener dictionary. It never clears the vector, so any earlier entries stay ahead of these.
// Each entry holds a path or heading, the admin pages that edit it, a description, rule spans and
// a key table. The key tables are namespace-scope arrays with static storage, so spans to them
// stay valid for the whole program.
void AddModuleSettingsFiles(std::vector<VSettingsFileReference>& files) {
  // SMTP's rules span six sets, with VModule's first as in every file entry. The Access page named
  // here is shared with the POP, IMAP and HTTP entries.
  files.push_back(
      {"Settings/SMTP.settings",
       "Settings > SMTP and Settings > Access",
       "Receiving mail (SMTP in) and relaying it to other servers (SMTP out).",
       {VModule::settingRules, VSMTP::settingRules, VSMTPInput::settingRules,
        VSenderAuthentication::settingRules, VSMTPOutput::settingRules, VMilterChain::settingRules},
       kSMTPKeys});
  // Local delivery listens on no port, so only VModule's rules and the one-row kModuleKeys apply.
  // The key table is passed as an array and converted to the entry's span.
  files.push_back({"Settings/LOCAL.settings",
                   "Settings > Local delivery",
                   "Delivery into the local mailboxes.",
                   {VModule::settingRules},
                   kModuleKeys});
  // The three access modules are built in one loop because they share the page string, the
  // description and the first two rule sets. The braced list fixes their order in the output: POP,
  // IMAP, then PWD.
  for (const char* name :
       {"Settings/POP.settings", "Settings/IMAP.settings", "Settings/PWD.settings"}) {
    // Converting to std::string_view compares the characters. Comparing the const char* directly
    // with a literal would compare addresses, whose equality the language does not promise even
    // for identical literals.
    const bool imap = std::string_view(name) == "Settings/IMAP.settings";
    // As above, by content. When both flags are false the name is PWD.settings, and that
    // false-false case picks kListenerModuleKeys further down.
    const bool pop = std::string_view(name) == "Settings/POP.settings";
    // A fresh vector on each pass, starting with VModule's and VAccessModule's rules. It is moved
    // into the entry at the end of the pass, so it must not be reused after the push_back.
    std::vector<std::span<const VSettingRule>> rules = {VModule::settingRules,
                                                        VAccessModule::settingRules};
    // Only POP and IMAP get the pre-login limits, matching the PreLoginTimeOut and MaxPreLoginTime
    // rows in kPOPKeys and kIMAPKeys. PWD's table has neither row.
    if (imap || pop) {
      rules.emplace_back(VPreLoginLimits::settingRules);
    }
    // VIMAP's rules go last, so IMAP's list is VModule, VAccessModule, VPreLoginLimits, VIMAP. POP
    // stops after the third, PWD after the second.
    if (imap) {
      rules.emplace_back(VIMAP::settingRules);
    }
    // Each branch builds an explicit std::span<const VKeyDescription>. The three arrays differ in
    // size and therefore in type, so without the spans the conditional operator would have no
    // common type. IMAP gets kIMAPKeys, POP gets kPOPKeys, and anything else gets
    // kListenerModuleKeys.
    files.push_back({name, "Settings > POP, Settings > IMAP and Settings > Access",
                     "An access module for users: POP3 (port 110), IMAP (143), or the "
                     "password-change server (106); 8110, 8143 and 8106 when the process may "
                     "not bind the standard ports.",
                     std::move(rules),
                     imap  ? std::span<const VKeyDescription>(kIMAPKeys)
                     : pop ? std::span<const VKeyDescription>(kPOPKeys)
                           : std::span<const VKeyDescription>(kListenerModuleKeys)});
  }
  // ManageSieve is appended on its own because its page string says it has no admin page and its
  // description differs. Its rule sets equal POP's three, while its key table is kSieveKeys.
  files.push_back(
      {"Settings/SIEVE.settings",
       "none (edit the file while the server is stopped)",
       "The ManageSieve server (RFC 5804) on port 4190, 8190 when the process may "
       "not bind the standard ports: users store, check and choose their Sieve "
       "scripts. Each account keeps at most 20 scripts of at most 64 KiB, 256 KiB "
       "in all, in the \"sieve\" folder of its account folder.",
       {VModule::settingRules, VAccessModule::settingRules, VPreLoginLimits::settingRules},
       kSieveKeys});
  // The HTTP file gets VModule's and VHTTP's rules. Its listener keys are documented by kHTTPKeys,
  // with their dictionary contents left to the final entry.
  files.push_back({"Settings/HTTP.settings",
                   "Settings > HTTP and Settings > Access",
                   "The web servers for administrators and for users.",
                   {VModule::settingRules, VHTTP::settingRules},
                   kHTTPKeys});
  // The last entry is a heading rather than a path. It describes the dictionary value of every
  // ...Listener key named in the tables above, which refer to it as "(below)". It carries only
  // VListener's rules and kListenerKeys, so it is appended after all the file entries.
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
}
