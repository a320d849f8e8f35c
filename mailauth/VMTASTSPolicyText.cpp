// Reading the "_mta-sts" TXT record and the policy file (RFC 8461 3.1 and 3.2), and matching
// MX host names against the policy's patterns (RFC 8461 4.1).

#include "mailauth/VMTASTSPolicyText.h"

#include <algorithm>

#include "core/VUtilities_Text.h"

namespace {

// A record counts as STS only if it starts with exactly these bytes; IsSTSRecord then checks the
// character after them.
constexpr std::string_view kRecordVersion = "v=STSv1";
constexpr std::string_view kWhiteSpace = " \t";

// Strips only blanks and tabs, not CR or LF. An all-blank text gives an empty view. Example: " a b
// \t" becomes "a b".
std::string_view Trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) {
    return {};
  }
  const std::size_t end = text.find_last_not_of(kWhiteSpace);
  return text.substr(start, end - start + 1);
}

// Drops a single final dot, so "a.." becomes "a.". The size check keeps "." unchanged.
std::string_view WithoutFinalDot(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') {
    name.remove_suffix(1);
  }
  return name;
}

// "v=STSv10; id=a" is refused because '0' follows the prefix. It then counts as another kind of
// record, not a malformed STS one.
bool IsSTSRecord(std::string_view record) {
  if (!record.starts_with(kRecordVersion)) {
    return false;
  }
  record.remove_prefix(kRecordVersion.size());
  return record.empty() || record.front() == ';' || record.front() == ' ' || record.front() == '\t';
}

bool IsValidId(std::string_view id) {
  // Example: "a-b" is refused for its hyphen, and 33 letters are refused for length.
  return !id.empty() && id.size() <= kMTASTSIdMax &&
         std::all_of(id.begin(), id.end(), IsAlphaDigit);
}

// RFC 8461 3.1: an extension's name is a letter or digit, then up to 31 of those, "_", "-"
// or "."; its value is printable ASCII other than "=" and ";".
bool IsValidExtension(std::string_view name, std::string_view value) {
  auto nameChar = [](char c) { return IsAlphaDigit(c) || c == '_' || c == '-' || c == '.'; };
  auto valueChar = [](char c) { return c >= 0x21 && c <= 0x7E && c != '=' && c != ';'; };
  // The 32 is the leading letter or digit plus up to 31 more characters.
  return !name.empty() && name.size() <= 32 && IsAlphaDigit(name.front()) &&
         std::all_of(name.begin(), name.end(), nameChar) && !value.empty() &&
         std::all_of(value.begin(), value.end(), valueChar);
}

// The id of one STS record, or why it has none.
VResult<std::string> RecordId(std::string_view record) {
  // IsSTSRecord has checked the prefix, so what remains is empty or starts with ';', a blank or a
  // tab.
  record.remove_prefix(kRecordVersion.size());
  std::optional<std::string> id;
  // Example: " ; id=a1 ;" gives the blank field (skipped), then "id=a1", and then the loop ends on
  // an empty remainder.
  while (!record.empty()) {
    const std::size_t end = std::min(record.find(';'), record.size());
    const std::string_view field = Trimmed(record.substr(0, end));
    // Using min(end + 1, size) keeps the removal in range when no ';' is left.
    record.remove_prefix(std::min(end + 1, record.size()));
    if (field.empty()) {
      continue;  // the separator before the first field, or a final ";"
    }
    // Splitting at the first '=' makes "x=semi=colon" a value of "semi=colon", which valueChar
    // then refuses.
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      return VStatus::Error("MTA-STS record field without a value");
    }
    const std::string_view name = field.substr(0, equals);
    const std::string_view value = field.substr(equals + 1);
    if (name == "id") {
      // A second id field, even a valid one, makes the whole record invalid.
      if (id || !IsValidId(value)) {
        return VStatus::Error("MTA-STS record with a bad id");
      }
      id = std::string(value);
    } else if (!IsValidExtension(name, value)) {
      return VStatus::Error("MTA-STS record with a bad field");
    }
  }
  if (!id) {
    return VStatus::Error("MTA-STS record without an id");
  }
  return *id;
}

