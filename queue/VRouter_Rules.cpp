// The rules text of the router: reading it into rule records, and matching and rewriting
// with the one '*' wildcard a sample and a route may hold. Pure: no files, no locks.

#include "queue/VRouter.h"

#include <cstddef>

#include "core/VText.h"
#include "core/VUtilities_Text.h"

namespace {

constexpr std::size_t kRouteTextLimit = 255;  // a rewrite this long would not fit an address

// A sample or route ends at a blank, a tab, a separator, a control byte or any non-ASCII
// byte, so a rule line can never smuggle a line end or a binary byte into an address.
bool IsNameCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 32 && byte < 127 && c != '=' && c != '>' && c != ';';
}

class VRulesScanner {
 public:
  explicit VRulesScanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  char current() const { return atEnd() ? '\0' : text_[pos_]; }
  std::size_t position() const { return pos_; }
  void step() { ++pos_; }

  // Skips blanks and tabs; the character reached, or 0 at the end.
  char skipSpaces() {
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      ++pos_;
    }
    return current();
  }
  // Reads a name of at most kAddressStringMax characters. A longer run is cut here, and
  // the rest of it is then found where a separator was expected: a syntax error.
  std::string name() {
    const std::size_t start = pos_;
    while (!atEnd() && IsNameCharacter(text_[pos_]) && pos_ - start < kAddressStringMax) {
      ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }
  void skipComment() {
    while (!atEnd() && text_[pos_] != '\r') {
      ++pos_;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int WildcardPosition(std::string_view text) {
  const std::size_t star = text.find('*');
  return star == std::string_view::npos ? -1 : static_cast<int>(star);
}

// Reads one rule at the scanner's position into `rule`.
std::optional<VRulesError> ReadOneRule(VRulesScanner& scan, routeRule& rule) {
  if (scan.current() == '<') {
    scan.step();
    rule.sample = scan.name();
    if (scan.skipSpaces() != '>') {
      return VRulesError{"syntax error", scan.position()};
    }
    const std::size_t at = rule.sample.find('@');
    if (at != std::string::npos && rule.sample.find('*', at) != std::string::npos) {
      return VRulesError{"illegal wildcard", scan.position()};
    }
    rule.applyTo = at != std::string::npos ? VRuleKind::kAddress : VRuleKind::kAlias;
    scan.step();
  } else {
    rule.sample = scan.name();
    rule.applyTo = VRuleKind::kDomain;
  }
  if (scan.skipSpaces() != '=') {
    return VRulesError{" '=' is missing", scan.position()};
  }
  scan.step();
  scan.skipSpaces();
  rule.route = scan.name();
  rule.wildSample = WildcardPosition(rule.sample);
  rule.wildRoute = WildcardPosition(rule.route);
  // A route '*' takes what the sample's '*' matched; without one in the sample there is
  // nothing it could stand for.
  if (rule.wildRoute >= 0 && rule.wildSample < 0) {
    return VRulesError{"illegal wildcard", scan.position()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<VRulesError> ReadRules(std::string_view text, VRouteRules& rules) {
  rules.clear();
  VRulesScanner scan(text);
  for (;;) {
    const char first = scan.skipSpaces();
    if (scan.atEnd()) {
      return std::nullopt;
    }
    if (first != ';' && first != '\r') {
      routeRule rule;
      if (std::optional<VRulesError> error = ReadOneRule(scan, rule)) {
        rules.clear();
        return error;
      }
      rules.push_back(std::move(rule));
    }
    if (scan.skipSpaces() == ';') {
      scan.skipComment();
    }
    if (scan.atEnd()) {
      return std::nullopt;
    }
    if (scan.current() != '\r') {
      rules.clear();
      return VRulesError{"syntax error after the route address", scan.position()};
    }
    scan.step();
    if (scan.current() == '\n') {
      scan.step();
    }
  }
}

bool CheckWithWildCard(std::string_view text, std::string_view sample, int wild) {
  if (wild < 0) {
    return EqualStringsNoCase(text, sample);
  }
  const auto before = static_cast<std::size_t>(wild);
  const std::size_t after = sample.size() - before - 1;
  if (text.size() < sample.size() - 1) {
    return false;
  }
  return EqualStringsNoCase(text.substr(0, before), sample.substr(0, before)) &&
         EqualStringsNoCase(text.substr(text.size() - after), sample.substr(before + 1));
}

void StoreWithWildCard(std::string& text, std::string_view route, std::string_view sample,
                       int wildSample, int wildRoute) {
  if (wildRoute >= 0 && wildSample >= 0) {
    const auto start = static_cast<std::size_t>(wildSample);
    const std::size_t matched = text.size() - (sample.size() - 1);
    if (route.size() - 1 + matched < kRouteTextLimit) {
      const auto cut = static_cast<std::size_t>(wildRoute);
      std::string result(route.substr(0, cut));
      result += text.substr(start, matched);
      result += route.substr(cut + 1);
      text = std::move(result);
      return;
    }
  }
  if (route.size() < kRouteTextLimit) {
    text = std::string(route);
  }
}

int RulesLineNumber(std::string_view text, std::size_t position) {
  int line = 1;
  for (std::size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\r') {
      ++line;
    }
  }
  return line;
}

std::string MarkRulesError(std::string_view text, std::size_t position) {
  std::string marked(text);
  if (position <= marked.size()) {
    marked.insert(position, "*ERROR*");
  }
  return marked;
}
