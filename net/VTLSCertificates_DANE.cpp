// A new certificate for the mail host is held back when its key matches none of the TLSA
// records the mail host publishes: senders that check DANE would refuse to deliver otherwise.

#include <ctime>
#include <map>
#include <mutex>

#include "core/VLog.h"
#include "core/VMailHostName.h"
#include "net/VDANEKeys.h"
#include "net/VTLSContext_private.h"

namespace {

std::mutex warningsLock;                      // a leaf
std::map<std::string, std::string> warnings;  // guarded by warningsLock; by the kept name

void Note(const std::string& keptName, std::string warning) {
  std::lock_guard<std::mutex> guard(warningsLock);
  if (warning.empty()) {
    warnings.erase(keptName);
  } else {
    warnings[keptName] = std::move(warning);
  }
}

}  // namespace

VStatus CheckMailHostKey(const std::string& keptName, std::string_view newSPKISHA256,
                         const std::optional<VCertificateInfo>& inUse) {
  const std::time_t now = std::time(nullptr);
  std::optional<VCertificateInUse> current;
  if (inUse) {
    current = VCertificateInUse{inUse->spkiSHA256, inUse->notAfter};
  }
  const std::string hostName = MailHostName();
  // The lookup is asked only when there is something to keep.
  const VResult<VPublishedTLSA> published =
      current && current->spkiSHA256 != newSPKISHA256
          ? LookUpTLSA(MailTLSAName(hostName))
          : VResult<VPublishedTLSA>(VStatus::Error("not asked"));
  const std::string warning = RefusedKeyWarning(hostName, newSPKISHA256);
  switch (DecideCertificateSwitch(published, newSPKISHA256, current, now)) {
    case VCertificateSwitch::kSwitch:
      Note(keptName, {});
      return VStatus::OK();
    case VCertificateSwitch::kKeep:
      ServerLog(kLogFailures, "%s", warning);
      Note(keptName, warning);
      return VStatus::Error(warning);
    case VCertificateSwitch::kSwitchExpired:
      ServerLog(kLogFailures, "%s; taken all the same, the one in use has expired",
                "DANE warning: new certificate for " + hostName + " matches no TLSA record");
      Note(keptName, {});
      return VStatus::OK();
  }
  return VStatus::OK();
}

std::string MailHostKeyWarning(const std::string& keptName) {
  std::lock_guard<std::mutex> guard(warningsLock);
  const auto found = warnings.find(keptName);
  return found == warnings.end() ? std::string() : found->second;
}
