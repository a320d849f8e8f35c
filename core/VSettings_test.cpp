/*
 * Tests VSettings: the typed getters over a table of stored texts, ranges and expected results,
 * the string and container getters, the adders and the texts they store, and entry order after
 * replacing and removing. CheckGetter builds a dictionary holding the case's value under "Key",
 * calls the chosen getter, and compares both the success flag and the out value. A nullopt
 * expected value means the out value must equal what it started as.
 */
#include "core/VSettings.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace {

// These are the int32 limits, used as ranges that accept any 32-bit result.
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();

enum class Getter { kInt, kShort, kLong, kTimeDelta, kBoolean };

struct GetterCase {
  const char* name;
  Getter getter;
  // The value is held as an optional so a case can store any value kind, an array or dictionary
  // included, or none at all.
  std::optional<VSettingsValue> stored;  // nullopt: the key is absent
  std::int32_t min;
  std::int32_t max;
  bool ok;
  std::optional<std::int64_t> expected;  // nullopt: the out value stays untouched
};

VSettings Holding(const std::optional<VSettingsValue>& stored) {
  VSettings settings;
  // "Other" comes first, so a getter that ignored the key and read the first entry would be
  // caught.
  settings.set("Other", VSettingsValue("1"));
  if (stored) {
    settings.set("Key", *stored);
  }
  return settings;
}

// Runs the getter twice with different starting values, so "untouched" is told apart from a
// value that happens to equal the start.
void CheckGetter(const GetterCase& c) {
  const VSettings settings = Holding(c.stored);
  for (const std::int32_t start : {7, 0}) {
    // The result is widened to 64 bits so the results of every getter compare with the same
    // expected value.
    std::int64_t result = start;
    bool ok = false;
    switch (c.getter) {
      case Getter::kInt:
      case Getter::kLong: {
        std::int32_t out = start;
        // getLong takes the same int32 as getInt, so the two share one branch.
        ok = c.getter == Getter::kInt ? settings.getInt(out, c.min, c.max, "Key")
                                      : settings.getLong(out, c.min, c.max, "Key");
        result = out;
        break;
      }
      case Getter::kShort: {
        // start is 7 or 0, which fit int16. The range is cast down the same way, so a short case
        // holds only while its min and max lie within -32768..32767.
        auto out = static_cast<std::int16_t>(start);
        ok = settings.getShort(out, static_cast<std::int16_t>(c.min),
                               static_cast<std::int16_t>(c.max), "Key");
        result = out;
        break;
      }
      case Getter::kTimeDelta: {
        std::int32_t out = start;
        ok = settings.getTimeDelta(out, c.min, c.max, "Key");
        result = out;
        break;
      }
      case Getter::kBoolean: {
        // 7 starts as true and 0 as false, so an untouched boolean shows as 1 and then 0.
        bool out = start != 0;
        ok = settings.getBoolean(out, "Key");
        result = out ? 1 : 0;
        break;
      }
    }
    EXPECT_EQ(ok, c.ok) << c.name;
    // This is the start value as the getter would report it when untouched: 1 or 0 for booleans.
    const std::int64_t startValue = c.getter == Getter::kBoolean ? (start != 0 ? 1 : 0) : start;
    EXPECT_EQ(result, c.expected.value_or(startValue)) << c.name << " starting from " << start;
  }
}

VSettings Nested() {
  // A one-entry dictionary, used where a case needs a value that is not a text.
  VSettings nested;
  nested.addString("x", "Inner");
  return nested;
}

