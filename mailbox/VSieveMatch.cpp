// Comparators and match types. The wildcard matcher backtracks only to the latest '*', which
// keeps it at O(value x key) steps for any key (a naive recursive matcher is exponential on
// keys such as "*a*a*a*a*b").

#include "mailbox/VSieveMatch.h"

namespace {

// Folds only the ASCII letters A to Z; every other byte, including each byte of a UTF-8 sequence,
// passes through unchanged, so i;ascii-casemap never folds non-ASCII letters.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// i;ascii-numeric (RFC 4790 section 9.1): the leading digits as a number; a value without
// leading digits is positive infinity. Compared as digit strings so any length works.
int NumericOrder(std::string_view a, std::string_view b) {
  // Takes the run of leading digits and strips leading zeros but keeps the last digit, so
  // "0042abc" gives "42" and "000" gives "0"; a string that does not start with a digit gives
  // nullopt.
  auto digits = [](std::string_view s) -> std::optional<std::string_view> {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      ++n;
    }
    if (n == 0) {
      return std::nullopt;
    }
    s = s.substr(0, n);
    while (s.size() > 1 && s.front() == '0') {
      s.remove_prefix(1);
    }
    return s;
  };
  const std::optional<std::string_view> x = digits(a);
  const std::optional<std::string_view> y = digits(b);
  // A side without digits is infinity: digits against none gives -1 (the digits are smaller), none
  // against digits gives 1, and two digitless values are equal.
  if (!x || !y) {
    return (x ? -1 : (y ? 1 : 0));
  }
  // With leading zeros gone, the longer digit run is the larger number: "100" against "99"
  // compares sizes 3 and 2 and returns 1 without converting either.
  if (x->size() != y->size()) {
    return x->size() < y->size() ? -1 : 1;
  }
  // For digit runs of the same length, byte order is numeric order, so "42" against "45" gives -1.
  const int c = x->compare(*y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Turns a three-way order of -1, 0 or 1 into the truth of a relation, for example kGE with order 0
// is true and kNE with order 0 is false.
bool Holds(VSieveRelation relation, int order) {
  switch (relation) {
    case VSieveRelation::kGT:
      return order > 0;
    case VSieveRelation::kGE:
      return order >= 0;
    case VSieveRelation::kLT:
      return order < 0;
    case VSieveRelation::kLE:
      return order <= 0;
    case VSieveRelation::kEQ:
      return order == 0;
    case VSieveRelation::kNE:
      return order != 0;
  }
  return false;
}

// One element of a :matches key: a literal byte, '?' or '*'.
struct Element {
  char kind;  // 'c', '?', '*'
  char c;
};

// A backslash makes the next byte a literal, so "a\*?" gives 'a', a literal '*', then '?'. A lone
// backslash at the end of the key stays a literal backslash.
std::vector<Element> Elements(std::string_view key) {
  std::vector<Element> elements;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\\' && i + 1 < key.size()) {
      elements.push_back({'c', key[++i]});
    } else if (key[i] == '*' || key[i] == '?') {
      elements.push_back({key[i], 0});
    } else {
      elements.push_back({'c', key[i]});
    }
  }
  return elements;
}

}  // namespace

// The comparator names must match exactly, letter case included.
std::optional<VSieveComparator> FindSieveComparator(std::string_view name) {
  if (name == "i;octet") {
    return VSieveComparator::kOctet;
  }
  if (name == "i;ascii-casemap") {
    return VSieveComparator::kAsciiCasemap;
  }
  if (name == "i;ascii-numeric") {
    return VSieveComparator::kAsciiNumeric;
  }
  return std::nullopt;
}

// Relation names ignore letter case, so "GT" and "gt" both give kGT.
std::optional<VSieveRelation> ParseSieveRelation(std::string_view name) {
  std::string lower;
  for (const char c : name) {
    lower += Lower(c);
  }
  static constexpr std::pair<std::string_view, VSieveRelation> kNames[] = {
      {"gt", VSieveRelation::kGT}, {"ge", VSieveRelation::kGE}, {"lt", VSieveRelation::kLT},
      {"le", VSieveRelation::kLE}, {"eq", VSieveRelation::kEQ}, {"ne", VSieveRelation::kNE}};
  for (const auto& [text, relation] : kNames) {
    if (text == lower) {
      return relation;
    }
  }
  return std::nullopt;
}

// Only records work. The callers check stepsMax through exhausted() after calling this.
void VSieveMatcher::count(std::size_t n) const {
  if (steps != nullptr) {
    *steps += n;
  }
}

// Byte equality for :contains and :matches. Only i;ascii-casemap folds case; i;octet and
// i;ascii-numeric compare the bytes exactly here.
bool VSieveMatcher::equal(char a, char b) const {
  return comparator == VSieveComparator::kAsciiCasemap ? Lower(a) == Lower(b) : a == b;
}

