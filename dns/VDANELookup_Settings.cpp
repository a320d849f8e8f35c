// "VDANELookup (Settings)": the validating resolvers of the main settings.

#include "dns/VDANELookup.h"

#include <mutex>

#include "core/VGeneralSettings.h"
#include "core/VSettings.h"

namespace {

struct VResolverList {
  std::mutex mutex;  // a leaf
  std::vector<VDNSServer> resolvers;
};

VResolverList& TheResolvers() {
  static VResolverList* list = new VResolverList();  // never destroyed: lookups may run at exit
  return *list;
}

}  // namespace

void VDANELookup::Init() {
  RegisterMainSettingsKeeper({"DANE", &VDANELookup::GetSettings, &VDANELookup::SetSettings});
}

std::vector<VDNSServer> VDANELookup::Resolvers() {
  VResolverList& list = TheResolvers();
  std::lock_guard<std::mutex> guard(list.mutex);
  return list.resolvers;
}

void VDANELookup::GetSettings(VSettings& settings) {
  const std::vector<VDNSServer> resolvers = Resolvers();
  if (resolvers.empty()) {
    return;
  }
  VSettingsArray texts;
  for (const VDNSServer& resolver : resolvers) {
    texts.emplace_back(DNSServerToString(resolver));
  }
  settings.addArray(std::move(texts), keyDNSSECValidatingResolvers);
}

bool VDANELookup::SetSettings(const VSettings& settings) {
  const VSettingsValue* value = settings.find(keyDNSSECValidatingResolvers);
  if (value == nullptr) {
    return true;
  }
  const std::optional<std::vector<std::string>> texts = DNSServerTexts(*value);
  if (!texts) {
    return false;
  }
  std::vector<VDNSServer> parsed;
  for (const std::string& text : *texts) {
    const std::optional<VDNSServer> resolver = ParseDNSServer(text);
    if (!resolver) {
      return false;  // half a list would trust a server nobody chose, or drop one chosen
    }
    if (parsed.size() < kResolversMax) {
      parsed.push_back(*resolver);
    }
  }
  VResolverList& list = TheResolvers();
  std::lock_guard<std::mutex> guard(list.mutex);
  list.resolvers = std::move(parsed);
  return true;
}