// "4294967299" is 4294967296 + 3, which a 32-bit read would make 3, but in 64 bits it is above 5
// and refused. "24855d" is 24855 × 86400 = 2147472000, still within int32, while "100000d" is
// 8640000000 and out of range. In the 49-character case, 48 zeros and a 1 read as 1 and nothing
// remains, so the unit is seconds.
const GetterCase kGetterCases[] = {
    // Integers.
    {"int absent", Getter::kInt, std::nullopt, 0, 5, true, std::nullopt},
    {"int in range", Getter::kInt, VSettingsValue("3"), 0, 5, true, 3},
    {"int blanks sign trailing", Getter::kInt, VSettingsValue("  -12xyz"), -20, 0, true, -12},
    {"int plus sign", Getter::kInt, VSettingsValue("+5"), 0, 5, true, 5},
    {"int no digits is 0", Getter::kInt, VSettingsValue("abc"), 0, 5, true, 0},
    {"int empty is 0", Getter::kInt, VSettingsValue(""), 0, 5, true, 0},
    {"int no digits out of range", Getter::kInt, VSettingsValue("abc"), 1, 5, false, std::nullopt},
    {"int above max", Getter::kInt, VSettingsValue("6"), 0, 5, false, std::nullopt},
    {"int below min", Getter::kInt, VSettingsValue("-1"), 0, 5, false, std::nullopt},
    {"int would wrap to 3", Getter::kInt, VSettingsValue("4294967299"), 0, 5, false, std::nullopt},
    {"int beyond 64 bits", Getter::kInt, VSettingsValue("99999999999999999999999"), kIntMin,
     kIntMax, false, std::nullopt},
    {"int smallest", Getter::kInt, VSettingsValue("-2147483648"), kIntMin, kIntMax, true, kIntMin},
    {"int one past largest", Getter::kInt, VSettingsValue("2147483648"), kIntMin, kIntMax, false,
     std::nullopt},
    {"int array", Getter::kInt, VSettingsValue(VSettingsArray{"1"}), 0, 5, false, std::nullopt},
    {"int dictionary", Getter::kInt, VSettingsValue(Nested()), 0, 5, false, std::nullopt},
    {"int data", Getter::kInt, VSettingsValue(VSettingsData{"1"}), 0, 5, false, std::nullopt},
    {"long in range", Getter::kLong, VSettingsValue("172800"), 0, 172800, true, 172800},
    {"short in range", Getter::kShort, VSettingsValue("-300"), -32768, 32767, true, -300},
    {"short out of 16 bits", Getter::kShort, VSettingsValue("40000"), -32768, 32767, false,
     std::nullopt},
    // Time intervals.
    {"time absent", Getter::kTimeDelta, std::nullopt, 0, 100, true, std::nullopt},
    {"time minutes", Getter::kTimeDelta, VSettingsValue("15m"), 900, 86400, true, 900},
    {"time blank before unit", Getter::kTimeDelta, VSettingsValue("15 m"), 0, 86400, false,
     std::nullopt},
    {"time rest after unit ignored", Getter::kTimeDelta, VSettingsValue("1d2h"), 0, 864000, true,
     86400},
    {"time unknown unit", Getter::kTimeDelta, VSettingsValue("5x"), 0, 100, false, std::nullopt},
    {"time plain seconds", Getter::kTimeDelta, VSettingsValue("30"), 0, 100, true, 30},
    {"time seconds unit", Getter::kTimeDelta, VSettingsValue("30S"), 0, 100, true, 30},
    {"time hours upper case", Getter::kTimeDelta, VSettingsValue("2H"), 0, 86400, true, 7200},
    {"time days", Getter::kTimeDelta, VSettingsValue("2d"), 0, kIntMax, true, 172800},
    {"time leading blanks", Getter::kTimeDelta, VSettingsValue("  5m"), 0, 1000, true, 300},
    {"time negative", Getter::kTimeDelta, VSettingsValue("-5"), -10, 10, true, -5},
    {"time empty is 0", Getter::kTimeDelta, VSettingsValue(""), 0, 10, true, 0},
    {"time below min", Getter::kTimeDelta, VSettingsValue("14m"), 900, 86400, false, std::nullopt},
    {"time days beyond 32 bits", Getter::kTimeDelta, VSettingsValue("100000d"), 0, kIntMax, false,
     std::nullopt},
    {"time largest whole days", Getter::kTimeDelta, VSettingsValue("24855d"), 0, kIntMax, true,
     2147472000},
    {"time beyond 64 bits", Getter::kTimeDelta, VSettingsValue("99999999999999999999d"), kIntMin,
     kIntMax, false, std::nullopt},
    // Only the first 49 characters count: the unit letter in 50th place is cut off.
    {"time read through 49 characters", Getter::kTimeDelta,
     VSettingsValue(std::string(48, '0') + "1m"), 0, 100, true, 1},
    {"time array", Getter::kTimeDelta, VSettingsValue(VSettingsArray{}), 0, 100, false,
     std::nullopt},
    // Booleans.
    {"bool absent", Getter::kBoolean, std::nullopt, 0, 0, true, std::nullopt},
    {"bool empty", Getter::kBoolean, VSettingsValue(""), 0, 0, true, std::nullopt},
    {"bool YES", Getter::kBoolean, VSettingsValue("YES"), 0, 0, true, 1},
    {"bool yes", Getter::kBoolean, VSettingsValue("yes"), 0, 0, true, 1},
    {"bool 1", Getter::kBoolean, VSettingsValue("1"), 0, 0, true, 1},
    {"bool plus", Getter::kBoolean, VSettingsValue("+"), 0, 0, true, 1},
    {"bool no", Getter::kBoolean, VSettingsValue("no"), 0, 0, true, 0},
    {"bool 0", Getter::kBoolean, VSettingsValue("0"), 0, 0, true, 0},
    {"bool true is not a yes", Getter::kBoolean, VSettingsValue("true"), 0, 0, true, 0},
    {"bool leading blank", Getter::kBoolean, VSettingsValue(" yes"), 0, 0, true, 0},
    {"bool dictionary", Getter::kBoolean, VSettingsValue(Nested()), 0, 0, false, std::nullopt},
};

