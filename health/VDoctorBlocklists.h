#pragma once
// The DNS block lists the doctor asks about the server's public address (Main setting
// "DoctorBlocklists"), each with the answers the list documents as "listed". Only those count:
// a list that refuses a query answers with an address too (Spamhaus: 127.255.255.252, .254,
// .255 for a query through a public resolver, an unregistered one or over the limit), and such
// an answer, or any other the list does not document, means "cannot check", never "listed".
//
// One entry per list: the zone, then the listed answers, single addresses or ranges, separated
// by commas; without them 127.0.0.2 (RFC 5782 2.1):
//   "zen.spamhaus.org 127.0.0.2-127.0.0.11"
//   "bl.spamcop.net 127.0.0.2"
// Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/VStatus.h"

struct VDoctorBlocklist {
  std::string zone;
  // Inclusive ranges of IPv4 answers (host order) that mean "listed".
  std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;
  bool operator==(const VDoctorBlocklist&) const = default;

  bool isListedAnswer(std::uint32_t answer) const;
  // The entry as the setting holds it.
  std::string text() const;
};

// The lists asked when "DoctorBlocklists" is not set, with the codes each documents.
std::vector<std::string> DefaultDoctorBlocklistTexts();

// One entry of the setting; an error naming what is wrong (not a host name, a bad address or
// range, a range that runs backwards).
VResult<VDoctorBlocklist> ParseDoctorBlocklist(std::string_view text);

// The query name for `reversedLabels` (VIPAddress::reversedLabels) on `list`.
std::string BlocklistQueryName(std::string_view reversedLabels, const VDoctorBlocklist& list);

// Whether an answer is the list refusing the query (127.255.255.0/24, which the large lists
// use for "refused", "public resolver", "rate limited").
bool IsBlocklistRefusal(std::uint32_t answer);
