#include "accounts/VPasswordHash.h"

#include <crypt.h>

#include <memory>

namespace {

thread_local std::uint64_t hashesOnThisThread = 0;

// crypt(3) reads C strings: a NUL inside would silently cut the password.
bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
  }
  return difference == 0;
}

// crypt_r of `password` with `setting` (a salt or a whole hash); empty on failure (libxcrypt
// then answers a text starting with "*", never a valid hash).
std::string Crypt(std::string_view password, const std::string& setting) {
  // About 32 kB: on the heap, one per call, so checks never share or serialize on it.
  const auto data = std::make_unique<crypt_data>();
  const std::string clear(password);
  ++hashesOnThisThread;
  const char* hashed = crypt_r(clear.c_str(), setting.c_str(), data.get());
  if (hashed == nullptr || hashed[0] == '*') {
    return std::string();
  }
  return hashed;
}

}  // namespace

std::optional<std::string> VPasswordHash::Make(std::string_view password) {
  if (HasNul(password)) {
    return std::nullopt;
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes them from the system's random source.
  if (crypt_gensalt_rn(tYescryptPrefix, kYescryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::nullopt;
  }
  std::string hash = Crypt(password, salt);
  if (hash.empty()) {
    return std::nullopt;
  }
  return hash;
}

bool VPasswordHash::IsAcceptedHash(std::string_view hash) {
  if (hash.empty() || hash[0] != '$' || HasNul(hash)) {
    return false;
  }
  const std::string text(hash);
  return crypt_checksalt(text.c_str()) == CRYPT_SALT_OK;
}

bool VPasswordHash::IsImportableHash(std::string_view hash) {
  return IsAcceptedHash(hash) && Crypt("", std::string(hash)).size() == hash.size();
}

bool VPasswordHash::Verify(std::string_view password, std::string_view hash) {
  if (HasNul(password) || !IsAcceptedHash(hash)) {
    return false;
  }
  const std::string hashed = Crypt(password, std::string(hash));
  return !hashed.empty() && SameText(hashed, hash);
}

std::uint64_t VPasswordHash::HashesOnThisThread() {
  return hashesOnThisThread;
}
