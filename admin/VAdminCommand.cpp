#include "admin/VAdminCommand.h"

#include <algorithm>
#include <filesystem>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <span>

#include "accounts/VAccount.h"
#include "accounts/VAccountNames.h"
#include "accounts/VDomain.h"
#include "admin/VBackup.h"
#include "admin/VSettingsReference.h"
#include "core/VBaseDirectoryLock.h"
#include "core/VFiles.h"
#include "core/VGeneralSettings.h"
#include "core/VServer.h"
#include "core/VSettingRule.h"
#include "core/VStartOptions.h"
#include "core/VUtilities_Text.h"

namespace fs = std::filesystem;

namespace {

struct VSettingChange {
  std::string key;
  std::string value;
};

constexpr const char* tMainDomainMark = "*";
// The domain of a login name "name[@domain]" and the account name; null for an unknown domain.
std::shared_ptr<VDomain> DomainOfLogin(std::string_view login, std::string& account) {
  const VLoginName split = SplitLoginName(login);
  account = std::string(split.account);
  return split.domain ? VDomain::FindDomain(*split.domain) : VDomain::MainDomain();
}

std::shared_ptr<VDomain> DomainByMark(std::string_view name) {
  return (name.empty() || name == tMainDomainMark) ? VDomain::MainDomain()
                                                   : VDomain::FindDomain(name);
}

// The changes of a "KEY=VALUE..." list, each value checked by its key's rule; the text for the
// person who typed them when a key is not among `rules` or a value breaks its rule.
VResult<std::vector<VSettingChange>> ReadSettingChanges(std::span<const std::string> texts,
                                                        std::span<const VSettingRule> rules,
                                                        std::string_view owner) {
  std::vector<VSettingChange> changes;
  for (const std::string& text : texts) {
    const std::size_t equals = text.find('=');
    const VSettingRule* rule =
        equals == std::string::npos ? nullptr : FindSettingRule(rules, text.substr(0, equals));
    if (rule == nullptr) {
      std::string keys;
      for (const VSettingRule& known : rules) {
        keys += (keys.empty() ? "" : ", ") + std::string(known.key);
      }
      return VStatus::Error("not a setting of " + std::string(owner) + ": " + text +
                            " (the settings are " + keys + ")");
    }
    const std::string value = text.substr(equals + 1);
    if (const VStatus checked = CheckSettingValue(*rule, value); !checked.ok()) {
      return checked;
    }
    changes.push_back({std::string(rule->key), value});
  }
  return changes;
}

}  // namespace

VAdminCommand::VAdminCommand(std::vector<std::string> arguments, std::istream& input,
                             std::ostream& out, std::ostream& err)
    : arguments_(std::move(arguments)), input_(input), out_(out), err_(err) {}

