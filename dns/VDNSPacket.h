#pragma once
// DNS messages: building queries and reading responses for A, AAAA, MX, TXT, SRV and PTR records.
// Pure functions on bytes (no sockets, locks, clocks or log), so the resolver's wire handling can
// be tested and fuzzed on its own. VDNR sends what these build and hands them what it receives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/VStatus.h"

// Query types the resolver asks for.
enum class VDNSType : std::uint16_t {
  kA = 1,
  kCNAME = 5,
  kSOA = 6,
  kPTR = 12,
  kMX = 15,
  kTXT = 16,
  kAAAA = 28,
  kSRV = 33,
  kTLSA = 52
};
inline constexpr std::uint16_t kDNSClassIN = 1;
inline constexpr std::size_t kDNSHeaderSize = 12;
// A name of more characters than this (labels joined with dots) is never sent.
inline constexpr std::size_t kDNSQueryNameMax = 253;
inline constexpr std::size_t kDNSLabelMax = 63;
// A decoded name of more characters than this is a bad record.
inline constexpr std::size_t kDNSDecodedNameMax = 255;
// Compression pointers followed in one name before it counts as a loop.
inline constexpr int kDNSMaxPointers = 10;
// MX entries kept of one response.
inline constexpr std::size_t kMXRelaysMax = 20;
// TXT records one response may hold. A domain publishes a few dozen at most; a response with
// more is refused whole rather than cut, since the record a caller looks for (SPF, DKIM) could
// be among the dropped ones. Their total size needs no bound of its own: the joined texts are
// shorter than the message, and no message exceeds 65535 bytes.
inline constexpr std::size_t kTXTRecordsMax = 100;

inline constexpr char tBadHostName[] = "bad host name";
// The error of an MX answer holding a null MX ("0 .", RFC 7505): the domain takes no mail.
inline constexpr char tNullMXRecord[] = "null MX record: the domain takes no mail";

// One MX entry. `priority` is the MX preference as sent (0 to 65535, lower is preferred);
// `taken` is set once FindHighestMXRecord has handed the entry out.
struct dnsMXRelay {
  std::uint16_t priority = 0;
  bool taken = false;
  std::string hostName;
};

// The result of an MX lookup: the entries in response order (at most kMXRelaysMax).
struct dnsMXSearchResult {
  std::vector<dnsMXRelay> relays;
  std::size_t nRelays() const { return relays.size(); }
};

// The host name of the untaken entry with the lowest preference (the first such entry in
// response order among equals), which is then marked taken; none when every entry is taken.
// Called repeatedly, it yields the relays in order of preference.
std::optional<std::string> FindHighestMXRecord(dnsMXSearchResult& result);

// The log name of a query type: "T0", "A", "NS", ... "SOA", ... "MX", "TXT" for 0 to 16, "AAAA"
// for 28, "SRV" for 33, else "T<number>".
std::string DNSTypeName(std::uint16_t type);
// The text of a response code: "OK", "DNR format error", ... "DNS code 15".
std::string DNSResponseCodeText(unsigned rcode);

// Whether `name` may be sent: 1 to kDNSQueryNameMax characters, labels of 1 to kDNSLabelMax
// bytes (no empty label, so no leading, trailing or doubled dot), and no control byte or byte
// above 127. A blank may be sent: SPF's macros make names with blanks (RFC 7208 7.3).
bool IsQueryableHostName(std::string_view name);

// The query datagram for `name` and `type` with identifier `id`: RD set, QDCOUNT 1, QCLASS IN.
// "bad host name" when IsQueryableHostName refuses the name.
VResult<std::vector<std::uint8_t>> EncodeDNSQuery(std::uint16_t id, std::string_view name,
                                                  VDNSType type);

// The identifier of a datagram (its first two bytes); none when shorter than a header.
std::optional<std::uint16_t> DNSMessageID(std::span<const std::uint8_t> message);

// Whether `response` answers the query: at least a header long, QR set, the same identifier,
// at least one question, and the first question echoes the query's name (letter case aside),
// type and class.
bool DNSResponseMatchesQuery(std::span<const std::uint8_t> response,
                             std::span<const std::uint8_t> query);

// What a decoded name is for: a host name from a record's data (an exchange, a PTR name, a
// service target), which never holds a blank, or a name as asked (a question, a record's owner,
// a CNAME's target), which may, as IsQueryableHostName allows.
enum class VDNSNameKind { kHostName, kQueryName };

// Reads a (possibly compressed) name starting at `index`. On success `index` is just behind
// the name's bytes where it started (behind the first pointer when there is one). Fails, with
// a reason for the log, on a pointer chain longer than kDNSMaxPointers, a pointer or label
// beyond the end, a name over kDNSDecodedNameMax characters, or a label byte that is a control
// byte, a dot or above 127, or a blank in a host name.
VResult<std::string> DecodeDNSName(std::span<const std::uint8_t> message, std::size_t& index,
                                   VDNSNameKind kind = VDNSNameKind::kHostName);

