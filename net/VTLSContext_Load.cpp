// Loading the default certificate (the configured files, or the generated ones) and the
// watcher that loads them again when certbot or acme.sh replaced them, and warns of
// certificates that are about to end.

#include "net/VTLSContext.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VMailHostName.h"
#include "core/VServer.h"
#include "net/VTLSContext_private.h"

namespace {

// A generated certificate is made anew when less than this is left of it.
constexpr long kRenewalSeconds = 30L * 24 * 3600;
constexpr std::time_t kDaySeconds = 24 * 3600;

// What a stat tells of a file: enough to see it replaced (rename: another inode) or
// rewritten in place (size, time).
struct VFileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const VFileStamp&) const = default;
};
struct VPairStamp {
  std::string certificatePath;
  std::string keyPath;
  VFileStamp certificate;
  VFileStamp key;
  bool operator==(const VPairStamp&) const = default;
};

VFileStamp StampOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return VFileStamp{};
  }
  return VFileStamp{
      true, status.st_dev, status.st_ino, status.st_size,
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

VPairStamp StampsOf(const std::string& certificatePath, const std::string& keyPath) {
  return VPairStamp{certificatePath, keyPath, StampOf(certificatePath), StampOf(keyPath)};
}

// Loads and reloads take turns: start-up, SIGHUP, the control socket and the watcher. Taken
// before any other lock of TLS.
std::mutex reloadLock;
std::optional<VPairStamp> loadedStamps;            // guarded by reloadLock; of the configured files
std::optional<VPairStamp> refusedStamps;           // guarded by reloadLock; the last pair refused
std::map<std::string, std::time_t> lastWarnedDay;  // guarded by reloadLock; by name

std::atomic<int> fileCheckInterval{VTLSContext::kDefaultFileCheckInterval};

std::mutex watchLock;  // a leaf: guards the two below
std::condition_variable watchWake;
bool stopWatching = false;  // guarded by watchLock
int intervalChanges = 0;    // guarded by watchLock: a new interval ends the wait begun
std::thread watcher;        // main thread only

// The configured files (both set), or the generated ones, made now if missing or ending.
VStatus ChooseFiles(std::string& certificatePath, std::string& keyPath,
                    VCertificateSource& source) {
  {
    const VTLSFileSettings files = ConfiguredTLSFiles();
    certificatePath = files.certificateFile;
    keyPath = files.privateKeyFile;
  }
  source = VCertificateSource::kFile;
  if (!certificatePath.empty() || !keyPath.empty()) {
    if (certificatePath.empty() || keyPath.empty()) {
      return VStatus::Error(std::string("both ") + VTLSContext::keyTLSCertificateFile + " and " +
                            VTLSContext::keyTLSPrivateKeyFile + " must be set");
    }
    certificatePath = ResolveTLSPath(certificatePath);
    keyPath = ResolveTLSPath(keyPath);
    return VStatus::OK();
  }
  source = VCertificateSource::kSelfSigned;
  certificatePath = JoinPath(SettingsDirectoryName, VTLSContext::tGeneratedCertificateName);
  keyPath = JoinPath(SettingsDirectoryName, VTLSContext::tGeneratedKeyName);
  // Mail programs check the name they connect to: a certificate of an older MailHostName is
  // made anew, as is one near its end.
  const std::string hostName = MailHostName();
  if (FileExists(certificatePath) && FileExists(keyPath) &&
      !CertificateExpiresWithin(certificatePath, kRenewalSeconds) &&
      CertificateNamesHost(certificatePath, hostName)) {
    return VStatus::OK();
  }
  VResult<std::string> made =
      VTLSContext::MakeSelfSignedCertificate(hostName, certificatePath, keyPath);
  if (!made.ok()) {
    return made.status();
  }
  ServerLog(kLogCrashesOnly, "self-signed TLS certificate made for %s", hostName);
  ConsoleLine("TLS certificate for " + hostName + " made in " + certificatePath +
              "; SHA-256 fingerprint " + made.value());
  return VStatus::OK();
}

// Whether the default certificate may be replaced by the one in `certificatePath`: when the
// mail host is served with it (no certificate of the set names the host), its TLSA records
// must name the new key. A file that cannot be read is left to LoadFiles to refuse.
VStatus CheckDefaultKey(const std::string& certificatePath, VCertificateSource source) {
  if (CurrentCertificateSet()->find(MailHostName()) != nullptr) {
    return VStatus::OK();
  }
  const VResult<VCertificateInfo> candidate =
      VTLSCertificates::DescribeFile(certificatePath, source);
  if (!candidate.ok()) {
    return VStatus::OK();
  }
  return CheckMailHostKey("", candidate.value().spkiSHA256, DefaultCertificateInfo());
}

// The default certificate; with reloadLock held.
VStatus LoadDefaultCertificate() {
  std::string certificatePath;
  std::string keyPath;
  VCertificateSource source = VCertificateSource::kFile;
  VStatus status = ChooseFiles(certificatePath, keyPath, source);
  // Taken before reading: a file replaced while it is read is seen by the next round.
  const VPairStamp stamps = StampsOf(certificatePath, keyPath);
  if (status.ok()) {
    status = CheckDefaultKey(certificatePath, source);
  }
  if (status.ok()) {
    status = VTLSContext::LoadFiles(certificatePath, keyPath, source);
  }
  if (!status.ok()) {
    refusedStamps = stamps;
    if (VTLSContext::ServerReady()) {
      ServerLog(kLogCrashesOnly, "TLS certificate %s refused, the loaded one stays: %s",
                certificatePath, status.text());
    } else {
      ServerLog(kLogCrashesOnly, "TLS is not available: %s", status.text());
    }
    return status;
  }
  loadedStamps = stamps;
  refusedStamps.reset();
  ServerLog(kLogMajor, "TLS certificate %s loaded, SHA-256 fingerprint %s", certificatePath,
            VTLSContext::CertificateFingerprint());
  return status;
}

// Once a day per certificate; with reloadLock held.
void WarnOfEndingCertificates(std::time_t now) {
  const std::time_t today = now / kDaySeconds;
  for (const VCertificateInfo& info : VTLSCertificates::Certificates()) {
    if (info.notAfter - now >= VTLSCertificates::kExpiryWarningDays * kDaySeconds) {
      continue;
    }
    const std::string key = info.name + "/" + std::string(CertificateSourceName(info.source));
    auto [warned, fresh] = lastWarnedDay.try_emplace(key, today);
    if (!fresh && warned->second == today) {
      continue;
    }
    warned->second = today;
    ServerLog(kLogFailures, "%s", VTLSCertificates::ExpiryWarning(info, now));
  }
}

void WatchFiles() {
  std::unique_lock<std::mutex> lock(watchLock);
  while (!stopWatching) {
    lock.unlock();
    try {
      (void)VTLSContext::CheckFiles();
    } catch (...) {
      ServerLog(kLogCrashesOnly, "TLS file watcher: exception raised");
    }
    lock.lock();
    const int changes = intervalChanges;
    watchWake.wait_for(lock, std::chrono::seconds(fileCheckInterval.load()),
                       [changes] { return stopWatching || intervalChanges != changes; });
  }
}

}  // namespace

