// "VSMTPOutput (DANE)": the TLS a relay owes by its DNSSEC-signed TLSA records (RFC 7672).
// The lookups go to the validating resolvers of "DNSSECValidatingResolvers" (dns/VDANELookup);
// without them DANE is off. Secure usable records make TLS mandatory with a certificate that
// matches one of them; secure records none of which is usable make TLS mandatory without
// authentication (RFC 7672 2.2); a resolver failure or bogus data is a temporary failure of
// that relay. Nothing here ever lets the mail go in the clear to a DANE relay.

#include "smtp/VSMTPOutput.h"

#include <cctype>
#include <mutex>
#include <string>

#include "core/VUtilities_Text.h"
#include "dns/VDANELookup.h"
#include "dns/VDNSPacket.h"
#include "smtp/VSMTP.h"
#include "smtp/VSMTPOutput_private.h"

namespace {

constexpr std::string_view tDANEBogus = "DNSSEC validation failed for DANE";

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

VResult<std::optional<VRelayTLSPolicy>> VSMTPOutput::danePolicyForRelay(
    std::string_view relayName) {
  // The smart host and a backup server are the administrator's own choice; an address
  // literal has no name to look up.
  if (isWakeupChannel_ || smtp_.viaFixedServer() || relayName.empty() || relayName.front() == '[' ||
      theHost_->name.starts_with('[') || !VDANELookup::IsEnabled()) {
    return std::optional<VRelayTLSPolicy>();
  }
  // The TLSA records of the port connected to: "_25._tcp.<host>" unless "RelayPort" says
  // otherwise.
  const VDANEHostResult found = VDANELookup::LookupHost(relayName, relayPort_);
  log(kLogLowLevel, "DANE for %s: %s", relayName, found.detail);
  switch (found.status) {
    case VDANEStatus::kOff:
    case VDANEStatus::kInsecure:
    case VDANEStatus::kSecureDenial:
      return std::optional<VRelayTLSPolicy>();
    case VDANEStatus::kBogus:
      return VStatus::Error(std::string(tDANEBogus) + ": " + found.detail);
    case VDANEStatus::kSecure:
      break;
  }
  VRelayTLSPolicy policy;
  policy.kind = VRelayTLSKind::kDANE;
  policy.why = "DANE: TLSA records at " + found.tlsaName;
  policy.policyDomain = Lower(theHost_->name);
  for (const VTLSARecord& record : found.records) {
    policy.policyStrings.push_back(TLSARecordText(record));
    if (IsUsableSMTPTLSARecord(record)) {
      policy.tlsaRecords.push_back(record);
    }
  }
  // The names a DANE-TA certificate may bear (RFC 7672 3.2.2): the relay's (the end of its
  // CNAME chain first), and the mail domain when its MX records are secure too.
  policy.referenceNames = found.hostNames;
  if (!EqualStringsNoCase(relayName, theHost_->name) &&
      VDANELookup::SecureState(theHost_->name, static_cast<std::uint16_t>(VDNSType::kMX)) ==
          VDNSSECState::kSecure) {
    policy.referenceNames.push_back(theHost_->name);
  }
  return std::optional<VRelayTLSPolicy>(std::move(policy));
}

std::optional<std::string> VSMTPOutput::chooseDANEPolicy(std::string_view relayName) {
  VResult<std::optional<VRelayTLSPolicy>> chosen = danePolicyForRelay(relayName);
  if (!chosen.ok()) {
    log(kLogProblems, "relay %s: %s; not used now", relayName, chosen.status().text());
    // The relay was never connected to: the report names it, but no address of it.
    VTLSSessionResult session;
    session.policyDomain = Lower(theHost_->name);
    session.policyType = VTLSPolicyType::kTLSA;
    session.mxHost = std::string(relayName);
    session.sendingAddress = localAddress_;
    session.result = VTLSResultType::kDNSSECInvalid;
    session.failureDetail = chosen.status().text();
    VTLSReportLog::record(session);
    return chosen.status().text();
  }
  if (chosen.value()) {
    relayPolicy_ = std::move(*chosen.value());
    log(kLogLowLevel, "relay %s: %s, %d usable record(s)", relayName, relayPolicy_.why,
        static_cast<int>(relayPolicy_.tlsaRecords.size()));
    showRelayPolicy(relayName);
  }
  return std::nullopt;
}

bool VSMTPOutput::startDANETLS(std::string_view relayName) {
  if (relayPolicy_.tlsaRecords.empty()) {
    // Records the client cannot use: encrypted, not authenticated (RFC 7672 2.2).
    return startClientTLS(relayName, kTLSHandshakeTimeOut, VTLSCertificateCheck::kNone);
  }
  return startClientDANETLS(relayName, kTLSHandshakeTimeOut, relayPolicy_.tlsaRecords,
                            relayPolicy_.referenceNames);
}