// Boolean cases look only at the first character. "true" starts with t and " yes" with a blank, so
// both read as false, while "+" reads as true.
TEST(VSettingsTest, TypedGettersFollowTheirEdgeCases) {
  for (const GetterCase& c : kGetterCases) {
    CheckGetter(c);
  }
}

TEST(VSettingsTest, GetStringCutsToTheLimitAndRejectsContainers) {
  VSettings settings;
  // This is 300 characters against a limit of 254: getString keeps the first 254 and still returns
  // true.
  settings.addString(std::string(300, 'd'), "DomainName");
  settings.addString("abcdef", "Short");
  settings.addSubOptions(Nested(), "Sub");
  settings.addArray({"a"}, "List");

  std::string out = "old";
  EXPECT_TRUE(settings.getString(out, 254, "DomainName"));
  EXPECT_EQ(out, std::string(254, 'd'));
  EXPECT_TRUE(settings.getString(out, 3, "Short"));
  EXPECT_EQ(out, "abc");
  // The out text is replaced, not appended to: after "abc" it becomes the full "abcdef".
  EXPECT_TRUE(settings.getString(out, 10, "Short"));
  EXPECT_EQ(out, "abcdef");

  out = "old";
  EXPECT_TRUE(settings.getString(out, 10, "Missing"));
  EXPECT_EQ(out, "old");
  // A dictionary or array under the key returns false, and out keeps "old" from before.
  EXPECT_FALSE(settings.getString(out, 10, "Sub"));
  EXPECT_FALSE(settings.getString(out, 10, "List"));
  EXPECT_EQ(out, "old");
}

