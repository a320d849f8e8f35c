// "VDNSUpdate (Zone)": the zone an update goes to, found by the SOA record at its apex.

#include "dns/VDNSUpdate.h"

#include <string>

VResult<std::string> VDNSUpdate::FindZone(std::string_view name, const VApexCheck& isApex) {
  std::string_view candidate = name;
  while (!candidate.empty()) {
    VResult<bool> apex = isApex(candidate);
    if (apex.ok() && apex.value()) {
      return std::string(candidate);
    }
    // A name that does not exist is below the apex all the same (a challenge's name before
    // its first record); any other failure ends the search, rather than updating a zone above
    // the right one.
    if (!apex.ok() && apex.status().text() != "host name is unknown") {
      return VStatus::Error("finding the zone of " + std::string(name) + ": " +
                            apex.status().text());
    }
    const std::size_t dot = candidate.find('.');
    candidate = dot == std::string_view::npos ? std::string_view() : candidate.substr(dot + 1);
  }
  return VStatus::Error("no zone found for " + std::string(name));
}