// The header flags of a response as the resolver judges them: "Bad DNS response" when QR is
// clear, "Truncated DNS response" when TC is set, the response code's text when it is not 0.
VStatus CheckDNSResponseHeader(std::span<const std::uint8_t> response);
// Whether a response has TC set: the server had more to say than one UDP datagram holds.
bool IsTruncatedDNSResponse(std::span<const std::uint8_t> response);

// One A record of an answer section.
struct VDNSAddressRecord {
  std::string owner;
  std::uint32_t address = 0;  // host order
};

// The A records of a checked response (CheckDNSResponseHeader passed), at most `maxAddresses`;
// other record types (CNAME and the like) are skipped. Errors: "bad Q data format in DNS
// response", "no DNS A-data returned", "bad RR format in DNS A-response", "no A-data in DNS
// response".
VResult<std::vector<VDNSAddressRecord>> ParseDNSAddressResponse(
    std::span<const std::uint8_t> response, std::size_t maxAddresses);

// One IPv6 address, in network byte order.
using VIPv6Address = std::array<std::uint8_t, 16>;

// The AAAA records of a checked response, at most `maxAddresses`, in response order; only
// those of the asked name or of its CNAME chain. A name that exists without AAAA records gives
// an empty list. Errors: "bad Q data format in DNS response", "bad RR data format in DNS AAAA
// response", "bad AAAA record format" (data not 16 bytes), "too many AAAA records in DNS
// response" (over kAAAARecordsMax).
inline constexpr std::size_t kAAAARecordsMax = 100;
VResult<std::vector<VIPv6Address>> ParseDNSAddress6Response(std::span<const std::uint8_t> response,
                                                            std::size_t maxAddresses);

// The MX records of a checked response, the first kMXRelaysMax in response order, with the
// owner name of each for the log. Errors: "bad Q data format in DNS response", "no DNS MX-data
// returned", "bad RR data format in DNS MX response", "bad MX record format", tNullMXRecord,
// "no MX data in DNS response".
struct VDNSMXAnswer {
  dnsMXSearchResult result;
  std::vector<std::string> owners;  // one per relay
};
VResult<VDNSMXAnswer> ParseDNSMXResponse(std::span<const std::uint8_t> response);

// One TXT record: its character-strings joined with nothing between them (RFC 7208 3.3), so a
// DKIM key or SPF policy split into strings of 255 bytes reads as one text. The bytes are as
// sent (any byte value, NUL included); the owner is for the log.
struct VDNSTXTRecord {
  std::string owner;
  std::string text;
};

// The TXT records of a checked response, in response order. Only records of the asked name,
// or of a name the answer's CNAME chain from it reaches, count; a response that holds none
// (the name exists but has no TXT record) gives an empty list. Errors: "bad Q data format in
// DNS response", "bad RR data format in DNS TXT response" (a record cut short), "bad TXT
// record format" (a string running past its record), "too many TXT records in DNS response"
// (over kTXTRecordsMax). A record without any string reads as an empty text.
VResult<std::vector<VDNSTXTRecord>> ParseDNSTXTResponse(std::span<const std::uint8_t> response);

// One SRV record (RFC 2782): the host `target` offers the service on `port`; a target of "."
// (decoded as an empty name) says the service is not offered at all.
struct VDNSSRVRecord {
  std::string owner;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // empty for "."
};

// The SRV records of a checked response, in response order; the records of the asked name or
// of its CNAME chain only, at most kSRVRecordsMax. A name that exists but has no SRV record
// gives an empty list. Errors: "bad Q data format in DNS response", "bad RR data format in DNS
// SRV response", "bad SRV record format" (the target runs past its record or fixed fields are
// short), "too many SRV records in DNS response".
inline constexpr std::size_t kSRVRecordsMax = 100;
VResult<std::vector<VDNSSRVRecord>> ParseDNSSRVResponse(std::span<const std::uint8_t> response);

// The name a PTR lookup asks for an IPv4 address (host order): "4.3.2.1.in-addr.arpa" for
// 1.2.3.4 (RFC 1035 3.5).
std::string ReverseAddressName(std::uint32_t address);

// The host names of the PTR records of a checked response, in response order, with the same
// rules as ParseDNSSRVResponse. Errors: "bad Q data format in DNS response", "bad RR data
// format in DNS PTR response", "bad PTR record format", "too many PTR records in DNS response".
inline constexpr std::size_t kPTRRecordsMax = 100;
VResult<std::vector<std::string>> ParseDNSPTRResponse(std::span<const std::uint8_t> response);
