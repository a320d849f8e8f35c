#pragma once
// Which header fields a logged-in SMTP session may send: those that say who sends must name
// addresses the account may send as (accounts/VOwnAddresses.h holds that rule). Pure: the
// check of one address comes in as a function, so it can be tested alone.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/VOwnAddresses.h"

// Whether the header fields that say who sends (From, Sender, Resent-From, Resent-Sender;
// RFC 5322 3.6.2, 3.6.6) name only addresses for which `isOwn` is true, read as mail readers
// and DMARC read them (queue/VRFC822.h). The block is the text up to the empty line. Nothing
// when they do; otherwise the reply text: a field that is not a list of addresses or names
// an address not own, or no From field, several, or one naming no address.
using VOwnAddressCheck =
    std::function<bool(std::string_view localName, std::string_view domainName)>;
std::optional<std::string> ForeignSenderFields(std::string_view headers,
                                               const VOwnAddressCheck& isOwn);
