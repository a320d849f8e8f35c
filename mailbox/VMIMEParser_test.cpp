/*
 * Tests the MIME parser through an in-memory reader that hands the text out in slices of a chosen
 * size, so each structure case is parsed at 1, 7 and kMIMESliceSize bytes per read. Describe turns
 * a parsed tree into one compact string that is compared with an expected text.
 * ExpectConsistentOffsets checks that every part's offsets nest inside its parent. Further tests
 * cover the ten-level container limit, the kMIMEMaxParts limit, the header readers FindHeaderEnd
 * and ReadHeaderFields, and the search mode, in which ParseMIMEMessage returns non-null exactly
 * when the word is found.
 */
#include "mailbox/VMIMEParser.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A reader over a text that hands out at most `step` bytes a call, so that lines cross
// every possible slice boundary.
VMessageReader TextReader(const std::string& text, std::size_t step = kMIMESliceSize) {
  // The lambda captures `text` by reference, so the string must outlive every use of the returned
  // reader; each test keeps its text alive through the parse.
  return
      [&text, step](std::uint64_t offset, std::uint64_t maxLength) -> std::optional<std::string> {
        // The end of the text is reported as no value rather than an empty slice.
        if (offset >= text.size()) {
          return std::nullopt;
        }
        // The slice is the smallest of the three limits: for a 10-byte text at offset 8 with step
        // 7 and maxLength 4096, n is 2.
        const std::uint64_t n = std::min<std::uint64_t>({maxLength, step, text.size() - offset});
        return text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
      };
}

// Rewrites CR and LF as the two-character escapes \r and \n, so expected strings can spell out
// line ends on one line.
std::string Visible(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// type/subtype, the kept parameters, encoding and disposition, lines (body/all), and either
// the children or, for a leaf, its body as the offsets cut it from the text.
std::string Describe(const bodyElem& part, const std::string& text) {
  std::string out = part.contentType + "/" + part.subtype;
  for (const auto& [attribute, value] : part.parameters) {
    out += ";" + attribute + "=" + value;
  }
  if (!part.encoding.empty()) {
    out += " enc=" + part.encoding;
  }
  if (!part.disposition.empty()) {
    out += " disp=" + part.disposition + ":" + part.dispositionFilename;
  }
  // Body lines over all lines, where header lines include the blank separator: "Subject: hi", "",
  // "line one", "line two" gives 2/4.
  out += " " + std::to_string(part.nLines - part.nHeaderLines) + "/" + std::to_string(part.nLines);
  // A leaf's body is the byte range from headerEnd to partEnd, taken straight from the source
  // text.
  if (part.subElements.empty()) {
    out += " '" +
           Visible(std::string_view(text).substr(part.headerEnd, part.partEnd - part.headerEnd)) +
           "'";
    return out;
  }
  out += " (";
  for (std::size_t i = 0; i < part.subElements.size(); ++i) {
    out += (i == 0 ? "" : ", ") + Describe(*part.subElements[i], text);
  }
  return out + ")";
}

// Offsets must nest: every part lies inside its parent, children in order.
void ExpectConsistentOffsets(const bodyElem& part, const std::string& label) {
  EXPECT_LE(part.partBeg, part.headerEnd) << label;
  EXPECT_LE(part.headerEnd, part.partEnd) << label;
  // Starting at headerEnd means no child may begin inside its parent's header.
  std::uint64_t previousEnd = part.headerEnd;
  for (const auto& child : part.subElements) {
    EXPECT_EQ(child->parent, &part) << label;
    EXPECT_GE(child->partBeg, previousEnd) << label;
    EXPECT_LE(child->partEnd, part.partEnd) << label;
    previousEnd = child->partEnd;
    ExpectConsistentOffsets(*child, label);
  }
}

// Every line gets a CRLF after it, the last one included.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (const std::string_view line : lines) {
    text += std::string(line) + "\r\n";
  }
  return text;
}

// An empty `expected` skips the Describe comparison, but the offset checks still run.
struct StructureCase {
  const char* name;
  std::string text;
  std::string expected;
};