std::string VAdminCommand::Usage() {
  return "usage: zelmora-admin [--ZelmBase DIR] COMMAND [ARGUMENTS]\n"
         "       zelmora-admin --help | --version\n"
         "While a server runs on the base directory the command goes to it over its control\n"
         "socket and takes effect at once; otherwise it works on the files.\n"
         "  domains                               list the secondary domains\n"
         "  domain-create NAME | domain-rename OLD NEW | domain-remove NAME [--force]\n"
         "  domain-set DOMAIN KEY=VALUE...        (\"*\" is the main domain) MailToUnknown,\n"
         "                                        MailRerouteAddress, MailToAll, *LogLevel,\n"
         "                                        DKIMSelectors, DKIMSign, MaxMessagesPerDay,\n"
         "                                        MaxNewRecipientsPerDay, MaxRedirectsPerDay,\n"
         "                                        MaxAutoRepliesPerDay, CertificateNames,\n"
         "                                        MTASTSMode, TLSReportAddress,\n"
         "                                        DNSUpdateServer, DNSUpdateKeyName,\n"
         "                                        DNSUpdateKeyAlgorithm, DNSUpdateKeyFile,\n"
         "                                        DNSUpdateZone, DNSUpdateRecords,\n"
         "                                        DKIMRotation, DMARCReportAddress\n"
         "  accounts [DOMAIN]                     list the accounts of a domain\n"
         "  account-create NAME[@DOMAIN] [folder|mbox]\n"
         "  account-rename NAME[@DOMAIN] NEWNAME | account-remove NAME[@DOMAIN]\n"
         "  account-password NAME[@DOMAIN] [--hash]\n"
         "                                        reads the new password (or with --hash a\n"
         "                                        crypt(3) hash: yescrypt, SHA-512, bcrypt)\n"
         "                                        from standard input; stored as a hash\n"
         "  hash-passwords                        stores every clear password as a hash\n"
         "                                        (except where APOP is allowed)\n"
         "  account-set NAME[@DOMAIN] KEY=VALUE... AccountEnabled, LoginEnabled, RequireAPOP,\n"
         "                                        AllowAPOP, UseAppPassword, MaxAccountSize,\n"
         "                                        MaxMailboxes, RealName, SendAs,\n"
         "                                        MaxMessagesPerDay, MaxNewRecipientsPerDay,\n"
         "                                        MaxRedirectsPerDay, MaxAutoRepliesPerDay,\n"
         "                                        SpamToJunk\n"
         "  rights NAME[@DOMAIN] [+RIGHT|-RIGHT ...]  shows or changes the access rights\n"
         "                                        of a main-domain account: Master,\n"
         "                                        ServerSettings, Monitor, UserAccounts\n"
         "  queue                                 the queued messages and their recipients\n"
         "  queue delete ID... | queue retry ID...\n"
         "                                        deletes without reports, or makes due now;\n"
         "                                        needs the running server\n"
         "  dkim-keygen DOMAIN [--selector S] [--algorithm rsa|ed25519] [--inactive]\n"
         "                                        a new DKIM key (default selector zYYYYMM,\n"
         "                                        RSA 2048), active unless --inactive; prints\n"
         "                                        its record\n"
         "  dns-records [DOMAIN]                  the DNS records the domain (default the main\n"
         "                                        one) should publish, as zone-file lines\n"
         "  dns-check [DOMAIN]                    each record as the name servers answer it:\n"
         "                                        ok, missing or differs; exit code 0 when\n"
         "                                        MX, SPF, DKIM and DMARC are ok\n"
         "  doctor [DOMAIN] [--port25 DOMAIN]     the deliverability checks of the server and\n"
         "                                        the domain (default every domain): MX,\n"
         "                                        address, PTR, SPF, DKIM, DMARC, MTA-STS,\n"
         "                                        TLS-RPT, TLSA, certificate, block lists; a\n"
         "                                        line each with ok, warn or fail and the fix;\n"
         "                                        exit code 1 when one failed. --port25 also\n"
         "                                        tries port 25 of that domain's first MX\n"
         "  dns-update set-txt NAME VALUE... [--ttl N] | dns-update delete-txt NAME\n"
         "                                        replaces (TTL 60 unless given) or deletes\n"
         "                                        the TXT records of NAME by a dynamic update\n"
         "                                        to DNSUpdateServer, signed with its key\n"
         "  dns-publish DOMAIN [--spf] [--dmarc]  publishes the records the server keeps\n"
         "                                        current (DKIM, _mta-sts, _smtp._tls, TLSA)\n"
         "                                        by dynamic update now, and SPF and DMARC\n"
         "                                        when asked; reads each back\n"
         "  dkim-rotation DOMAIN [status]         the state of the DKIM key rotation\n"
         "  dkim-rotation DOMAIN step [--now T]   takes the rotation's step due now, or at T\n"
         "                                        (seconds or YYYY-MM-DDTHH:MM:SSZ): for\n"
         "                                        planning and tests\n"
         "  check-spf IP HELO MAIL-FROM           the SPF result for a client (none, neutral,\n"
         "                                        pass, fail, softfail, temperror, permerror)\n"
         "                                        and why; MAIL-FROM \"\" or \"<>\" checks HELO\n"
         "  check-message FILE --ip IP --helo NAME [--mail-from ADDR]\n"
         "                                        the Authentication-Results field the server\n"
         "                                        would add to that message from that client\n"
         "  sieve-check FILE                      checks a Sieve script: \"ok\" or the first\n"
         "                                        fault as \"line N: reason\"\n"
         "  certificates                          the TLS certificates: name, issuer, expiry,\n"
         "                                        source and next renewal\n"
         "  tls-reload                            the running server loads its certificate\n"
         "                                        files again (as on SIGHUP)\n"
         "  tls-reports send [DAY]                the running server sends the SMTP TLS\n"
         "                                        reports of DAY (YYYY-MM-DD) or of every\n"
         "                                        finished day now\n"
         "  dmarc-reports send [DAY]              the running server sends the DMARC\n"
         "                                        aggregate reports of DAY (YYYY-MM-DD, today:\n"
         "                                        so far) or of every finished day now\n"
         "  backup FILE                           a tar archive of the base, also while the\n"
         "                                        server runs\n"
         "  restore FILE                          into an empty base; refused while a server\n"
         "                                        runs on it\n"
         "  --settings-reference                  prints docs/settings.md (every settings key)\n";
}

