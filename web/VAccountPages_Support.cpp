#include "web/VAccountPages.h"

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"
#include "queue/VRFC822.h"
#include "web/VAccountPages_private.h"
#include "web/VWebStream.h"

namespace accountpages {

std::string_view PageArgument(std::string_view document, std::string_view page) {
  return document.size() > page.size() ? document.substr(page.size() + 1) : std::string_view();
}

std::shared_ptr<VDomain> DomainOfMarker(std::string_view marker) {
  if (marker.empty() || marker == VAccountPages::MainDomainWebMarker) {
    return VDomain::MainDomain();
  }
  return VDomain::FindDomain(marker);
}

std::string DomainMarker(const VDomain& domain) {
  return domain.isMain() ? std::string(VAccountPages::MainDomainWebMarker) : domain.name();
}

std::optional<std::pair<std::string_view, std::string_view>> SplitDomainAndAccount(
    std::string_view argument) {
  const std::size_t slash = argument.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(argument.substr(0, slash), argument.substr(slash + 1));
}

bool HasField(const VWebStream& stream, std::string_view key) {
  return stream.getParameterText(1, key, 0).has_value();
}

std::string FieldText(const VWebStream& stream, std::string_view key, std::size_t max) {
  return stream.getParameterText(max, key, 0).value_or(std::string());
}

void ShortenFilterFor(std::string& filter, std::string_view name) {
  while (!filter.empty() && !MatchFilter(name, filter)) {
    filter.pop_back();
  }
}

std::string ShortDateTime(std::uint32_t gmtSeconds) {
  std::string text;
  PutShortDateTimeInBuffer(gmtSeconds, localTimeDelta.load(), GetGMTTime(), text);
  return text;
}

bool MayChangeAccount(const VWebStream& stream, const VAccount& account) {
  return account.accessCodes().empty() || stream.loginHasAccess(VAccount::tMasterAccess);
}

std::optional<VTemplate> LoadPage(VWebStream& stream, std::string_view name) {
  return stream.loadWebFile(name, VAccountPages::HTMLSuffix, VAccountPages::AccountsWebFolder);
}

std::optional<VTemplate> JumpPage(VWebStream& stream, std::string_view name,
                                  std::initializer_list<std::pair<char, std::string_view>> codes) {
  std::optional<VTemplate> page = LoadPage(stream, name);
  if (page) {
    for (const auto& [key, text] : codes) {
      page->substituteStringWithHTMLEscapes(text, key);
    }
  }
  return page;
}

}  // namespace accountpages
