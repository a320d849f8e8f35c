/*
 * Checks and expands SPF macro-strings. Check, Expand and ExpandDomain all run Scan, a single
 * left-to-right pass that rejects bad literals and malformed %{...} macros. When Scan has a
 * Context, each macro becomes LetterValue's text, split and rejoined by Transform, and URL-escaped
 * when its letter is upper-case. Check passes no context, so it validates syntax and evaluates
 * nothing. ExpandDomain then trims the result into a name DNS can be asked about.
 */
#include "net/VSPFMacros.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "core/VIPAddress.h"

namespace {

// The only characters allowed after a macro's digits and 'r'; anything else there makes Scan
// report a bad delimiter.
constexpr std::string_view kDelimiters = ".-+,/_=";
// Parts beyond this many are all kept anyway; bounds the number read from the record.
constexpr std::size_t kTransformerDigitsMax = 128;

// Visible ASCII except '%', plus space only in explanations, so "a b" fails as a domain-spec and
// passes as an explanation.
bool IsLiteral(char c, bool explanation) {
  auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x21 && byte <= 0x7e && c != '%') || (explanation && c == ' ');
}

// The text a macro letter stands for, before the transformers.
VResult<std::string> LetterValue(char letter, const VSPFMacros::Context& context,
                                 bool explanation) {
  // rfind splits at the last '@'. A sender without one is returned whole for both %{l} and %{o}.
  std::size_t at = context.sender.rfind('@');
  switch (letter) {
    case 's':
      return context.sender;
    case 'l':
      return at == std::string::npos ? context.sender : context.sender.substr(0, at);
    case 'o':
      return at == std::string::npos ? context.sender : context.sender.substr(at + 1);
    case 'd':
      return context.domain;
    case 'i':
      // client is dereferenced without a check, so it must be set whenever %{i}, %{c} or %{v} is
      // expanded.
      return context.client->dottedNibbles();
    case 'p':
      // The function is called only here, so its cost is paid only when %{p} appears; with no
      // function set, the value is "unknown".
      return context.validatedName ? context.validatedName() : std::string("unknown");
    case 'v':
      return std::string(context.client->isIPv6() ? "ip6" : "in-addr");
    case 'h':
      return context.helo;
    default:
      break;
  }
  // Only c, r and t reach this point. They are refused in a domain-spec at expansion time,
  // although Check accepts them because it never calls this function.
  if (!explanation) {
    return VStatus::Error(std::string("macro letter '") + letter + "' outside an explanation");
  }
  if (letter == 'c') {
    return context.client->text();
  }
  if (letter == 'r') {
    return context.receiver.empty() ? std::string("unknown") : context.receiver;
  }
  // Scan admits only letters from "slodiphcrtv", so the letter here is 't': the current time in
  // seconds.
  return std::to_string(static_cast<long long>(std::time(nullptr)));
}

// Splits on the delimiters, reverses if asked, keeps the rightmost `keep` parts (0: all) and
// joins them with dots (RFC 7208 7.3).
std::string Transform(const std::string& value, std::size_t keep, bool reverse,
                      std::string_view delimiters) {
  // Starts with one empty part, so delimiters next to each other or at the ends give empty parts:
  // "a..b" becomes "a", "", "b".
  std::vector<std::string> parts(1);
  for (char c : value) {
    if (delimiters.find(c) != std::string_view::npos) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (reverse) {
    std::reverse(parts.begin(), parts.end());
  }
  // For "email.example.com" with keep 2 there are 3 parts, so first is 1 and the result is
  // "example.com"; keep 4 is not below 3, so all parts stay.
  std::size_t first = keep != 0 && keep < parts.size() ? parts.size() - keep : 0;
  std::string joined;
  for (std::size_t i = first; i < parts.size(); ++i) {
    joined += (i == first ? "" : ".") + parts[i];
  }
  return joined;
}

// RFC 3986 escaping for the upper-case letters: everything but the unreserved characters.
std::string URLEscape(const std::string& value) {
  // Each other byte becomes '%' and two upper-case hex digits: '@' (0x40) becomes "%40", as %{S}
  // shows.
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0f];
    }
  }
  return escaped;
}

}  // namespace