int VAdminCommand::printSettingsReference() {
  const VResult<std::string> text = SettingsReferenceText(SettingsFiles());
  if (!text.ok()) {
    return fail("the settings tables and their descriptions differ:\n" + text.status().text());
  }
  out_ << text.value();
  return kOK;
}

int VAdminCommand::fail(std::string_view text) {
  err_ << "zelmora-admin: " << text << "\n";
  return kFailed;
}

int VAdminCommand::refuseValue(std::string_view text) {
  err_ << "zelmora-admin: " << text << "\n";
  return kUsage;
}

int VAdminCommand::refuseCommandLine(std::string_view problem) {
  err_ << "zelmora-admin: " << problem << "\n" << Usage();
  return kUsage;
}

int VAdminCommand::run(const char* environmentBase, std::string_view hostName) {
  std::vector<std::string> args = arguments_;
  std::optional<std::string> base;
  if (environmentBase != nullptr && environmentBase[0] != '\0') {
    base = environmentBase;
  }
  // The options stand before the command; "--help" and "--version" answer without a base
  // directory.
  while (!args.empty() && args.front().starts_with("-")) {
    const std::string option = args.front();
    args.erase(args.begin());
    if (option == "--help") {
      out_ << Usage();
      return kOK;
    }
    if (option == "--settings-reference") {
      return printSettingsReference();
    }
    if (option == "--version") {
      out_ << "zelmora-admin " << serverVersShort << "\n";
      return kOK;
    }
    if (option != "--ZelmBase") {
      return refuseCommandLine("unknown option '" + option + "'");
    }
    if (args.empty()) {
      return refuseCommandLine("--ZelmBase needs a directory");
    }
    base = args.front();
    args.erase(args.begin());
  }
  if (args.empty()) {
    return refuseCommandLine("no command given");
  }
  if (args.size() == 2 && args[0] == "sieve-check") {
    return checkSieveScript(args[1]);
  }
  std::error_code error;
  const fs::path current = fs::current_path(error);
  base_ = StandardizeBasePath(base.value_or(std::string(tDefaultBaseDirectory)),
                              error ? "/" : current.string());
  // A restore fills a new base directory; a backup runs beside a running server. Neither
  // takes the lock below for the whole command.
  if (args.size() == 2 && args[0] == "restore") {
    const VStatus restored = RestoreBackup(args[1], base_);
    return restored.ok() ? kOK : fail(restored.text());
  }
  if (!IsDirectory(base_)) {
    return fail("no base directory at " + base_);
  }
  if (args.size() == 2 && args[0] == "backup") {
    const VStatus written = WriteBackup(base_, args[1]);
    return written.ok() ? kOK : fail(written.text());
  }
  // Held to the end: a server starting meanwhile finds the directory taken. A server that
  // holds it already applies the command itself.
  VResult<VBaseDirectoryLock> lock = VBaseDirectoryLock::Acquire(base_);
  if (!lock.ok()) {
    return runOnServer(args);
  }
  const std::string command = args.front();
  args.erase(args.begin());
  // The server's main domain name and public address, as it would read them at start.
  std::string mainDomainName(hostName);
  const std::string mainPath =
      JoinPath(JoinPath(base_, "Settings"),
               std::string(VGeneralSettings::tMainSettingsName) + "." + settingsExtension);
  if (FileExists(mainPath)) {
    VResult<VSettings> stored = LoadSettingsFile(mainPath);
    if (stored.ok()) {
      mainSettings_ = std::move(stored.value());
      (void)VGeneralSettings::applySettings(*mainSettings_);
      if (!ServerDomainName.empty()) {
        mainDomainName = ServerDomainName;
      }
    }
  }
  if (ServerDomainName.empty()) {
    ServerDomainName = mainDomainName;
  }
  const VStatus started = VAccount::Init(base_, mainDomainName);
  if (!started.ok()) {
    return fail(started.text());
  }
  const int result = dispatch(command, args);
  VAccount::Close();
  return result;
}