// A host name or "*." and a host name: labels of letters, digits, "-" and "_" (some MX
// names carry one), at least two of them after the wildcard.
bool IsValidPattern(std::string_view pattern) {
  // The rest after "*." must hold a dot. For example, "*.com" leaves "com" and is refused.
  if (pattern.starts_with("*.")) {
    pattern.remove_prefix(2);
    if (pattern.find('.') == std::string_view::npos) {
      return false;
    }
  }
  // The 253-byte bound applies to the name after any "*." prefix.
  if (pattern.empty() || pattern.size() > 253) {
    return false;
  }
  std::size_t labelLength = 0;
  // '*' is not a label character, so "mx.*.example.com" is refused here.
  for (const char c : pattern) {
    if (c == '.') {
      if (labelLength == 0) {
        return false;
      }
      labelLength = 0;
    } else if (IsAlphaDigit(c) || c == '-' || c == '_') {
      if (++labelLength > 63) {
        return false;
      }
    } else {
      return false;
    }
  }
  // A final '.' leaves labelLength at 0 and is refused. ParseMTASTSPolicy has already removed one
  // final dot before calling this.
  return labelLength != 0;
}

VResult<std::int64_t> ParseMaxAge(std::string_view value) {
  // At most ten digits are allowed, so the largest value, 9999999999, is converted without int64
  // overflow. Eleven digits are refused before conversion.
  if (value.empty() || value.size() > 10 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return VStatus::Error("MTA-STS policy with a bad max_age");
  }
  std::int64_t seconds = 0;
  for (const char c : value) {
    seconds = seconds * 10 + (c - '0');
  }
  // Longer than a year is taken as a year: the domain meant "as long as allowed".
  return std::min(seconds, kMTASTSMaxAgeMax);
}

std::optional<VMTASTSPolicyMode> ParseMode(std::string_view value) {
  for (const VMTASTSPolicyMode mode :
       {VMTASTSPolicyMode::kNone, VMTASTSPolicyMode::kTesting, VMTASTSPolicyMode::kEnforce}) {
    // The comparison is exact and case-sensitive, so "Enforce" is refused.
    if (value == MTASTSPolicyModeName(mode)) {
      return mode;
    }
  }
  return std::nullopt;
}

// A policy line's characters: printable ASCII, blanks and UTF-8 (RFC 8461 3.2, "sts-policy-vchar").
bool IsPolicyLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       // Bytes of 0x80 and above pass as UTF-8 octets, without being checked as
                       // sequences. Every control byte below 0x20 except tab is refused, and so is
                       // DEL.
                       return byte == '\t' || byte >= 0x20;
                     }) &&
         line.find('\x7F') == std::string_view::npos;
}

}  // namespace

// kNone, and any value outside the enumerators, falls through to "none".
std::string_view MTASTSPolicyModeName(VMTASTSPolicyMode mode) {
  switch (mode) {
    case VMTASTSPolicyMode::kTesting:
      return "testing";
    case VMTASTSPolicyMode::kEnforce:
      return "enforce";
    case VMTASTSPolicyMode::kNone:
      break;
  }
  return "none";
}

VResult<std::optional<std::string>> MTASTSRecordId(const std::vector<std::string>& records) {
  const std::string* found = nullptr;
  for (const std::string& record : records) {
    if (!IsSTSRecord(record)) {
      continue;
    }
    // A second STS record is an error even when the first would have been invalid on its own.
    if (found != nullptr) {
      return VStatus::Error("several MTA-STS records");
    }
    found = &record;
  }
  // An empty optional means no record, which callers treat differently from an error.
  if (found == nullptr) {
    return std::optional<std::string>();
  }
  // Only the single STS record is parsed, after the whole list has been scanned.
  VResult<std::string> id = RecordId(*found);
  if (!id.ok()) {
    return id.status();
  }
  return std::optional<std::string>(std::move(id.value()));
}

