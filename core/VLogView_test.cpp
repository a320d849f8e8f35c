#include "core/VLogView.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VLogViewTest, ParsesTimesOfDay) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},       {"*", std::nullopt},
      {"*10:00", std::nullopt}, {"10", 36000},
      {"10:30", 37800},         {"10:30:15", 37815},
      {" 9:05", 32700},         {"123:75:61", 23 * 3600 + 15 * 60 + 1},
      {"00:00:00", 0},          {"24", 86400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLogViewTime(c.text), c.expected) << "text: \"" << c.text << '"';
  }
}

TEST(VLogViewTest, FromAndTillAreLimited) {
  struct Case {
    const char* from;
    const char* till;
    std::int32_t expectedFrom;
    std::int32_t expectedTill;
  };
  const Case cases[] = {
      {"", "", 0, -1},
      {"*", "*", 0, -1},
      {"10", "", 36000, -1},
      {"10", "9", 36000, 36000},
      {"24", "", 86399, -1},
      {"", "25", 0, 86400},
      {"1:00", "2:00", 3600, 7200},
  };
  for (const Case& c : cases) {
    const VLogViewFilter filter = MakeLogViewFilter("", 5, c.from, c.till);
    EXPECT_EQ(filter.from, c.expectedFrom) << c.from << " / " << c.till;
    EXPECT_EQ(filter.till, c.expectedTill) << c.from << " / " << c.till;
  }
  EXPECT_EQ(MakeLogViewFilter(std::string(150, 'f'), 5, "", "").text.size(), kLogViewFilterMax);
}

const std::string kBlock =
    "09:59:59.00 1 SYSTEM early failure\r\n"
    "10:00:00.00 5 SMTP-00001([1.2.3.4]) MAIL FROM:<a@b>\r\n"
    "*END*\r\n"
    "10:00:01.50 2 SMTP-00001([1.2.3.4]) Relaying DENIED\r\n"
    "10:30:00.00 3 POP-00002 login failed\r\n"
    "11:00:00.00 0 SYSTEM late crash\r\n"
    "11:00:01.00 1 SYST";  // a line still being written

TEST(VLogViewTest, ShowsLinesByTimeLevelAndText) {
  struct Case {
    const char* text;
    int level;
    const char* from;
    const char* till;
    std::string expected;
    bool tillPassed;
  };
  const Case cases[] = {
      {"", 5, "", "",
       "09:59:59.00 1 SYSTEM early failure\r\n"
       "10:00:00.00 5 SMTP-00001([1.2.3.4]) MAIL FROM:<a@b>\r\n*END*\r\n"
       "10:00:01.50 2 SMTP-00001([1.2.3.4]) Relaying DENIED\r\n"
       "10:30:00.00 3 POP-00002 login failed\r\n11:00:00.00 0 SYSTEM late crash\r\n",
       false},
      {"", 2, "", "",
       "09:59:59.00 1 SYSTEM early failure\r\n*END*\r\n"
       "10:00:01.50 2 SMTP-00001([1.2.3.4]) Relaying DENIED\r\n11:00:00.00 0 SYSTEM late crash\r\n",
       false},
      {"denied", 5, "", "", "*END*\r\n10:00:01.50 2 SMTP-00001([1.2.3.4]) Relaying DENIED\r\n",
       false},
      {"smtp", 5, "", "",  // the source counts as part of the searched text
       "10:00:00.00 5 SMTP-00001([1.2.3.4]) MAIL FROM:<a@b>\r\n*END*\r\n"
       "10:00:01.50 2 SMTP-00001([1.2.3.4]) Relaying DENIED\r\n",
       false},
      {"", 5, "10", "10:30",
       "10:00:00.00 5 SMTP-00001([1.2.3.4]) MAIL FROM:<a@b>\r\n*END*\r\n"
       "10:00:01.50 2 SMTP-00001([1.2.3.4]) Relaying DENIED\r\n"
       "10:30:00.00 3 POP-00002 login failed\r\n",
       true},
  };
  for (const Case& c : cases) {
    const VLogViewFilter filter = MakeLogViewFilter(c.text, c.level, c.from, c.till);
    std::string shown;
    const VLogViewSlice slice = FilterLogLines(kBlock, filter, shown);
    EXPECT_EQ(shown, c.expected) << "filter \"" << c.text << "\" level " << c.level;
    EXPECT_EQ(slice.tillPassed, c.tillPassed) << "filter \"" << c.text << "\"";
    if (!c.tillPassed) {
      EXPECT_EQ(kBlock.substr(slice.consumed), "11:00:01.00 1 SYST");
    }
  }
}

// The page reads the file in blocks of any size: the result must not depend on where a block
// ends.
TEST(VLogViewTest, BlockBoundariesDoNotChangeTheView) {
  const VLogViewFilter filter = MakeLogViewFilter("a", 3, "", "");
  std::string whole;
  FilterLogLines(kBlock, filter, whole);
  for (std::size_t split = 0; split <= kBlock.size(); ++split) {
    std::string pieces;
    const VLogViewSlice first =
        FilterLogLines(std::string_view(kBlock).substr(0, split), filter, pieces);
    FilterLogLines(std::string_view(kBlock).substr(first.consumed), filter, pieces);
    EXPECT_EQ(pieces, whole) << "split at " << split;
  }
}

}  // namespace
