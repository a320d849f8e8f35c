// How a local address of a domain is routed: to an account's queue, to every account
// ("all" and "*"), to another address, or refused.

#include "accounts/VDomain.h"

#include "core/VServer.h"
#include "core/VText.h"

VRouteResult VDomain::routeToDomain(std::string& domain, std::string& localName) const {
  const std::shared_ptr<const Options> options = this->options();
  if (options->actionForAll != AllAction::kRejected &&
      (localName == accountAllName || localName == "*")) {
    localName = "*";
    return composeLocalRoute(domain, localName);
  }
  // "*" names the distribution queue: nobody may address it otherwise.
  if (!localName.empty() && localName.front() == '*') {
    return VRouteResult::Error(tUnknownLocalAccountError);
  }
  if (options->actionForUnknown != UnknownAction::kAcceptedAndBounced &&
      !accountExists(localName)) {
    switch (options->actionForUnknown) {
      case UnknownAction::kDiscarded:
        domain.clear();
        localName = tBlackHole;
        return VRouteResult::RouteAgain();
      case UnknownAction::kReroutedTo:
        if (!options->routeForUnknown.empty()) {
          localName = options->routeForUnknown;
          domain.clear();
          return VRouteResult::RouteAgain();
        }
        break;
      case UnknownAction::kRejected:
      case UnknownAction::kAcceptedAndBounced:
        break;
    }
    return VRouteResult::Error(tUnknownLocalAccountError);
  }
  return composeLocalRoute(domain, localName);
}

VRouteResult VDomain::composeLocalRoute(std::string& domain, std::string& localName) const {
  if (isMain()) {
    domain = localName;
  } else {
    if (localName.size() + 1 + name_.size() > kAddressStringMax) {
      return VRouteResult::Error(tUnknownLocalAccountError);
    }
    domain = localName + "@" + name_;
  }
  localName.clear();
  return VRouteResult::Accepted();
}
