/*
 * Tests for ParsePropertyList and FormatPropertyList. A table of accepted texts is each parsed and
 * compared with an expected value, and a table of broken texts must each fail with an error that
 * begins with the line at fault. Further tests cover the nesting limit and a sample holding every
 * kind of value. The sample must format to printable ASCII, parse back equal and format again to
 * the same text. Every cut of its formatted text must be refused, and a small dictionary must
 * format to an exact indented layout.
 */
#include "core/VPropertyList.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Builds a dictionary from key/value pairs by calling set() once per pair in the listed order, so
// nested Dict calls can spell out expected values inline.
VSettings Dict(std::initializer_list<std::pair<const char*, VSettingsValue>> entries) {
  VSettings settings;
  for (const auto& [key, value] : entries) {
    settings.set(key, value);
  }
  return settings;
}

// One accepted text. The name only labels failure messages, and expected is a VSettingsValue, so a
// case may expect a dictionary, an array or a bare string at the top.
struct AcceptCase {
  const char* name;
  std::string text;
  VSettingsValue expected;
};

TEST(VPropertyListTest, ReadsEveryOldStyleForm) {
  const AcceptCase cases[] = {
      {"bare", "{ a = b; }", Dict({{"a", "b"}})},
      {"no blanks", "{a=b;c=d;}", Dict({{"a", "b"}, {"c", "d"}})},
      {"last semicolon left out", "{ a = b }", Dict({{"a", "b"}})},
      {"bare characters", "{ p = /var/x:y_z$1.-2; }", Dict({{"p", "/var/x:y_z$1.-2"}})},
      {"quoted key and value", "{ \"a b\" = \"c = d;\"; }", Dict({{"a b", "c = d;"}})},
      {"single quotes", R"({ 'a' = 'it\'s "x"'; })", Dict({{"a", "it's \"x\""}})},
      {"simple escapes", R"({ a = "\"\\\'\n\t\r\a\b\f\v"; })",
       Dict({{"a", "\"\\'\n\t\r\a\b\f\v"}})},
      {"octal escapes", R"({ a = "\101\60x\377\0"; })", Dict({{"a", std::string("A0x\xFF\0", 5)}})},
      {"unicode escape", R"({ a = "\U00e9\U20AC\U0041"; })",
       Dict({{"a",
              "\xC3\xA9\xE2\x82\xAC"
              "A"}})},
      {"unknown escape keeps the character", R"({ a = "\q"; })", Dict({{"a", "q"}})},
      {"raw bytes and newline in quotes", "{ a = \"\xC3\xA9\nx\"; }", Dict({{"a", "\xC3\xA9\nx"}})},
      {"array", "{ l = ( a, \"b c\", ( d ) ); }",
       Dict({{"l", VSettingsArray{"a", "b c", VSettingsArray{"d"}}}})},
      {"array trailing comma", "{ l = (a, b,); }", Dict({{"l", VSettingsArray{"a", "b"}}})},
      {"empty containers", "{ l = (); d = {}; }",
       Dict({{"l", VSettingsArray{}}, {"d", VSettings()}})},
      {"nested dictionary", "{ s = { t = { u = v; }; }; }",
       Dict({{"s", Dict({{"t", Dict({{"u", "v"}})}})}})},
      {"data", "{ d = <0fA1 b2\n 00>; }",
       Dict({{"d", VSettingsData{std::string("\x0f\xa1\xb2\0", 4)}}})},
      {"empty data", "{ d = <>; }", Dict({{"d", VSettingsData{}}})},
      {"comments", "// head\n{ a /* in */ = b; // tail\n /* x\n y */ }\n// end",
       Dict({{"a", "b"}})},
      {"later duplicate wins", "{ a = 1; b = 2; a = 3; }", Dict({{"a", "3"}, {"b", "2"}})},
      {"without braces", "a = b;\nc = (1, 2);\n",
       Dict({{"a", "b"}, {"c", VSettingsArray{"1", "2"}}})},
      {"without braces or last semicolon", "a = b; c = d", Dict({{"a", "b"}, {"c", "d"}})},
      {"empty text", "  \n// nothing\n", VSettings()},
      {"top-level array", "( a, b )", VSettingsArray{"a", "b"}},
      {"top-level string", "\"just text\"", "just text"},
      {"carriage returns", "{\r\n a = b;\r\n}\r\n", Dict({{"a", "b"}})},
  };
  // ASSERT_TRUE ends the whole test at the first case that does not parse, so later cases are not
  // checked until it passes. On a value mismatch the parsed value is printed in formatted form to
  // show what was actually read.
  for (const AcceptCase& c : cases) {
    VResult<VSettingsValue> parsed = ParsePropertyList(c.text);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.status().text();
    EXPECT_EQ(parsed.value(), c.expected) << c.name << "\n" << FormatPropertyList(parsed.value());
  }
}

