/*
 * Turns the text of an SPF record into a VSPFRecord: its mechanisms, each with qualifier,
 * unexpanded domain-spec, network and prefix lengths, plus the redirect and exp modifiers. Parse
 * checks the "v=spf1" prefix, splits the rest on spaces and hands each piece to parseTerm, which
 * sends "name=" pieces to parseModifier and the others through the mechanism table to
 * ParseArgument. Domain-specs are checked with VSPFMacros::Check and the domain-end rule but kept
 * as written. The first error ends the parse and quotes the term that caused it.
 */
#include "mailauth/VSPFRecord.h"

#include <cctype>

#include "mailauth/VSPFMacros.h"

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// toplabel: letters, digits and inner hyphens, not all digits (RFC 7208 section 12).
bool IsTopLabel(std::string_view label) {
  // First and last characters must be alphanumeric, so a hyphen can only be inner.
  if (label.empty() || !IsAlnum(label.front()) || !IsAlnum(label.back())) {
    return false;
  }
  bool letter = false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') {
      return false;
    }
    letter = letter || std::isalpha(static_cast<unsigned char>(c)) != 0;
  }
  // An all-digit label fails unless it has a hyphen: "com" and "1-2" pass, "123" does not.
  return letter || label.find('-') != std::string_view::npos;
}

// domain-spec = macro-string domain-end: it ends with a macro or with "." toplabel ["."].
VStatus CheckDomainSpec(std::string_view spec) {
  if (spec.empty()) {
    return VStatus::Error("empty domain-spec");
  }
  if (VStatus syntax = VSPFMacros::Check(spec, false); !syntax.ok()) {
    return syntax;
  }
  // A spec ending in a macro has its domain-end only once expanded, so no top label is asked for.
  if (spec.back() == '}') {
    return VStatus::OK();
  }
  std::string_view rest = spec;
  if (rest.back() == '.') {
    rest.remove_suffix(1);
  }
  // "example.com." leaves rest "example.com" and top label "com"; a spec with no dot, such as
  // "localhost", fails.
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || !IsTopLabel(rest.substr(dot + 1))) {
    return VStatus::Error("domain-spec without a top label");
  }
  return VStatus::OK();
}

// "/" and a number 0..max without leading zeros.
std::optional<int> ParseCIDR(std::string_view digits, int max) {
  // Rejects "024" but takes "0"; with three digits at most the value cannot overflow before it is
  // compared with max.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value > max) {
    return std::nullopt;
  }
  return value;
}

// Where the digits that end `text` before `end` start (`end` when there are none).
std::size_t DigitsBefore(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) {
    --start;
  }
  return start;
}

// Where a dual-cidr-length ends `argument`: "/" digits, "//" digits, or both; npos when it has
// none. A domain-spec may hold "/" and ":" itself ("a:foo:bar/baz.example.com", RFC 7208 7.1),
// so only a tail of this shape is read as lengths.
std::size_t DualCIDRStart(std::string_view argument) {
  std::size_t digits = DigitsBefore(argument, argument.size());
  // No lengths when the argument ends in no digits, is nothing but digits, or its digits follow
  // something other than '/', as in "a:host9".
  if (digits == argument.size() || digits == 0 || argument[digits - 1] != '/') {
    return std::string_view::npos;
  }
  std::size_t slash = digits - 1;
  if (slash == 0 || argument[slash - 1] != '/') {
    return slash;  // "/24"
  }
  std::size_t six = slash - 1;  // "//64", maybe behind "/24"
  std::size_t four = DigitsBefore(argument, six);
  // Traced on ":e.com/24//64": the 64 starts at 11 behind slashes at 9 and 10, the 24 starts at 7
  // behind '/' at 6, so 6 is returned; for ":e.com//64" no digits precede the slashes and their
  // start, 6, is returned.
  return four != six && four > 0 && argument[four - 1] == '/' ? four - 1 : six;
}

