/*
 * Tests for the ASCII text helpers. They cover folding limited to letters and the character
 * classes over all 256 byte values. Prefix and path-component stripping are checked on both the
 * std::string and the view overloads. Substring filters are tested, as is the mailbox matcher,
 * including patterns that would blow up a backtracking matcher.
 */
#include "core/VUtilities_Text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VUtilitiesTextTest, ComparisonsFoldOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t length;
    bool cmp;    // CmpStringsNoCase over `length`
    bool equal;  // EqualStringsNoCase over the whole texts
  };
  // CmpStringsNoCase looks only at the first length bytes, so "abcX" and "ABCy" agree at 3 while
  // differing as whole texts.
  const Case cases[] = {
      {"Postmaster", "POSTMASTER", 10, true, true},
      {"[", "{", 1, false, false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", 1, false, false},
      {"\xC9", "\xE9", 1, false, false},  // 8-bit letters are not folded
      {"abcX", "ABCy", 3, true, false},
      {"ab", "AB", 5, true, true},  // both end before the length, at the same place
      {"ab", "ABC", 5, false, false},
      {"", "", 0, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CmpStringsNoCase(c.a, c.b, c.length), c.cmp) << c.a << " " << c.b;
    EXPECT_EQ(EqualStringsNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_TRUE(EqualStringsWithCase("Abc", "Abc"));
  EXPECT_FALSE(EqualStringsWithCase("Abc", "abc"));

  // The brackets, digit, blank and 8-bit byte must pass through both foldings unchanged.
  std::string text = "MiXed [1] \xC9";
  ToLowerCase(text);
  EXPECT_EQ(text, "mixed [1] \xC9");
  ToUpperCase(text);
  EXPECT_EQ(text, "MIXED [1] \xC9");
}

TEST(VUtilitiesTextTest, CharacterClasses) {
  // Each byte value is checked against classes written out independently here, so a range slip in
  // either function is reported at the exact byte.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    EXPECT_EQ(IsAlphaDigit(ch), digit || letter) << c;
    int hex = -1;
    if (digit) {
      hex = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      hex = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      hex = c - 'A' + 10;
    }
    EXPECT_EQ(HexDigit(ch), hex) << c;
  }
}

TEST(VUtilitiesTextTest, PrefixesAreRemovedOnlyWhenTheyMatch) {
  struct Case {
    const char* text;
    const char* prefix;
    bool noCase;
    const char* afterNoCase;
    bool pathComponent;
    const char* afterPath;
  };
  // "Logs/abc" matches the prefix but is no path component, because "s" follows instead of "/". An
  // empty prefix always succeeds for DoesBeginWithNoCase, but for a path component it needs a
  // leading "/".
  const Case cases[] = {
      {"Log/abc", "log", true, "/abc", true, "abc"},
      {"Logs/abc", "log", true, "s/abc", false, "Logs/abc"},
      {"Log", "log", true, "", false, "Log"},
      {"Lo", "log", false, "Lo", false, "Lo"},
      {"Log/", "LOG", true, "/", true, ""},
      {"abc", "", true, "abc", false, "abc"},
  };
  for (const Case& c : cases) {
    // Each overload gets a fresh copy of the text, because a successful call shortens it.
    std::string text = c.text;
    EXPECT_EQ(DoesBeginWithNoCase(text, c.prefix), c.noCase) << c.text << " " << c.prefix;
    EXPECT_EQ(text, c.afterNoCase) << c.text << " " << c.prefix;
    std::string_view view = c.text;
    EXPECT_EQ(DoesBeginWithNoCase(view, c.prefix), c.noCase) << c.text << " " << c.prefix;
    EXPECT_EQ(view, c.afterNoCase) << c.text << " " << c.prefix;

    text = c.text;
    EXPECT_EQ(DoesBeginWithPathComponent(text, c.prefix), c.pathComponent) << c.text;
    EXPECT_EQ(text, c.afterPath) << c.text << " " << c.prefix;
    view = c.text;
    EXPECT_EQ(DoesBeginWithPathComponent(view, c.prefix), c.pathComponent) << c.text;
    EXPECT_EQ(view, c.afterPath) << c.text << " " << c.prefix;
  }
}

TEST(VUtilitiesTextTest, FiltersMatchAnywhereIgnoringCase) {
  EXPECT_TRUE(MatchFilter("anything", ""));
  EXPECT_TRUE(MatchFilter("", ""));
  EXPECT_TRUE(MatchFilter("From: Postmaster", "postMASTER"));
  EXPECT_TRUE(MatchFilter("abc", "abc"));
  EXPECT_FALSE(MatchFilter("ab", "abc"));
  // The filter must occur as one contiguous run, and bytes in between are not skipped.
  EXPECT_FALSE(MatchFilter("a-b-c", "abc"));
  // The view is built with an explicit length, so the NUL byte belongs to the searched bytes
  // instead of ending them.
  EXPECT_TRUE(MatchFilterText(std::string_view("x\0yes", 5), "YES"));
}

TEST(VUtilitiesTextTest, MailboxPatterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"INBOX", "INB*", true},
      {"INBOX", "inbox", false},  // literals are case-sensitive
      {"INBOX", "INBOX", true},
      {"INBOX", "INBO", false},
      {"INBOX", "INBOXX", false},
      {"a/b", "a%", false},
      {"a/b", "a*", true},
      {"a/b", "%/b", true},
      {"abc", "a%c", true},
      {"a/b/c", "%/%", false},
      {"a/b/c", "%/%/%", true},
      {"a/b/c", "*/c", true},
      {"a/b/c", "%", false},
      {"abc", "%", true},
      {"", "*", true},
      {"", "%", true},
      {"", "", true},
      {"a", "", false},
      {"abcabc", "*c*c", true},
      {"abcab", "*c*c", false},
      {"a/b", "%*", true},  // "%" followed by "*" acts as "*"
      {"mail/box", "m%l/b%x", true},
      {"mail/box", "m%x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAgainstSample(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    EXPECT_TRUE(CanMatchInferiors(c.name, c.pattern));
  }
}

TEST(VUtilitiesTextTest, HostilePatternsStayCheap) {
  // A backtracking matcher needs exponential time on these; this must answer at once.
  const std::string name(2000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) {
    pattern += "*a";
  }
  EXPECT_FALSE(CheckAgainstSample(name, pattern + "b"));
  EXPECT_TRUE(CheckAgainstSample(name, pattern));
  // The name now ends in "x", so the final literal "a" fails however the wildcards are placed.
  EXPECT_FALSE(CheckAgainstSample(name + "/x", pattern + "%a"));
}

}  // namespace