std::vector<StructureCase> StructureCases() {
  // A 20000-byte line in one part shows that a very long line counts as one body line and does not
  // end the part.
  const std::string longLine(20000, 'x');
  // The root container uses b0, and each loop pass opens a container with boundary b1 to b10
  // inside the previous one. The container with boundary b10 therefore sits ten levels below the
  // root.
  std::string nested = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int level = 1; level <= 10; ++level) {
    nested += "--b" + std::to_string(level - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
              std::to_string(level) + "\r\n\r\n";
  }
  nested += "--b10\r\n\r\ndeep\r\n";
  // In the "header never ends" case, a text without a blank line counts both lines as header and
  // leaves an empty body, 0/2.
  return {
      {"no content type", Lines({"Subject: hi", "", "line one", "line two"}),
       "text/plain 2/4 'line one\\r\\nline two\\r\\n'"},
      {"header never ends", "Subject: hi\r\nFrom: a@b", "text/plain 0/2 ''"},
      {"case kept for unknown types, shared spelling for known ones",
       Lines({"Content-Type: TEXT/Plain; CHARSET=\"us-ascii\"; Format=flowed; x=y", "", "t"}),
       "text/plain;charset=us-ascii;format=flowed 1/3 't\\r\\n'"},
      {"multipart with preamble and epilogue",
       Lines({"Content-Type: multipart/alternative;", "\tboundary=\"=_b 1\"", "", "preamble",
              "--=_b 1", "Content-Type: text/plain; charset=utf-8", "", "plain", "--=_b 1",
              "Content-Type: text/html", "", "<p>html</p>", "", "--=_b 1--", "epilogue"}),
       "multipart/alternative;boundary==_b 1 12/15 (text/plain;charset=utf-8 1/3 'plain', "
       "text/html 1/3 '<p>html</p>\\r\\n')"},
      {"attachment and embedded message",
       Lines({"Content-Type: multipart/mixed; boundary=XX", "", "--XX", "", "body text", "--XX",
              "Content-Type: application/PDF; name=\"r\\\"1.pdf\"",
              "Content-Transfer-Encoding: BASE64",
              "Content-Disposition: attachment; filename=\"r 1.pdf\"", "", "QUJD", "--XX",
              "Content-Type: message/rfc822", "", "Subject: inner", "", "inner body", "--XX--"}),
       "multipart/mixed;boundary=XX 16/18 (text/plain 1/2 'body text', "
       "application/PDF;name=r\"1.pdf enc=base64 disp=attachment:r 1.pdf 1/5 'QUJD', "
       "message/rfc822 3/5 (text/plain 1/3 'inner body'))"},
      {"digest parts default to messages",
       Lines({"Content-Type: multipart/digest; boundary=d", "", "--d", "", "Subject: one", "",
              "first", "--d--"}),
       "multipart/digest;boundary=d 6/8 (message/rfc822 3/4 (text/plain 1/3 'first'))"},
      {"outer boundary closes an inner multipart",
       Lines({"Content-Type: multipart/mixed; boundary=out", "", "--out",
              "Content-Type: multipart/alternative; boundary=in", "", "--in", "", "a", "--out", "",
              "b", "--out--"}),
       "multipart/mixed;boundary=out 10/12 (multipart/alternative;boundary=in 3/5 "
       "(text/plain 1/2 'a'), text/plain 1/2 'b')"},
      {"empty part between boundaries",
       Lines({"Content-Type: multipart/mixed; boundary=e", "", "--e", "", "--e", "", "x", "--e--"}),
       "multipart/mixed;boundary=e 6/8 (text/plain 0/1 '', text/plain 1/2 'x')"},
      {"one line directly before the boundary, and one empty line before it",
       Lines({"Content-Type: multipart/mixed; boundary=n", "", "--n", "H: 1", "", "one", "--n",
              "H: 1", "", "one", "", "--n--"}),
       "multipart/mixed;boundary=n 10/12 (text/plain 1/3 'one', text/plain 1/3 'one\\r\\n')"},
      {"a long line is counted, not an end",
       Lines({"Content-Type: multipart/mixed; boundary=L", "", "--L", "", longLine, "--L", "",
              "after", "--L--"}),
       "multipart/mixed;boundary=L 7/9 (text/plain 1/2 '" + longLine +
           "', text/plain 1/2 'after')"},
      {"a boundary directly followed by the outer closing boundary",
       Lines({"Content-Type: multipart/mixed; boundary=x", "", "--x",
              "Content-Type: multipart/alternative; boundary=y", "", "--y", "", "a", "--y",
              "--x--"}),
       "multipart/mixed;boundary=x 8/10 (multipart/alternative;boundary=y 4/6 "
       "(text/plain 1/2 'a', text/plain 0/0 ''))"},
      {"a boundary parameter of a message part takes no lines",
       Lines({"Content-Type: multipart/mixed; boundary=x", "", "--x",
              "Content-Type: message/rfc822; boundary=x", "", "Subject: in", "", "a", "--x", "",
              "b", "--x--"}),
       "multipart/mixed;boundary=x 10/12 (message/rfc822;boundary=x 3/5 (text/plain 1/3 'a'), "
       "text/plain 1/2 'b')"},
      {"nesting beyond ten levels makes single parts", nested, ""},
  };
}