TEST(VSettingsTest, ContainerGettersReferToTheStoredValue) {
  VSettings settings;
  settings.addSubOptions(Nested(), "Sub");
  settings.addArray({"a", "b"}, "List");
  settings.addString("x", "Text");

  const VSettings* sub = nullptr;
  EXPECT_TRUE(settings.getSubOptions(sub, "Sub"));
  ASSERT_NE(sub, nullptr);
  // The address is the same as the stored dictionary's, so the getter points into settings rather
  // than copying.
  EXPECT_EQ(sub, settings.find("Sub")->asDictionary());
  std::string inner;
  EXPECT_TRUE(sub->getString(inner, 10, "Inner"));
  EXPECT_EQ(inner, "x");

  const VSettingsArray* list = nullptr;
  EXPECT_TRUE(settings.getArrayOption(list, "List"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, (VSettingsArray{"a", "b"}));

  // Both start as nullptr so the checks below show that no failing or absent look-up writes the
  // pointer.
  const VSettings* untouchedSub = nullptr;
  const VSettingsArray* untouchedList = nullptr;
  EXPECT_TRUE(settings.getSubOptions(untouchedSub, "Missing"));
  EXPECT_TRUE(settings.getArrayOption(untouchedList, "Missing"));
  EXPECT_FALSE(settings.getSubOptions(untouchedSub, "Text"));
  EXPECT_FALSE(settings.getSubOptions(untouchedSub, "List"));
  EXPECT_FALSE(settings.getArrayOption(untouchedList, "Text"));
  EXPECT_FALSE(settings.getArrayOption(untouchedList, "Sub"));
  EXPECT_EQ(untouchedSub, nullptr);
  EXPECT_EQ(untouchedList, nullptr);
}

TEST(VSettingsTest, AddersStoreTheirTexts) {
  struct Case {
    std::int32_t seconds;
    const char* text;
  };
  // Traced through addTimeDelta: 61 and 90 are not multiples of 60, so they stay in seconds. 3660
  // is 61 minutes, and 61 is no multiple of 60, so it stays "61m". 90000 is 25 hours, and 25 is no
  // multiple of 24, so it stays "25h". 2147472000 is 24855 days, and kIntMax is odd, so it stays
  // in seconds.
  const Case timeCases[] = {
      {0, "0"},
      {-5, "-5"},
      {1, "1s"},
      {30, "30s"},
      {48, "48s"},
      {59, "59s"},
      {60, "1m"},
      {61, "61s"},
      {90, "90s"},
      {120, "2m"},
      {3600, "1h"},
      {3660, "61m"},
      {7200, "2h"},
      {90000, "25h"},
      {86400, "1d"},
      {172800, "2d"},
      {604800, "7d"},
      {2147472000, "24855d"},
      {kIntMax, "2147483647s"},
  };
  for (const Case& c : timeCases) {
    VSettings settings;
    settings.addTimeDelta(c.seconds, "T");
    ASSERT_NE(settings.find("T"), nullptr);
    EXPECT_EQ(*settings.find("T")->asString(), c.text) << c.seconds;
    std::int32_t back = -1;
    // The full int32 range lets every stored text, negative ones too, be read back and compared
    // with the seconds written.
    EXPECT_TRUE(settings.getTimeDelta(back, kIntMin, kIntMax, "T")) << c.seconds;
    EXPECT_EQ(back, c.seconds) << c.text;
  }

  VSettings settings;
  settings.addInt(-12, "Int");
  // -32768 is the smallest int16; addShort widens it through addInt.
  settings.addShort(-32768, "Short");
  settings.addBoolean(true, "Yes");
  settings.addBoolean(false, "No");
  settings.addString("text", "Text");
  EXPECT_EQ(*settings.find("Int")->asString(), "-12");
  EXPECT_EQ(*settings.find("Short")->asString(), "-32768");
  EXPECT_EQ(*settings.find("Yes")->asString(), "YES");
  EXPECT_EQ(*settings.find("No")->asString(), "NO");
  EXPECT_EQ(*settings.find("Text")->asString(), "text");
}

TEST(VSettingsTest, EntriesKeepTheirOrderWhenReplacedAndRemoved) {
  VSettings settings;
  settings.addString("1", "A");
  settings.addString("2", "B");
  settings.addString("3", "C");
  // B keeps its second place while its value becomes "20".
  settings.addInt(20, "B");  // replaced in place
  ASSERT_TRUE(settings.remove("A"));
  // The second remove finds nothing and returns false.
  EXPECT_FALSE(settings.remove("A"));
  // D is appended after C, so the keys read B, C, D.
  settings.addString("4", "D");

  std::vector<std::string> keys;
  for (const VSettings::Entry& entry : settings.entries()) {
    keys.push_back(entry.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "C", "D"}));
  // Look-ups still find the right entries after the positions moved.
  EXPECT_EQ(*settings.find("B")->asString(), "20");
  EXPECT_EQ(*settings.find("D")->asString(), "4");
  EXPECT_EQ(settings.find("b"), nullptr);  // keys keep their letter case

  VSettings reordered;
  reordered.addString("3", "C");
  reordered.addString("20", "B");
  reordered.addString("4", "D");
  // Same keys and values in another order: operator== compares entries in order, so the two
  // differ.
  EXPECT_FALSE(settings == reordered);
}

}  // namespace
