/*
 * Validates domain and account names against a small ASCII character set and splits a login into
 * user and domain parts.
 */
#include "accounts/VAccountNames.h"

#include <algorithm>

#include "core/VUtilities_Text.h"

namespace {

// Only ASCII letters, digits, dot, underscore and hyphen pass, so slashes and other path
// characters are rejected.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool CheckDomainName(std::string_view name) {
  // Empty names and names that start with a dot are refused: ".hidden" fails while "a.b" passes.
  return !name.empty() && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), IsNameCharacter);
}

bool CheckAccountName(std::string_view name) {
  // "DOMAIN" would name the domain's own settings file.
  return CheckDomainName(name) && !EqualStringsNoCase(name, "DOMAIN");
}

VLoginName SplitLoginName(std::string_view login) {
  // Only the first kLoginSeparatorScan characters are searched, so an @ or % beyond them stays in
  // the user part.
  const std::string_view scanned = login.substr(0, kLoginSeparatorScan);
  const std::size_t separator = scanned.find_last_of("@%");
  if (separator == std::string_view::npos) {
    return VLoginName{login, std::nullopt};
  }
  // The last separator found splits the login, so "a@b%c" gives user "a@b" and domain "c".
  return VLoginName{login.substr(0, separator), login.substr(separator + 1)};
}
