/*
 * Tests CheckSettingValue and FindSettingRule against a table holding one rule of each kind. The
 * tests cover which texts each kind accepts, the exact wording of refusals, and that key look-up
 * matches letter case.
 */
#include "core/VSettingRule.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

// The Choice rule's span refers to this array rather than holding its own copy of the names.
constexpr const char* kColours[] = {"Red", "Green", "Light Blue"};
// Size spans -1 to the largest int32, so "2147483648" is one past max and "-2" one below min.
constexpr VSettingRule kRules[] = {
    VSettingRule::Switch("Enabled"),
    VSettingRule::Number("Size", -1, std::numeric_limits<std::int32_t>::max()),
    VSettingRule::Number("Level", 0, 5),
    VSettingRule::Choice("Colour", kColours),
    VSettingRule::Text("Name", 5),
    VSettingRule::Seconds("Wait", 15, 3600),
    VSettingRule::List("Servers"),
    VSettingRule::Dictionary("Listener"),
};

TEST(VSettingRuleTest, ValuesAreCheckedByTheirKeysRule) {
  struct Case {
    const char* key;
    std::string value;
    bool accepted;
  };
  // Each case names a key of kRules, so the rule comes from FindSettingRule as a writer would get
  // it. std::string lets the Name case hold an embedded zero byte.
  const Case cases[] = {
      {"Enabled", "YES", true},
      {"Enabled", "NO", true},
      {"Enabled", "yes", true},
      {"Enabled", "No", true},
      {"Enabled", "maybe", false},
      {"Enabled", "", false},
      {"Enabled", "Y", false},
      {"Enabled", "1", false},
      {"Enabled", "YES ", false},
      {"Enabled", "NOPE", false},

      {"Size", "-1", true},
      {"Size", "0", true},
      {"Size", "1000", true},
      {"Size", "2147483647", true},
      {"Size", "2147483648", false},
      {"Size", "-2", false},
      {"Size", "abc", false},
      {"Size", "", false},
      {"Size", "-", false},
      {"Size", "12abc", false},  // the server would read 12
      {"Size", " 12", false},
      {"Size", "+12", false},
      {"Size", "1e3", false},
      {"Size", "99999999999999999999999", false},  // beyond 64 bits: never wraps into range
      {"Level", "5", true},
      {"Level", "05", true},
      {"Level", "6", false},

      {"Colour", "Red", true},
      {"Colour", "light blue", true},
      {"Colour", "Light  Blue", false},
      {"Colour", "Blue", false},
      {"Colour", "", false},

      {"Name", "", true},
      {"Name", "Liz L", true},
      {"Name", "Liz L.", false},  // six characters
      {"Name", "a\r\nb", false},
      {"Name", "a\tb", false},
      {"Name", std::string("a\0b", 3), false},
      {"Name", "a\x7F", false},

      // Stored as the whole seconds the server writes back.
      {"Wait", "15", true},
      {"Wait", "3600", true},
      {"Wait", "14", false},
      {"Wait", "3601", false},
      {"Wait", "1h", false},
      {"Wait", "", false},

      // Not a value a writer can check as one text.
      {"Servers", "10.0.0.1", false},
      {"Listener", "{ PortNumber = 25; }", false},
  };
  // Every case is checked even after one fails, since EXPECT does not stop the loop.
  for (const Case& c : cases) {
    const VSettingRule* rule = FindSettingRule(kRules, c.key);
    // ASSERT stops the test on a key missing from kRules instead of dereferencing nullptr.
    ASSERT_NE(rule, nullptr) << c.key;
    const VStatus status = CheckSettingValue(*rule, c.value);
    // Printing the key and value shows which table row failed.
    EXPECT_EQ(status.ok(), c.accepted) << c.key << "='" << c.value << "'";
    if (!status.ok()) {
      // The refusal names the key, so the person who typed it knows which one was wrong.
      EXPECT_TRUE(status.text().starts_with(std::string(c.key) + " must be")) << status.text();
    }
  }
}

TEST(VSettingRuleTest, RefusalsSayWhatIsAccepted) {
  struct Case {
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"Enabled", "Enabled must be YES or NO"},
      {"Size", "Size must be a whole number from -1 to 2147483647"},
      {"Colour", "Colour must be one of: Red, Green, Light Blue"},
      {"Name",
       "Name must be a text of at most 5 characters, without line ends or other control "
       "characters"},
  };
  for (const Case& c : cases) {
    // This one text fails all four rules: it is not YES or NO, has no digits, matches no colour,
    // and holds line ends.
    const VStatus status = CheckSettingValue(*FindSettingRule(kRules, c.key), "\n-not valid-\n");
    ASSERT_FALSE(status.ok()) << c.key;
    EXPECT_EQ(status.text(), c.expected);
  }
}

TEST(VSettingRuleTest, KeysAreFoundExactly) {
  EXPECT_NE(FindSettingRule(kRules, "Level"), nullptr);
  // "level" differs from "Level" only in case, so the exact comparison gives nullptr.
  EXPECT_EQ(FindSettingRule(kRules, "level"), nullptr);
  EXPECT_EQ(FindSettingRule(kRules, "Password"), nullptr);
  // An empty rule table gives nullptr rather than failing.
  EXPECT_EQ(FindSettingRule({}, "Level"), nullptr);
}

}  // namespace
