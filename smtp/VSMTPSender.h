#pragma once
// Which addresses a logged-in SMTP session may send as: the account's own name at each name
// of its domain, the addresses of its "SendAs" setting, or any address for an account with
// the "Master" right. Pure functions (the domain redirections come in as a function), so
// the rules can be tested alone.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class VSettingsValue;

struct VOwnAddresses {
  bool anyone = false;              // the account holds "Master"
  std::string accountName;          // the local part of every own address
  std::string domainName;           // the account's domain (the server's name for the main domain)
  std::vector<std::string> sendAs;  // further addresses, "local@domain"
};

// The addresses of a "SendAs" value: a text of addresses separated by commas or blanks, or
// an array of such texts.
std::vector<std::string> ReadSendAsAddresses(const VSettingsValue& value);

// Whether local@domain is one of `own`. `destination` names the domain a domain name ends
// at after the router's redirections of whole domains (the server's name for an empty one).
bool IsOwnAddress(const VOwnAddresses& own, std::string_view localName, std::string_view domainName,
                  const std::function<std::string(std::string_view)>& destination);

// Whether the header fields that say who sends (From, Sender, Resent-From, Resent-Sender;
// RFC 5322 3.6.2, 3.6.6) name only addresses for which `isOwn` is true, read as mail readers
// and DMARC read them (queue/VRFC822.h). The block is the text up to the empty line. Nothing
// when they do; otherwise the reply text: a field that is not a list of addresses or names
// an address not own, or no From field, several, or one naming no address.
using VOwnAddressCheck =
    std::function<bool(std::string_view localName, std::string_view domainName)>;
std::optional<std::string> ForeignSenderFields(std::string_view headers,
                                               const VOwnAddressCheck& isOwn);
