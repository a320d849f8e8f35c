// Reading the server's own "Authentication-Results:" field back (RFC 8601 section 2.2):
//   value = authserv-id [version] ( "; none" / 1*( ";" method [ "/" version ] "=" result
//           [ reason ] *property ) )
// with comments (nested parentheses) allowed between the parts and quoted strings as values.

#include "queue/VSenderVerdict.h"

#include <vector>

#include "core/VUtilities_Text.h"
#include "queue/VRFC822.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The value with its comments replaced by a blank, cut into its ";"-separated parts (a ";"
// inside a quoted string or a comment does not cut).
std::vector<std::string> Parts(std::string_view value) {
  std::vector<std::string> parts(1);
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && (quoted || depth > 0) && i + 1 < value.size()) {
      if (quoted) {
        parts.back() += value.substr(i, 2);
      }
      ++i;
      continue;
    }
    if (depth > 0) {
      depth += c == '(' ? 1 : (c == ')' ? -1 : 0);
      continue;
    }
    if (quoted) {
      quoted = c != '"';
      parts.back() += c;
      continue;
    }
    if (c == '(') {
      depth = 1;
      parts.back() += ' ';
    } else if (c == '"') {
      quoted = true;
      parts.back() += c;
    } else if (c == ';') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// The authserv-id of the first part: a token or a quoted string.
std::string AuthservID(std::string_view part) {
  part = Trimmed(part);
  if (part.starts_with('"')) {
    std::string id(part.substr(0, part.find('"', 1) + 1));
    RemoveQuotes(id);
    return id;
  }
  std::size_t end = 0;
  while (end < part.size() && !IsBlank(part[end])) {
    ++end;
  }
  return std::string(part.substr(0, end));
}

// "method" and "result" of a resinfo part, lower case; blanks may stand around "=" and a
// "/version" may follow the method.
bool MethodAndResult(std::string_view part, std::string& method, std::string& result) {
  const std::size_t equals = part.find('=');
  if (equals == std::string_view::npos) {
    return false;
  }
  std::string_view name = Trimmed(part.substr(0, equals));
  name = Trimmed(name.substr(0, name.find('/')));
  std::string_view rest = Trimmed(part.substr(equals + 1));
  std::size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) {
    ++end;
  }
  method = LowerCased(name);
  result = LowerCased(rest.substr(0, end));
  return true;
}

}  // namespace

std::string ForgedSenderReason(std::string_view resultsValue, std::string_view authservID) {
  const std::vector<std::string> parts = Parts(resultsValue);
  if (authservID.empty() || !EqualStringsNoCase(AuthservID(parts.front()), authservID)) {
    return {};
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string method;
    std::string result;
    if (!MethodAndResult(parts[i], method, result)) {
      continue;
    }
    if (method == "spf" && (result == "fail" || result == "softfail")) {
      return "our SPF check gave " + result;
    }
    if (method == "dmarc" && result == "fail") {
      return "our DMARC check gave fail";
    }
  }
  return {};
}

std::string ForgedSenderReasonInHeader(std::string_view header, std::string_view authservID) {
  std::size_t at = 0;
  while (at < header.size() && header[at] != '\r' && header[at] != '\n') {
    // One field: its first line and the lines that continue it.
    std::size_t end = at;
    do {
      const std::size_t lineEnd = header.find('\n', end);
      end = lineEnd == std::string_view::npos ? header.size() : lineEnd + 1;
    } while (end < header.size() && (header[end] == ' ' || header[end] == '\t'));
    std::string_view field = header.substr(at, end - at);
    if (CheckRFCKey(field, tAuthenticationResults)) {
      return ForgedSenderReason(field, authservID);
    }
    at = end;
  }
  return {};
}
