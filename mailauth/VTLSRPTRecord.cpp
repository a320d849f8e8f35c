// Reading "v=TLSRPTv1; rua=..." records.

#include "mailauth/VTLSRPTRecord.h"

#include <cctype>

namespace {

constexpr std::string_view kVersion = "v=TLSRPTv1";

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(separator, at);
    parts.push_back(Trimmed(text.substr(at, end == std::string_view::npos ? end : end - at)));
    if (end == std::string_view::npos) {
      return parts;
    }
    at = end + 1;
  }
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::string>> ReportAddresses(std::string_view record) {
  const std::vector<std::string_view> fields = Split(record, ';');
  if (fields.front() != kVersion) {  // case-sensitive (%s in the grammar)
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> addresses;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!fields[i].starts_with("rua=")) {
      continue;  // an empty field after a final ";", or an extension
    }
    if (addresses) {
      return std::nullopt;  // "rua" twice
    }
    addresses.emplace();
    for (const std::string_view uri : Split(fields[i].substr(4), ',')) {
      if ((StartsWithNoCase(uri, "mailto:") && MailtoAddress(uri)) ||
          StartsWithNoCase(uri, "https://")) {
        addresses->emplace_back(uri);
      }
    }
  }
  if (addresses && addresses->empty()) {
    return std::nullopt;
  }
  return addresses;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::optional<std::vector<std::string>> ParseTLSRPTRecords(const std::vector<std::string>& txt) {
  std::optional<std::vector<std::string>> found;
  int records = 0;
  for (const std::string& record : txt) {
    if (!record.starts_with(kVersion)) {
      continue;
    }
    ++records;
    found = ReportAddresses(record);
  }
  if (records != 1) {
    return std::nullopt;  // none, or several: the domain's wish is not clear
  }
  return found;
}

std::optional<std::string> MailtoAddress(std::string_view uri) {
  if (!StartsWithNoCase(uri, "mailto:")) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(7);
  rest = rest.substr(0, rest.find('?'));
  std::string address;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
        HexValue(rest[i + 2]) >= 0) {
      address += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    } else {
      address += rest[i];
    }
  }
  const std::size_t at = address.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == address.size() ||
      address.find_first_of(" \t\r\n<>,\"") != std::string::npos) {
    return std::nullopt;
  }
  return address;
}