TEST(VMIMEParserTest, StructureOfFixtureMessages) {
  for (const StructureCase& c : StructureCases()) {
    // Each text is parsed at several slice sizes, so a line crossing a read boundary must give the
    // same tree.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, kMIMESliceSize}) {
      const VMessageReader reader = TextReader(c.text, step);
      const std::unique_ptr<bodyElem> tree = ParseMIMEMessage(reader);
      ASSERT_NE(tree, nullptr) << c.name;
      EXPECT_EQ(tree->partBeg, 0u) << c.name;
      // The root always spans the whole text, including a header that never ends.
      EXPECT_EQ(tree->partEnd, c.text.size()) << c.name;
      ExpectConsistentOffsets(*tree, c.name);
      if (!c.expected.empty()) {
        EXPECT_EQ(Describe(*tree, c.text), c.expected) << c.name << " step " << step;
      }
    }
  }
}

TEST(VMIMEParserTest, ContainersDeeperThanTenLevelsHaveNoChildren) {
  // The last case is the eleven-container chain built in StructureCases.
  const StructureCase c = StructureCases().back();
  const VMessageReader reader = TextReader(c.text);
  const std::unique_ptr<bodyElem> tree = ParseMIMEMessage(reader);
  const bodyElem* part = tree.get();
  int depth = 0;
  // Follows first children down to the deepest part.
  while (!part->subElements.empty()) {
    part = part->subElements.front().get();
    ++depth;
  }
  EXPECT_EQ(depth, 10);
  // The part at depth ten is still a multipart/mixed container, but it was not split into
  // children.
  EXPECT_TRUE(part->isMultipart());
  EXPECT_EQ(part->subtype, "mixed");
}

TEST(VMIMEParserTest, PartsPastTheLimitAreTheTextOfTheLastPart) {
  std::string text = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
  // Writes 200 more empty parts than the limit allows.
  for (std::size_t i = 0; i < kMIMEMaxParts + 200; ++i) {
    text += "--p\r\n\r\n";
  }
  text += "--p--\r\n";
  const VMessageReader reader = TextReader(text);
  const std::unique_ptr<bodyElem> tree = ParseMIMEMessage(reader);
  // Parsing stops making children at kMIMEMaxParts.
  ASSERT_EQ(tree->subElements.size(), kMIMEMaxParts);
  ExpectConsistentOffsets(*tree, "many parts");
  const bodyElem& last = *tree->subElements.back();
  // The last child's body runs over the 200 surplus delimiter lines and the closing delimiter as
  // plain text.
  EXPECT_EQ(text.substr(last.headerEnd, last.partEnd - last.headerEnd), [] {
    std::string rest;
    for (int i = 0; i < 200; ++i) {
      rest += "--p\r\n\r\n";
    }
    return rest + "--p--\r\n";
  }());
  // Embedded messages count as parts too, so that they cannot open containers past the limit.
  std::string messages = "Content-Type: multipart/mixed; boundary=m\r\n\r\n";
  // Each message/rfc822 part also holds an inner text part, so every message uses two of the part
  // budget.
  for (std::size_t i = 0; i < kMIMEMaxParts; ++i) {
    messages += "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: x\r\n\r\nt\r\n";
  }
  const std::unique_ptr<bodyElem> embedded = ParseMIMEMessage(TextReader(messages));
  // With two parts per message, only half of kMIMEMaxParts messages fit as children.
  EXPECT_EQ(embedded->subElements.size(), kMIMEMaxParts / 2);
}

