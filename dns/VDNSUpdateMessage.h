#pragma once
// DNS UPDATE messages (RFC 2136) for one zone: the changes to make (add records, delete a
// record set, delete one record) written as the message's update section, with no
// prerequisites. Pure functions on bytes; VDNSUpdate signs what these build (VTSIG.h) and
// sends it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VIPAddress.h"
#include "core/VStatus.h"

inline constexpr unsigned kDNSOpcodeUpdate = 5;

// Response codes of an update's answer (RFC 1035, RFC 2136 2.2) and of its TSIG record
// (RFC 8945 3).
enum class VDNSUpdateCode : std::uint16_t {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,
  kNXDomain = 3,
  kNotImp = 4,
  kRefused = 5,
  kYXDomain = 6,
  kYXRRSet = 7,
  kNXRRSet = 8,
  kNotAuth = 9,
  kNotZone = 10,
  kBadSig = 16,
  kBadKey = 17,
  kBadTime = 18,
  kBadTrunc = 22,
};

// The mnemonic of a code ("NOTAUTH", "BADSIG") and what it says about an update, for the
// error texts and log lines: "NOTAUTH: the name server is not authoritative for the zone, or
// refused the key", "DNS code 12" for an unknown one.
std::string DNSUpdateCodeText(std::uint16_t code);

// One change of an update.
struct VDNSUpdateChange {
  enum class Kind {
    kAdd,           // add the record (name, type, ttl, data) to its set
    kDeleteRRset,   // delete every record of `type` at `name`
    kDeleteRecord,  // delete the one record of `type` at `name` whose data is `data`
  };
  Kind kind = Kind::kAdd;
  std::string name;  // a host name, without a trailing dot
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;  // kAdd only
  std::string data;       // the record's data in wire form (RDATA); kAdd and kDeleteRecord
};

// The data of a TXT record holding `text` (any bytes), cut into character-strings of 255
// bytes (how a long DKIM key is published); one empty string for an empty text.
std::string TXTRecordData(std::string_view text);
// The data of an A or AAAA record, by the address's family.
std::string AddressRecordData(const VIPAddress& address);
// The record type (1 or 28) of an address's family.
std::uint16_t AddressRecordType(const VIPAddress& address);

// Whether `name` lies in `zone` (is it, or ends in "." + zone), letter case aside.
bool IsNameInZone(std::string_view name, std::string_view zone);

// The UPDATE message with identifier `id` that makes `changes` in `zone`, in their order (a
// replacement is a kDeleteRRset followed by kAdds: the server applies the message whole or not
// at all). Names are written with compression against the names before them, as most
// implementations do. Errors: "bad host name" for a zone or record name that cannot be sent,
// "<name> is not in the zone <zone>", "no changes", "DNS update too large" (over 65535 bytes
// with room for its signature), "record data too long" (over 65535 bytes).
VResult<std::vector<std::uint8_t>> EncodeDNSUpdate(std::uint16_t id, std::string_view zone,
                                                   std::span<const VDNSUpdateChange> changes);

// Room an update leaves for its TSIG record (owner, algorithm name and a MAC of up to 64 bytes).
inline constexpr std::size_t kDNSUpdateSignatureRoom = 600;
