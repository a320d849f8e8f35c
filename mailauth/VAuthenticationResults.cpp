#include "mailauth/VAuthenticationResults.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view kFieldName = "Authentication-Results";
constexpr std::size_t kLineMax = 998;  // characters of a line, CR LF not counted (RFC 5322)
// The longest result word of SPF, DKIM and DMARC ("temperror", "permerror").
constexpr std::string_view kLongestWord = "permerror";

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// A MIME token character (RFC 2045 5.1): printable, no blank, no "tspecial".
bool IsTokenChar(char c) {
  return c > ' ' && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool IsAtomChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-/=?^_`{|}~.", c) != nullptr;
}

bool IsDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A quoted-string of the printable characters of `text`.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    if (c >= ' ' && c < 127) {
      out += c;
    }
  }
  return out + '"';
}

// A property value: a token as it is, anything else quoted.
std::string Value(std::string_view text) {
  text = text.substr(0, kAuthValueMax);
  if (!text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar)) {
    return std::string(text);
  }
  return Quoted(text);
}

// An address or "@domain" value: left bare when RFC 8601 allows it ([local-part] "@" domain),
// quoted otherwise.
std::string AddressValue(std::string_view address) {
  address = address.substr(0, kAuthValueMax);
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) {
    return Value(address);
  }
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  const bool bare = !domain.empty() && std::all_of(domain.begin(), domain.end(), IsDomainChar) &&
                    std::all_of(local.begin(), local.end(), IsAtomChar);
  return bare ? std::string(address) : Quoted(address);
}

// " (reason)" with what a comment may hold, or nothing for an empty reason.
std::string Comment(std::string_view reason) {
  std::string kept;
  for (const char c : reason) {
    if (kept.size() == kAuthReasonMax) {
      break;
    }
    if (c >= ' ' && c < 127 && c != '(' && c != ')' && c != '\\') {
      kept += c;
    }
  }
  return kept.empty() ? std::string() : " (" + kept + ")";
}

std::string Property(std::string_view name, const std::string& value) {
  return " " + std::string(name) + "=" + value;
}

// What varies with the results: their words and comments. `longest` takes the longest each
// may become, for the room set aside before the results are known.
struct Shape {
  bool longest = false;
  std::string word(std::string_view actual) const {
    return longest ? std::string(kLongestWord) : std::string(actual);
  }
  std::string comment(std::string_view actual, bool shown) const {
    if (longest) {
      return " (" + std::string(kAuthReasonMax, 'x') + ")";
    }
    return shown ? Comment(actual) : std::string();
  }
};

std::string SPFLine(const VAuthenticationReport& report, const Shape& shape) {
  std::string line = "spf=" + shape.word(VSPFCheck::ResultName(report.spfResult)) +
                     shape.comment(report.spfReason, report.spfResult != VSPFResult::kPass);
  if (!report.mailFrom.empty()) {
    line += Property("smtp.mailfrom", AddressValue(report.mailFrom));
  } else if (!report.helo.empty()) {
    line += Property("smtp.helo", Value(report.helo));
  }
  return line;
}

std::string DKIMLine(const VDKIMSignatureResult& result, const Shape& shape) {
  std::string line = "dkim=" + shape.word(DKIMResultWord(result.result)) +
                     shape.comment(result.reason, result.result != VDKIMResult::kPass);
  const std::pair<std::string_view, const std::string*> values[] = {{"header.d", &result.domain},
                                                                    {"header.s", &result.selector},
                                                                    {"header.a", &result.algorithm},
                                                                    {"header.b", &result.headerB}};
  if (!result.identity.empty()) {
    line += Property("header.i", AddressValue(result.identity));
  }
  for (const auto& [name, value] : values) {
    if (!value->empty()) {
      line += Property(name, Value(*value));
    }
  }
  return line;
}

std::string DMARCLine(const VAuthenticationReport& report, const Shape& shape) {
  const std::string reason = report.dmarcRecordFound
                                 ? std::string("p=") + DMARCPolicyName(report.requestedPolicy) +
                                       " dis=" + DMARCPolicyName(report.appliedPolicy)
                                 : report.dmarcReason;
  std::string line =
      "dmarc=" + shape.word(DMARCStatusName(report.dmarcStatus)) + shape.comment(reason, true);
  if (!report.fromDomain.empty()) {
    line += Property("header.from", Value(report.fromDomain));
  }
  return line;
}

std::string Format(const VAuthenticationReport& report, const Shape& shape) {
  std::vector<std::string> lines{SPFLine(report, shape)};
  for (const VDKIMSignatureResult& result : report.dkim) {
    lines.push_back(DKIMLine(result, shape));
  }
  if (report.dkim.empty()) {
    lines.push_back("dkim=none");
  }
  lines.push_back(DMARCLine(report, shape));
  std::string field = std::string(kFieldName) + ": " + Value(report.authservID) + ";";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    field += "\r\n\t" + lines[i] + (i + 1 < lines.size() ? ";" : "");
  }
  return field + "\r\n";
}

// Skips blanks, line ends and comments (nested, with quoted pairs) from `position`.
std::size_t SkipCFWS(std::string_view text, std::size_t position) {
  int depth = 0;
  while (position < text.size()) {
    const char c = text[position];
    if (depth > 0 && c == '\\') {
      position += 2;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0 && !IsBlank(c) && c != '\r' && c != '\n') {
      break;
    }
    ++position;
  }
  return std::min(position, text.size());
}

std::string_view WithoutFinalDot(std::string_view name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

// The length of the line at `position`, its line end included.
std::size_t LineLength(std::string_view text, std::size_t position) {
  const std::size_t end = text.find('\n', position);
  return end == std::string_view::npos ? text.size() - position : end + 1 - position;
}

}  // namespace

std::string FormatAuthenticationResults(const VAuthenticationReport& report) {
  return Format(report, Shape{});
}

std::size_t AuthenticationResultsBound(const VAuthenticationReport& report) {
  return Format(report, Shape{.longest = true}).size();
}

bool PadHeaderField(std::string& field, std::size_t length) {
  if (field.size() > length) {
    return false;
  }
  std::vector<std::string> lines;
  for (std::size_t position = 0; position < field.size();) {
    const std::size_t end = field.find("\r\n", position);
    const std::size_t stop = end == std::string::npos ? field.size() : end;
    lines.emplace_back(field, position, stop - position);
    position = stop + 2;
  }
  std::size_t missing = length - field.size();
  // The last lines take the blanks first: a folded line ending in blanks is still one field.
  for (auto line = lines.rbegin(); line != lines.rend() && missing > 0; ++line) {
    const std::size_t room = line->size() < kLineMax ? kLineMax - line->size() : 0;
    const std::size_t blanks = std::min(room, missing);
    line->append(blanks, ' ');
    missing -= blanks;
  }
  if (missing > 0) {
    return false;
  }
  std::string padded;
  padded.reserve(length);
  for (const std::string& line : lines) {
    padded += line + "\r\n";
  }
  field = std::move(padded);
  return true;
}

bool ClaimsAuthServID(std::string_view fieldText, std::string_view authservID) {
  const std::size_t colon = fieldText.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view name = fieldText.substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) {
    name.remove_suffix(1);
  }
  if (!EqualNoCase(name, kFieldName)) {
    return false;
  }
  const std::size_t start = SkipCFWS(fieldText, colon + 1);
  std::size_t end = start;
  while (end < fieldText.size() && !IsBlank(fieldText[end]) &&
         std::strchr(";(\r\n", fieldText[end]) == nullptr) {
    ++end;
  }
  std::string_view claimed = fieldText.substr(start, end - start);
  if (claimed.size() >= 2 && claimed.front() == '"' && claimed.back() == '"') {
    claimed = claimed.substr(1, claimed.size() - 2);
  }
  return !claimed.empty() && EqualNoCase(WithoutFinalDot(claimed), WithoutFinalDot(authservID));
}

std::string WithoutForgedResults(std::string_view headerBlock, std::string_view authservID,
                                 int& removed) {
  removed = 0;
  std::string kept;
  kept.reserve(headerBlock.size());
  std::size_t position = 0;
  while (position < headerBlock.size()) {
    const std::size_t start = position;
    position += LineLength(headerBlock, position);
    const char first = headerBlock[start];
    if (first == '\r' || first == '\n') {
      kept.append(headerBlock.substr(start));  // the empty line ends the block
      break;
    }
    // A field runs on over the lines that start with a blank.
    while (position < headerBlock.size() && IsBlank(headerBlock[position])) {
      position += LineLength(headerBlock, position);
    }
    const std::string_view field = headerBlock.substr(start, position - start);
    if (!IsBlank(first) && ClaimsAuthServID(field, authservID)) {
      ++removed;
      continue;
    }
    kept.append(field);
  }
  return kept;
}
