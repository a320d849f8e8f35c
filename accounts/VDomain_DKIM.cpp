// A domain's DKIM keys: one PEM file per selector in the domain's folder, readable by the
// server's user only, and the "DKIMSelectors" setting that says which of them sign.

#include "accounts/VDomain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounts/VDomain_private.h"
#include "core/VFiles.h"
#include "core/VServer.h"
#include "core/VUtilities_Text.h"

namespace {

constexpr std::size_t kSelectorMax = 63;

// Writes a new file readable by its owner only from the start: made under a temporary name
// with mode 0600, synced, then given its name. Never replaces an existing key.
VStatus WriteNewPrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return VStatus::Error(path + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);  // whatever the umask says
  VStatus status = WriteToFile(fd, text.data(), text.size());
  if (status.ok() && ::fsync(fd) != 0) {
    status = VStatus::Error(path + ": " + std::strerror(errno));
  }
  ::close(fd);
  if (status.ok() && ::link(temporary.c_str(), path.c_str()) != 0) {
    status = VStatus::Error(path + ": " + std::strerror(errno));
  }
  ::unlink(temporary.c_str());
  return status;
}

// The selectors text with `selector` added (once).
std::string WithSelector(const std::vector<std::string>& selectors, const std::string& selector) {
  std::string text;
  for (const std::string& active : selectors) {
    if (active != selector) {
      text += (text.empty() ? "" : " ") + active;
    }
  }
  return text + (text.empty() ? "" : " ") + selector;
}

}  // namespace

bool VDomain::CheckDKIMSelector(std::string_view selector) {
  if (selector.empty() || selector.size() > kSelectorMax || selector.front() == '.' ||
      selector.back() == '.' || selector.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : selector) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

std::string VDomain::dkimKeyPath(std::string_view selector) const {
  return JoinPath(directoryName_, LowerCased(selector) + "." + DKIMKeyExtension);
}

std::string VDomain::dkimDomainName() const {
  return LowerCased(isMain() ? std::string_view(ServerDomainName) : std::string_view(name_));
}

VResult<std::string> VDomain::GenerateDKIMKey(std::string_view domainName,
                                              std::string_view selector, VDKIMAlgorithm algorithm,
                                              bool inactive) {
  const std::shared_ptr<VDomain> domain = FindDomain(domainName);
  if (domain == nullptr) {
    return VStatus::Error("unknown domain");
  }
  if (!CheckDKIMSelector(selector)) {
    return VStatus::Error("illegal selector");
  }
  const std::string path = domain->dkimKeyPath(selector);
  if (FileExists(path)) {
    return VStatus::Error("the selector has a key already");
  }
  VResult<std::shared_ptr<const VDKIMKey>> key = VDKIMKey::Generate(algorithm);
  if (!key.ok()) {
    return key.status();
  }
  VResult<std::string> pem = key.value()->privatePEM();
  VResult<std::string> record = key.value()->publicRecord();
  if (!pem.ok() || !record.ok()) {
    return !pem.ok() ? pem.status() : record.status();
  }
  const VStatus written = WriteNewPrivateFile(path, pem.value());
  if (!written.ok()) {
    domain->log(kLogCrashesOnly, "failed to store the DKIM key: %s", written.text());
    return VStatus::Error("failed to store the key");
  }
  domain->log(kLogMajor, "DKIM key made for selector %s (%s)", LowerCased(selector),
              key.value()->keyType());
  if (!inactive) {
    const std::shared_ptr<const Options> options = domain->options();
    VSettings settings = *options->settings;
    settings.addString(WithSelector(options->dkimSelectors, LowerCased(selector)),
                       keyDKIMSelectors);
    const VStatus updated = domain->updateOptions(settings);
    if (!updated.ok()) {
      return updated;
    }
  }
  return record;
}

void VDomain::makeMissingDKIMKey() {
  if (options()->settings->find(keyDKIMSelectors) != nullptr) {
    return;  // chosen by the administrator, even when empty
  }
  if (FileExists(dkimKeyPath(DefaultDKIMSelector))) {
    // A key made before its selector was recorded: it becomes active now.
    VSettings settings = *options()->settings;
    settings.addString(DefaultDKIMSelector, keyDKIMSelectors);
    (void)updateOptions(settings);
    return;
  }
  const VResult<std::string> made =
      GenerateDKIMKey(isMain() ? std::string_view() : std::string_view(name_), DefaultDKIMSelector,
                      VDKIMAlgorithm::kRSA, false);
  if (!made.ok()) {
    log(kLogCrashesOnly, "no DKIM key could be made: %s", made.status().text());
  }
}

void VDomain::MakeMissingDKIMKeys() {
  for (const std::shared_ptr<VDomain>& domain : AllDomains()) {
    domain->makeMissingDKIMKey();
  }
}
