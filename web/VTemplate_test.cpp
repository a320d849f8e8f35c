/*
 * Runs a table of cases, each of which edits a string and compares it with the expected text.
 * Buffer cases call SubstText, SubstString and SubstNumber directly. Page cases go through OnPage,
 * which wraps the text in a VTemplate, so every case shares one Edit signature.
 */
#include "web/VTemplate.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using Edit = std::function<void(std::string&)>;

// Runs page-data operations on `text` as a VTemplate.
Edit OnPage(std::function<void(VTemplate&)> op) {
  // Copies the text into a page, runs the operation and copies the bytes back.
  return [op = std::move(op)](std::string& text) {
    VTemplate page(text);
    op(page);
    text = page.bytes();
  };
}

// Longer than the 99-character result limit; 'e' needs no escape, so the expected text is its
// first 99 characters.
const std::string kLong(150, 'e');

struct TemplateCase {
  const char* name;
  std::string input;
  Edit edit;
  std::string expected;
};

TEST(VTemplateTest, FillsCodes) {
  // "cut to the room left": the 15-character buffer leaves 13 without its code, and a limit of 19
  // gives room for 6, so "012345" goes in. "never past the limit": each code in "^0^0^0" gets room
  // for 2 and becomes "ab".
  const TemplateCase cases[] = {
      // Digit codes in buffers with a limit.
      {"greeting", "Zelmora POP3 Server ^0 ready",
       [](std::string& s) { SubstString(s, 63, 0, "1.0b5"); }, "Zelmora POP3 Server 1.0b5 ready"},
      {"second call changes nothing", "Zelmora POP3 Server ^0 ready",
       [](std::string& s) {
         SubstString(s, 63, 0, "1.0b5");
         // No code is left after the first call, so this call changes nothing.
         SubstString(s, 63, 0, "again");
       },
       "Zelmora POP3 Server 1.0b5 ready"},
      {"cut to the room left", "abcdef^0ghijklm",
       [](std::string& s) { SubstText(s, 19, 0, "0123456789"); }, "abcdef012345ghijklm"},
      {"never past the limit", "^0^0^0", [](std::string& s) { SubstText(s, 6, 0, "abc"); },
       "ababab"},
      {"both occurrences", "^1-^1", [](std::string& s) { SubstString(s, 63, 1, "x"); }, "x-x"},
      {"other digits stay", "^1^0^", [](std::string& s) { SubstString(s, 63, 0, "x"); }, "^1x^"},
      {"inserted code not rescanned", "a^0b", [](std::string& s) { SubstString(s, 63, 0, "^0"); },
       "a^0b"},
      {"empty text removes", "a^2b", [](std::string& s) { SubstString(s, 63, 2, ""); }, "ab"},
      {"number", "n=^3", [](std::string& s) { SubstNumber(s, 63, 3, 4294967295U); },
       "n=4294967295"},
      {"one character unchanged", "^", [](std::string& s) { SubstString(s, 63, 0, "x"); }, "^"},
      // Letter codes in page data.
      {"page text", "<b>^L</b>", OnPage([](VTemplate& p) { p.substituteString("v", 'L'); }),
       "<b>v</b>"},
      {"caret caret letter", "^^L", OnPage([](VTemplate& p) { p.substituteString("x", 'L'); }),
       "^x"},
      {"no rescan of inserted caret", "^LL",
       OnPage([](VTemplate& p) { p.substituteString("^", 'L'); }), "^L"},
      {"none removes every code", "a^Lb^L^",
       OnPage([](VTemplate& p) { p.substituteString("", 'L'); }), "ab^"},
      {"case matters", "^l^L", OnPage([](VTemplate& p) { p.substituteString("x", 'L'); }), "^lx"},
      {"repeated rows", "<table>^U</table>", OnPage([](VTemplate& p) {
         // Each row ends in a new ^U, so the next row goes after it; the final empty text removes
         // the last code.
         for (const char* row : {"<tr>1</tr>^U", "<tr>2</tr>^U"}) {
           p.substituteString(row, 'U');
         }
         p.substituteString("", 'U');
       }),
       "<table><tr>1</tr><tr>2</tr></table>"},
      {"negative number", "^N", OnPage([](VTemplate& p) { p.substituteNumber(-42, 'N'); }), "-42"},
      {"smallest number", "^N", OnPage([](VTemplate& p) {
         p.substituteNumber(std::numeric_limits<std::int32_t>::min(), 'N');
       }),
       "-2147483648"},
      {"data", "[^C]", OnPage([](VTemplate& p) {
         const VTemplate control("<input name=\"a\">");
         p.substituteData(&control, 'C');
       }),
       "[<input name=\"a\">]"},
      {"no data leaves the page", "[^C]",
       OnPage([](VTemplate& p) { p.substituteData(nullptr, 'C'); }), "[^C]"},
      {"escaped value", "<input value=\"^V\">",
       OnPage([](VTemplate& p) { p.substituteStringWithHTMLEscapes("x\" onclick='y' <&", 'V'); }),
       "<input value=\"x&quot;&#32;onclick=&#39;y&#39;&#32;&lt;&amp;\">"},
      {"escape whole page", "a <b> & c", OnPage([](VTemplate& p) { p.addHTMLEscapes(); }),
       "a&#32;&lt;b&gt;&#32;&amp;&#32;c"},
      // Result messages.
      {"no result", "x^My^M", OnPage([](VTemplate& p) { p.substituteHTMLResultCode({}); }), "xy"},
      {"updated", "^M", OnPage([](VTemplate& p) { p.substituteHTMLResultCode(UpdatedResultCode); }),
       "<Font color=#00CC00>Updated</FONT>"},
      {"created", "^M", OnPage([](VTemplate& p) { p.substituteHTMLResultCode(CreatedResultCode); }),
       "<Font color=#00CC00>Created</FONT>"},
      {"parameter error", "^M",
       OnPage([](VTemplate& p) { p.substituteHTMLResultCode(ParameterErrorCode); }),
       "<Font color=#CC0000>Illegal&#32;Parameter&#32;Value</FONT>"},
      {"error text escaped, its carets too", "^M",
       OnPage([](VTemplate& p) { p.substituteHTMLResultCode("<i>^M"); }),
       "<Font color=#CC0000>&lt;i&gt;&#94;M</FONT>"},
      {"result cut at 99", "^M", OnPage([](VTemplate& p) { p.substituteHTMLResultCode(kLong); }),
       "<Font color=#CC0000>" + kLong.substr(0, 99) + "</FONT>"},
      // Building HTML.
      {"appends", "<a href=", OnPage([](VTemplate& p) {
         p.appendQuotedString("x\"><script>");
         p.appendString(">");
         p.appendNumber(-7);
       }),
       "<a href=\"x&quot;&gt;&lt;script&gt;\">-7"},
      {"insert replaces", "hello",
       OnPage([](VTemplate& p) { EXPECT_TRUE(p.insertBytes("XY", 1, 3)); }), "hXYo"},
      {"insert at the end", "ab",
       OnPage([](VTemplate& p) { EXPECT_TRUE(p.insertBytes("c", 2, 0)); }), "abc"},
      {"insert beyond the end", "ab", OnPage([](VTemplate& p) {
         // 1 + 2 and 3 + 0 both lie past the two-byte end, so neither call changes the page.
         EXPECT_FALSE(p.insertBytes("c", 1, 2));
         EXPECT_FALSE(p.insertBytes("c", 3, 0));
       }),
       "ab"},
      // An empty page passes through everything unchanged.
      {"empty page", "", OnPage([](VTemplate& p) {
         // Every call returns early or finds no code on an empty page, and escaping an empty text
         // gives the empty text.
         p.substituteString("x", 'L');
         p.substituteNumber(1, 'N');
         p.substituteStringWithHTMLEscapes("<", 'L');
         p.substituteHTMLResultCode(UpdatedResultCode);
         p.addHTMLEscapes();
       }),
       ""},
  };
  // Each case edits its own copy of the input.
  for (const TemplateCase& c : cases) {
    std::string text = c.input;
    c.edit(text);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

}  // namespace