TEST(VMIMEParserTest, HeaderReaders) {
  const std::string text =
      Lines({"Subject: a", " b", "X-Long: " + std::string(70000, 'y'), "To: c", "", "body"});
  const VMessageReader reader = TextReader(text, 5);
  // The header end is the offset of the first body byte, just past the blank line.
  EXPECT_EQ(FindHeaderEnd(reader, 0), text.find("body"));
  const std::optional<std::vector<std::string>> fields = ReadHeaderFields(reader, 0);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 3u);
  // A folded field keeps its inner CRLF and loses its final one.
  EXPECT_EQ((*fields)[0], "Subject: a\r\n b");
  // An over-long field is cut to kMIMEKeptLineMax bytes.
  EXPECT_EQ((*fields)[1].size(), kMIMEKeptLineMax);
  EXPECT_EQ((*fields)[2], "To: c");
  const std::string headerOnly = "A: 1\r\nB: 2";
  // Without a blank line the header ends at the end of the text.
  EXPECT_EQ(FindHeaderEnd(TextReader(headerOnly), 0), headerOnly.size());
  const std::string empty;
  // An empty text yields no field list at all, not an empty one.
  EXPECT_FALSE(ReadHeaderFields(TextReader(empty), 0));
}

TEST(VMIMEParserTest, SearchLooksIntoDecodedTextParts) {
  const std::string message = Lines({
      "Subject: Quarterly figures",
      "Content-Type: multipart/mixed; boundary=S",
      "",
      "--S",
      "Content-Type: text/plain",
      "Content-Transfer-Encoding: base64",
      "",
      "SGVsbG8gV09STEQgZnJvbSBiYXNlNjQ=",  // "Hello WORLD from base64"
      "--S",
      "Content-Type: text/plain",
      "Content-Transfer-Encoding: quoted-printable",
      "",
      "caf=C3=A9 split=",
      "word",
      "--S",
      "Content-Type: application/octet-stream",
      "",
      "hidden treasure",
      "--S--",
  });
  // searchAll also searches the headers, which corresponds to IMAP TEXT; without it, only decoded
  // text parts are searched, as for BODY.
  struct SearchCase {
    const char* word;
    bool searchAll;
    bool found;
  } cases[] = {
      {"world", false, true},        // base64, case ignored
      {"caf\xC3\xA9", false, true},  // quoted-printable bytes
      {"splitword", false, true},    // joined across a soft line break
      {"treasure", false, false},    // not a text part
      {"quarterly", false, false},   // a header, not searched for BODY
      {"quarterly", true, true},     // TEXT searches headers too
      {"boundary=S", true, true},   {"absent", true, false},
  };
  for (const SearchCase& c : cases) {
    for (const std::size_t step : {std::size_t{3}, kMIMESliceSize}) {
      const VMessageReader reader = TextReader(message, step);
      // In search mode the returned pointer is only a found/not-found signal; its tree is not
      // inspected.
      EXPECT_EQ(ParseMIMEMessage(reader, c.word, c.searchAll) != nullptr, c.found)
          << c.word << " all=" << c.searchAll;
    }
  }
}

}  // namespace
