// The certificates kept in Settings/Certificates: "<name>.pem" (a "Source:" line, then the
// chain) and "<name>.key", written when one is installed and loaded at start.

#include "net/VTLSCertificates.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"
#include "net/VTLSCertificateSet.h"
#include "net/VTLSCertificates_private.h"
#include "net/VTLSContext_private.h"

namespace {

// The first line of a stored chain names where the certificate came from; the PEM reader
// skips it as it skips any text outside the blocks.
constexpr std::string_view tSourcePrefix = "Source: ";
// Replaces the "*." of a wildcard name in file names; both are two characters, so the swap each
// way is replace(0, 2, ...).
constexpr std::string_view tWildcardStem = "_.";
// Reads of chain and key files are capped at 1 MiB.
constexpr std::size_t kPEMFileMax = 1024 * 1024;

// One chain file found in the folder: the name decoded from its stem, and where its key should be;
// the key may not exist.
struct VStoredPair {
  std::string name;
  std::string chainPath;
  std::string keyPath;
};

// The pairs of `folder` by the stem of their chain file; a chain without its key is listed
// too, and fails when read.
std::vector<VStoredPair> StoredPairs(const std::string& folder) {
  std::vector<VStoredPair> pairs;
  // With the error_code overload a missing or unreadable folder gives no pairs instead of
  // throwing.
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    const std::string file = item.path().filename().string();
    // Only chain files start a pair; a lone key file is never listed.
    if (!file.ends_with(VTLSCertificates::tChainExtension)) {
      continue;
    }
    // E.g. "_.example.org.pem" gives the stem "_.example.org" and the name "*.example.org".
    const std::string stem =
        file.substr(0, file.size() - std::strlen(VTLSCertificates::tChainExtension));
    pairs.push_back({VTLSCertificates::NameOfFileStem(stem), JoinPath(folder, file),
                     JoinPath(folder, stem + VTLSCertificates::tKeyExtension)});
  }
  // Directory order is unspecified; sorting by name makes loading and listing follow name order.
  std::sort(pairs.begin(), pairs.end(),
            [](const VStoredPair& a, const VStoredPair& b) { return a.name < b.name; });
  return pairs;
}

// A first line "Source: file" gives kFile; no such line, or an unknown name after it, gives kACME.
VCertificateSource SourceOfChainText(std::string_view text) {
  if (text.starts_with(tSourcePrefix)) {
    const std::string_view rest = text.substr(tSourcePrefix.size());
    // Without a newline find gives npos, and the whole rest is taken as the name.
    if (auto named = CertificateSourceNamed(rest.substr(0, rest.find('\n')))) {
      return *named;
    }
  }
  return VCertificateSource::kACME;  // what this folder is mostly for
}

// The chain is read before the key, so a missing key fails with the key file's error, which
// LoadStored logs against the chain's path.
VResult<VTLSCertificateSet::Entry> LoadPair(const VStoredPair& pair) {
  VResult<std::string> chain = LoadWholeFile(pair.chainPath, kPEMFileMax);
  if (!chain.ok()) {
    return chain.status();
  }
  VResult<std::string> key = LoadWholeFile(pair.keyPath, kPEMFileMax);
  if (!key.ok()) {
    return key.status();
  }
  return CheckedEntry(pair.name, chain.value(), key.value(), SourceOfChainText(chain.value()));
}

}  // namespace

std::string StoredCertificatesFolder() {
  return JoinPath(SettingsDirectoryName, VTLSCertificates::tFolderName);
}

// E.g. "*.example.org" gives "_.example.org"; host names keep their normal form.
std::string VTLSCertificates::FileStem(std::string_view name) {
  std::string stem = VTLSCertificateSet::NormalName(name);
  if (stem.starts_with("*.")) {
    stem.replace(0, 2, tWildcardStem);
  }
  return stem;
}

// The inverse of FileStem; a stem not starting with "_." is taken as a host name.
std::string VTLSCertificates::NameOfFileStem(std::string_view stem) {
  std::string name = VTLSCertificateSet::NormalName(stem);
  if (name.starts_with(tWildcardStem)) {
    name.replace(0, 2, "*.");
  }
  return name;
}

// Checks in order: name syntax, then parsing, key match and validity at the current time, then
// whether the certificate names it; the first failure is returned, so a bad name is refused before
// any PEM is parsed.
VResult<VTLSCertificateSet::Entry> CheckedEntry(const std::string& name, std::string_view chainPem,
                                                std::string_view keyPem,
                                                VCertificateSource source) {
  if (!VTLSCertificateSet::IsCertificateName(name)) {
    return VStatus::Error("'" + name + "' is not a host name or a wildcard name");
  }
  VResult<VLoadedCertificate> loaded = LoadCertificatePEM(chainPem, keyPem, std::time(nullptr));
  if (!loaded.ok()) {
    return loaded.status();
  }
  VCertificateInfo& info = loaded.value().info;
  // A wildcard name is covered only by that same wildcard, a host name by either.
  if (!VTLSCertificateSet::CoversAny(info.names, name)) {
    // Joins the certificate's names for the error text, "nothing" when it has none.
    std::string names;
    for (const std::string& covered : info.names) {
      names += (names.empty() ? "" : ", ") + covered;
    }
    return VStatus::Error("the certificate does not name " + name + " (it names " +
                          (names.empty() ? std::string("nothing") : names) + ")");
  }
  // The entry is kept under the requested name, which may differ from the names the certificate
  // covers, as a host name under a wildcard certificate.
  info.name = name;
  info.source = source;
  return VTLSCertificateSet::Entry{std::move(info), std::move(loaded.value().context)};
}

