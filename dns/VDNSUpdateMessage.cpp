#include "dns/VDNSUpdateMessage.h"

#include <array>
#include <map>

#include "dns/VDNSMessageReader.h"
#include "dns/VDNSPacket.h"

namespace {

constexpr std::size_t kCharacterStringMax = 255;
constexpr std::size_t kDNSMessageMax = 65535;
// A compression pointer holds a 14-bit offset.
constexpr std::size_t kPointerOffsetMax = 0x3FFF;

struct VCodeText {
  VDNSUpdateCode code;
  const char* text;
};

constexpr std::array<VCodeText, 15> kCodeTexts = {{
    {VDNSUpdateCode::kNoError, "NOERROR"},
    {VDNSUpdateCode::kFormErr, "FORMERR: the name server could not read the update"},
    {VDNSUpdateCode::kServFail, "SERVFAIL: the name server failed to apply the update"},
    {VDNSUpdateCode::kNXDomain, "NXDOMAIN: a name the update needs does not exist"},
    {VDNSUpdateCode::kNotImp, "NOTIMP: the name server does not take dynamic updates"},
    {VDNSUpdateCode::kRefused,
     "REFUSED: the name server refused the update (not allowed for this key or zone)"},
    {VDNSUpdateCode::kYXDomain, "YXDOMAIN: a name exists that should not"},
    {VDNSUpdateCode::kYXRRSet, "YXRRSET: a record set exists that should not"},
    {VDNSUpdateCode::kNXRRSet, "NXRRSET: a record set does not exist that should"},
    {VDNSUpdateCode::kNotAuth,
     "NOTAUTH: the name server is not authoritative for the zone, or did not accept the key"},
    {VDNSUpdateCode::kNotZone, "NOTZONE: a name of the update is not in the zone"},
    {VDNSUpdateCode::kBadSig,
     "BADSIG: the name server found the signature wrong (the key's secret differs)"},
    {VDNSUpdateCode::kBadKey,
     "BADKEY: the name server does not know the key (its name or algorithm differs)"},
    {VDNSUpdateCode::kBadTime,
     "BADTIME: the clocks of this machine and the name server differ by more than 300 "
     "seconds"},
    {VDNSUpdateCode::kBadTrunc, "BADTRUNC: the name server refused a truncated MAC"},
}};

void Append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void Append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Append16(out, static_cast<std::uint16_t>(value >> 16));
  Append16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

// Writes names into one message, each suffix written once and pointed at after that
// (RFC 1035 4.1.4). Suffixes match letter case aside, as names do.
class VNameWriter {
 public:
  explicit VNameWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // `name` must have passed IsQueryableHostName (or be empty: the root).
  void write(std::string_view name) {
    while (!name.empty()) {
      if (const auto known = offsets_.find(Lower(name)); known != offsets_.end()) {
        Append16(out_, static_cast<std::uint16_t>(0xC000 | known->second));
        return;
      }
      if (out_.size() <= kPointerOffsetMax) {
        offsets_.emplace(Lower(name), out_.size());
      }
      const std::size_t dot = name.find('.');
      const std::string_view label = name.substr(0, dot);
      out_.push_back(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out_.push_back(0);
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::map<std::string, std::size_t> offsets_;
};

}  // namespace

std::string DNSUpdateCodeText(std::uint16_t code) {
  for (const VCodeText& entry : kCodeTexts) {
    if (static_cast<std::uint16_t>(entry.code) == code) {
      return entry.text;
    }
  }
  return "DNS code " + std::to_string(code);
}

std::string TXTRecordData(std::string_view text) {
  std::string data;
  do {
    const std::string_view piece = text.substr(0, kCharacterStringMax);
    data.push_back(static_cast<char>(piece.size()));
    data.append(piece);
    text.remove_prefix(piece.size());
  } while (!text.empty());
  return data;
}

std::string AddressRecordData(const VIPAddress& address) {
  const std::size_t length = address.isIPv6() ? 16 : 4;
  return std::string(reinterpret_cast<const char*>(address.bytes().data()), length);
}

std::uint16_t AddressRecordType(const VIPAddress& address) {
  return address.isIPv6() ? 28 : 1;
}

bool IsNameInZone(std::string_view name, std::string_view zone) {
  if (SameDNSName(name, zone)) {
    return true;
  }
  return name.size() > zone.size() && name[name.size() - zone.size() - 1] == '.' &&
         SameDNSName(name.substr(name.size() - zone.size()), zone);
}

VResult<std::vector<std::uint8_t>> EncodeDNSUpdate(std::uint16_t id, std::string_view zone,
                                                   std::span<const VDNSUpdateChange> changes) {
  if (!IsQueryableHostName(zone)) {
    return VStatus::Error(tBadHostName);
  }
  if (changes.empty() || changes.size() > 0xFFFF) {
    return VStatus::Error("no changes");
  }
  std::vector<std::uint8_t> message;
  Append16(message, id);
  Append16(message, static_cast<std::uint16_t>(kDNSOpcodeUpdate << 11));
  Append16(message, 1);  // ZOCOUNT
  Append16(message, 0);  // PRCOUNT
  Append16(message, static_cast<std::uint16_t>(changes.size()));
  Append16(message, 0);  // ADCOUNT: the signature adds its record
  VNameWriter names(message);
  names.write(zone);
  Append16(message, kDNSTypeSOA);
  Append16(message, kDNSClassIN);
  for (const VDNSUpdateChange& change : changes) {
    if (!IsQueryableHostName(change.name)) {
      return VStatus::Error(tBadHostName);
    }
    if (!IsNameInZone(change.name, zone)) {
      return VStatus::Error(change.name + " is not in the zone " + std::string(zone));
    }
    if (change.data.size() > 0xFFFF) {
      return VStatus::Error("record data too long");
    }
    names.write(change.name);
    Append16(message, change.type);
    // RFC 2136 2.5: the class says what to do; a deletion's TTL is 0.
    switch (change.kind) {
      case VDNSUpdateChange::Kind::kAdd:
        Append16(message, kDNSClassIN);
        Append32(message, change.ttl);
        break;
      case VDNSUpdateChange::Kind::kDeleteRRset:
        Append16(message, kDNSClassANY);
        Append32(message, 0);
        break;
      case VDNSUpdateChange::Kind::kDeleteRecord:
        Append16(message, kDNSClassNONE);
        Append32(message, 0);
        break;
    }
    const bool withData = change.kind != VDNSUpdateChange::Kind::kDeleteRRset;
    const std::string_view data = withData ? std::string_view(change.data) : std::string_view();
    Append16(message, static_cast<std::uint16_t>(data.size()));
    message.insert(message.end(), data.begin(), data.end());
    if (message.size() + kDNSUpdateSignatureRoom > kDNSMessageMax) {
      return VStatus::Error("DNS update too large");
    }
  }
  return message;
}
