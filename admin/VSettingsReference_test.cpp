/*
 * Checks the generated settings reference in two ways. The document kept in the source tree must
 * equal the text SettingsReferenceText builds from SettingsFiles(). Small hand-made tables then
 * show how a table of rules and a list of key descriptions that disagree are reported: each time
 * by a message naming the file and the key.
 */
#include "admin/VSettingsReference.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Reads the file relative to ZELMORA_SOURCE_DIR; a file that cannot be opened yields an empty
// text, so the comparison in the test fails.
std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(ZELMORA_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The document in the source tree is the one the tables make: a key the server reads with a
// rule is documented, and the document names no key the server does not read.
TEST(VSettingsReferenceTest, DocumentMatchesTheTablesTheServerReadsWith) {
  const VResult<std::string> text = SettingsReferenceText(SettingsFiles());
  ASSERT_TRUE(text.ok()) << text.status().text();
  EXPECT_EQ(text.value(), ReadSourceFile("docs/settings.md"))
      << "regenerate with: zelmora-admin --settings-reference > docs/settings.md";
}

// The ranges -1 to 100 and 15 to 3600 come back as the range column of the rows the accepted case
// looks for.
constexpr VSettingRule kRules[] = {VSettingRule::Number("Limit", -1, 100),
                                   VSettingRule::Seconds("Wait", 15, 3600)};
// Reads Limit a second time under another rule kind, which must give the read-twice error.
constexpr VSettingRule kRepeated[] = {VSettingRule::Switch("Limit")};
// The bar in Limit's description must come out as \| so that it does not split the table row.
constexpr VKeyDescription kBoth[] = {{"Limit", "5", "a | limit"}, {"Wait", "60", "a wait"}};
constexpr VKeyDescription kOnlyLimit[] = {{"Limit", "5", "a limit"}};
constexpr VKeyDescription kExtra[] = {
    {"Limit", "5", "a limit"}, {"Wait", "60", "a wait"}, {"Gone", "1", "no longer read"}};

TEST(VSettingsReferenceTest, EveryMismatchIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::span<const VSettingRule>> rules;
    std::span<const VKeyDescription> descriptions;
    const char* problem;  // nullptr: accepted
  };
  const Case cases[] = {
      {"matching", {kRules}, kBoth, nullptr},
      {"key read but not described",
       {kRules},
       kOnlyLimit,
       "F.settings: Wait is read by the server but has no description"},
      {"key described but not read",
       {kRules},
       kExtra,
       "F.settings: Gone is described but the server does not read it"},
      {"key in two tables", {kRules, kRepeated}, kBoth, "F.settings: Limit is read twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // F.settings is the name each expected message begins with.
    const VSettingsFileReference file{"F.settings", "a page", "About F.", c.rules, c.descriptions};
    const VResult<std::string> text = SettingsReferenceText(std::span(&file, 1));
    if (c.problem == nullptr) {
      ASSERT_TRUE(text.ok());
      EXPECT_NE(text.value().find("| `Limit` | number | 5 | -1 to 100 | a \\| limit |"),
                std::string::npos)
          << text.value();
      EXPECT_NE(text.value().find("| `Wait` | seconds | 60 | 15 to 3600 | a wait |"),
                std::string::npos);
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_NE(text.status().text().find(c.problem), std::string::npos) << text.status().text();
    }
  }
}

}  // namespace
