// The settings files of the server: for each, the rule tables its readers read with and a
// description of every key. Types and ranges come from the rules; defaults and meanings are
// written beside the list of tables, and SettingsReferenceText refuses any key that is in one
// but not the other. This file holds the server's own files and the order of the document;
// the modules' files are described in VSettingsReference_Modules.cpp, the domains' and
// accounts' in VSettingsReference_Accounts.cpp.

#include "admin/VSettingsReference.h"

#include "accounts/VLocal.h"
#include "acme/VACMERenewal.h"
#include "admin/VSettingsReference_private.h"
#include "auth/VIPLists.h"
#include "auth/VLoginThrottle.h"
#include "core/VConcreteLog.h"
#include "core/VGeneralSettings.h"
#include "dns/VDANELookup.h"
#include "dns/VDNR.h"
#include "dns/VDNSUpdate.h"
#include "health/VDoctorSettings.h"
#include "mailauth/VDMARCReportSender.h"
#include "mailauth/VTLSReportSender.h"
#include "mailbox/VClosedMailboxCache.h"
#include "net/VTLSContext.h"
#include "queue/VMessage.h"
#include "queue/VQueueFlow.h"
#include "queue/VRouter.h"
#include "queue/VTempFile.h"

namespace {

constexpr VKeyDescription kMainKeys[] = {
    {"LogLevel", "5",
     "How much the server logs: 0 crashes only, 1 failures, 2 major events, "
     "3 problems, 4 low-level events, 5 everything."},
    {"DomainName", "the machine's host name",
     "The main domain: the domain of the accounts under Accounts/, of Message-IDs and of the "
     "reports' sender, and the server's name wherever MailHostName is empty. A name that is "
     "not a host name is refused and the old one kept."},
    {"MailHostName", "empty: DomainName",
     "The host name mail programs and other servers connect to: the SMTP greeting and HELO "
     "replies, the relay's EHLO, the POP3, IMAP and password server greetings, the \"by\" host "
     "of Received: lines, the Reporting-MTA of delivery reports, the hosts the autoconfig, "
     "autodiscover and Apple documents name, the target of the MX, SRV and autoconfiguration "
     "records zelmora-admin dns-records proposes, and the name of the self-signed certificate "
     "(made anew when the name changes). Give it its own A/AAAA record and let the public "
     "address's PTR name it; the domains then need no address of their own. Applied at once "
     "from the General page, and read again from Main.settings on SIGHUP. A name that is not "
     "a host name is refused and the old one kept."},
    {"PublicAddress", "none",
     "The server's public address as the Internet sees it (the address of the router in "
     "front of it, behind a NAT), IPv4 or IPv6. The DNS records zelmora-admin dns-records "
     "proposes name it: the SPF record allows it (\"v=spf1 mx ip4:ADDRESS -all\", or ip6:) and "
     "its PTR record should name the server. Empty: unknown. Anything but an IPv4 or IPv6 "
     "address is refused and the old value kept; IPv6 is kept in its RFC 5952 form."},
    {"MTASTSMaxAge", "604800",
     "Seconds senders may keep a domain's MTA-STS policy (its max_age) before they fetch it "
     "again; from 86400 (a day) to 31557600 (a year). Changing it changes every policy and "
     "so the id of each _mta-sts TXT record zelmora-admin dns-records proposes."},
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
    {"DNSSECValidatingResolvers", "none: outgoing DANE is off",
     "The DNSSEC-validating resolvers outgoing mail trusts for DANE (RFC 7672), as \"address\" "
     "or \"address:port\" texts (\"[address]:port\" for IPv6), at most 5: a local unbound on "
     "127.0.0.1, say. Only their answers, to queries with the AD bit set, count as secure; the "
     "AD bit of DNSServers is never trusted. When an MX host's address records are secure, its "
     "TLSA records (_port._tcp.host) are asked; secure usable records (DANE-EE or DANE-TA) make "
     "TLS mandatory with a certificate matching one of them, and a failure of the resolver or "
     "bogus data makes delivery to that host wait. Not used for the smart host or a backup "
     "server. Each query waits DNSTimeout."},
    {"DNSUpdateServer", "none: no dynamic updates",
     "The primary name server of the server's domains, as \"address\" or \"address:port\" "
     "(\"[address]:port\" for IPv6), to which records are changed by dynamic updates (RFC "
     "2136): the TXT records of ACME DNS-01 challenges. Each update goes over UDP when it fits "
     "512 bytes, else or when the answer is truncated or late over TCP, and waits DNSTimeout "
     "for each answer. Try the settings with zelmora-admin dns-update."},
    {"DNSUpdateZone", "none: the zone of each name is found through the resolver",
     "The zone updates go to. Empty: the closest name at or above the changed name that has "
     "an SOA record, asked label by label through DNSServers."},
    {"DNSUpdateKeyName", "the name the key file gives",
     "The name of the TSIG key (RFC 8945) updates are signed with, as the name server knows "
     "it. Needs DNSUpdateKeyFile."},
    {"DNSUpdateKeyAlgorithm", "the algorithm the key file gives, else hmac-sha256",
     "The key's algorithm: hmac-sha256, hmac-sha512 or hmac-sha1. A key file that names "
     "another one is refused at the update."},
    {"DNSUpdateKeyFile", "none: updates go unsigned",
     "The file holding the key's secret, absolute or under the base directory: a line of "
     "base64, or key blocks as tsig-keygen and knsupdate write them (key \"name\" { algorithm "
     "hmac-sha256; secret \"...\"; };), or a key section as keymgr -t writes it. Read at each "
     "update; the secret is never logged nor shown. Keep it readable by the server's user "
     "only. The answer to a signed update must be signed with the same key, or the update "
     "counts as failed."},
    {"DoctorBlocklists",
     "zen.spamhaus.org 127.0.0.2-127.0.0.11, bl.spamcop.net 127.0.0.2, b.barracudacentral.org "
     "127.0.0.2, psbl.surriel.com 127.0.0.2",
     "The DNS block lists the deliverability check (zelmora-admin doctor, Monitor > "
     "Deliverability, once a day) asks about PublicAddress: one entry per list, the zone and "
     "then the answers the list documents as \"listed\", addresses or ranges separated by "
     "commas (\"zen.spamhaus.org 127.0.0.2-127.0.0.11\"; 127.0.0.2 when none are given). Only "
     "those count as listed; any other answer, such as 127.255.255.254 for a query from a "
     "public resolver, is reported as \"cannot check\". One bad entry refuses the whole list. "
     "Empty: no list is asked."},
    {"DoctorPort25Domain", "none: port 25 is not tried",
     "A domain whose first mail exchanger the daily deliverability check connects to on port "
     "25, to find out whether the provider lets outgoing mail through (zelmora-admin doctor "
     "--port25 DOMAIN tries it once)."},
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
     "The server's default certificate chain (PEM), absolute or under the base directory: for "
     "clients that ask for no name that Settings/Certificates covers. Watched (see "
     "TLSFileCheckInterval) and read again on SIGHUP and by zelmora-admin tls-reload. Without "
     "it (and TLSPrivateKeyFile) the server makes Settings/TLSCertificate.pem for its own name "
     "and prints its SHA-256 fingerprint."},
    {"TLSPrivateKeyFile", "none", "The private key (PEM) of TLSCertificateFile."},
    {"TLSHandshakeTimeOut", "30",
     "Seconds a TLS handshake may take before the connection is closed."},
    {"TLSFileCheckInterval", "60",
     "Seconds between two looks (a stat) at TLSCertificateFile and TLSPrivateKeyFile: when "
     "either was replaced, both are loaded again; a pair that does not load is refused and "
     "the loaded certificate stays. The same round warns once a day of certificates that end "
     "within 14 days."},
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
     "TLSA record stays valid. NO: a new key each time. Either way, while _25._tcp.MailHostName "
     "has TLSA records the key is kept until the record of the next key (dns-records prints it) "
     "has been published two TTLs, at least a day."},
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
     "again on SIGHUP. The HTTPS servers TLS reports are posted to must chain to them too."},
    {"TLSReportSending", "YES",
     "YES: shortly after each UTC day ends, every domain the server delivered to that day "
     "whose _smtp._tls.DOMAIN TXT record (\"v=TLSRPTv1; rua=...\") asks for them gets its "
     "SMTP TLS report (RFC 8460): TLS sessions that succeeded and failed under the domain's "
     "MTA-STS or DANE policy, gzipped JSON by mail to its mailto: addresses (DKIM-signed) "
     "and by HTTPS POST to its https: addresses. The day's counts are kept in "
     "Queue/TLSReports/DAY.json until sent (at most 3 days). zelmora-admin tls-reports send "
     "[DAY] sends at once. NO: nothing is sent and finished days are dropped."},
    {"TLSReportSender", "none: postmaster of DomainName",
     "The address TLS reports come from (From:, return path and contact-info); its domain "
     "should be one of the server's, so that the report is DKIM-signed."},
    {"DMARCReportSending", "YES",
     "YES: shortly after each UTC day ends, every domain whose DMARC record (_dmarc.DOMAIN, "
     "\"v=DMARC1; ... rua=mailto:...\") asks for aggregate reports gets the day's report (RFC "
     "7489): per sending address, identifiers and results, the messages from strangers that "
     "named the domain in From and how DMARC judged them, as gzipped XML by mail "
     "(DKIM-signed) to its mailto: addresses. An address with a size limit (\"!10m\") gets no "
     "larger report; an address in another organization gets one only when "
     "DOMAIN._report._dmarc.ITS-DOMAIN has a \"v=DMARC1\" TXT record. The counts are kept in "
     "Queue/DMARCReports/DAY.json until sent (at most 3 days). zelmora-admin dmarc-reports "
     "send [DAY] sends at once; DAY may be today (the report covers the day so far, and the "
     "round after midnight reports only what came later). NO: nothing is sent and finished "
     "days are dropped."},
    {"DMARCReportSender", "none: postmaster of DomainName",
     "The address DMARC aggregate reports come from (From:, return path and the report's "
     "email); its domain should be one of the server's, so that the report is DKIM-signed."},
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

std::vector<VSettingsFileReference> MakeFiles() {
  std::vector<VSettingsFileReference> files;
  files.push_back(
      {"Settings/Main.settings",
       "Settings > General and Settings > Queue & DNS",
       "The server's own settings, and those of the queue, the resolver and the "
       "dequeuer.",
       {VGeneralSettings::settingRules, VDNR::settingRules, VDANELookup::settingRules,
        VDNSUpdate::settingRules, tempFileSettingRules, VMessage::enqueuerSettingRules,
        VMessage::dequeuerSettingRules, VQueueFlow::settingRules, VTLSContext::settingRules,
        VLoginThrottle::settingRules, VLocal::sieveSettingRules, VClosedMailboxCache::settingRules,
        VACMERenewal::settingRules, VTLSReportSender::settingRules,
        VDMARCReportSender::settingRules, VDoctorSettings::settingRules},
       kMainKeys});
  AddModuleSettingsFiles(files);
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
  AddAccountSettingsFiles(files);
  return files;
}

}  // namespace

const std::vector<VSettingsFileReference>& SettingsFiles() {
  static const std::vector<VSettingsFileReference> files = MakeFiles();
  return files;
}