VResult<VMTASTSPolicyInfo> ParseMTASTSPolicy(std::string_view text) {
  // The whole text is checked before any line is read: exactly 64 KB passes, one byte more is
  // refused.
  if (text.size() > kMTASTSPolicyMax) {
    return VStatus::Error("MTA-STS policy larger than 64 KB");
  }
  VMTASTSPolicyInfo policy;
  bool haveVersion = false;
  bool haveMode = false;
  bool haveMaxAge = false;
  while (!text.empty()) {
    // Lines are split at LF, and a trailing CR is removed afterwards, so CRLF, LF and a last line
    // without an end all read the same.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Blank lines are skipped before the control-character check.
    if (Trimmed(line).empty()) {
      continue;
    }
    if (!IsPolicyLine(line)) {
      return VStatus::Error("MTA-STS policy with a control character");
    }
    // The key ends at the first colon, so a value may itself contain colons.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return VStatus::Error("MTA-STS policy line without a key");
    }
    const std::string_view key = Trimmed(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    // The line is kept before its key is judged, so unknown extension lines are kept too, in
    // order.
    policy.lines.emplace_back(line);
    if (key == "version") {
      if (haveVersion || value != "STSv1") {
        return VStatus::Error("MTA-STS policy with a bad version");
      }
      haveVersion = true;
    } else if (key == "mode") {
      const std::optional<VMTASTSPolicyMode> mode = ParseMode(value);
      if (haveMode || !mode) {
        return VStatus::Error("MTA-STS policy with a bad mode");
      }
      policy.mode = *mode;
      haveMode = true;
    } else if (key == "max_age") {
      VResult<std::int64_t> seconds = ParseMaxAge(value);
      if (haveMaxAge || !seconds.ok()) {
        return VStatus::Error("MTA-STS policy with a bad max_age");
      }
      policy.maxAge = seconds.value();
      haveMaxAge = true;
    } else if (key == "mx") {
      // Example: "MX1.Example.com." becomes "mx1.example.com" before validation. mx may repeat,
      // unlike the other keys.
      const std::string pattern = LowerCased(WithoutFinalDot(value));
      if (!IsValidPattern(pattern)) {
        return VStatus::Error("MTA-STS policy with a bad mx pattern");
      }
      policy.mxPatterns.push_back(pattern);
    }
    // Other keys are extensions this side does not know (RFC 8461 3.2): ignored.
  }
  if (!haveVersion) {
    return VStatus::Error("MTA-STS policy without version STSv1");
  }
  if (!haveMode) {
    return VStatus::Error("MTA-STS policy without a mode");
  }
  if (!haveMaxAge) {
    return VStatus::Error("MTA-STS policy without max_age");
  }
  // Only mode none may have no mx line.
  if (policy.mode != VMTASTSPolicyMode::kNone && policy.mxPatterns.empty()) {
    return VStatus::Error("MTA-STS policy without mx patterns");
  }
  return policy;
}

bool MTASTSPatternMatches(std::string_view pattern, std::string_view host) {
  host = WithoutFinalDot(host);
  pattern = WithoutFinalDot(pattern);
  // Example: with "*.example.com" and "mx.example.com", the first dot is at index 2, and
  // "example.com" equals pattern.substr(2).
  if (pattern.starts_with("*.")) {
    // The wildcard stands for exactly one label: "*.example.com" takes "mx.example.com",
    // neither "example.com" nor "a.mx.example.com".
    const std::size_t dot = host.find('.');
    // A dot at index 0, as in ".example.com", means an empty label and no match.
    if (dot == std::string_view::npos || dot == 0) {
      return false;
    }
    // Example: "mxexample.com" has its first dot at 9, leaving "com", which does not equal
    // "example.com".
    return EqualStringsNoCase(host.substr(dot + 1), pattern.substr(2));
  }
  return EqualStringsNoCase(host, pattern);
}

// A policy with no patterns (mode none) allows no MX host.
bool VMTASTSPolicyInfo::allowsMX(std::string_view host) const {
  return std::any_of(mxPatterns.begin(), mxPatterns.end(), [host](const std::string& pattern) {
    return MTASTSPatternMatches(pattern, host);
  });
}
