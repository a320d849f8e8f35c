#include "access/VIMAPSyntax.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Reads one astring from each input; "<none>" when it fails. Then what is left.
TEST(VIMAPSyntaxTest, AStringForms) {
  struct Case {
    std::string input;
    std::string value;
    std::string rest;
  };
  const Case cases[] = {
      {"alice rest", "alice", " rest"},
      {"  INBOX", "INBOX", ""},
      {"\"a b\" x", "a b", " x"},
      {"\"a\\\\b\"", "a\\b", ""},
      {"\"say \\\"hi\\\"\"", "say \"hi\"", ""},
      {"\"\"", "", ""},
      {"\"a\\b\"", "<none>", ""},        // a backslash escapes only \ and "
      {"\"unterminated", "<none>", ""},  // the line ends first
      {"{5}\r\nalice x", "alice", " x"},
      {"{5+}\r\nal ce", "al ce", ""},
      {"{0}\r\n", "", ""},
      {"{6}\r\nshort", "<none>", ""},    // fewer bytes than announced
      {"{5} x\r\nalice", "<none>", ""},  // a count in the middle of a line is no literal
      {"{x}\r\nalice", "<none>", ""},
      {"(list", "<none>", ""},
      {"a%b", "a", "%b"},  // "%" ends an atom but not a list pattern
      {"", "<none>", ""},
  };
  for (const Case& c : cases) {
    VIMAPScanner scanner(c.input);
    const std::optional<std::string> value = scanner.readAString();
    EXPECT_EQ(value.value_or("<none>"), c.value) << c.input;
    if (value) {
      EXPECT_EQ(scanner.rest(), c.rest) << c.input;
    }
  }
  VIMAPScanner pattern("a%b* x");
  EXPECT_EQ(pattern.readListString().value_or("<none>"), "a%b*");
}

TEST(VIMAPSyntaxTest, Tags) {
  struct Case {
    std::string input;
    std::string tag;
  };
  const Case cases[] = {
      {"a001 NOOP", "a001"},
      {"A.b-c_1 NOOP", "A.b-c_1"},
      {std::string(40, 't') + " NOOP", std::string(40, 't')},
      {std::string(41, 't') + " NOOP", "<none>"},
      {"a*1 NOOP", "<none>"},
      {"a+ NOOP", "<none>"},
      {" a1 NOOP", "<none>"},  // a line starting with a blank
      {"a1", "<none>"},        // no blank after it
      {"a\x01 NOOP", "<none>"},
      {"a\xC3\xA9 NOOP", "<none>"},
  };
  for (const Case& c : cases) {
    VIMAPScanner scanner(c.input);
    EXPECT_EQ(scanner.readTag().value_or("<none>"), c.tag) << c.input;
  }
}

TEST(VIMAPSyntaxTest, TrailingLiterals) {
  struct Case {
    std::string line;
    bool found;
    std::uint64_t count;
    bool synchronizing;
  };
  const Case cases[] = {
      {"a LOGIN {5}", true, 5, true},
      {"a LOGIN {5+}", true, 5, false},
      {"a APPEND x {123456789}", true, 123456789, true},
      {"a LOGIN {5} x", false, 0, false},
      {"a LOGIN {}", false, 0, false},
      {"a LOGIN {+}", false, 0, false},
      {"a LOGIN {-5}", false, 0, false},
      {"a LOGIN {99999999999999999999}", false, 0, false},
      {"a LOGIN 5}", false, 0, false},
  };
  for (const Case& c : cases) {
    const std::optional<VIMAPLiteral> literal = TrailingLiteral(c.line);
    ASSERT_EQ(literal.has_value(), c.found) << c.line;
    if (literal) {
      EXPECT_EQ(literal->count, c.count) << c.line;
      EXPECT_EQ(literal->synchronizing, c.synchronizing) << c.line;
    }
  }
}