// Splits off a trailing dual-cidr-length ("/24", "//64", "/24//64") from `argument`.
VStatus TakeDualCIDR(std::string_view& argument, VSPFRecord::Term& term) {
  std::size_t slash = DualCIDRStart(argument);
  if (slash == std::string_view::npos) {
    return VStatus::OK();
  }
  // `lengths` starts with '/': "/24", "//64" or "/24//64"; the "//" splits it, leaving the IPv4
  // part empty when it starts there.
  std::string_view lengths = argument.substr(slash);
  argument = argument.substr(0, slash);
  std::size_t six = lengths.find("//");
  std::string_view four = lengths.substr(0, six);
  if (!four.empty()) {
    std::optional<int> length = ParseCIDR(four.substr(1), 32);
    if (!length) {
      return VStatus::Error("bad IPv4 prefix length");
    }
    term.cidr4 = *length;
  }
  if (six != std::string_view::npos) {
    std::optional<int> length = ParseCIDR(lengths.substr(six + 2), 128);
    if (!length) {
      return VStatus::Error("bad IPv6 prefix length");
    }
    term.cidr6 = *length;
  }
  return VStatus::OK();
}

VStatus ParseNetwork(std::string_view argument, bool ipv6, VSPFRecord::Term& term) {
  std::size_t slash = argument.find('/');
  std::string_view address = argument.substr(0, slash);
  // An ip4 network is dotted; an ip6 one is textual IPv6 (an IPv4-mapped one reads as IPv4 and
  // then matches no client, as an ip6 term names IPv6 clients only).
  term.network = VIPAddress::Parse(address);
  if (!term.network || (address.find(':') != std::string_view::npos) != ipv6) {
    return VStatus::Error(ipv6 ? "bad IPv6 address" : "bad IPv4 address");
  }
  if (slash != std::string_view::npos) {
    std::optional<int> length = ParseCIDR(argument.substr(slash + 1), ipv6 ? 128 : 32);
    if (!length) {
      return VStatus::Error("bad prefix length");
    }
    (ipv6 ? term.cidr6 : term.cidr4) = *length;
  }
  return VStatus::OK();
}

struct MechanismName {
  std::string_view name;
  VSPFRecord::Mechanism mechanism;
};

// Searched by exact lower-case name; the names are distinct, so at most one entry matches.
constexpr MechanismName kMechanisms[] = {
    {"all", VSPFRecord::Mechanism::kAll}, {"include", VSPFRecord::Mechanism::kInclude},
    {"a", VSPFRecord::Mechanism::kA},     {"mx", VSPFRecord::Mechanism::kMX},
    {"ptr", VSPFRecord::Mechanism::kPTR}, {"ip4", VSPFRecord::Mechanism::kIP4},
    {"ip6", VSPFRecord::Mechanism::kIP6}, {"exists", VSPFRecord::Mechanism::kExists},
};

// The argument rules of each mechanism once its name is known; `argument` follows the name
// (":domain", "/24", or nothing).
VStatus ParseArgument(std::string_view argument, VSPFRecord::Term& term) {
  using M = VSPFRecord::Mechanism;
  M mechanism = term.mechanism;
  if (mechanism == M::kAll) {
    return argument.empty() ? VStatus::OK() : VStatus::Error("\"all\" takes no argument");
  }
  if (mechanism == M::kA || mechanism == M::kMX) {
    // The lengths come off the end first, so what remains is ":domain" or nothing:
    // "a:example.com/24" leaves ":example.com" with cidr4 24.
    if (VStatus cidr = TakeDualCIDR(argument, term); !cidr.ok()) {
      return cidr;
    }
  }
  // a, mx and ptr may stand alone ("mx", "a//64"); include, exists, ip4 and ip6 need the ':'.
  bool optional = mechanism == M::kA || mechanism == M::kMX || mechanism == M::kPTR;
  if (argument.empty() && optional) {
    return VStatus::OK();
  }
  if (argument.empty() || argument[0] != ':') {
    return VStatus::Error("missing ':' argument");
  }
  argument.remove_prefix(1);
  if (mechanism == M::kIP4 || mechanism == M::kIP6) {
    return ParseNetwork(argument, mechanism == M::kIP6, term);
  }
  // On a bad spec the term is still dropped, as parseTerm returns before push_back.
  term.domainSpec = std::string(argument);
  return CheckDomainSpec(argument);
}

