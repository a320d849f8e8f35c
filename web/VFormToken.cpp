#include "web/VFormToken.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "core/VUtilities_Text.h"

namespace {

constexpr std::size_t kTokenBytes = 16;

std::mutex tokensLock;
std::unordered_map<std::string, std::string> tokens;  // lower-cased login name -> token

std::optional<std::string> RandomHex() {
  unsigned char bytes[kTokenBytes];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

std::optional<std::string> VFormToken::ForLogin(std::string_view name) {
  const std::string key = LowerCased(name);
  std::lock_guard<std::mutex> guard(tokensLock);
  const auto found = tokens.find(key);
  if (found != tokens.end()) {
    return found->second;
  }
  std::optional<std::string> made = RandomHex();
  if (made) {
    tokens.emplace(key, *made);
  }
  return made;
}

bool VFormToken::Matches(std::string_view name, std::string_view token) {
  const std::string key = LowerCased(name);
  std::lock_guard<std::mutex> guard(tokensLock);
  const auto found = tokens.find(key);
  return found != tokens.end() && !token.empty() && SameText(found->second, token);
}
