// The "IPAddresses" settings page: the black list and the client hosts as texts, and the
// DNS black list. Both texts are read before either is installed, so a syntax error in one
// changes nothing at all; the shown text then marks the place of the error.

#include "web/VIPListsPage.h"

#include <optional>
#include <string>

#include "auth/VIPLists.h"
#include "core/VServer.h"
#include "core/VText.h"
#include "web/VPageRegistries.h"
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"
#include "web/VWebStream.h"

namespace {

constexpr const char* tPageName = "IPAddresses";
constexpr const char* keyBlackListed = "BlackListed";
constexpr const char* keyClientHosts = "ClientHosts";
constexpr const char* tSyntaxError = "Syntax Error";
constexpr int kRBLFieldSize = 20;
// A list text may be long, but not without end: the request itself is capped far below.
constexpr std::size_t kListTextMax = 60000;

VIPListsPage& ThePage() {
  static VIPListsPage page;
  return page;
}

bool registered = false;  // main thread only

struct VSubmittedList {
  std::optional<std::string> text;  // none when the form did not send the field
  bool valid = true;
  std::string shown;  // what the page shows: the text, marked at an error
};

VSubmittedList ReadSubmittedList(const VWebStream& stream, const char* key) {
  VSubmittedList list;
  list.text = stream.getParameterText(kListTextMax, key, 0);
  if (list.text) {
    std::size_t errorPosition = 0;
    list.valid = ReadIPList(*list.text, errorPosition).has_value();
    list.shown = list.valid ? *list.text : MarkIPListError(*list.text, errorPosition);
  }
  return list;
}

std::string_view ApplyForm(const VWebStream& stream, VSubmittedList& black,
                           VSubmittedList& clients) {
  black = ReadSubmittedList(stream, keyBlackListed);
  clients = ReadSubmittedList(stream, keyClientHosts);
  if (!black.valid || !clients.valid) {
    return tSyntaxError;
  }
  if (black.text) {
    (void)VIPLists::setBlackListedText(*black.text);
  }
  if (clients.text) {
    (void)VIPLists::setClientHostsText(*clients.text);
  }
  std::string domain = VIPLists::rblDomain();
  (void)stream.getStringParameter(VIPLists::keyRBLDomain, domain, kAddressStringMax + 1);
  bool useRBL = false;
  (void)stream.getBooleanParameter(VIPLists::keyUseRBL, useRBL);
  VIPLists::setRBL(useRBL, domain);
  return VIPLists::updateSettings().ok() ? UpdatedResultCode : std::string_view("failed to update");
}

}  // namespace

std::optional<VTemplate> VIPListsPage::webSettings(bool hasParameters, VWebStream& stream,
                                                   std::string_view /*document*/,
                                                   std::uint32_t* /*continueData*/) {
  std::optional<std::string_view> result;
  VSubmittedList black;
  VSubmittedList clients;
  if (hasParameters) {
    result = ApplyForm(stream, black, clients);
  }
  std::optional<VTemplate> page = stream.loadWebFile(tPageName, "html", "Settings");
  if (!page) {
    return std::nullopt;
  }
  const VTemplate domainField =
      FormHTMLStringField(VIPLists::keyRBLDomain, VIPLists::rblDomain(), false, kRBLFieldSize,
                          static_cast<int>(kAddressStringMax));
  page->substituteData(&domainField, 'N');
  const VTemplate useBox = FormHTMLCheckBox(VIPLists::keyUseRBL, 1, VIPLists::useRBL());
  page->substituteData(&useBox, 'D');
  page->substituteStringWithHTMLEscapes(black.text ? black.shown : VIPLists::blackListedText(),
                                        'B');
  page->substituteStringWithHTMLEscapes(clients.text ? clients.shown : VIPLists::clientHostsText(),
                                        'C');
  page->substituteHTMLResultCode(result);
  return page;
}

void VIPListsPage::init() {
  if (!registered && WebSettingsProcessors) {
    WebSettingsProcessors->insertObject(&ThePage(), tPageName, true);
    registered = true;
  }
}

void VIPListsPage::close() {
  if (registered && WebSettingsProcessors) {
    WebSettingsProcessors->removeObject(&ThePage());
  }
  registered = false;
}
