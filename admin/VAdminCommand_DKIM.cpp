// "VAdminCommand (DKIM)": "dkim-keygen DOMAIN [--selector S] [--algorithm rsa|ed25519]
// [--inactive]" makes a new DKIM key for a domain and prints the record to publish.

#include "admin/VAdminCommand.h"

#include <ctime>
#include <ostream>

#include "accounts/VDomain.h"
#include "dns/VDNSRecords.h"
#include "mailauth/VDKIMKey.h"

namespace {

// "z" and the year and month (UTC): a new key each month or so gets a selector of its own,
// and the name says how old a key is when it is time to rotate it.
std::string DatedSelector() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  return std::strftime(text, sizeof text, "z%Y%m", &utc) > 0 ? text : "z";
}

}  // namespace

int VAdminCommand::generateDKIMKey(const std::vector<std::string>& args) {
  std::string selector = DatedSelector();
  VDKIMAlgorithm algorithm = VDKIMAlgorithm::kRSA;
  bool inactive = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    const bool hasValue = i + 1 < args.size();
    if (option == "--inactive") {
      inactive = true;
    } else if (option == "--selector" && hasValue) {
      selector = args[++i];
      if (!VDomain::CheckDKIMSelector(selector)) {
        return refuseValue("a selector has letters, digits, '-', '_' and inner dots, at most 63: " +
                           selector);
      }
    } else if (option == "--algorithm" && hasValue) {
      const std::string& name = args[++i];
      if (name != "rsa" && name != "ed25519") {
        return refuseValue("the algorithm is rsa or ed25519, not '" + name + "'");
      }
      algorithm = name == "rsa" ? VDKIMAlgorithm::kRSA : VDKIMAlgorithm::kEd25519;
    } else {
      return refuseCommandLine("dkim-keygen: unknown option or missing value: " + option);
    }
  }
  const std::shared_ptr<VDomain> domain =
      args[0] == "*" ? VDomain::MainDomain() : VDomain::FindDomain(args[0]);
  if (domain == nullptr) {
    return fail("unknown secondary domain name");
  }
  const VResult<std::string> record = VDomain::GenerateDKIMKey(
      domain->isMain() ? std::string_view() : std::string_view(domain->name()), selector, algorithm,
      inactive);
  if (!record.ok()) {
    return fail(record.status().text());
  }
  out_ << ZoneFileLine(DKIMRecord(domain->dkimDomainName(), selector, record.value())) << "\n";
  err_ << "zelmora-admin: publish the record above; the selector " << selector
       << (inactive ? " is inactive until it is added to DKIMSelectors"
                    : " is active (DKIMSelectors) and signs from now on: receivers can verify "
                      "its signatures once the record is published")
       << "\n";
  return kOK;
}
