/*
 * Checks the DKIM text work case by case: bodies in both modes, whole and byte by byte, splitting
 * and canonicalizing header fields, choosing instances from the bottom, parsing and refusing
 * tag-lists, and folding a signature field that must read back, with its "b=" value removed.
 */
#include "mailauth/VDKIMCanon.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The canonical body, given whole and given one byte at a time (a CR LF split between two
// pieces must still be one line end).
std::string Body(std::string_view text, VDKIMCanonMode mode, bool byteByByte) {
  // The sink appends every piece handed to it. The one-byte view points at a local that lasts only
  // for its add call, since add copies what it writes into its buffer.
  std::string out;
  VDKIMBodyCanonicalizer body(mode, [&](std::string_view bytes) { out += bytes; });
  if (byteByByte) {
    for (const char c : text) {
      body.add(std::string_view(&c, 1));
    }
  } else {
    body.add(text);
  }
  body.finish();
  return out;
}

struct BodyCase {
  const char* text;
  const char* simple;
  const char* relaxed;
};

TEST(VDKIMCanon, BodiesInBothModesWholeAndInPieces) {
  // Cover an empty body, trailing empty lines, blank-only lines in the middle and at the end,
  // missing final line ends, bare LF and lone CR, leading dots and non-ASCII bytes.
  const BodyCase cases[] = {
      // RFC 6376 3.4.5
      {" C \r\nD \t E\r\n\r\n\r\n", " C \r\nD \t E\r\n", " C\r\nD E\r\n"},
      {"", "\r\n", ""},
      {"\r\n\r\n\r\n", "\r\n", ""},
      {"no line end", "no line end\r\n", "no line end\r\n"},
      {"a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"a\r\n \t\r\nb\r\n", "a\r\n \t\r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"a\r\n \t\r\n \r\n", "a\r\n \t\r\n \r\n", "a\r\n"},
      {"a  \t", "a  \t\r\n", "a\r\n"},
      // bare LF and lone CR end lines, as the relay sends them
      {"a\nb\n\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb\r\r\n", "a\r\nb\r\n", "a\r\nb\r\n"},
      {".dot\r\n..two\r\n", ".dot\r\n..two\r\n", ".dot\r\n..two\r\n"},
      {"caf\xc3\xa9\r\n", "caf\xc3\xa9\r\n", "caf\xc3\xa9\r\n"},
  };
  // Each case is checked four times: two modes, each whole and in single bytes.
  for (const BodyCase& c : cases) {
    for (const bool pieces : {false, true}) {
      EXPECT_EQ(Body(c.text, VDKIMCanonMode::kSimple, pieces), c.simple) << c.text;
      EXPECT_EQ(Body(c.text, VDKIMCanonMode::kRelaxed, pieces), c.relaxed) << c.text;
    }
  }
}

TEST(VDKIMCanon, HeaderFieldsSplitAndCanonicalized) {
  // RFC 6376 3.4.5, with a field whose name has blanks before the colon.
  const std::string block = "A: X\r\nB : Y\t\r\n\tZ  \r\nSubject:\r\n\r\nbody: no\r\n";
  // The split stops at the empty line, so "body: no" is not a field.
  const std::vector<VHeaderField> fields = SplitHeaderFields(block);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].name, "B");
  EXPECT_EQ(fields[1].text, "B : Y\t\r\n\tZ  \r\n");
  EXPECT_EQ(CanonicalHeaderField(fields[0].text, VDKIMCanonMode::kRelaxed), "a:X\r\n");
  EXPECT_EQ(CanonicalHeaderField(fields[1].text, VDKIMCanonMode::kRelaxed), "b:Y Z\r\n");
  EXPECT_EQ(CanonicalHeaderField(fields[2].text, VDKIMCanonMode::kRelaxed), "subject:\r\n");
  // A field already ending in CR LF is its own simple form; the next check shows bare LFs becoming
  // CR LF.
  EXPECT_EQ(CanonicalHeaderField(fields[1].text, VDKIMCanonMode::kSimple), fields[1].text);
  EXPECT_EQ(CanonicalHeaderField("X: a\n b\n", VDKIMCanonMode::kSimple), "X: a\r\n b\r\n");
}

