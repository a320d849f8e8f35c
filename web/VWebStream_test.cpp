/*
 * Tests the form readers of VWebStream against a stream whose fields are read from a fixed query
 * string.
 */
#include "web/VWebStream.h"

#include <string>

#include <gtest/gtest.h>

#include "web/VHTTPRequest.h"

namespace {

// A stream whose form is a fixed query string.
class VQueryStream : public VWebStream {
 public:
  explicit VQueryStream(std::string query) : query_(std::move(query)) {}
  void setContinue() override {}
  std::optional<std::string> getParameterText(std::size_t size, std::string_view key,
                                              int index) const override {
    return QueryField(query_, key, index, size);
  }
  std::optional<VTemplate> loadWebFile(std::string_view, std::optional<std::string_view>,
                                       std::optional<std::string_view>) override {
    return std::nullopt;
  }

 private:
  std::string query_;
};

TEST(VWebStreamTest, NumericFieldsMustBeNumbersWithinTheBounds) {
  const VQueryStream form(
      "Low=-1&Ok=+25&Blank=%2025%20&High=501&Word=%3Cscript%3E&Empty=&Mixed=12ab&Log=4");
  // Each out value starts at 7, so a refused field must leave it unchanged; blanks and a sign are
  // accepted, while -1 and 501 lie outside 0 to 500, and a word, an empty field or 12ab is not a
  // number.
  struct Case {
    const char* key;
    bool accepted;
    std::int32_t value;
  } const cases[] = {
      {"Low", false, 7},  {"Ok", true, 25},    {"Blank", true, 25}, {"High", false, 7},
      {"Word", false, 7}, {"Empty", false, 7}, {"Mixed", false, 7}, {"Absent", false, 7},
  };
  for (const Case& c : cases) {
    std::int32_t value = 7;
    EXPECT_EQ(form.getNumericParameter(c.key, value, 0, 500), c.accepted) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  std::int32_t level = 0;
  // getLogParameter reads the field Log by default and accepts 4, which lies within 0 to 5.
  EXPECT_TRUE(form.getLogParameter(level));
  EXPECT_EQ(level, 4);
}

TEST(VWebStreamTest, CheckBoxesReadAsPresentOrAbsent) {
  const VQueryStream form("On=1&Bad=7");
  bool value = true;
  EXPECT_TRUE(form.getBooleanParameter("On", value));
  EXPECT_TRUE(value);
  EXPECT_TRUE(form.getBooleanParameter("Off", value));
  EXPECT_FALSE(value);
  // Bad=7 lies outside 0 to 1, so it reads as unchecked, yet the call still returns true.
  EXPECT_TRUE(form.getBooleanParameter("Bad", value));
  EXPECT_FALSE(value);
}

}  // namespace
