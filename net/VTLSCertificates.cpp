// The set of certificates served by name: installing, removing and listing them.

#include "net/VTLSCertificates.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/VLog.h"
#include "core/VMailHostName.h"
#include "net/VTLSCertificateSet.h"
#include "net/VTLSCertificates_private.h"
#include "net/VTLSContext_private.h"

namespace {

// Remaining time is turned into whole days by truncating division by this.
constexpr std::time_t kDaySeconds = 24 * 3600;

// The table starts empty, never null, so CurrentCertificateSet can always be dereferenced; only
// the pointer is ever swapped.
std::mutex setLock;  // a leaf: guards currentSet
// guarded by setLock; replaced whole, never changed in place
std::shared_ptr<const VTLSCertificateSet> currentSet = std::make_shared<VTLSCertificateSet>();

}  // namespace

// A function-local static is constructed on first use, so the lock exists whatever order the
// files' statics are initialised in.
std::mutex& CertificateChangeLock() {
  static std::mutex lock;
  return lock;
}

// The lock covers only the pointer copy; the caller's copy keeps its table alive through any later
// replacement, so lookups run without holding a lock.
std::shared_ptr<const VTLSCertificateSet> CurrentCertificateSet() {
  std::lock_guard<std::mutex> guard(setLock);
  return currentSet;
}

void ReplaceCertificateSet(VTLSCertificateSet set) {
  auto replacement = std::make_shared<const VTLSCertificateSet>(std::move(set));
  std::lock_guard<std::mutex> guard(setLock);
  currentSet = std::move(replacement);
}

// The trailing return covers a value outside the enumeration, such as one cast from an integer.
std::string_view CertificateSourceName(VCertificateSource source) {
  switch (source) {
    case VCertificateSource::kSelfSigned:
      return "self-signed";
    case VCertificateSource::kFile:
      return "file";
    case VCertificateSource::kACME:
      return "ACME";
  }
  return "file";
}

// Compares exactly with each name in turn: "ACME" is found, "acme" gives nullopt.
std::optional<VCertificateSource> CertificateSourceNamed(std::string_view name) {
  for (VCertificateSource source :
       {VCertificateSource::kSelfSigned, VCertificateSource::kFile, VCertificateSource::kACME}) {
    if (CertificateSourceName(source) == name) {
      return source;
    }
  }
  return std::nullopt;
}

// The change lock, held to the end, is taken by every change of the set in these files, so the
// snapshot read below is still current when the table built from it replaces it. The files are
// written before that swap, so a refusal at any step leaves the served set unchanged.
VStatus VTLSCertificates::InstallCertificate(std::string_view name, std::string_view chainPem,
                                             std::string_view keyPem, VCertificateSource source) {
  const std::string normal = VTLSCertificateSet::NormalName(name);
  std::lock_guard<std::mutex> guard(CertificateChangeLock());
  VResult<VTLSCertificateSet::Entry> entry = CheckedEntry(normal, chainPem, keyPem, source);
  VStatus status = entry.status();
  const std::shared_ptr<const VTLSCertificateSet> set = CurrentCertificateSet();
  if (status.ok() && normal == VTLSCertificateSet::NormalName(MailHostName())) {
    // The mail host's TLSA records must name the key senders will see (logged when not).
    // Without an entry of its own, the host is served the default certificate: that is the
    // one kept, and the warning goes beside it.
    const VTLSCertificateSet::Entry* inUse = set->named(normal);
    // An empty kept name stands for the default certificate, whose warning Certificates reads back
    // under "".
    status = CheckMailHostKey(inUse ? normal : std::string(), entry.value().info.spkiSHA256,
                              inUse ? std::optional<VCertificateInfo>(inUse->info)
                                    : std::optional<VCertificateInfo>(DefaultCertificateInfo()));
    // CheckMailHostKey has already logged the refusal.
    if (!status.ok()) {
      return status;
    }
  }
  if (status.ok()) {
    status = StoreCertificateFiles(normal, chainPem, keyPem, source);
  }
  if (!status.ok()) {
    ServerLog(kLogFailures, "TLS certificate for %s refused: %s", std::string(name), status.text());
    return status;
  }
  // CheckedEntry leaves the renewal time empty; the replaced entry's time is carried over so the
  // renewer's plan survives a replacement.
  if (const VTLSCertificateSet::Entry* old = set->named(normal)) {
    entry.value().info.nextRenewal = old->info.nextRenewal;
  }
  ServerLog(kLogMajor, "TLS certificate for %s installed (%s), valid until %s", normal,
            std::string(CertificateSourceName(source)), TimeText(entry.value().info.notAfter));
  ReplaceCertificateSet(set->with(std::move(entry.value())));
  return VStatus::OK();
}

