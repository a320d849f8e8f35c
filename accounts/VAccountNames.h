#pragma once
// Name rules of domains and accounts, and the split of a login name into account and domain.
// Pure functions: every name that reaches the file system passes one of the checks first.

#include <cstddef>
#include <optional>
#include <string_view>

// Not empty, not beginning with ".", only ASCII letters, digits, ".", "_" and "-".
bool CheckDomainName(std::string_view name);

// As a domain name, and not "DOMAIN" in any case (the domain settings file's name).
bool CheckAccountName(std::string_view name);

// The separator of a login name is the last "@" or "%" among its first 49 characters.
inline constexpr std::size_t kLoginSeparatorScan = 49;

struct VLoginName {
  std::string_view account;                // the text before the separator, or the whole text
  std::optional<std::string_view> domain;  // the text after the separator, when there is one
};

VLoginName SplitLoginName(std::string_view login);
