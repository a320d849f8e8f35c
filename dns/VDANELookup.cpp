#include "dns/VDANELookup.h"

#include <cerrno>
#include <random>

#include "dns/VDNR.h"
#include "dns/VDNSExchange.h"
#include "dns/VDNSMessageReader.h"
#include "dns/VDNSPacket.h"

namespace {

std::uint16_t NewQueryID() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(generator());
}

// One question to one resolver; a bogus answer says what failed.
VDNSSECAnswer AskOne(const VDNSServer& resolver, std::string_view name, std::uint16_t type,
                     std::chrono::milliseconds timeout) {
  VResult<std::vector<std::uint8_t>> query = EncodeDNSSECQuery(NewQueryID(), name, type);
  if (!query.ok()) {
    VDNSSECAnswer answer;
    answer.detail = query.status().text();
    return answer;
  }
  const auto deadline = VDNSExchangeClock::now() + timeout;
  VDNSExchangeResult exchanged = ExchangeDNSOverUDP(resolver, query.value(), deadline);
  if (!exchanged.failure && IsTruncatedDNSResponse(exchanged.answer)) {
    exchanged = ExchangeDNSOverTCP(resolver, query.value(), deadline);
  }
  VDNSSECAnswer answer;
  if (exchanged.failure) {
    answer.detail = DNSServerToString(resolver) + ": " + exchanged.failure->what +
                    (exchanged.failure->error == ETIMEDOUT ? " timed out" : " failed");
    return answer;
  }
  if (!DNSResponseMatchesQuery(exchanged.answer, query.value())) {
    answer.detail = DNSServerToString(resolver) + ": the answer does not match the question";
    return answer;
  }
  answer = JudgeDNSSECAnswer(exchanged.answer, name, type);
  if (answer.state == VDNSSECState::kBogus) {
    answer.detail = DNSServerToString(resolver) + ": " + answer.detail;
  }
  return answer;
}

VDANEHostResult Decided(VDANEStatus status, std::string detail) {
  VDANEHostResult result;
  result.status = status;
  result.detail = std::move(detail);
  return result;
}

// The address records of `host`: A, and AAAA when there is no A record. Secure only when
// the answer that gives the addresses is.
VDNSSECAnswer AskAddresses(const std::vector<VDNSServer>& resolvers, std::string_view host,
                           std::chrono::milliseconds timeout) {
  VDNSSECAnswer addresses =
      VDANELookup::Ask(resolvers, host, static_cast<std::uint16_t>(VDNSType::kA), timeout);
  if (addresses.state == VDNSSECState::kSecureDenial) {
    addresses =
        VDANELookup::Ask(resolvers, host, static_cast<std::uint16_t>(VDNSType::kAAAA), timeout);
  }
  return addresses;
}

}  // namespace

VDNSSECAnswer VDANELookup::Ask(const std::vector<VDNSServer>& resolvers, std::string_view name,
                               std::uint16_t type, std::chrono::milliseconds timeout) {
  VDNSSECAnswer answer;
  answer.detail = "no validating resolver";
  for (const VDNSServer& resolver : resolvers) {
    answer = AskOne(resolver, name, type, timeout);
    if (answer.state != VDNSSECState::kBogus) {
      break;
    }
  }
  return answer;
}

VDANEHostResult VDANELookup::LookupHost(std::string_view host, std::uint16_t port) {
  return LookupHost(Resolvers(), host, port, VDNR::attemptTimeout());
}

VDANEHostResult VDANELookup::LookupHost(const std::vector<VDNSServer>& resolvers,
                                        std::string_view host, std::uint16_t port,
                                        std::chrono::milliseconds timeout) {
  if (resolvers.empty()) {
    return Decided(VDANEStatus::kOff, "no validating resolvers");
  }
  const VDNSSECAnswer addresses = AskAddresses(resolvers, host, timeout);
  switch (addresses.state) {
    case VDNSSECState::kBogus:
      return Decided(VDANEStatus::kBogus, "address records: " + addresses.detail);
    case VDNSSECState::kInsecure:
      return Decided(VDANEStatus::kInsecure, "address records not signed");
    case VDNSSECState::kSecureDenial:
      return Decided(VDANEStatus::kSecureDenial, "no address records");
    case VDNSSECState::kSecure:
      break;
  }
  // RFC 7672 2.2.2: the TLSA records of the name the chain ends at come first, then those of
  // the name itself.
  VDANEHostResult result;
  result.hostNames.emplace_back(host);
  if (!SameDNSName(addresses.finalName, host)) {
    result.hostNames.insert(result.hostNames.begin(), addresses.finalName);
  }
  const std::string prefix = "_" + std::to_string(port) + "._tcp.";
  VDNSSECAnswer tlsa;
  for (const std::string& name : result.hostNames) {
    result.tlsaName = prefix + name;
    tlsa = Ask(resolvers, result.tlsaName, kDNSTypeTLSA, timeout);
    if (tlsa.state != VDNSSECState::kSecureDenial) {
      break;
    }
  }
  switch (tlsa.state) {
    case VDNSSECState::kBogus:
      result.status = VDANEStatus::kBogus;
      result.detail = "TLSA records: " + tlsa.detail;
      return result;
    case VDNSSECState::kInsecure:
      result.status = VDANEStatus::kInsecure;
      result.detail = "TLSA records not signed";
      return result;
    case VDNSSECState::kSecureDenial:
      result.status = VDANEStatus::kSecureDenial;
      result.detail = "no TLSA records";
      return result;
    case VDNSSECState::kSecure:
      break;
  }
  result.status = VDANEStatus::kSecure;
  for (const std::vector<std::uint8_t>& data : tlsa.records) {
    if (std::optional<VTLSARecord> record = ParseTLSARecord(data)) {
      result.records.push_back(std::move(*record));
    } else {
      ++result.malformedRecords;
    }
  }
  result.detail = std::to_string(tlsa.records.size()) + " TLSA record(s) at " + result.tlsaName;
  return result;
}

VDNSSECState VDANELookup::SecureState(std::string_view name, std::uint16_t type) {
  const std::vector<VDNSServer> resolvers = Resolvers();
  if (resolvers.empty()) {
    return VDNSSECState::kInsecure;
  }
  return Ask(resolvers, name, type, VDNR::attemptTimeout()).state;
}