// The entry is dropped from the set before its files are deleted; a failed deletion still returns
// an error, and a chain left behind is loaded again by the next LoadStored.
VStatus VTLSCertificates::RemoveCertificate(std::string_view name) {
  const std::string normal = VTLSCertificateSet::NormalName(name);
  std::lock_guard<std::mutex> guard(CertificateChangeLock());
  const std::shared_ptr<const VTLSCertificateSet> set = CurrentCertificateSet();
  if (set->named(normal) == nullptr) {
    return VStatus::Error("no certificate for " + normal);
  }
  // Served no more from the next handshake, whether or not the files go.
  ReplaceCertificateSet(set->without(normal));
  const VStatus removed = RemoveCertificateFiles(normal);
  if (!removed.ok()) {
    ServerLog(kLogFailures, "TLS certificate for %s removed, its files not: %s", normal,
              removed.text());
    return removed;
  }
  ServerLog(kLogMajor, "TLS certificate for %s removed", normal);
  return VStatus::OK();
}

// The default certificate is not an entry of the set and comes first; DANE warnings are looked up
// afresh on each call, the default's under "".
std::vector<VCertificateInfo> VTLSCertificates::Certificates() {
  std::vector<VCertificateInfo> list;
  if (std::optional<VCertificateInfo> main = DefaultCertificateInfo()) {
    main->daneWarning = MailHostKeyWarning("");
    list.push_back(std::move(*main));
  }
  for (const VTLSCertificateSet::Entry& entry : CurrentCertificateSet()->entries()) {
    list.push_back(entry.info);
    list.back().daneWarning = MailHostKeyWarning(entry.info.name);
  }
  return list;
}

// Reads a snapshot without the change lock; an entry found for the name wins, then the default's
// key, then an empty string.
std::string VTLSCertificates::ServedKeySHA256(std::string_view serverName) {
  const std::shared_ptr<const VTLSCertificateSet> set = CurrentCertificateSet();
  if (const VTLSCertificateSet::Entry* entry = set->find(serverName)) {
    return entry->info.spkiSHA256;
  }
  const std::optional<VCertificateInfo> main = DefaultCertificateInfo();
  return main ? main->spkiSHA256 : std::string();
}

// Tables are immutable: the entry is copied, changed and put into a new table; no file is touched.
VStatus VTLSCertificates::SetNextRenewal(std::string_view name, std::optional<std::time_t> when) {
  std::lock_guard<std::mutex> guard(CertificateChangeLock());
  const std::shared_ptr<const VTLSCertificateSet> set = CurrentCertificateSet();
  const VTLSCertificateSet::Entry* old = set->named(name);
  if (old == nullptr) {
    return VStatus::Error("no certificate for " + VTLSCertificateSet::NormalName(name));
  }
  VTLSCertificateSet::Entry changed = *old;
  changed.info.nextRenewal = when;
  ReplaceCertificateSet(set->with(std::move(changed)));
  return VStatus::OK();
}

// The default certificate lives in VTLSContext and is still served.
void VTLSCertificates::Clear() {
  std::lock_guard<std::mutex> guard(CertificateChangeLock());
  ReplaceCertificateSet(VTLSCertificateSet());
}

// For example 5 days and an hour left (435600 s) gives 5 and ", in 5 days"; one hour gives 0 and
// ", within a day"; notAfter at or before now gives "expired on".
std::string VTLSCertificates::ExpiryWarning(const VCertificateInfo& info, std::time_t now) {
  std::string text = "TLS certificate " + info.name + " (" +
                     std::string(CertificateSourceName(info.source)) + ") ";
  if (info.notAfter <= now) {
    return text + "expired on " + TimeText(info.notAfter);
  }
  const std::time_t days = (info.notAfter - now) / kDaySeconds;
  return text + "expires on " + TimeText(info.notAfter) +
         (days == 0 ? std::string(", within a day")
                    : ", in " + std::to_string(days) + (days == 1 ? " day" : " days"));
}

std::vector<std::string> VTLSCertificates::ExpiryWarnings(std::time_t now) {
  std::vector<std::string> warnings;
  for (const VCertificateInfo& info : Certificates()) {
    // Threshold 14 × 86400 = 1209600 s, compared strictly: exactly 14 days left is not warned
    // about, an expired certificate (negative difference) always is.
    if (info.notAfter - now < kExpiryWarningDays * kDaySeconds) {
      warnings.push_back(ExpiryWarning(info, now));
    }
  }
  return warnings;
}

// gmtime_r fills the local tm, so calls share no buffer; time 0 gives "1970-01-01 00:00:00 UTC",
// and a failed conversion or format gives "?".
std::string VTLSCertificates::TimeText(std::time_t moment) {
  std::tm utc{};
  char text[40];
  if (gmtime_r(&moment, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
    return "?";
  }
  return text;
}