int VAdminCommand::dispatch(const std::string& command, const std::vector<std::string>& args) {
  const std::size_t n = args.size();
  if (command == "domains" && n == 0) {
    return listDomains();
  }
  if (command == "domain-create" && n == 1) {
    const VStatus status = VDomain::CreateDomain(args[0]);
    return status.ok() ? kOK : fail(status.text());
  }
  if (command == "domain-rename" && n == 2) {
    const VStatus status = VDomain::RenameDomain(args[0], args[1]);
    return status.ok() ? kOK : fail(status.text());
  }
  if (command == "domain-remove" && (n == 1 || (n == 2 && args[1] == "--force"))) {
    const VStatus status = VDomain::RemoveDomain(args[0], n == 1);
    return status.ok() ? kOK : fail(status.text());
  }
  if (command == "domain-set" && n >= 2) {
    return setDomainOptions(args);
  }
  if (command == "accounts" && n <= 1) {
    return listAccounts(args);
  }
  if (command == "account-create" && (n == 1 || n == 2)) {
    return createAccount(args);
  }
  if (command == "account-rename" && n == 2) {
    return renameAccount(args);
  }
  if (command == "account-remove" && n == 1) {
    return removeAccount(args);
  }
  if (command == "account-password" && (n == 1 || (n == 2 && args[1] == "--hash"))) {
    return setPassword(args);
  }
  if (command == "hash-passwords" && n == 0) {
    return hashPasswords();
  }
  if (command == "account-set" && n >= 2) {
    return setAccountOptions(args);
  }
  if (command == "rights" && n >= 1) {
    return changeRights(args);
  }
  if (command == "dkim-keygen" && n >= 1) {
    return generateDKIMKey(args);
  }
  if (command == "dns-records" && n <= 1) {
    return printDNSRecords(args);
  }
  if (command == "dns-check" && n <= 1) {
    return checkDNSRecords(args);
  }
  if (command == "doctor" && n <= 3) {
    return runDoctor(args);
  }
  if (command == "dns-update" && n >= 2) {
    return updateDNS(args);
  }
  if (command == "dns-publish" && n >= 1) {
    return publishDNS(args);
  }
  if (command == "dkim-rotation" && n >= 1) {
    return rotateDKIM(args);
  }
  if (command == "check-spf" && n == 3) {
    return checkSPF(args);
  }
  if (command == "check-message" && n >= 1) {
    return checkMessage(args);
  }
  if (command == "tls-reload" && n == 0) {
    return reloadTLS();
  }
  if (command == "certificates" && n == 0) {
    return listCertificates();
  }
  if (command == "tls-reports" && n >= 1 && n <= 2 && args[0] == "send") {
    return sendTLSReports(args);
  }
  if (command == "dmarc-reports" && n >= 1 && n <= 2 && args[0] == "send") {
    return sendDMARCReports(args);
  }
  if (command == "queue" && n == 0) {
    return showQueue();
  }
  if (command == "queue" && n >= 2 && (args[0] == "delete" || args[0] == "retry")) {
    return actOnQueue(args);
  }
  return refuseCommandLine("unknown command or wrong arguments: " + command);
}

