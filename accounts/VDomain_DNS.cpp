// "VDomain (DNS)": what a domain's DNS records are made of.

#include "accounts/VDomain.h"

#include "core/VGeneralSettings.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

VDomainDNSFacts VDomain::dnsFacts() const {
  VDomainDNSFacts facts;
  facts.domain =
      LowerCased(isMain() ? std::string_view(ServerDomainName) : std::string_view(name_));
  facts.hostName = LowerCased(ServerDomainName);
  facts.publicAddress = VGeneralSettings::publicAddress();
  facts.services = ConfiguredMailServices();
  return facts;
}
