// "VAdminCommand (DNS)": the DNS records a domain should publish, a check of them, and the
// dynamic updates an administrator tries the update settings with.

#include "admin/VAdminCommand.h"

#include <algorithm>
#include <ostream>

#include "accounts/VDomain.h"
#include "admin/VMailServices.h"
#include "core/VServer.h"
#include "dns/VDNR.h"
#include "dns/VDNSRecords.h"
#include "dns/VDNSUpdate.h"
#include "net/VTLSContext.h"

namespace {

std::shared_ptr<VDomain> NamedDomain(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "*") {
    return VDomain::MainDomain();
  }
  return VDomain::FindDomain(args[0]);
}

// The TTL of records set by hand: short, as the ACME client's challenge records are.
constexpr std::uint32_t kDefaultUpdateTTL = 60;

// A TTL as typed: decimal digits only, at most 2^31 - 1 (RFC 2181 8).
std::optional<std::uint32_t> ParseTTL(std::string_view text) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::uint64_t value = std::stoull(std::string(text));
  if (value > 0x7FFFFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void VAdminCommand::useStoredSettings() {
  if (!live_) {
    SetMailServicesSource(
        [base = base_] { return StoredMailServices(JoinPath(base, "Settings")); });
    SetMailHostKeysSource([base = base_, settings = mainSettings_] {
      auto [current, next] = StoredMailHostKeys(base, settings);
      return VMailHostKeys{std::move(current), std::move(next)};
    });
  }
}

bool VAdminCommand::startOwnResolver() {
  if (live_ || VDNR::isRunning()) {
    return false;
  }
  // The resolver the server would use: "DNSServers" and "DNSTimeout" of Main.settings.
  VDNR::initialize();
  if (mainSettings_) {
    (void)VDNR::setSettings(*mainSettings_);
  }
  return true;
}

int VAdminCommand::printDNSRecords(const std::vector<std::string>& args) {
  const std::shared_ptr<VDomain> domain = NamedDomain(args);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  useStoredSettings();
  const VDomainDNSFacts facts = domain->dnsFacts();
  out_ << ZoneFileText(facts.domain, DomainDNSRecords(facts));
  return kOK;
}

int VAdminCommand::checkDNSRecords(const std::vector<std::string>& args) {
  const std::shared_ptr<VDomain> domain = NamedDomain(args);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  useStoredSettings();
  const bool ownResolver = startOwnResolver();
  if (!VDNR::isRunning()) {
    return fail("the DNS resolver is not running");
  }
  const VDomainDNSFacts facts = domain->dnsFacts();
  const std::vector<VDNSRecord> records = DomainDNSRecords(facts);
  const std::vector<VDNSCheckResult> results = CheckDNSRecords(records);
  if (ownResolver) {
    VDNR::close();
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    out_ << DNSCheckLine(records[i], results[i]) << "\n";
  }
  // The policy the records announce, fetched as a sender fetches it (without a server, with
  // the "TLSTrustFile" of Main.settings).
  if (const std::optional<std::string> policy = domain->mtaSTSPolicy()) {
    if (!live_ && mainSettings_) {
      (void)VTLSContext::SetSettings(*mainSettings_);
    }
    out_ << DNSCheckLine(MTASTSPolicyRow(facts.domain), CheckMTASTSPolicy(facts.domain, *policy))
         << "\n";
  }
  if (!RequiredDNSRecordsOK(records, results)) {
    err_ << "zelmora-admin: a required record (MX, SPF, DKIM or DMARC) is not as proposed\n";
    return kFailed;
  }
  return kOK;
}

bool VAdminCommand::useStoredUpdateSettings() {
  if (live_) {
    return true;
  }
  // A domain's own key file, when relative, lies under the base directory as for the server.
  if (BaseDirectoryName.empty()) {
    BaseDirectoryName = base_;
  }
  // The settings the server would use, its key file found under the base directory.
  VSettings settings = mainSettings_.value_or(VSettings());
  std::string keyFile;
  (void)settings.getString(keyFile, VDNSUpdate::ruleDNSUpdateKeyFile);
  if (!keyFile.empty() && keyFile.front() != '/') {
    settings.addString(JoinPath(base_, keyFile), VDNSUpdate::keyDNSUpdateKeyFile);
  }
  if (!VDNSUpdate::SetSettings(settings)) {
    (void)fail("the DNS update settings of Main.settings are not valid");
    return false;
  }
  return true;
}

int VAdminCommand::updateDNS(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::uint32_t ttl = kDefaultUpdateTTL;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ttl" && i + 1 < args.size()) {
      const std::optional<std::uint32_t> parsed = ParseTTL(args[++i]);
      if (!parsed) {
        return refuseValue("--ttl needs a number of seconds from 0 to 2147483647");
      }
      ttl = *parsed;
    } else {
      words.push_back(args[i]);
    }
  }
  const bool set = !words.empty() && words[0] == "set-txt" && words.size() >= 3;
  const bool remove = !words.empty() && words[0] == "delete-txt" && words.size() == 2;
  if (!set && !remove) {
    return refuseCommandLine("dns-update needs set-txt NAME VALUE... or delete-txt NAME");
  }
  if (!useStoredUpdateSettings()) {
    return kFailed;
  }
  const bool ownResolver = startOwnResolver();
  const std::vector<std::string> values(words.begin() + 2, words.end());
  const VStatus status =
      set ? VDNSUpdate::SetTXT(words[1], ttl, values) : VDNSUpdate::DeleteTXT(words[1]);
  if (ownResolver) {
    VDNR::close();
  }
  if (!status.ok()) {
    return fail(status.text());
  }
  out_ << (set ? "set" : "deleted") << " TXT " << words[1] << "\n";
  return kOK;
}