// Passing no context means no letter is evaluated, so Check("%{c}", false) succeeds even though
// Expand would refuse it.
VStatus VSPFMacros::Check(std::string_view text, bool explanation) {
  return Scan(text, nullptr, explanation).status();
}

VResult<std::string> VSPFMacros::Expand(std::string_view text, const Context& context,
                                        bool explanation) {
  return Scan(text, &context, explanation);
}

VResult<std::string> VSPFMacros::ExpandDomain(std::string_view text, const Context& context) {
  VResult<std::string> expanded = Scan(text, &context, false);
  if (!expanded.ok()) {
    return expanded;
  }
  std::string name = std::move(expanded.value());
  // Only one trailing dot is removed; "example.com." becomes "example.com".
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  // Whole labels are dropped from the left until the name fits. Five 60-character labels plus
  // "example.com" make 316 characters; dropping two labels of 61 characters each (with their dots)
  // leaves 194. A name over the limit with no dot is an error.
  while (name.size() > kDomainMax) {
    std::size_t dot = name.find('.');
    if (dot == std::string::npos) {
      return VStatus::Error("expanded domain name longer than 253 characters");
    }
    name.erase(0, dot + 1);
  }
  return name;
}

// One pass over a macro-string: checks it and, with a context, expands it.
VResult<std::string> VSPFMacros::Scan(std::string_view text, const Context* context,
                                      bool explanation) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      if (!IsLiteral(c, explanation)) {
        return VStatus::Error("bad character in macro-string");
      }
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) {
      return VStatus::Error("'%' at the end of a macro-string");
    }
    char next = text[i + 1];
    // "%%" gives "%", "%_" gives a space and "%-" gives "%20"; no other character may follow '%'
    // except '{'.
    if (next == '%' || next == '_' || next == '-') {
      out += next == '%' ? "%" : next == '_' ? " " : "%20";
      i += 2;
      continue;
    }
    if (next != '{') {
      return VStatus::Error(std::string("bad macro '%") + next + "'");
    }
    // "%{}" (close right after the brace) and a '{' with no later '}' are both errors.
    std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos || close == i + 2) {
      return VStatus::Error("unterminated macro");
    }
    std::string_view body = text.substr(i + 2, close - i - 2);
    // The lower-cased letter is used for the lookup, while body[0] keeps its case to decide URL
    // escaping below.
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(body[0])));
    if (std::string_view("slodiphcrtv").find(letter) == std::string_view::npos) {
      return VStatus::Error(std::string("unknown macro letter '") + body[0] + "'");
    }
    std::size_t pos = 1;
    std::size_t keep = 0;
    bool digits = false;
    while (pos < body.size() && std::isdigit(static_cast<unsigned char>(body[pos]))) {
      keep = std::min(keep * 10 + static_cast<std::size_t>(body[pos] - '0'), kTransformerDigitsMax);
      digits = true;
      ++pos;
    }
    // Any run of zeros counts as zero parts, so "%{d00}" is refused like "%{d0}".
    if (digits && keep == 0) {
      return VStatus::Error("macro transformer of zero parts");
    }
    // At most one 'r', and only after the digits; "%{drr}" fails because the second 'r' is not a
    // delimiter.
    bool reverse = pos < body.size() && (body[pos] == 'r' || body[pos] == 'R');
    pos += reverse ? 1 : 0;
    // Everything after the digits and 'r' must be delimiters; when there are none, '.' is used.
    std::string_view delimiters = body.substr(pos);
    if (delimiters.find_first_not_of(kDelimiters) != std::string_view::npos) {
      return VStatus::Error("bad macro delimiter");
    }
    // Without a context, Scan only validates and out stays without the macro values.
    if (context != nullptr) {
      VResult<std::string> value = LetterValue(letter, *context, explanation);
      if (!value.ok()) {
        return value;
      }
      std::string part =
          Transform(value.value(), keep, reverse, delimiters.empty() ? "." : delimiters);
      out += std::isupper(static_cast<unsigned char>(body[0])) ? URLEscape(part) : part;
    }
    i = close + 1;
  }
  return out;
}