TEST(VDKIMCanon, SelectionTakesInstancesFromTheBottomAndSkipsMissingOnes) {
  const std::string block = "To: 1\r\nFrom: f\r\nto: 2\r\nTO: 3\r\n\r\n";
  const std::vector<VHeaderField> fields = SplitHeaderFields(block);
  // Names match regardless of case. Each "to" takes the lowest instance not yet taken, first "TO:
  // 3", then "to: 2".
  const std::vector<std::string_view> picked =
      SelectHeaderFields(fields, {"from", "from", "to", "to", "cc"});
  ASSERT_EQ(picked.size(), 3u);  // the second "from" and "cc" find nothing
  EXPECT_EQ(picked[0], "From: f\r\n");
  EXPECT_EQ(picked[1], "TO: 3\r\n");
  EXPECT_EQ(picked[2], "to: 2\r\n");
}

TEST(VDKIMCanon, TagListsParseAndRefuseBadOnes) {
  // Blanks around '=', a fold inside a value and a final ';' are all accepted.
  const auto tags = ParseDKIMTagList(" v=1;a = rsa-sha256 ;\r\n h=from\r\n :to; b=ab\r\n cd;");
  ASSERT_TRUE(tags.has_value());
  ASSERT_EQ(tags->size(), 4u);
  EXPECT_EQ(*FindDKIMTag(*tags, "a"), "rsa-sha256");
  EXPECT_EQ(*FindDKIMTag(*tags, "h"), "from\r\n :to");
  EXPECT_EQ(FindDKIMTag(*tags, "x"), nullptr);
  // In order: an empty tag in the middle, a repeated name, an empty name, a name starting with a
  // digit, and a tag without '='.
  for (const char* bad : {"v=1;;a=2", "v=1; v=2", "=1", "1a=2", "novalue"}) {
    EXPECT_FALSE(ParseDKIMTagList(bad).has_value()) << bad;
  }
}

TEST(VDKIMCanon, FoldedFieldsKeepLinesShortAndReadBack) {
  // The long "h" list and the 344-character "b" value force folds inside values.
  const VDKIMTagList tags = {
      {"v", "1"},
      {"d", "example.org"},
      {"h",
       "from:from:to:cc:subject:date:message-id:reply-to:in-reply-to:references:"
       "mime-version:content-type"},
      {"bh", std::string(44, 'B')},
      {"b", std::string(344, 'S')}};
  const std::string field = FormatDKIMHeaderField("DKIM-Signature", tags);
  // Each line must be at most 78 characters before its CR LF. Ending at the size shows the field
  // ends with CR LF.
  std::size_t lineStart = 0;
  for (std::size_t end = field.find("\r\n"); end != std::string::npos;
       end = field.find("\r\n", lineStart)) {
    EXPECT_LE(end - lineStart, 78u);
    lineStart = end + 2;
  }
  EXPECT_EQ(lineStart, field.size());
  // Folds stay in the parsed values, so blanks and line ends are removed before comparing.
  const auto back = ParseDKIMTagList(field.substr(field.find(':') + 1));
  ASSERT_TRUE(back.has_value());
  std::string signature = *FindDKIMTag(*back, "b");
  std::erase_if(signature, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
  EXPECT_EQ(signature, std::string(344, 'S'));
  std::string list = *FindDKIMTag(*back, "h");
  std::erase_if(list, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
  EXPECT_EQ(list, tags[2].second);

  // "b" is the last tag, so only "b=" and the field's CR LF remain at the end; the "bh" value is
  // untouched.
  const std::string empty = WithoutSignatureValue(field);
  EXPECT_EQ(empty.substr(empty.size() - 4), "b=\r\n");
  EXPECT_NE(empty.find("bh=BBBB"), std::string::npos);  // "bh" is not "b"
  EXPECT_EQ(WithoutSignatureValue("X: b = abc ; v=1\r\n"), "X: b =; v=1\r\n");
}

}  // namespace