int VAdminCommand::listDomains() {
  std::int32_t total = 0;
  for (const std::string& name : VDomain::ListDomains({}, total)) {
    out_ << name << "\n";
  }
  return kOK;
}

int VAdminCommand::listAccounts(const std::vector<std::string>& args) {
  const std::shared_ptr<VDomain> domain = DomainByMark(args.empty() ? "" : args[0]);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  std::int32_t count = std::numeric_limits<std::int32_t>::max();
  std::vector<VAccountListEntry> entries = domain->listAccounts({}, count, false);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const VAccountListEntry& entry : entries) {
    const std::string type = VAccount::AccountTypeOfPath(entry.fileName);
    out_ << entry.name << "\t" << (type == VAccount::FolderAccountExtension ? "folder" : "mbox")
         << "\n";
  }
  return kOK;
}

int VAdminCommand::createAccount(const std::vector<std::string>& args) {
  std::string name;
  const std::shared_ptr<VDomain> domain = DomainOfLogin(args[0], name);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  std::string type = VAccount::FolderAccountExtension;
  if (args.size() == 2) {
    if (args[1] == "mbox") {
      type = VAccount::UnixMailboxExtension;
    } else if (args[1] != "folder") {
      return refuseCommandLine("the account type is folder or mbox, not '" + args[1] + "'");
    }
  }
  const VStatus status = domain->createAccount(name, type);
  return status.ok() ? kOK : fail(status.text());
}

int VAdminCommand::renameAccount(const std::vector<std::string>& args) {
  std::string name;
  const std::shared_ptr<VDomain> domain = DomainOfLogin(args[0], name);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  const VStatus status = domain->renameAccount(name, args[1]);
  return status.ok() ? kOK : fail(status.text());
}

int VAdminCommand::removeAccount(const std::vector<std::string>& args) {
  std::string name;
  const std::shared_ptr<VDomain> domain = DomainOfLogin(args[0], name);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  const VStatus status = domain->removeAccount(name);
  return status.ok() ? kOK : fail(status.text());
}

int VAdminCommand::setAccountOptions(const std::vector<std::string>& args) {
  // Every value is checked before the account is opened: one bad value writes nothing.
  const VResult<std::vector<VSettingChange>> changes =
      ReadSettingChanges(std::span(args).subspan(1), VAccount::settingRules, "an account");
  if (!changes.ok()) {
    return refuseValue(changes.status().text());
  }
  VResult<VAccountHandle> account = VDomain::OpenAccount(args[0], nullptr);
  if (!account.ok()) {
    return fail(account.status().text());
  }
  const bool written = account.value()->modifyOptions([&changes](VSettings& settings) {
    for (const VSettingChange& change : changes.value()) {
      settings.addString(change.value, change.key);
    }
  });
  return written ? kOK : fail("failed to write the account settings");
}

int VAdminCommand::setDomainOptions(const std::vector<std::string>& args) {
  const VResult<std::vector<VSettingChange>> changes =
      ReadSettingChanges(std::span(args).subspan(1), VDomain::settingRules, "a domain");
  if (!changes.ok()) {
    return refuseValue(changes.status().text());
  }
  const std::shared_ptr<VDomain> domain = DomainByMark(args[0]);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  VSettings settings = *domain->options()->settings;
  for (const VSettingChange& change : changes.value()) {
    settings.addString(change.value, change.key);
  }
  const VStatus status = domain->updateOptions(settings);
  return status.ok() ? kOK : fail(status.text());
}
