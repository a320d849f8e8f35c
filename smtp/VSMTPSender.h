#pragma once
// Which addresses a logged-in SMTP session may send as: the accounts layer's rule
// (accounts/VOwnAddresses.h), and the sender addresses of a header block. Pure functions, so
// the rules can be tested alone.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/VOwnAddresses.h"

// One address of a header, parsed.
struct VHeaderAddress {
  std::string localName;
  std::string domainName;
};

// The addresses of every "From:" field of a header block (the text up to the empty line,
// CR LF or LF line ends, folded lines joined). An empty list when there is no such field;
// none when a field holds something that is not a list of addresses.
std::optional<std::vector<VHeaderAddress>> FromHeaderAddresses(std::string_view headers);
