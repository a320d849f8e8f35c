// "DomainRemove/<name>": asks to confirm, then removes a secondary domain (only when it has
// no accounts, if "IfEmpty" is checked).

#include <string>

#include "accounts/VDomain.h"
#include "web/VAccountPages.h"
#include "web/VAccountPages_private.h"
#include "web/VWebStream.h"

std::optional<VTemplate> VDomainRemoveWeb::webSettings(bool hasParameters, VWebStream& stream,
                                                       std::string_view document,
                                                       std::uint32_t* /*continueData*/) {
  using namespace accountpages;
  const std::string_view marker = PageArgument(document, VAccountPages::tDomainRemovePage);
  const std::shared_ptr<VDomain> domain = DomainOfMarker(marker);
  if (!domain || domain->isMain()) {
    return std::nullopt;
  }
  const std::string name = domain->name();
  std::optional<std::string> result;
  if (hasParameters && HasField(stream, "Remove")) {
    bool emptyOnly = false;
    (void)stream.getBooleanParameter("IfEmpty", emptyOnly);
    const VStatus removed = VDomain::RemoveDomain(name, emptyOnly);
    if (removed.ok()) {
      return JumpPage(stream, "DomainDeleted", {{'N', name}});
    }
    result = removed.text();
  }
  std::optional<VTemplate> page = LoadPage(stream, VAccountPages::tDomainRemovePage);
  if (page) {
    page->substituteStringWithHTMLEscapes(name, 'N');
    page->substituteHTMLResultCode(result);
  }
  return page;
}
