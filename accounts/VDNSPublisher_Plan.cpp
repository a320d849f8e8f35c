// "VDNSPublisher (Plan)": which record sets the server publishes for a domain, and what to
// change at the name server. Pure.

#include "accounts/VDNSPublisher.h"

#include <algorithm>

#include "dns/VDNSUpdateMessage.h"

namespace {

constexpr std::uint16_t kTypeTXT = static_cast<std::uint16_t>(VDNSType::kTXT);
constexpr std::uint16_t kTypeTLSA = static_cast<std::uint16_t>(VDNSType::kTLSA);

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return std::nullopt;
}

// Whether the row is one the server owns and keeps current.
bool IsKeptCurrent(const VDNSRecord& record, const VDNSPublishRequest& request) {
  switch (record.kind) {
    case VDNSRecordKind::kDKIM:
      return record.withdrawn || !record.value.empty();
    case VDNSRecordKind::kMTASTS:
    case VDNSRecordKind::kTLSRPT:
      return true;
    case VDNSRecordKind::kSPF:
      return request.spf;
    case VDNSRecordKind::kDMARC:
      return request.dmarc;
    case VDNSRecordKind::kTLSA:
    case VDNSRecordKind::kMX:
    case VDNSRecordKind::kSRV:
    case VDNSRecordKind::kPTR:
    case VDNSRecordKind::kAlias:
      return false;
  }
  return false;
}

std::vector<std::string> AsSet(std::vector<std::string> data) {
  std::sort(data.begin(), data.end());
  data.erase(std::unique(data.begin(), data.end()), data.end());
  return data;
}

}  // namespace

std::optional<std::string> TLSARecordWireData(std::string_view text) {
  constexpr std::string_view kPrefix = "3 1 1 ";
  if (!text.starts_with(kPrefix) || (text.size() - kPrefix.size()) % 2 != 0 ||
      text.size() == kPrefix.size()) {
    return std::nullopt;
  }
  std::string data = {'\3', '\1', '\1'};
  for (std::size_t i = kPrefix.size(); i < text.size(); i += 2) {
    const std::optional<int> high = HexDigit(text[i]);
    const std::optional<int> low = HexDigit(text[i + 1]);
    if (!high || !low) {
      return std::nullopt;
    }
    data.push_back(static_cast<char>(*high * 16 + *low));
  }
  return data;
}

std::vector<VDNSRRset> WantedDNSRRsets(const std::vector<VDNSRecord>& records,
                                       std::string_view domain, std::string_view hostName,
                                       const VDNSPublishRequest& request) {
  std::vector<VDNSRRset> sets;
  // The host's TLSA records go with the domain whose zone holds the host's name.
  const bool ownsHost = IsNameInZone(hostName, domain);
  for (const VDNSRecord& record : records) {
    if (record.kind == VDNSRecordKind::kTLSA) {
      const std::optional<std::string> data = TLSARecordWireData(record.value);
      if (!ownsHost || !data) {
        continue;
      }
      auto same = std::find_if(sets.begin(), sets.end(), [&record](const VDNSRRset& set) {
        return set.type == kTypeTLSA && set.name == record.name;
      });
      if (same == sets.end()) {
        sets.push_back({record.name, kTypeTLSA, {}, "TLSA"});
        same = sets.end() - 1;
      }
      same->data.push_back(*data);
      continue;
    }
    if (!IsKeptCurrent(record, request)) {
      continue;
    }
    VDNSRRset set{record.name, kTypeTXT, {}, "TXT"};
    if (!record.withdrawn) {
      set.data.push_back(TXTRecordData(record.value));
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

std::vector<VDNSPublishAction> PlanDNSPublication(
    const std::vector<VDNSRRset>& wanted,
    const std::vector<VResult<std::vector<std::string>>>& found) {
  std::vector<VDNSPublishAction> actions;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const bool known = i < found.size() && found[i].ok();
    if (wanted[i].data.empty()) {
      // A delete of what is not there changes nothing: sent when in doubt.
      actions.push_back(known && found[i].value().empty() ? VDNSPublishAction::kKeep
                                                          : VDNSPublishAction::kDelete);
    } else if (known && AsSet(found[i].value()) == AsSet(wanted[i].data)) {
      actions.push_back(VDNSPublishAction::kKeep);
    } else {
      actions.push_back(VDNSPublishAction::kReplace);
    }
  }
  return actions;
}
