/*
 * Builds the host names to hold certificates for. The mail host name comes first. Then come the
 * prefixed names of each domain whose certificateNames is set, all lowered and with no repeats.
 * CertificateNames gathers the current domains for this, giving the main domain ServerDomainName
 * in place of its own name.
 */
#include "accounts/VCertificateNames.h"

#include <algorithm>
#include <memory>

#include "accounts/VDomain.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

namespace {

// Host names compare without regard to case (RFC 4343); a certificate holds them in lower case.
void AddOnce(std::vector<std::string>& names, std::string_view name) {
  std::string lower = LowerCased(name);
  // Lowering before the search makes names that differ only in case one entry. An empty name, such
  // as an unset mail host name, is left out.
  if (!lower.empty() && std::find(names.begin(), names.end(), lower) == names.end()) {
    names.push_back(std::move(lower));
  }
}

}  // namespace

std::vector<std::string> CertificateNamesFor(std::string_view mailHostName,
                                             const std::vector<VCertificateDomain>& domains) {
  std::vector<std::string> names;
  AddOnce(names, mailHostName);
  for (const VCertificateDomain& domain : domains) {
    // A domain with no name would give names like "autoconfig.", so it is skipped.
    if (!domain.certificateNames || domain.name.empty()) {
      continue;
    }
    for (const char* prefix : kCertificateNamePrefixes) {
      AddOnce(names, std::string(prefix) + "." + domain.name);
    }
  }
  return names;
}

std::vector<std::string> CertificateNames() {
  std::vector<VCertificateDomain> domains;
  for (const std::shared_ptr<VDomain>& domain : VDomain::AllDomains()) {
    domains.push_back({domain->isMain() ? ServerDomainName : domain->name(),
                       domain->options()->certificateNames});
  }
  return CertificateNamesFor(MailHostName(), domains);
}