VStatus VTLSContext::Load() {
  std::lock_guard<std::mutex> guard(reloadLock);
  VStatus status = LoadDefaultCertificate();
  (void)VTLSCertificates::LoadStored();  // logs each pair it skips
  return status;
}

void VTLSContext::HostNameChanged() {
  const VTLSFileSettings files = ConfiguredTLSFiles();
  // A configured certificate is the administrator's to renew; it is loaded as it is.
  if (!files.certificateFile.empty() || !files.privateKeyFile.empty()) {
    return;
  }
  (void)Load();  // logs its outcome; a failure keeps the loaded context
}

bool VTLSContext::CheckFiles() {
  std::lock_guard<std::mutex> guard(reloadLock);
  bool loaded = false;
  const VTLSFileSettings files = ConfiguredTLSFiles();
  if (!files.certificateFile.empty() && !files.privateKeyFile.empty()) {
    const VPairStamp stamps =
        StampsOf(ResolveTLSPath(files.certificateFile), ResolveTLSPath(files.privateKeyFile));
    // A pair refused once is tried again when either file changes: certbot replaces the
    // certificate first and the key a moment later.
    if (stamps != loadedStamps && stamps != refusedStamps) {
      ServerLog(kLogMajor, "TLS certificate file %s or %s changed: loading them again",
                stamps.certificatePath, stamps.keyPath);
      loaded = LoadDefaultCertificate().ok();
    }
  } else if (loadedStamps &&
             CertificateExpiresWithin(loadedStamps->certificatePath, kRenewalSeconds)) {
    loaded = LoadDefaultCertificate().ok();  // the generated one, made anew
  }
  WarnOfEndingCertificates(std::time(nullptr));
  return loaded;
}

void VTLSContext::StartWatching() {
  if (watcher.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(watchLock);
    stopWatching = false;
  }
  watcher = std::thread(WatchFiles);
}

void VTLSContext::StopWatching() {
  if (!watcher.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(watchLock);
    stopWatching = true;
  }
  watchWake.notify_all();
  watcher.join();
}

int VTLSContext::FileCheckInterval() {
  return fileCheckInterval.load(std::memory_order_relaxed);
}

void VTLSContext::SetFileCheckInterval(int seconds) {
  if (fileCheckInterval.exchange(seconds) == seconds) {
    return;
  }
  {
    // A shorter interval takes effect now, not after the long wait already begun.
    std::lock_guard<std::mutex> guard(watchLock);
    ++intervalChanges;
  }
  watchWake.notify_all();
}
