/*
 * Checks the envelope address parser, the composer and RemoveQuotes against tables of expected
 * results, then probes the parser with extreme nesting, every truncation of an angle address and a
 * list read piece by piece. Each table row goes through Check, which seeds the outputs with
 * "stale" so a row expecting an empty part shows that the parser cleared it. For refused rows only
 * the status text and, unless kAny, the error offset are compared.
 */
#include "queue/VRFC822.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/VText.h"

namespace {

// Used both as "don't compare" in the tables and as the starting value of the error offset, which
// ParseEmailAddress overwrites only on failure.
constexpr std::size_t kAny = std::string::npos;  // stop or error position not checked

// For a refused row, localPart, domain and comment are never read; position is then the offset
// where the fault was found.
struct AddressCase {
  std::string text;
  bool withComments;
  bool ok;
  std::string localPart;
  std::string domain;
  std::string comment;
  std::size_t position;  // where parsing stopped, or where the error was found
};

std::string Repeat(char c, std::size_t n) {
  return std::string(n, c);
}

void Check(const AddressCase& c) {
  std::string localPart = "stale";
  std::string domain = "stale";
  std::string comment = "stale";
  std::size_t errorAt = kAny;
  const VResult<std::size_t> result =
      ParseEmailAddress(c.text, localPart, domain, &comment, &errorAt, c.withComments);
  // ASSERT rather than EXPECT, so a row whose outcome differs returns before result.value() is
  // read from a failed result.
  ASSERT_EQ(result.ok(), c.ok) << c.text;
  if (!c.ok) {
    EXPECT_EQ(result.status().text(), tIncorrectEmailAddress) << c.text;
    if (c.position != kAny) {
      EXPECT_EQ(errorAt, c.position) << c.text;
    }
    return;
  }
  EXPECT_EQ(localPart, c.localPart) << c.text;
  EXPECT_EQ(domain, c.domain) << c.text;
  EXPECT_EQ(comment, c.comment) << c.text;
  if (c.position != kAny) {
    EXPECT_EQ(result.value(), c.position) << c.text;
  }
}

TEST(VRFC822AddressTest, ParsesAddressForms) {
  // Worked route row: "<@r1,@r2:user@d>" inserts "%r1", then "%r2" before it, then "%d" before
  // both, giving "%d%r2%r1". Only the last host, r1, becomes the domain, and the rest is folded to
  // "user%d%r2". The stop offset 16 is just past '>'. The last row accepts a local part of exactly
  // kAddressStringMax characters, written out as 254.
  const AddressCase cases[] = {
      {"user@example.com", false, true, "user", "example.com", "", 16},
      {"user", false, true, "user", "", "", 4},
      {"John Smith <js@x.y>", false, true, "js", "x.y", "John Smith", 19},
      {"js@x.y (John Smith)", true, true, "js", "x.y", "John Smith", 19},
      {"user%h1@h2", false, true, "user%h1", "h2", "", kAny},
      {"user%h1", false, true, "user", "h1", "", kAny},
      {"user%h1%h2", false, true, "user%h1", "h2", "", kAny},
      {"user@h1@h2", false, true, "user%h1", "h2", "", kAny},
      {"h1!h2!user", false, true, "user%h2", "h1", "", kAny},
      {"h1!user@h2", false, true, "user%h1", "h2", "", kAny},
      {"h1.!user", false, true, "user", "h1", "", kAny},  // trailing dot dropped, as after '@'
      {"<@r1,@r2:user@d>", false, true, "user%d%r2", "r1", "", 16},
      {"<@r1:user@d>", false, true, "user%d", "r1", "", kAny},
      {"<@r1:h1!user>", false, true, "user%h1", "r1", "", kAny},
      {"user@[10.0.0.1]", false, true, "user", "[10.0.0.1]", "", kAny},
      {"[10.0.0.1]!user", false, true, "user", "[10.0.0.1]", "", kAny},
      {"[1.2.3.4]![5.6.7.8]!u", false, true, "u%[5.6.7.8]", "[1.2.3.4]", "", kAny},
      {"\"a b\"@x", false, true, "\"a b\"", "x", "", kAny},
      {"<\"a\\\"b\"@x>", false, true, "\"a\\\"b\"", "x", "", kAny},
      {"user@host.", false, true, "user", "host", "", kAny},
      {"<user@host.>", false, true, "user", "host", "", kAny},
      {"a . b..c@x", false, true, "a.b..c", "x", "", kAny},
      {"u @ h1 . h2.h3", false, true, "u", "h1.h2.h3", "", kAny},
      {", ,user@host", false, true, "user", "host", "", kAny},
      {"<user@host> SIZE=10", false, true, "user", "host", "", 11},
      {"user@host SIZE=10", false, true, "user", "host", "", 10},
      {"user@host, other@x", true, true, "user", "host", "", 9},
      {"Ann <a@x>, b@y", true, true, "a", "x", "Ann", 9},
      {"<a@x> trailing  words (c)", true, true, "a", "x", "trailing words c", 25},
      {"(c)user@host", false, true, "user", "host", "c", kAny},
      {"(a\\)b) user@h", false, true, "user", "h", "a)b", kAny},
      {"((nested) c) u@h", false, true, "u", "h", "(nested) c", kAny},
      {"J\xC3\xB6rg (\xC3\xA9) <j@x>", false, true, "j", "x", "J\xC3\xB6rg \xC3\xA9", kAny},
      {"\xC3\x96 <j@x>", false, true, "j", "x", "\xC3\x96", kAny},
      {"\"Smith, \\\"J\\\"\" <j@x>", false, true, "j", "x", "Smith, \"J\"", kAny},
      {Repeat('a', kAddressStringMax) + "@x", false, true, Repeat('a', 254), "x", "", kAny},
  };
  for (const AddressCase& c : cases) {
    Check(c);
  }
}

TEST(VRFC822AddressTest, RefusesMalformedAddresses) {
  // Error offsets trace the lexeme that refused. In "<@r1 user@x>", after r1 the parser finds an
  // atom at 5 instead of ',', '@' or ':'. In "user@", the end at 5 is not a host. In "us\xE9r@x",
  // the byte at 2 is outside the atom class. The comment-reading pass over the phrase accepts that
  // byte, so the fault shows only when the address is read.
  const AddressCase cases[] = {
      {"", false, false, "", "", "", 0},
      {"<>", false, false, "", "", "", 1},
      {"@host", false, false, "", "", "", 0},
      {"user@", false, false, "", "", "", 5},
      {"\"unclosed@x", false, false, "", "", "", 11},
      {"user@[10.0.0.1", false, false, "", "", "", kAny},
      {"(unclosed user@x", false, false, "", "", "", kAny},
      {"(a\\", false, false, "", "", "", kAny},
      {"<user@x", false, false, "", "", "", 7},
      {"<@r1 user@x>", false, false, "", "", "", 5},
      {"[10.0.0.1]user", false, false, "", "", "", 10},
      {"us\xE9r@x", false, false, "", "", "", 2},
      {"\"us\xE9r\"@x", false, false, "", "", "", kAny},
      {"us\x7Fr@x", false, false, "", "", "", 2},
      {std::string("us\0r@x", 6), false, false, "", "", "", 2},
      {"user@x\r\n", false, false, "", "", "", 6},
      {"user@x)", false, false, "", "", "", 6},
      {"user@x junk", true, false, "", "", "", 7},
      // A host before '!' is a domain: written back after '@' it must name the same host.
      {"\"h\"!user", false, false, "", "", "", 3},
      {"w\"w\"\"w\"!u", false, false, "", "", "", 7},
      {"h1..h2!user", false, false, "", "", "", 6},
      // A domain literal holds an address, not blanks or specials: folded into a local part
      // ("u%[a<b]@x") they would be read again as another address.
      {"user@[a b]", false, false, "", "", "", 7},
      {"u@[a,b]", false, false, "", "", "", 4},
      {"[x(y]!u", false, false, "", "", "", kAny},
      {"u@[a\\]]", false, false, "", "", "", 4},
      // Too long: refused rather than cut into another address.
      {Repeat('a', kAddressStringMax + 1) + "@x", false, false, "", "", "", kAny},
      {Repeat('a', 250) + "%host@x", false, false, "", "", "", kAny},
      {"u@" + Repeat('d', kAddressStringMax), false, false, "", "", "", kAny},
      {"u@" + Repeat('d', 200) + "@" + Repeat('e', 60), false, false, "", "", "", kAny},
  };
  for (const AddressCase& c : cases) {
    Check(c);
  }
}

// A peer's deeply nested comment is read without recursion and still parsed correctly.
TEST(VRFC822AddressTest, DeepCommentsDoNotExhaustTheStack) {
  // 200000 levels: each inner '(' and ')' is copied into the comment until it reaches
  // kAddressStringMax, so the comment is cut while the address after it still parses.
  const std::size_t depth = 200000;
  const std::string text = Repeat('(', depth) + Repeat(')', depth) + "u@h";
  std::string localPart;
  std::string domain;
  std::string comment;
  const VResult<std::size_t> result = ParseEmailAddress(text, localPart, domain, &comment);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(localPart, "u");
  EXPECT_EQ(comment.size(), kAddressStringMax);  // the comment is cut, not the address
  // Without closing parentheses the comment runs to the end of the text at a nonzero depth, which
  // is refused.
  std::string unclosed = Repeat('(', depth) + "u@h";
  EXPECT_FALSE(ParseEmailAddress(unclosed, localPart, domain).ok());
}

// Cut short anywhere before its closing bracket, an angle address must be refused; no cut
// may crash or read past the text.
TEST(VRFC822AddressTest, EveryTruncatedAngleAddressIsRefused) {
  // Both texts combine phrase, escapes, nested comments, a source route, a literal and bang and
  // '%' hosts, so cuts land inside every kind of lexeme.
  const std::string_view texts[] = {
      "\"J. \\\"Q\\\" (Smith)\" <@r1,@r2:[1.2.3.4]!h!user%p@d.e>",
      "(c (d) \\) e) <\"q\\\"s\"@[10.0.0.1]>",
  };
  for (const std::string_view full : texts) {
    std::string localPart;
    std::string domain;
    ASSERT_TRUE(ParseEmailAddress(full, localPart, domain).ok()) << full;
    // Cuts start just after '<', so every prefix holds an angle address with no closing '>'.
    for (std::size_t cut = full.find('<') + 1; cut < full.size(); ++cut) {
      std::string comment;
      EXPECT_FALSE(ParseEmailAddress(full.substr(0, cut), localPart, domain, &comment).ok())
          << full.substr(0, cut);
    }
  }
}

// A header's list of addresses is read one after the other from the returned position.
TEST(VRFC822AddressTest, ReadsAListFromTheStopPosition) {
  // With withComments each call stops at the comma, and the next call skips leading commas and
  // blanks. The second comment joins the phrase "B b" and the trailing "(note)" with one blank.
  // "c%z@w" keeps z folded, and "d" has no domain.
  const std::string_view list = "a@x, \"B b\" <b@y> (note), c%z@w ,, d";
  const std::string_view expected[][3] = {
      {"a", "x", ""}, {"b", "y", "B b note"}, {"c%z", "w", ""}, {"d", "", ""}};
  std::size_t pos = 0;
  for (const auto& want : expected) {
    std::string localPart;
    std::string domain;
    std::string comment;
    const VResult<std::size_t> result =
        ParseEmailAddress(list.substr(pos), localPart, domain, &comment, nullptr, true);
    ASSERT_TRUE(result.ok()) << list.substr(pos);
    EXPECT_EQ(localPart, want[0]);
    EXPECT_EQ(domain, want[1]);
    EXPECT_EQ(comment, want[2]);
    // Adding each stop offset to pos walks the whole list, which the final check confirms.
    pos += result.value();
  }
  EXPECT_EQ(pos, list.size());
}

TEST(VRFC822AddressTest, ComposesAddresses) {
  // The limit covers the whole written address, '@' and angles included. 252 + "@d" makes 254 and
  // is accepted, while 253 makes 255 and is refused. With angles, 250 + 4 is accepted and 251 is
  // not. A refusal leaves the address empty instead of "stale".
  const struct {
    bool withAngles;
    std::string domain;
    std::string localPart;
    bool ok;
    std::string expected;
  } cases[] = {
      {false, "x.y", "js", true, "js@x.y"},
      {true, "x.y", "js", true, "<js@x.y>"},
      {false, "", "postmaster", true, "postmaster"},
      {true, "", "postmaster", true, "<postmaster>"},
      {true, "", "", true, "<>"},
      {false, "d", Repeat('a', 252), true, Repeat('a', 252) + "@d"},
      {false, "d", Repeat('a', 253), false, ""},
      {true, "d", Repeat('a', 250), true, "<" + Repeat('a', 250) + "@d>"},
      {true, "d", Repeat('a', 251), false, ""},
  };
  for (const auto& c : cases) {
    std::string address = "stale";
    const VStatus status = ComposeParsedAddress(address, c.withAngles, c.domain, c.localPart);
    EXPECT_EQ(status.ok(), c.ok) << c.localPart << '@' << c.domain;
    EXPECT_EQ(address, c.expected) << c.localPart << '@' << c.domain;
  }
}

TEST(VRFC822AddressTest, RemovesQuotes) {
  // A quoted backslash pair gives the second character. An unterminated quote keeps its trailing
  // backslash. "\"a\\\\\"c" gives a, one backslash, then c copied after the closing quote.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"a b\"", "a b"},
      {"\"a\\\"b\"", "a\"b"},
      {"x\\y", "x\\y"},  // outside quotes a backslash stays
      {"\"a\\\\\"c", "a\\c"},
      {"\"tail\\", "tail\\"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    std::string s(text);
    RemoveQuotes(s);
    EXPECT_EQ(s, expected) << text;
  }
}

}  // namespace