VStatus StoreCertificateFiles(const std::string& name, std::string_view chainPem,
                              std::string_view keyPem, VCertificateSource source) {
  const std::string folder = StoredCertificatesFolder();
  if (!CheckAndCreateDirectory(folder)) {
    return VStatus::Error("cannot create the folder " + folder);
  }
  const std::string stem = JoinPath(folder, VTLSCertificates::FileStem(name));
  // The key first: a chain beside an old key fails to load and is skipped, while a new key
  // beside the old chain is only used once the chain follows.
  if (VStatus written = WriteFileAtomically(stem + VTLSCertificates::tKeyExtension, keyPem);
      !written.ok()) {
    return written;
  }
  // The "Source:" line goes first, where SourceOfChainText reads it back.
  std::string chain =
      std::string(tSourcePrefix) + std::string(CertificateSourceName(source)) + "\n";
  chain += chainPem;
  return WriteFileAtomically(stem + VTLSCertificates::tChainExtension, chain);
}

VStatus RemoveCertificateFiles(const std::string& name) {
  const std::string stem = JoinPath(StoredCertificatesFolder(), VTLSCertificates::FileStem(name));
  // The chain first: a key without its chain is never looked at.
  for (const char* extension :
       {VTLSCertificates::tChainExtension, VTLSCertificates::tKeyExtension}) {
    const std::string path = stem + extension;
    // A file already gone (ENOENT) is no error; on any other failure the loop stops, so a chain
    // that could not be deleted keeps its key too.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return VStatus::Error(path + ": " + std::strerror(errno));
    }
  }
  return VStatus::OK();
}

// Builds a new table from the files alone, so entries of the old table without files are dropped;
// the old table is read only for renewal times. The folder is resolved before the change lock is
// taken.
std::size_t VTLSCertificates::LoadStored(const std::string& folder) {
  const std::string where = folder.empty() ? StoredCertificatesFolder() : folder;
  std::lock_guard<std::mutex> guard(CertificateChangeLock());
  const std::shared_ptr<const VTLSCertificateSet> old = CurrentCertificateSet();
  VTLSCertificateSet set;
  for (const VStoredPair& pair : StoredPairs(where)) {
    VResult<VTLSCertificateSet::Entry> entry = LoadPair(pair);
    if (!entry.ok()) {
      ServerLog(kLogFailures, "TLS certificate file %s skipped: %s", pair.chainPath,
                entry.status().text());
      continue;
    }
    if (const VTLSCertificateSet::Entry* before = old->named(pair.name)) {
      entry.value().info.nextRenewal = before->info.nextRenewal;
    }
    set = set.with(std::move(entry.value()));
  }
  const std::size_t count = set.entries().size();
  ReplaceCertificateSet(std::move(set));
  // Nothing is logged when the folder held no loadable pair.
  if (count != 0) {
    ServerLog(kLogMajor, "%u stored TLS certificates loaded from %s", count, where);
  }
  return count;
}

// Reads only the chain, never a key; the name is the first covered name, empty when it covers
// none.
VResult<VCertificateInfo> VTLSCertificates::DescribeFile(const std::string& path,
                                                         VCertificateSource source) {
  VResult<std::string> chain = LoadWholeFile(path, kPEMFileMax);
  if (!chain.ok()) {
    return chain.status();
  }
  VResult<VCertificateInfo> info = DescribeCertificatePEM(chain.value());
  if (!info.ok()) {
    return VStatus::Error(path + ": " + info.status().text());
  }
  info.value().source = source;
  info.value().name = info.value().names.empty() ? std::string() : info.value().names.front();
  return info;
}

// Reads chains only, so a chain without its key is still listed; an unreadable or unparsable chain
// is left out without a log.
std::vector<VCertificateInfo> VTLSCertificates::DescribeStored(const std::string& folder) {
  std::vector<VCertificateInfo> list;
  for (const VStoredPair& pair : StoredPairs(folder)) {
    const std::optional<std::string> chain = ReadWholeFile(pair.chainPath, kPEMFileMax);
    if (!chain) {
      continue;
    }
    VResult<VCertificateInfo> info = DescribeCertificatePEM(*chain);
    if (info.ok()) {
      info.value().name = pair.name;
      info.value().source = SourceOfChainText(*chain);
      list.push_back(std::move(info.value()));
    }
  }
  return list;
}