// name = ALPHA *( ALPHA / DIGIT / "-" / "_" / "." )
bool IsModifierName(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (char c : name) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

// True for the five mechanisms that carry a name to look up; all, ip4 and ip6 carry none.
bool VSPFRecord::Term::queriesDNS() const {
  return mechanism == Mechanism::kInclude || mechanism == Mechanism::kA ||
         mechanism == Mechanism::kMX || mechanism == Mechanism::kPTR ||
         mechanism == Mechanism::kExists;
}

bool VSPFRecord::IsSPFRecord(std::string_view text) {
  // Case-insensitive, and the version must end the text or be followed by a space: "V=SPF1 -all"
  // is a record, "v=spf10" is not.
  return text.size() >= 6 && Lower(text.substr(0, 6)) == "v=spf1" &&
         (text.size() == 6 || text[6] == ' ');
}

VResult<VSPFRecord> VSPFRecord::Parse(std::string_view text) {
  if (!IsSPFRecord(text)) {
    return VStatus::Error("not an SPF record");
  }
  VSPFRecord record;
  // Spaces are skipped one at a time, so runs of them are allowed, and "v=spf1" alone parses to no
  // terms.
  std::size_t pos = 6;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (VStatus term = record.parseTerm(text.substr(pos, end - pos)); !term.ok()) {
      return VStatus::Error(term.text() + " in \"" + std::string(text.substr(pos, end - pos)) +
                            "\"");
    }
    pos = end;
  }
  return record;
}

VStatus VSPFRecord::parseTerm(std::string_view text) {
  // A modifier's name is followed by "=", which no mechanism name is.
  std::size_t nameEnd = 0;
  while (nameEnd < text.size() && (IsAlnum(text[nameEnd]) || text[nameEnd] == '-' ||
                                   text[nameEnd] == '_' || text[nameEnd] == '.')) {
    ++nameEnd;
  }
  if (nameEnd < text.size() && text[nameEnd] == '=') {
    return parseModifier(text.substr(0, nameEnd), text.substr(nameEnd + 1));
  }
  Term term;
  term.text = std::string(text);
  std::string_view rest = text;
  if (!rest.empty() && std::string_view("+-~?").find(rest[0]) != std::string_view::npos) {
    term.qualifier = rest[0];
    rest.remove_prefix(1);
  }
  std::size_t end = 0;
  while (end < rest.size() && IsAlnum(rest[end])) {
    ++end;
  }
  std::string name = Lower(rest.substr(0, end));
  bool known = false;
  for (const MechanismName& entry : kMechanisms) {
    if (entry.name == name) {
      term.mechanism = entry.mechanism;
      known = true;
    }
  }
  if (!known) {
    return VStatus::Error("unknown mechanism");
  }
  if (VStatus argument = ParseArgument(rest.substr(end), term); !argument.ok()) {
    return argument;
  }
  terms.push_back(std::move(term));
  return VStatus::OK();
}

VStatus VSPFRecord::parseModifier(std::string_view name, std::string_view value) {
  if (!IsModifierName(name)) {
    return VStatus::Error("bad modifier name");
  }
  // Names are case-insensitive; a modifier other than redirect and exp is only checked, never
  // kept, so it may appear any number of times.
  std::string lower = Lower(name);
  if (lower != "redirect" && lower != "exp") {
    // Unknown modifiers are ignored, but must still be well-formed.
    return VSPFMacros::Check(value, false);
  }
  std::optional<std::string>& slot = lower == "redirect" ? redirect : explanation;
  if (slot) {
    return VStatus::Error("modifier given twice");
  }
  // An empty value fails here: "exp=" gives "empty domain-spec".
  if (VStatus spec = CheckDomainSpec(value); !spec.ok()) {
    return spec;
  }
  slot = std::string(value);
  return VStatus::OK();
}
