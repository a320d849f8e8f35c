// "VDomain (DNS)": what a domain's DNS records are made of.

#include "accounts/VDomain.h"

#include <algorithm>

#include "accounts/VDKIMRotation.h"
#include "core/VFiles.h"
#include "core/VGeneralSettings.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

VDomainDNSFacts VDomain::dnsFacts() const {
  VDomainDNSFacts facts;
  facts.domain =
      LowerCased(isMain() ? std::string_view(ServerDomainName) : std::string_view(name_));
  // Mail programs and servers are sent to MailHostName: the domain's own address need not
  // lead to this server.
  facts.hostName = LowerCased(MailHostName());
  facts.publicAddress = VGeneralSettings::publicAddress();
  facts.services = ConfiguredMailServices();
  const std::vector<std::string>& active = options()->dkimSelectors;
  for (const std::string& selector : active) {
    facts.dkim.push_back({selector, dkimPublicRecord(selector)});
  }
  // A rotation under way publishes its next key ahead and keeps the old one a while.
  const VDKIMRotationState rotation = LoadDKIMRotationState(*this);
  const auto isActive = [&active](const std::string& selector) {
    return std::find(active.begin(), active.end(), selector) != active.end();
  };
  if (rotation.phase == VDKIMRotationPhase::kNextKey && !isActive(rotation.next)) {
    facts.dkim.push_back({rotation.next, dkimPublicRecord(rotation.next), true, false});
  }
  for (const std::string& selector : rotation.old) {
    if (!isActive(selector)) {
      facts.dkim.push_back({selector, dkimPublicRecord(selector), false, true});
    }
  }
  for (const std::string& selector : rotation.retired) {
    if (!isActive(selector) && selector != rotation.next) {
      facts.retiredDKIMSelectors.push_back(selector);
    }
  }
  const VMailHostKeys keys = MailHostKeys();
  facts.hostKey = keys.current;
  facts.nextHostKey = keys.next;
  if (const std::optional<std::string> policy = mtaSTSPolicy(facts.hostName)) {
    facts.mtaSTSPolicyId = MTASTSPolicyId(*policy);
  }
  facts.tlsReportAddress = options()->tlsReportAddress;
  facts.dmarcReportAddress = options()->dmarcReportAddress;
  return facts;
}

std::optional<std::string> VDomain::mtaSTSPolicy() const {
  return mtaSTSPolicy(LowerCased(MailHostName()));
}

// The policy names every host the MX records send mail to; the records name MailHostName
// alone, so that is the one mx line.
std::optional<std::string> VDomain::mtaSTSPolicy(const std::string& mxHost) const {
  const VMTASTSMode mode = options()->mtaSTSMode;
  if (mode == VMTASTSMode::kNone) {
    return std::nullopt;
  }
  return MTASTSPolicyText(mode, {mxHost}, VGeneralSettings::mtaSTSMaxAge());
}

std::string VDomain::dkimPublicRecord(std::string_view selector) const {
  const std::optional<std::string> pem = ReadWholeFile(dkimKeyPath(selector));
  if (!pem) {
    log(kLogFailures, "DKIM selector %s has no key file", std::string(selector));
    return {};
  }
  const VResult<std::shared_ptr<const VDKIMKey>> key = VDKIMKey::FromPrivatePEM(*pem);
  const VResult<std::string> record =
      key.ok() ? key.value()->publicRecord() : VResult<std::string>(key.status());
  if (!record.ok()) {
    log(kLogFailures, "DKIM key of selector %s cannot be read: %s", std::string(selector),
        record.status().text());
    return {};
  }
  return record.value();
}

VDNSUpdateSettings VDomain::dnsUpdateSettings() const {
  return VDNSUpdate::ResolveSettings(VDNSUpdate::MainSettings(), options()->dnsUpdate);
}
