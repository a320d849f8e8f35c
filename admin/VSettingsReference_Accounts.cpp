// The settings reference of the domains' and the accounts' files. See
// VSettingsReference_Files.cpp for the rest of the document.

#include "admin/VSettingsReference.h"

#include "access/VIMAPInput.h"
#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "admin/VSettingsReference_private.h"

namespace {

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
    {"CertificateNames", "NO",
     "YES: the domain's autoconfig.DOMAIN, autodiscover.DOMAIN and mta-sts.DOMAIN join "
     "MailHostName in the names the server's certificates should cover (the names mail "
     "programs and other servers look up by the domain alone; point them at the server "
     "first)."},
    {"MTASTSMode", "\"none\"",
     "The MTA-STS policy (RFC 8461) the domain publishes for the servers that send to it: "
     "\"testing\" (senders report TLS failures but still deliver) or \"enforce\" (senders "
     "deliver only over TLS to a verified MailHostName). The user web server then answers "
     "https://mta-sts.DOMAIN/.well-known/mta-sts.txt (mx: MailHostName, max_age: "
     "MTASTSMaxAge), and zelmora-admin dns-records proposes the _mta-sts.DOMAIN TXT record "
     "with the policy's id and mta-sts.DOMAIN as an alias of MailHostName. Set "
     "CertificateNames to YES so that mta-sts.DOMAIN gets a certificate. \"none\": no policy "
     "(the path answers 404)."},
    {"TLSReportAddress", "none",
     "An address of the domain that receives the SMTP TLS reports (RFC 8460) other servers "
     "send about their TLS sessions with it: zelmora-admin dns-records then proposes the "
     "_smtp._tls.DOMAIN TXT record \"v=TLSRPTv1; rua=mailto:ADDRESS\". Reports delivered to "
     "the address are kept in its mailbox as any mail, and their counts (sessions by policy, "
     "failures by type and sending server) are summarised per day in the domain's folder "
     "(TLSReports/DAY.json) and shown on the domain's page."},
    {"DMARCReportAddress", "none: postmaster of the domain in the proposed record",
     "An address of the domain that receives the DMARC aggregate reports (RFC 7489) other "
     "receivers send about the mail they got in the domain's name: zelmora-admin dns-records "
     "then proposes \"rua=mailto:ADDRESS\" in the _dmarc.DOMAIN TXT record, and dns-check "
     "says when the published record's rua does not name it. Reports delivered to the address "
     "(XML, gzip or zip; DTDs, entities, oversize and zip bombs refused and logged) are kept in "
     "its mailbox as any mail, and summarised per day (the report's begin, UTC) in the domain's "
     "folder (DMARCReports/DAY.json, 120 days kept): per reporter and sending address the "
     "messages, SPF, DKIM and aligned DMARC passes and failures and the dispositions. The "
     "domain's page shows them, marking the addresses that are not this server's "
     "(PublicAddress, the machine's interfaces and the main domain's addresses): mail in the "
     "domain's name sent from elsewhere."},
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
    {"DNSUpdateServer", "the main DNSUpdateServer",
     "The primary name server of the domain's zone for dynamic updates, when it is not the "
     "main one. A domain that sets it takes the key settings below from its own settings "
     "alone; otherwise each of them it sets replaces the main one."},
    {"DNSUpdateKeyName", "the main DNSUpdateKeyName", "The TSIG key the domain's updates use."},
    {"DNSUpdateKeyAlgorithm", "the main DNSUpdateKeyAlgorithm (hmac-sha256)",
     "The algorithm of that key: hmac-sha256, hmac-sha512 or hmac-sha1."},
    {"DNSUpdateKeyFile", "the main DNSUpdateKeyFile",
     "The file holding that key's secret (absolute, or under the base directory)."},
    {"DNSUpdateZone", "the main DNSUpdateZone",
     "The zone the domain's updates go to; empty: found through the resolver."},
    {"DNSUpdateRecords", "NO",
     "YES: the server keeps the records it owns current by dynamic update: the DKIM TXT "
     "records (the active selectors, a rotation's next and old ones), _mta-sts and "
     "_smtp._tls, and the TLSA records of MailHostName on port 25 when that name lies in the "
     "domain. Each differing set is replaced and read back, at start, after a change of the "
     "domain's settings and hourly (\"dns: published NAME TYPE\" or \"dns: update of NAME "
     "refused: REASON\" in the log). Needs a DNSUpdateServer of the domain or the main one. "
     "SPF and DMARC are published only by zelmora-admin dns-publish DOMAIN --spf --dmarc."},
    {"DKIMRotation", "0 (no rotation)",
     "Months between DKIM key rotations: the next key is made (selector "
     "\"zelmora-YYYYMM\"), published by update with DNSUpdateRecords (otherwise shown by "
     "zelmora-admin dns-records), and signs once a lookup sees its record and two TTLs "
     "passed (it then signs alone: every selector that signed before retires); the old "
     "records stay a week, then are withdrawn and their keys dropped. The state is "
     "kept in DKIMRotation.state in the domain's folder; zelmora-admin dkim-rotation DOMAIN "
     "shows it."},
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

}  // namespace

void AddAccountSettingsFiles(std::vector<VSettingsFileReference>& files) {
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
}
