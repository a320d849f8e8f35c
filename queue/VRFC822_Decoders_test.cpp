/*
 * Tests the Base64 and quoted-printable decoders through CheckDecoder, which requires them to
 * append after existing text and to report only the bytes they added. It also runs header values
 * through DecodeHeaderWords. Those cases show which malformed encoded words are left as written,
 * and how blanks between adjacent words are dropped.
 */
#include "queue/VRFC822.h"

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// One input with the bytes its decoder should produce.
struct DecodeCase {
  std::string_view text;
  std::string_view expected;
};

// Decoders append: check both the bytes and the count they report.
template <typename Decoder>
void CheckDecoder(Decoder decode, const DecodeCase& c) {
  // The "pre" prefix shows that a decoder appends instead of replacing the output.
  std::string output = "pre";
  const std::size_t count = decode(c.text, output);
  EXPECT_EQ(output, "pre" + std::string(c.expected)) << c.text;
  // The count must cover only the new bytes, not the whole output.
  EXPECT_EQ(count, c.expected.size()) << c.text;
}

TEST(VRFC822DecodersTest, DecodesBase64) {
  // Decoding stops at the first group that is not fully in the alphabet, so "Zg==Zm9v" yields only
  // "f" and "Zm9v*AAA" yields "foo".
  const DecodeCase cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYmFy\r\n", "foobar"},  // a line end ends the data
      {"Zm9", "fo"},               // a short last group yields what it holds
      {"Zm", "f"},
      {"Z", ""},
      {"////", "\xFF\xFF\xFF"},
      {"+++-", "\xFB\xEF"},
      {"AAAA", std::string_view("\0\0\0", 3)},
      {"Zm9v*AAA", "foo"},
      {"Zg==Zm9v", "f"},
  };
  for (const DecodeCase& c : cases) {
    CheckDecoder(DecodeBase64, c);
  }
}

// Callers decode one line at a time; lines cut at group boundaries give the same bytes.
TEST(VRFC822DecodersTest, Base64SplitAtGroupsGivesTheSameBytes) {
  const std::string_view text = "VGhlIHF1aWNrIGJyb3duIGZveA==";
  std::string whole;
  DecodeBase64(text, whole);
  ASSERT_EQ(whole, "The quick brown fox");
  // Cuts fall only on four-character boundaries, including 0 and the full length. A cut inside a
  // group would leave bits that neither half can use.
  for (std::size_t cut = 0; cut <= text.size(); cut += 4) {
    std::string pieces;
    DecodeBase64(text.substr(0, cut), pieces);
    DecodeBase64(text.substr(cut), pieces);
    EXPECT_EQ(pieces, whole) << cut;
  }
}

TEST(VRFC822DecodersTest, DecodesQuotedPrintable) {
  // An '=' that starts no valid escape or soft break is kept. For example, "=4G" stays as written,
  // a bare CR after '=' is not a break, and "==41" gives "=A".
  const DecodeCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"=41", "A"},
      {"=41\r\n", "A\r\n"},
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"=3d=3D", "=="},
      {"=00", std::string_view("\0", 1)},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"end=\r\n", "end"},
      {"=", "="},
      {"=4", "=4"},
      {"=4G", "=4G"},
      {"=G1", "=G1"},
      {"a = b", "a = b"},
      {"x=\r", "x=\r"},
      {"==41", "=A"},
  };
  for (const DecodeCase& c : cases) {
    CheckDecoder(DecodeQuotedPrintable, c);
  }
}

}  // namespace

namespace {

// RFC 2047's own examples (section 8) and the forms clients write.
TEST(VRFC822DecodersTest, DecodesEncodedWordsOfHeaderValues) {
  // Blanks between two encoded words are dropped, so "(a b)" comes only from an underscore inside
  // a word. The empty word decodes to nothing, leaving both blanks around it.
  const DecodeCase cases[] = {
      {"plain text", "plain text"},
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?=", "Keld J\xC3\xB8rn Simonsen"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard", "Andr\xC3\xA9 Pirard"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n"
       " =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  \r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      {"=?utf-8?b?w5xiZXJzaWNodA==?= and more",
       "\xC3\x9C"
       "bersicht and more"},
      {"=?UTF-8*en?Q?caf=C3=A9?=", "caf\xC3\xA9"},  // RFC 2231 language
      // Left as written: unknown charset or encoding, blanks inside, no end.
      {"=?x-no-such-charset?Q?a?=", "=?x-no-such-charset?Q?a?="},
      {"=?UTF-8?X?a?=", "=?UTF-8?X?a?="},
      {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
      {"=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
      {"=?", "=?"},
      {"a =?UTF-8?Q?"
       "?= b",
       "a  b"},  // an empty word
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodeHeaderWords(c.text), c.expected) << c.text;
  }
}

}  // namespace
