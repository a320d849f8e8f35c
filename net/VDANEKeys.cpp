// The TLSA records of the mail host and the keys they allow.

#include "net/VDANEKeys.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr std::uint8_t kUsageDANEEE = 3;
constexpr std::uint8_t kSelectorSPKI = 1;
constexpr std::uint8_t kMatchingSHA256 = 1;

bool IsKeyRecord(const VTLSARecord& record) {
  return record.usage == kUsageDANEEE && record.selector == kSelectorSPKI &&
         record.matching == kMatchingSHA256;
}

std::mutex theLookupMutex;  // a leaf
VTLSALookup theLookup;      // guarded by theLookupMutex

}  // namespace

std::string MailTLSAName(std::string_view hostName) {
  return "_25._tcp." + std::string(hostName);
}

std::string TLSARecordData(std::string_view spkiSHA256) {
  return "3 1 1 " + std::string(spkiSHA256);
}

bool TLSANamesKey(const std::vector<VTLSARecord>& records, std::string_view spkiSHA256) {
  return !spkiSHA256.empty() &&
         std::any_of(records.begin(), records.end(), [spkiSHA256](const VTLSARecord& record) {
           return IsKeyRecord(record) && TLSADataHex(record.data) == spkiSHA256;
         });
}

bool TLSAJudgedByKey(const std::vector<VTLSARecord>& records) {
  // Records of unusable usages (0 and 1 are not for SMTP, RFC 7672 3.1.3) do not count.
  return std::all_of(records.begin(), records.end(), [](const VTLSARecord& record) {
    return IsKeyRecord(record) || record.usage < 2 || record.usage > kUsageDANEEE;
  });
}

VCertificateSwitch DecideCertificateSwitch(const VResult<VPublishedTLSA>& published,
                                           std::string_view newSPKISHA256,
                                           const std::optional<VCertificateInUse>& inUse,
                                           std::time_t now) {
  if (!inUse || inUse->spkiSHA256 == newSPKISHA256 || !published.ok() ||
      published.value().records.empty() || !TLSAJudgedByKey(published.value().records) ||
      TLSANamesKey(published.value().records, newSPKISHA256)) {
    return VCertificateSwitch::kSwitch;
  }
  return inUse->notAfter > now ? VCertificateSwitch::kKeep : VCertificateSwitch::kSwitchExpired;
}

std::string RefusedKeyWarning(std::string_view hostName, std::string_view newSPKISHA256) {
  // Log lines are cut at 200 bytes: the record to publish goes last.
  return "DANE warning: new certificate for " + std::string(hostName) +
         " refused, no TLSA record of " + MailTLSAName(hostName) + " names its key " +
         TLSARecordData(newSPKISHA256);
}

void SetTLSALookup(VTLSALookup lookup) {
  std::lock_guard<std::mutex> guard(theLookupMutex);
  theLookup = std::move(lookup);
}

VResult<VPublishedTLSA> LookUpTLSA(const std::string& name) {
  VTLSALookup lookup;
  {
    std::lock_guard<std::mutex> guard(theLookupMutex);
    lookup = theLookup;
  }
  if (!lookup) {
    return VStatus::Error("no TLSA lookup");
  }
  return lookup(name);
}
