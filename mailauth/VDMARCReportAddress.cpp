// Reading "rua" and the external destination check.

#include "mailauth/VDMARCReportAddress.h"

#include <limits>
#include <optional>

#include "core/VUtilities_Text.h"
#include "mailauth/VDMARCRecord.h"
#include "mailauth/VPublicSuffix.h"

namespace {

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A URI's %XX escapes undone (a "!" or "," inside an address must be written escaped).
std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// "10m" and the like; nothing for a limit that is not one.
std::optional<std::uint64_t> SizeLimit(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 't':
      case 'T':
        unit <<= 10;
        [[fallthrough]];
      case 'g':
      case 'G':
        unit <<= 10;
        [[fallthrough]];
      case 'm':
      case 'M':
        unit <<= 10;
        [[fallthrough]];
      case 'k':
      case 'K':
        unit <<= 10;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  const std::uint64_t number = std::stoull(std::string(text));
  if (number == 0 || number > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::nullopt;
  }
  return number * unit;
}

bool IsMailbox(std::string_view text) {
  const std::size_t at = text.rfind('@');
  return at != 0 && at != std::string_view::npos && at + 1 < text.size() &&
         text.find_first_of(" \t\r\n<>,;\"\\") == std::string_view::npos &&
         text.find('.', at) != std::string_view::npos;
}

}  // namespace

std::string VDMARCReportAddress::domain() const {
  const std::size_t at = mailbox.rfind('@');
  return at == std::string::npos ? std::string() : LowerCased(mailbox.substr(at + 1));
}

VDMARCReportAddresses ParseDMARCReportURIs(std::string_view rua) {
  VDMARCReportAddresses out;
  while (!rua.empty()) {
    const std::size_t comma = rua.find(',');
    const std::string_view uri = Trimmed(rua.substr(0, comma));
    rua = comma == std::string_view::npos ? std::string_view() : rua.substr(comma + 1);
    if (uri.empty()) {
      continue;
    }
    const auto skip = [&](std::string_view why) {
      out.skipped.push_back(std::string(uri) + ": " + std::string(why));
    };
    if (uri.size() < 7 || LowerCased(uri.substr(0, 7)) != "mailto:") {
      skip("not a mailto: address");
      continue;
    }
    std::string_view rest = uri.substr(7);
    VDMARCReportAddress address;
    if (const std::size_t bang = rest.rfind('!'); bang != std::string_view::npos) {
      const std::optional<std::uint64_t> limit = SizeLimit(rest.substr(bang + 1));
      if (!limit) {
        skip("unreadable size limit");
        continue;
      }
      address.sizeLimit = *limit;
      rest = rest.substr(0, bang);
    }
    rest = rest.substr(0, rest.find('?'));  // header fields of the mailto: URI are not used
    const std::optional<std::string> mailbox = PercentDecoded(rest);
    if (!mailbox || !IsMailbox(*mailbox)) {
      skip("not a mail address");
      continue;
    }
    address.mailbox = *mailbox;
    out.mailto.push_back(std::move(address));
  }
  return out;
}

bool DMARCReportNeedsConsent(std::string_view policyDomain, std::string_view addressDomain) {
  return VPublicSuffix::organizationalDomain(policyDomain) !=
         VPublicSuffix::organizationalDomain(addressDomain);
}

std::string DMARCReportConsentName(std::string_view policyDomain, std::string_view addressDomain) {
  return std::string(policyDomain) + "._report._dmarc." + std::string(addressDomain);
}

bool DMARCReportConsentGiven(const std::vector<std::string>& records) {
  for (const std::string& record : records) {
    if (VDMARCRecord::IsDMARCRecord(record)) {
      return true;
    }
  }
  return false;
}
