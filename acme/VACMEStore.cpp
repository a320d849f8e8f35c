/*
 * Keeps the ACME client's state as files in folder_: the account key, the account URL of each
 * directory, and for each certificate name its pending order, its chain and key, and the next key
 * made ahead. Each read is capped at kStoredFileMax. Unreadable, malformed or mistyped content is
 * returned as absent rather than as an error, except for the account key. Each write first creates
 * the folder, then goes through WriteFileAtomically. The certificate name goes into the file names
 * unchanged.
 */
#include "acme/VACMEStore.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/VFiles.h"
#include "core/VLog.h"
#include "core/VServer.h"

namespace {

// 256 KiB: any stored file larger than this is not read.
constexpr std::size_t kStoredFileMax = 256 * 1024;
constexpr const char* tAccountKeyName = "account.key";
constexpr const char* tAccountName = "account.json";

// A certificate name within a file name: a host name is safe as it is; the renewal thread
// refuses any other name (IsSafePathComponent) before it gets here.
std::string FileName(const char* prefix, const std::string& name, const char* suffix) {
  // No escaping: "mail.example.org" with "order-" and ".json" becomes
  // "order-mail.example.org.json".
  return std::string(prefix) + name + suffix;
}

// Returns nullopt when the file cannot be read, does not parse (the parse is asked not to throw),
// or is not a JSON object; only the last two cases are logged.
std::optional<nlohmann::json> ReadJSON(const std::string& path) {
  std::optional<std::string> text = ReadWholeFile(path, kStoredFileMax);
  if (!text)
    return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    ServerLog(kLogFailures, "ACME: %s is not valid JSON; ignored", path);
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

std::string VACMEStore::path(const std::string& file) const {
  return JoinPath(folder_, file);
}

// An existing key file wins. If it cannot be parsed, an error is returned and the file is left in
// place rather than replaced. A new ECDSA P-256 key is made only when the file cannot be read at
// all.
VResult<std::shared_ptr<const VKeyPair>> VACMEStore::accountKey() {
  const std::string keyPath = path(tAccountKeyName);
  if (std::optional<std::string> pem = ReadWholeFile(keyPath, kStoredFileMax)) {
    VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::FromPEM(*pem);
    if (!key.ok())
      return VStatus::Error(keyPath + ": " + key.status().text());
    return key;
  }
  if (!CheckAndCreateDirectory(folder_))
    return VStatus::Error("cannot create " + folder_);
  VResult<std::shared_ptr<const VKeyPair>> key = VKeyPair::Generate(VKeyType::kECDSAP256);
  if (!key.ok())
    return key;
  // The key is returned only once it has been written, so later calls read back the same account
  // key.
  if (VStatus written = WriteFileAtomically(keyPath, key.value()->privateKeyPEM()); !written.ok())
    return written;
  return key;
}

// Looks up the URL by the exact directory URL string; a non-string entry counts as none.
std::optional<std::string> VACMEStore::accountURL(const std::string& directoryURL) const {
  std::optional<nlohmann::json> stored = ReadJSON(path(tAccountName));
  if (!stored)
    return std::nullopt;
  auto found = stored->find(directoryURL);
  if (found == stored->end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

VStatus VACMEStore::saveAccountURL(const std::string& directoryURL, const std::string& url) {
  // One account per directory: a server moved from staging to production keeps both.
  if (!CheckAndCreateDirectory(folder_))
    return VStatus::Error("cannot create " + folder_);
  // Read, modify, write: the entries of other directories stay. A damaged file starts over as an
  // empty object and loses its entries.
  nlohmann::json stored = ReadJSON(path(tAccountName)).value_or(nlohmann::json::object());
  stored[directoryURL] = url;
  return WriteFileAtomically(path(tAccountName), stored.dump(2) + "\n");
}

std::optional<VACMEStoredOrder> VACMEStore::order(const std::string& name) const {
  std::optional<nlohmann::json> stored = ReadJSON(path(FileName("order-", name, ".json")));
  if (!stored)
    return std::nullopt;
  const nlohmann::json& json = *stored;
  // Any missing or mistyped field, or any name that is not a string, makes the whole order absent.
  if (!json.contains("url") || !json["url"].is_string() || !json.contains("names") ||
      !json["names"].is_array() || !json.contains("key") || !json["key"].is_string())
    return std::nullopt;
  VACMEStoredOrder order;
  order.url = json["url"].get<std::string>();
  order.keyPEM = json["key"].get<std::string>();
  for (const nlohmann::json& each : json["names"]) {
    if (!each.is_string())
      return std::nullopt;
    order.names.push_back(each.get<std::string>());
  }
  return order;
}

VStatus VACMEStore::saveOrder(const std::string& name, const VACMEStoredOrder& order) {
  if (!CheckAndCreateDirectory(folder_))
    return VStatus::Error("cannot create " + folder_);
  // Uses the same field names that order() checks.
  const nlohmann::json json = {{"url", order.url}, {"names", order.names}, {"key", order.keyPEM}};
  return WriteFileAtomically(path(FileName("order-", name, ".json")), json.dump(2) + "\n");
}

void VACMEStore::removeOrder(const std::string& name) {
  const std::string file = path(FileName("order-", name, ".json"));
  // A missing file is not an error, and a failed unlink is only logged.
  if (FileExists(file) && ::unlink(file.c_str()) != 0)
    ServerLog(kLogFailures, "ACME: cannot remove %s", file);
}

std::string VACMEStore::certificatePath(const std::string& name) const {
  return path(FileName("certificate-", name, ".pem"));
}

std::string VACMEStore::keyPath(const std::string& name) const {
  return path(FileName("certificate-", name, ".key"));
}

// Both files must be readable; a chain without its key is reported as no certificate.
std::optional<VACMEStoredCertificate> VACMEStore::certificate(const std::string& name) const {
  std::optional<std::string> chain = ReadWholeFile(certificatePath(name), kStoredFileMax);
  std::optional<std::string> key = ReadWholeFile(keyPath(name), kStoredFileMax);
  if (!chain || !key)
    return std::nullopt;
  return VACMEStoredCertificate{*chain, *key};
}

VStatus VACMEStore::saveCertificate(const std::string& name,
                                    const VACMEStoredCertificate& certificate) {
  if (!CheckAndCreateDirectory(folder_))
    return VStatus::Error("cannot create " + folder_);
  // The key first: a certificate found without its key would be of no use.
  if (VStatus written = WriteFileAtomically(keyPath(name), certificate.keyPEM); !written.ok())
    return written;
  // If this second write fails, the new key file may stand next to the previous chain.
  return WriteFileAtomically(certificatePath(name), certificate.chainPEM);
}

// A missing or non-integer "seen" leaves seenSince empty while still returning the key.
std::optional<VACMENextKey> VACMEStore::nextKey(const std::string& name) const {
  std::optional<nlohmann::json> stored = ReadJSON(path(FileName("next-", name, ".json")));
  if (!stored || !stored->contains("key") || !(*stored)["key"].is_string())
    return std::nullopt;
  VACMENextKey next{(*stored)["key"].get<std::string>(), std::nullopt};
  if (stored->contains("seen") && (*stored)["seen"].is_number_integer())
    next.seenSince = (*stored)["seen"].get<std::time_t>();
  return next;
}

VStatus VACMEStore::saveNextKey(const std::string& name, const VACMENextKey& next) {
  if (!CheckAndCreateDirectory(folder_))
    return VStatus::Error("cannot create " + folder_);
  nlohmann::json json = {{"key", next.keyPEM}};
  // With no sighting, "seen" is left out, so saving after a sighting is forgotten clears it from
  // the file.
  if (next.seenSince)
    json["seen"] = *next.seenSince;
  return WriteFileAtomically(path(FileName("next-", name, ".json")), json.dump(2) + "\n");
}

void VACMEStore::removeNextKey(const std::string& name) {
  // As in removeOrder: a missing file is fine, and a failed unlink is only logged.
  const std::string file = path(FileName("next-", name, ".json"));
  if (FileExists(file) && ::unlink(file.c_str()) != 0)
    ServerLog(kLogFailures, "ACME: cannot remove %s", file);
}
