#include "smtp/VSMTPSender.h"

#include <algorithm>

#include "core/VSettings.h"
#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"

namespace {

void AddAddresses(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(", \t");
    if (start == std::string_view::npos) {
      return;
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(", \t"), text.size());
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

}  // namespace

std::vector<std::string> ReadSendAsAddresses(const VSettingsValue& value) {
  std::vector<std::string> addresses;
  if (const std::string* text = value.asString()) {
    AddAddresses(*text, addresses);
  } else if (const VSettingsArray* array = value.asArray()) {
    for (const VSettingsValue& item : *array) {
      if (const std::string* itemText = item.asString()) {
        AddAddresses(*itemText, addresses);
      }
    }
  }
  return addresses;
}

bool IsOwnAddress(const VOwnAddresses& own, std::string_view localName, std::string_view domainName,
                  const std::function<std::string(std::string_view)>& destination) {
  if (own.anyone) {
    return true;
  }
  std::string address(localName);
  if (!domainName.empty()) {
    address += '@';
    address += domainName;
  }
  for (const std::string& allowed : own.sendAs) {
    if (EqualStringsNoCase(allowed, address)) {
      return true;
    }
  }
  if (!EqualStringsNoCase(localName, own.accountName)) {
    return false;
  }
  // A name of the account's domain is its own name, or one the administrator redirects to
  // it; the redirections are followed as the router follows them.
  return EqualStringsNoCase(destination(domainName), own.domainName);
}

std::optional<std::string> ForeignSenderFields(std::string_view headers,
                                               const VOwnAddressCheck& isOwn) {
  for (const std::string_view name : {tRFCFrom, tRFCSender, tRFCResentFrom, tRFCResentSender}) {
    const VHeaderAddresses found = ReadHeaderAddresses(headers, name);
    if (!found.list.complete) {
      return std::string(name) + ": field is not a list of addresses";
    }
    bool any = false;
    bool own = true;
    for (const VListedAddress& entry : found.list.entries) {
      if (entry.kind == VListedAddress::Kind::kMailbox) {
        any = true;
        own = own && isOwn(entry.localPart, entry.domain);
      }
    }
    // RFC 5322 3.6: exactly one From field; a reader shows one of several, any of them.
    if (name == tRFCFrom && (found.fields != 1 || !any)) {
      return "exactly one From: field with an address is needed";
    }
    if (!own) {
      return std::string(name) + ": address not owned by the logged-in user";
    }
  }
  return std::nullopt;
}