// Charges the combined length of both strings before comparing, whatever the outcome. Bytes
// compare as unsigned, so bytes of 0x80 and above sort after ASCII, and a proper prefix sorts
// first: "ab" comes before "abc".
int VSieveMatcher::order(std::string_view a, std::string_view b) const {
  count(a.size() + b.size());
  if (comparator == VSieveComparator::kAsciiNumeric) {
    return NumericOrder(a, b);
  }
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(
        comparator == VSieveComparator::kAsciiCasemap ? Lower(a[i]) : a[i]);
    const auto y = static_cast<unsigned char>(
        comparator == VSieveComparator::kAsciiCasemap ? Lower(b[i]) : b[i]);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool VSieveMatcher::matches(std::string_view value, std::string_view key,
                            std::vector<std::string>* captures) const {
  switch (type) {
    case VSieveMatchType::kIs:
      // Equality under the comparator, so with i;ascii-numeric "007" :is "7" holds.
      return order(value, key) == 0;
    case VSieveMatchType::kValue:
      // The relation is applied to order(value, key). For example, value "b", key "a" and kGT give
      // order 1, which is true.
      return Holds(relation, order(value, key));
    case VSieveMatchType::kCount:
      return false;  // counts go through countMatches
    case VSieveMatchType::kContains: {
      // An empty key is contained in every value, even an empty one.
      if (key.empty()) {
        return true;
      }
      // Tries each start position while the rest of the value is at least as long as the key, and
      // charges the bytes that matched plus the one that failed. The budget is checked after each
      // failed start, so a long value stops early once the counter passes stepsMax.
      for (std::size_t start = 0; start + key.size() <= value.size(); ++start) {
        std::size_t i = 0;
        while (i < key.size() && equal(value[start + i], key[i])) {
          ++i;
        }
        count(i + 1);
        if (i == key.size()) {
          return true;
        }
        if (exhausted()) {
          return false;
        }
      }
      return false;
    }
    case VSieveMatchType::kMatches:
      return wildcard(value, key, captures);
  }
  return false;
}

bool VSieveMatcher::countMatches(std::size_t n, std::string_view key) const {
  // The count is written in decimal and compared like any value. Under i;ascii-numeric, 10 "gt"
  // "5" compares "10" with "5", and the longer run wins, so it is true. Under i;ascii-casemap, '1'
  // sorts before '5', so it is false.
  return Holds(relation, order(std::to_string(n), key));
}

bool VSieveMatcher::wildcard(std::string_view value, std::string_view key,
                             std::vector<std::string>* captures) const {
  const std::vector<Element> elements = Elements(key);
  // For each wildcard, where its text starts and ends in `value`.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t v = 0;
  std::size_t e = 0;
  // The latest '*': its element index, its span index, and where its text ends now.
  std::optional<std::size_t> starElement;
  std::size_t starSpan = 0;
  std::size_t starEnd = 0;
  // Runs until both the value and the key are used up, so a trailing '*' is still reached, and
  // gets its empty span, after the value ends.
  while (v < value.size() || e < elements.size()) {
    count(1);
    if (exhausted()) {
      return false;
    }
    if (e < elements.size()) {
      const Element& element = elements[e];
      // A '*' first takes nothing and becomes the only backtrack point. Earlier stars keep the
      // spans they have, which is why earlier wildcards take as little as they can.
      if (element.kind == '*') {
        starElement = e;
        starSpan = spans.size();
        spans.emplace_back(v, v);
        starEnd = v;
        ++e;
        continue;
      }
      // A '?' takes exactly one byte and records a one-byte span; a literal records no span.
      if (v < value.size() && (element.kind == '?' || equal(value[v], element.c))) {
        if (element.kind == '?') {
          spans.emplace_back(v, v + 1);
        }
        ++v;
        ++e;
        continue;
      }
    }
    // Mismatch: let the latest '*' take one more byte and retry from there.
    if (!starElement || starEnd >= value.size()) {
      return false;
    }
    ++starEnd;
    // Widens the latest star by one byte and drops the spans recorded after it, then resumes at
    // the element after the star. For key "*b" and value "ab": the star takes (0,0), 'b' fails
    // against 'a', the star becomes (0,1), and 'b' then matches. The captures are "ab" and "a".
    spans.resize(starSpan + 1);
    spans[starSpan].second = starEnd;
    v = starEnd;
    e = *starElement + 1;
  }
  // Index 0 holds the whole value; the wildcard spans follow in key order.
  if (captures != nullptr) {
    captures->clear();
    captures->emplace_back(value);
    for (const auto& [from, to] : spans) {
      captures->emplace_back(value.substr(from, to - from));
    }
  }
  return true;
}
