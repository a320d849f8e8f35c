#pragma once
// Which addresses an account may send as: its own name at each name of its domain, the
// addresses of its "SendAs" setting, or any address for an account with the "Master" right.
// One rule for every way the account sends: SMTP after a login (MAIL FROM and the header's
// sender fields) and the vacation replies of its Sieve script. The rule itself is pure (the
// domain redirections come in as a function), so it can be tested alone; OwnAddressesOf and
// MaySendAs read it from an open account and the router. Any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class VAccount;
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

// The domain `domain` ends at after the router's redirections of whole domains; the server's
// name for the empty one.
std::string OwnDomainDestination(std::string_view domain);

// What `account` may send as, from its settings and rights as they are now.
VOwnAddresses OwnAddressesOf(const VAccount& account);

// Whether `address` ("local@domain", or a bare local name) is one `account` may send as.
bool MaySendAs(const VAccount& account, std::string_view address);