// Which of the message numbers 1..5 (or UIDs 10, 20, 30) a set selects.
std::string Selected(std::string_view text, const std::vector<std::uint32_t>& values) {
  VIMAPScanner scanner(text);
  const std::optional<VIMAPSequenceSet> set = scanner.readSequenceSet();
  if (!set) {
    return "<bad>";
  }
  std::string selected;
  for (const std::uint32_t value : values) {
    if (set->contains(value, values.empty() ? 0 : values.back())) {
      selected += std::to_string(value) + " ";
    }
  }
  return selected;
}

// Only the message of an APPEND may be read into a file; every other literal stays in the
// command, where the scanner needs it.
TEST(VIMAPSyntaxTest, AppendMessageAnnouncements) {
  const std::pair<std::string, bool> cases[] = {
      {"a APPEND INBOX {10}", true},
      {"a append \"Sent Items\" (\\Seen) \"17-Jul-1996 02:44:25 -0700\" {10+}", true},
      {"a APPEND {5}\r\nINBOX {10}", true},  // the mailbox came as a literal itself
      {"a APPEND INBOX () {0}", true},
      {"a APPEND {5}", false},  // the mailbox name is announced
      {"a APPEND INBOX (\\Seen {5}", false},
      {"a APPEND INBOX \"{5}", false},
      {"a APPEND INBOX x {5}", false},
      {"a APPEND INBOX {5}{6}", false},
      {"a SEARCH TEXT {10}", false},
      {"a LOGIN alice {10}", false},
      {"APPEND INBOX {10}", false},  // no tag
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(AnnouncesAppendMessage(command), expected) << command;
  }
}

