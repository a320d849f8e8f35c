// "VAdminCommand (DNS)": the DNS records a domain should publish, and a check of them.

#include "admin/VAdminCommand.h"

#include <ostream>

#include "accounts/VDomain.h"
#include "admin/VMailServices.h"
#include "core/VServer.h"
#include "dns/VDNR.h"
#include "dns/VDNSRecords.h"

namespace {

std::shared_ptr<VDomain> NamedDomain(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "*") {
    return VDomain::MainDomain();
  }
  return VDomain::FindDomain(args[0]);
}

}  // namespace

void VAdminCommand::useStoredSettings() {
  if (!live_) {
    SetMailServicesSource(
        [base = base_] { return StoredMailServices(JoinPath(base, "Settings")); });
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
  const std::vector<VDNSRecord> records = DomainDNSRecords(domain->dnsFacts());
  const std::vector<VDNSCheckResult> results = CheckDNSRecords(records);
  if (ownResolver) {
    VDNR::close();
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    out_ << DNSCheckLine(records[i], results[i]) << "\n";
  }
  if (!RequiredDNSRecordsOK(records, results)) {
    err_ << "zelmora-admin: a required record (MX, SPF, DKIM or DMARC) is not as proposed\n";
    return kFailed;
  }
  return kOK;
}