// One text that must fail to parse.
struct RejectCase {
  const char* name;
  std::string text;
  const char* lineText;  // the error names this line
};

TEST(VPropertyListTest, RejectsBrokenTextWithTheLine) {
  const RejectCase cases[] = {
      {"missing closing brace", "{ a = b;", "line 1:"},
      {"missing equals", "{\n a b;\n}", "line 2:"},
      {"missing semicolon", "{ a = b\n c = d; }", "line 2:"},
      {"unterminated quote", "{\n\n a = \"x; }", "line 3:"},
      {"unterminated escape", "{ a = \"x\\", "line 1:"},
      {"missing comma", "( a b )", "line 1:"},
      {"missing closing parenthesis", "{ a = ( b, c; }", "line 1:"},
      {"bad data digit", "{ a = <0g>; }", "line 1:"},
      {"odd data digits", "{ a = <abc>; }", "line 1:"},
      {"unterminated data", "{ a = <ab", "line 1:"},
      {"unterminated comment", "{ a = b; }\n/* never ends", "line 2:"},
      {"missing key", "{ = b; }", "line 1:"},
      {"missing value", "{ a = ; }", "line 1:"},
      {"container as key", "{ (a) = b; }", "line 1:"},
      {"text after the value", "{ a = b; }\n}", "line 2:"},
      {"two top-level values", "( a ) ( b )", "line 1:"},
      {"non-ASCII bare string", "{ a = \xC3\xA9; }", "line 1:"},
      {"bare string with blank in braceless form", "a = b c;", "line 1:"},
      {"stray semicolon", "{ ; }", "line 1:"},
  };
  for (const RejectCase& c : cases) {
    VResult<VSettingsValue> parsed = ParsePropertyList(c.text);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.status().text().rfind(c.lineText, 0), 0u)
        << c.name << ": " << parsed.status().text();
  }
}

// Exactly kPropertyListMaxDepth levels must parse and one more must fail. The lambda builds the
// text, e.g. levels 3 with '(' and ')' gives "((()))".
TEST(VPropertyListTest, NestingIsBoundedWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  EXPECT_TRUE(ParsePropertyList(nested(kPropertyListMaxDepth, '(', ')')).ok());
  EXPECT_FALSE(ParsePropertyList(nested(kPropertyListMaxDepth + 1, '(', ')')).ok());

  // kPropertyListMaxDepth + 1 unclosed "{ a = " openings, so dictionaries count toward the same
  // depth limit as arrays.
  std::string deepDictionary;
  for (std::size_t i = 0; i < kPropertyListMaxDepth + 1; ++i) {
    deepDictionary += "{ a = ";
  }
  EXPECT_FALSE(ParsePropertyList(deepDictionary).ok());

  // A hostile file: far deeper than any stack could hold as recursion.
  VResult<VSettingsValue> hostile = ParsePropertyList(std::string(1000000, '('));
  // The error text must name the depth. A million unclosed parentheses would otherwise also fail
  // as unterminated, so this checks that the depth is refused before the end of the text is
  // reached.
  ASSERT_FALSE(hostile.ok());
  EXPECT_NE(hostile.status().text().find("nested too deeply"), std::string::npos);
}

