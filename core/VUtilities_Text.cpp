/*
 * ASCII-only text helpers for case folding and comparison, character classes, prefix stripping,
 * substring filters and mailbox-name patterns. Every case-insensitive routine goes through
 * FoldLower, so only A to Z and a to z are treated as equal across case, and all other bytes,
 * 8-bit ones included, compare exactly. The prefix and path-component routines share one check and
 * differ only in shortening a std::string or a view.
 */
#include "core/VUtilities_Text.h"

#include <vector>

namespace {

char FoldLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char FoldUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualStringsNoCase(text.substr(0, prefix.size()), prefix);
}

// Length of the prefix and "/" to strip, or 0 when `text` does not begin with that component.
std::size_t PathComponentLength(std::string_view text, std::string_view prefix) {
  // An empty prefix therefore matches only a text that begins with "/".
  if (!StartsWithNoCase(text, prefix) || text.size() <= prefix.size() ||
      text[prefix.size()] != '/') {
    return 0;
  }
  return prefix.size() + 1;
}

}  // namespace

bool CmpStringsNoCase(std::string_view a, std::string_view b, std::size_t length) {
  // When either text is shorter than length, the whole texts are compared instead. So "ab" and
  // "AB" match at length 5, but "ab" and "ABC" do not.
  if (a.size() < length || b.size() < length) {
    return EqualStringsNoCase(a, b);
  }
  return EqualStringsNoCase(a.substr(0, length), b.substr(0, length));
}

bool EqualStringsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldLower(a[i]) != FoldLower(b[i])) {
      return false;
    }
  }
  return true;
}

bool EqualStringsWithCase(std::string_view a, std::string_view b) {
  return a == b;
}

void ToLowerCase(std::string& text) {
  for (char& c : text) {
    c = FoldLower(c);
  }
}

void ToUpperCase(std::string& text) {
  for (char& c : text) {
    c = FoldUpper(c);
  }
}

std::string LowerCased(std::string_view text) {
  std::string result(text);
  ToLowerCase(result);
  return result;
}

std::string UpperCased(std::string_view text) {
  std::string result(text);
  ToUpperCase(result);
  return result;
}

bool IsAlphaDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int HexDigit(char c) {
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

// An empty prefix always matches and removes nothing.
bool DoesBeginWithNoCase(std::string& text, std::string_view prefix) {
  if (!StartsWithNoCase(text, prefix)) {
    return false;
  }
  text.erase(0, prefix.size());
  return true;
}

bool DoesBeginWithNoCase(std::string_view& text, std::string_view prefix) {
  if (!StartsWithNoCase(text, prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

bool DoesBeginWithPathComponent(std::string& text, std::string_view prefix) {
  const std::size_t length = PathComponentLength(text, prefix);
  if (length == 0) {
    return false;
  }
  text.erase(0, length);
  return true;
}

bool DoesBeginWithPathComponent(std::string_view& text, std::string_view prefix) {
  const std::size_t length = PathComponentLength(text, prefix);
  if (length == 0) {
    return false;
  }
  text.remove_prefix(length);
  return true;
}

bool MatchFilterText(std::string_view bytes, std::string_view filter) {
  if (filter.empty()) {
    return true;
  }
  // Tries each start where the filter still fits. A filter longer than the text leaves no start,
  // so the result is false. The cost is text length times filter length.
  for (std::size_t start = 0; start + filter.size() <= bytes.size(); ++start) {
    if (EqualStringsNoCase(bytes.substr(start, filter.size()), filter)) {
      return true;
    }
  }
  return false;
}

bool MatchFilter(std::string_view text, std::string_view filter) {
  return MatchFilterText(text, filter);
}

bool CheckAgainstSample(std::string_view name, std::string_view pattern) {
  // Patterns come from IMAP clients, so a backtracking matcher could be made to take
  // exponential time ("*a*a*a*...b"). This works from the end of the pattern backwards:
  // after handling pattern position i, matches[j] says whether pattern[i..] matches name[j..].
  const std::size_t n = name.size();
  std::vector<char> next(n + 1, 0);
  std::vector<char> current(n + 1, 0);
  // An empty pattern matches only the empty rest of the name, so only the last cell starts true.
  next[n] = 1;
  for (std::size_t i = pattern.size(); i-- > 0;) {
    const char p = pattern[i];
    // At the end of the name, only a wildcard can match nothing, so only a wildcard carries the
    // later result forward.
    current[n] = (p == '*' || p == '%') ? next[n] : 0;
    for (std::size_t j = n; j-- > 0;) {
      // A '*' either matches nothing here (next[j]) or takes name[j] and stays on this position
      // (current[j + 1], already filled as j runs downward). A '%' works the same way but cannot
      // take a "/". For "a/b" against "a%", the '%' row is true only from "b" onward, so the
      // literal "a" sees next[1] false and the match fails.
      if (p == '*') {
        current[j] = static_cast<char>(next[j] || current[j + 1]);
      } else if (p == '%') {
        current[j] = static_cast<char>(next[j] || (name[j] != '/' && current[j + 1]));
      } else {
        current[j] = static_cast<char>(name[j] == p && next[j + 1]);
      }
    }
    // After the swap, next holds the row just computed, ready for position i - 1. Two rows of n +
    // 1 cells suffice, whatever the pattern length.
    next.swap(current);
  }
  return next[0] != 0;
}

bool CanMatchInferiors(std::string_view /*name*/, std::string_view /*pattern*/) {
  return true;
}