TEST(VIMAPSyntaxTest, MessageSets) {
  struct Case {
    std::string set;
    std::string numbers;  // of 1..5
    std::string uids;     // of UIDs 10, 20, 30
  };
  const Case cases[] = {
      {"1:*", "1 2 3 4 5 ", "10 20 30 "},
      {"*", "5 ", "30 "},
      {"2,4:5", "2 4 5 ", ""},
      {"4:2", "2 3 4 ", ""},       // the ends in either order
      {"7:*", "5 ", "10 20 30 "},  // n:* holds the largest even when n is above it
      {"*:7", "5 ", "10 20 30 "},
      {"40:*", "5 ", "30 "},
      {"15:25", "", "20 "},  // UIDs between the ones in use select what lies between
      {"15", "", ""},
      {"25:*", "5 ", "30 "},
      {"1,1:2,2", "1 2 ", ""},
      {"0", "<bad>", "<bad>"},
      {"1:0", "<bad>", "<bad>"},
      {"1,", "<bad>", "<bad>"},
      {"a", "<bad>", "<bad>"},
      {"1:2x", "<bad>", "<bad>"},
      {"", "<bad>", "<bad>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Selected(c.set, {1, 2, 3, 4, 5}), c.numbers) << c.set;
    EXPECT_EQ(Selected(c.set, {10, 20, 30}), c.uids) << c.set;
  }
  // An empty mailbox: "*" stands for nothing.
  EXPECT_EQ(Selected("1:*", {}), "");
}

TEST(VIMAPSyntaxTest, FlagSets) {
  struct Case {
    std::string input;
    int flags;  // -1: refused
  };
  const Case cases[] = {
      {"(\\Seen \\Deleted)", kSeen | kDeleted},
      {"(\\seen \\ANSWERED \\Flagged \\Draft)", kSeen | kAnswered | kFlagged | kDraft},
      {"()", 0},
      {"\\Deleted", kDeleted},
      {"(\\Recent $Junk \\Other)", 0},  // accepted and not kept
      {"(\\Seen", -1},
      {"(\\)", -1},
      {"(\\Seenx)", 0},  // another flag, not \Seen
      {"", -1},
  };
  for (const Case& c : cases) {
    VIMAPScanner scanner(c.input);
    const std::optional<messageFlags> flags = scanner.readFlagSet();
    EXPECT_EQ(flags ? static_cast<int>(*flags) : -1, c.flags) << c.input;
  }
  EXPECT_EQ(FlagList(0), "()");
  EXPECT_EQ(FlagList(kIMAPStoredFlags | kMarkedRecent),
            "(\\Seen \\Deleted \\Flagged \\Draft \\Answered \\Recent)");
  EXPECT_EQ(FlagList(kMarkedDeleted | kAnswered), "(\\Answered)");

  // Keywords, when asked for, come back in their order; "]" cannot be in one.
  struct KeywordCase {
    std::string input;
    std::optional<std::vector<std::string>> keywords;
  };
  const KeywordCase keywordCases[] = {
      {"($Junk \\Seen $label1 NonJunk)", std::vector<std::string>{"$Junk", "$label1", "NonJunk"}},
      {"$NotJunk", std::vector<std::string>{"$NotJunk"}},
      {"(\\Seen)", std::vector<std::string>{}},
      {"(a]b)", std::nullopt},
  };
  for (const KeywordCase& c : keywordCases) {
    VIMAPScanner scanner(c.input);
    std::vector<std::string> keywords;
    const std::optional<messageFlags> flags = scanner.readFlagSet(&keywords);
    EXPECT_EQ(flags.has_value() ? std::optional(keywords) : std::nullopt, c.keywords) << c.input;
  }
  const std::vector<std::string> names = {"$Junk", "$label1", "$NotJunk"};
  EXPECT_EQ(FlagList(0, 0b101, names), "($Junk $NotJunk)");
  EXPECT_EQ(FlagList(kSeen, 0b010, names), "(\\Seen $label1)");
  EXPECT_EQ(FlagList(kSeen, messageKeywords{1} << 40, names), "(\\Seen)");  // no such name
  EXPECT_EQ(DefinedFlagList(names, true),
            "(\\Answered \\Flagged \\Deleted \\Seen \\Draft $Junk $label1 $NotJunk \\*)");
  EXPECT_EQ(DefinedFlagList({}, false), "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)");
  // A place kept for a lost name is never shown.
  const std::vector<std::string> lost = {"\\Unnamed", "$new"};
  EXPECT_EQ(FlagList(0, 0b11, lost), "($new)");
  EXPECT_EQ(DefinedFlagList(lost, false), "(\\Answered \\Flagged \\Deleted \\Seen \\Draft $new)");
}

TEST(VIMAPSyntaxTest, KeysNeedAWordBoundary) {
  VIMAPScanner scanner("uid  FETCH 1 BODY[] FLAGSX");
  EXPECT_FALSE(scanner.checkKey("UIDS"));
  EXPECT_TRUE(scanner.checkKey("UID"));
  EXPECT_FALSE(scanner.checkKey("FETC"));
  EXPECT_TRUE(scanner.checkKey("fetch"));
  EXPECT_EQ(scanner.readNumber().value_or(0), 1u);
  EXPECT_TRUE(scanner.checkKey("BODY"));  // "[" may follow a fetch item name
  EXPECT_TRUE(scanner.checkSymbol('['));
  EXPECT_TRUE(scanner.checkSymbol(']'));
  EXPECT_FALSE(scanner.checkKey("FLAGS"));
  EXPECT_FALSE(scanner.atEnd());
}

TEST(VIMAPSyntaxTest, WrittenStrings) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"", "\"\""},
      {"My Mail", "\"My Mail\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"a%", "\"a%\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"two\r\nlines", "{10}\r\ntwo\r\nlines"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AString(c.text), c.written) << c.text;
  }
  EXPECT_EQ(ResponseLine("", 3, "EXISTS", ""), "* 3 EXISTS\r\n");
  EXPECT_EQ(ResponseLine("a1", -1, "OK", "completed"), "a1 OK completed\r\n");
}

}  // namespace