// Every kind of value and the strings that need quoting or escaping.
VSettings Sample() {
  // The inner dictionary holds a string, an empty array and an empty dictionary. addString takes
  // the value first and the key second.
  VSettings inner;
  inner.addString("127.0.0.1", "Address");
  inner.addArray({}, "Empty");
  inner.addSubOptions(VSettings(), "EmptyDictionary");

  // Each entry below covers a string that is bare, needs quotes, needs escapes, holds bytes above
  // 0x7f, looks like a comment or is empty, plus a key that needs quoting and an empty key.
  VSettings settings;
  settings.addString("", "Empty");
  settings.addString("plain_text-1.2:3/$", "Bare");
  settings.addString("with blank", "Blank");
  settings.addString("quote \" backslash \\ tab \t cr \r lf \n", "Escapes");
  // kControl holds an embedded NUL. Its length comes from sizeof minus the terminator, because
  // building the string from the pointer alone would stop at the NUL.
  static constexpr char kControl[] = "nul \0 bell \a del \x7f";
  settings.addString(std::string(kControl, sizeof kControl - 1), "Control");
  settings.addString("caf\xC3\xA9 \xFF\x80", "EightBit");
  settings.addString("//not a comment", "Slashes");
  settings.addString("a/*b", "CommentOpener");
  settings.addString("/var/mail", "Path");
  settings.addString("x", "key with = and ;");
  settings.addString("x", "");
  settings.addInt(-12, "Number");
  settings.addTimeDelta(900, "Interval");
  settings.addArray({"a", "b c", VSettingsArray{"d"}, inner}, "List");
  settings.addSubOptions(inner, "AdminListener");
  // The data bytes include 0x00 and 0xff, so the explicit length 5 is needed for the same reason
  // as for kControl.
  settings.set("Data", VSettingsData{std::string("\x00\x01\xfe\xff\x10", 5)});
  return settings;
}

// Round trip: the written text may contain only newline and printable ASCII, so the writer must
// escape control bytes and bytes above 0x7f. Parsing it must give back the sample, and formatting
// the parsed value must reproduce the text byte for byte.
TEST(VPropertyListTest, WrittenTextReadsBackTheSame) {
  const VSettings sample = Sample();
  const std::string text = FormatPropertyList(sample);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7f)) << "non-ASCII byte " << int{byte};
  }
  VResult<VSettingsValue> parsed = ParsePropertyList(text);
  ASSERT_TRUE(parsed.ok()) << parsed.status().text() << "\n" << text;
  ASSERT_TRUE(parsed.value().isDictionary());
  EXPECT_EQ(*parsed.value().asDictionary(), sample) << text;
  EXPECT_EQ(FormatPropertyList(parsed.value()), text);
}

// Lengths run from 1 up to the offset of the final '}', so every prefix lacks at least the closing
// brace of the top-level dictionary and must be refused.
TEST(VPropertyListTest, EveryCutOfAWrittenDictionaryIsRejected) {
  const std::string text = FormatPropertyList(Sample());
  const std::size_t closing = text.rfind('}');
  ASSERT_NE(closing, std::string::npos);
  for (std::size_t length = 1; length <= closing; ++length) {
    EXPECT_FALSE(ParsePropertyList(std::string_view(text).substr(0, length)).ok())
        << "cut after " << length << " bytes: " << text.substr(0, length);
  }
}

// The expected layout: four spaces per nesting level, one entry per line ending in ";", array
// elements one per line with commas between them but not after the last, and a newline after the
// final brace.
TEST(VPropertyListTest, WritesALayoutPeopleCanRead) {
  VSettings settings;
  settings.addString("5", "LogLevel");
  settings.addArray({"a", "b"}, "List");
  VSettings listener;
  listener.addString("8010", "Port");
  settings.addSubOptions(listener, "AdminListener");
  EXPECT_EQ(FormatPropertyList(settings),
            "{\n"
            "    LogLevel = 5;\n"
            "    List = (\n"
            "        a,\n"
            "        b\n"
            "    );\n"
            "    AdminListener = {\n"
            "        Port = 8010;\n"
            "    };\n"
            "}\n");
}

}  // namespace
