// The addresses an account may send as (VOwnAddresses.h).

#include "accounts/VOwnAddresses.h"

#include <algorithm>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VServer.h"
#include "core/VSettings.h"
#include "core/VUtilities_Text.h"
#include "queue/VRouter.h"

namespace {

// Appends each run of text between commas, blanks and tabs, skipping runs of separators, so "
// a@x,, b@y\t" gives "a@x" and "b@y"; the pieces are not checked to be addresses.
void AddAddresses(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(", \t");
    if (start == std::string_view::npos) {
      return;
    }
    text.remove_prefix(start);
    // The last piece has no separator after it and find_first_of answers npos; min turns that into
    // the text's size, so remove_prefix takes exactly what is left.
    const std::size_t end = std::min(text.find_first_of(", \t"), text.size());
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

}  // namespace

// Any other kind of value, and any array item that is not a text, adds nothing; the result may
// then be empty.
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
  // A bare local name keeps no '@', so it matches only a SendAs entry written as that bare name.
  if (!domainName.empty()) {
    address += '@';
    address += domainName;
  }
  for (const std::string& allowed : own.sendAs) {
    if (EqualStringsNoCase(allowed, address)) {
      return true;
    }
  }
  // Own names need both parts: the local part equal to the account name in any case, and a domain
  // that ends at the account's domain. For a bare "alice", the empty domain's destination is the
  // server's name, which a main-domain account holds as its domainName, so "alice" is its own.
  if (!EqualStringsNoCase(localName, own.accountName)) {
    return false;
  }
  // A name of the account's domain is its own name, or one the administrator redirects to
  // it; the redirections are followed as the router follows them.
  return EqualStringsNoCase(destination(domainName), own.domainName);
}

std::string OwnDomainDestination(std::string_view domain) {
  if (domain.empty()) {
    return ServerDomainName;
  }
  // Without a router, no redirections are followed and a domain ends at itself.
  return Router ? Router->domainDestination(domain) : std::string(domain);
}

VOwnAddresses OwnAddressesOf(const VAccount& account) {
  VOwnAddresses own;
  own.anyone = account.hasAccess(VAccount::tMasterAccess);
  own.accountName = account.name();
  const VDomain& domain = account.inDomain();
  // The main domain is stored under the server's name, the name an empty domain's destination
  // gives.
  own.domainName = domain.isMain() ? ServerDomainName : domain.name();
  if (const VSettingsValue* sendAs = account.options()->find(VAccount::keySendAs)) {
    own.sendAs = ReadSendAsAddresses(*sendAs);
  }
  return own;
}

bool MaySendAs(const VAccount& account, std::string_view address) {
  // The last '@' splits, so "a@b@c" has the local name "a@b" and the domain "c".
  const std::size_t at = address.rfind('@');
  const std::string_view localName = at == std::string_view::npos ? address : address.substr(0, at);
  const std::string_view domainName =
      at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  // Refused before IsOwnAddress, so even a "Master" account may not send as "@domain".
  if (localName.empty()) {
    return false;
  }
  return IsOwnAddress(OwnAddressesOf(account), localName, domainName, OwnDomainDestination);
}
