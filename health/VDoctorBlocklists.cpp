#include "health/VDoctorBlocklists.h"

#include <algorithm>

#include "core/VIPAddress.h"
#include "core/VUtilities_Address.h"

namespace {

constexpr std::uint32_t kDefaultListed = 0x7F000002;   // 127.0.0.2 (RFC 5782 2.1)
constexpr std::uint32_t kRefusalNetwork = 0x7FFFFF00;  // 127.255.255.0/24
constexpr std::size_t kCodesMax = 32;

std::string IPv4Text(std::uint32_t address) {
  return VIPAddress::FromIPv4(address).text();
}

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  const std::optional<VIPAddress> address = VIPAddress::Parse(text);
  if (!address || !address->isIPv4()) {
    return std::nullopt;
  }
  return address->ipv4();
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool VDoctorBlocklist::isListedAnswer(std::uint32_t answer) const {
  return std::any_of(listed.begin(), listed.end(), [answer](const auto& range) {
    return answer >= range.first && answer <= range.second;
  });
}

std::string VDoctorBlocklist::text() const {
  std::string out = zone;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    out += i == 0 ? " " : ",";
    out += IPv4Text(listed[i].first);
    if (listed[i].second != listed[i].first) {
      out += "-" + IPv4Text(listed[i].second);
    }
  }
  return out;
}

std::vector<std::string> DefaultDoctorBlocklistTexts() {
  // Each list's documented "listed" answers. Spamhaus ZEN: SBL (2), CSS (3), XBL (4-7),
  // DROP (9), PBL (10, 11); its 127.255.255.x answers are refusals, not listings.
  return {"zen.spamhaus.org 127.0.0.2-127.0.0.11", "bl.spamcop.net 127.0.0.2",
          "b.barracudacentral.org 127.0.0.2", "psbl.surriel.com 127.0.0.2"};
}

VResult<VDoctorBlocklist> ParseDoctorBlocklist(std::string_view text) {
  text = Trimmed(text);
  const std::size_t blank = text.find_first_of(" \t");
  VDoctorBlocklist list;
  std::string zone(text.substr(0, blank));
  if (zone.ends_with('.')) {
    zone.pop_back();
  }
  if (zone.empty() || zone.ends_with('.') || !IsValidHostName(zone)) {
    return VStatus::Error("not a block list zone: \"" + zone + "\"");
  }
  list.zone = zone;
  const std::string_view codes =
      blank == std::string_view::npos ? std::string_view() : Trimmed(text.substr(blank));
  if (codes.empty()) {
    list.listed.emplace_back(kDefaultListed, kDefaultListed);
    return list;
  }
  for (const std::string_view part : Split(codes, ',')) {
    const std::string_view code = Trimmed(part);
    const std::size_t dash = code.find('-');
    const std::optional<std::uint32_t> first = ParseIPv4(Trimmed(code.substr(0, dash)));
    const std::optional<std::uint32_t> last =
        dash == std::string_view::npos ? first : ParseIPv4(Trimmed(code.substr(dash + 1)));
    if (!first || !last || *last < *first || list.listed.size() >= kCodesMax) {
      return VStatus::Error("not a listed answer of " + list.zone + ": \"" + std::string(code) +
                            "\" (an IPv4 address or a range such as 127.0.0.2-127.0.0.11)");
    }
    list.listed.emplace_back(*first, *last);
  }
  return list;
}

std::string BlocklistQueryName(std::string_view reversedLabels, const VDoctorBlocklist& list) {
  return std::string(reversedLabels) + "." + list.zone;
}

bool IsBlocklistRefusal(std::uint32_t answer) {
  return (answer & 0xFFFFFF00) == kRefusalNetwork;
}
