/*
 * Checks the date readers and writers against fixed second counts. The tests cover each reader's
 * accepted and refused texts (refusal is 0), each writer's exact output, zone offsets, and the
 * short form's one-day window. Round trips pass each writer's output to its reader across the
 * whole range and several shifts. The last test checks InKeys on the month names.
 */
#include "queue/VRFC822.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// 1998-03-05 11:07:09 GMT, worked out independently of the code under test.
constexpr std::uint32_t kMarch5 = 889096029;
// Writers take shifts in seconds, whereas the zones they print and the readers parse are in
// minutes.
constexpr std::int32_t kPlus3 = 3 * 3600;

// One reader input and the GMT seconds it should yield.
struct ReadCase {
  std::string_view text;
  std::uint32_t expected;  // 0: refused
};

TEST(VRFC822DatesTest, ReadsRFCDates) {
  // The zoned cases work back from kMarch5, which is 11:07:09 GMT. For example, "+0130" makes
  // 14:07:09 equal to 12:37:09 GMT, which is kMarch5 + 5400. "EDT" adds four hours to 14:07:09,
  // giving 18:07:09 GMT, which is kMarch5 + 25200.
  const ReadCase cases[] = {
      {"Thu, 05 Mar 1998 14:07:09 +0300", kMarch5},
      {"  Thu ,  5 Mar 1998 14:07:09 +0300", kMarch5},
      {"5 mar 1998 14:07:09 +0300", kMarch5},
      {"05 Mar 1998 14:07:09 +0130", 889101429},  // 90 minutes east
      {"05 Mar 1998 14:07:09 EDT", 889121229},    // 4 hours west
      {"05 Mar 1998 14:07:09 -0500", 889124829},
      {"05 Mar 1998 14:07:09 GMT", 889106829},
      {"05 Mar 1998 14:07:09", 889106829},  // no zone: GMT
      {"05 Mar 98 14:07:09 +0000", 889106829},
      {"05 Mar 05 14:07:09 +0000", 1110031629},
      {"05 Mar 49 14:07:09 +0000", 2498566029},
      {"05 Mar 70 14:07:09 +0000", 5494029},
      {"05 Mar 50 14:07:09 +0000", 0},  // 1950
      {"29 Feb 2000 23:59:59 +0000", 951868799},
      {"31 Dec 2069 23:59:59 +0000", 3155759999},
      {"01 Jan 2070 00:00:00 +0000", 0},
      {"01 Jan 1970 00:00:00 +0100", 0},  // before 1970 once the zone is taken off
      {"29 Feb 1998 14:07:09 +0000", 0},
      {"05 Foo 1998 14:07:09 +0000", 0},
      {"05 Mar 1998 14.07.09 +0000", 0},
      {"05 Mar 1998 14:07 +0000", 0},
      {"05 Mar 1998 24:00:00 +0000", 0},
      {"05 Mar 1998 99999999999999999999:00:00", 0},
      {"05 Mar 1998 14:07:09 +99999999999999999999", 889106829},  // no such zone: GMT
      {"05 Mar 1998 14:07:09 -12345", 889106829},
      {"", 0},
      {"Thu,", 0},
  };
  for (const ReadCase& c : cases) {
    // The text is streamed on failure so that a mismatch names its case.
    EXPECT_EQ(ReadRFCDateFromBuffer(c.text), c.expected) << c.text;
  }
}

TEST(VRFC822DatesTest, ReadsMailboxSeparatorAndIMAPDates) {
  // The month comes before the day and the year comes last. A day placed first is refused.
  const ReadCase uucp[] = {
      {"Thu Mar 05 14:07:09 1998", 889106829},
      {"Mar  5 14:07:09 1998", 889106829},
      {"Thu Mar 05 14:07 1998", 0},
      {"Thu 05 Mar 14:07:09 1998", 0},
      {"", 0},
  };
  for (const ReadCase& c : uucp) {
    EXPECT_EQ(ReadUUCPDateFromBuffer(c.text), c.expected) << c.text;
  }
  // A date with no time reads as midnight GMT, which is kMarch5 minus 11:07:09, or 40029 seconds.
  const ReadCase imap[] = {
      {"05-Mar-1998 14:07:09 +0300", kMarch5},
      {" 5-mar-1998 14:07:09 +0300", kMarch5},
      {"05-3-1998 14:07:09 +0300", kMarch5},
      {"05-Mar-1998 14:07:09", 889106829},
      {"05-Mar-1998", 889056000},
      {"05-Mar-1998  ", 889056000},
      {"05-13-1998", 0},
      {"05-0-1998", 0},
      {"05 Mar 1998", 0},
      {"05-Mar 1998", 0},
      {"05-Mar-1998 14:07", 0},
      {"05-Mar-1998 x", 0},
      {"05-Mar-1998 14:07:09 -99999999999999999999", 889106829},
      {"", 0},
  };
  for (const ReadCase& c : imap) {
    EXPECT_EQ(ReadIMAPDateFromBuffer(c.text), c.expected) << c.text;
  }
}

TEST(VRFC822DatesTest, WritesEachForm) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    std::string (*write)();
    std::string_view expected;
  };
  const Case cases[] = {
      {"rfc",
       [] {
         std::string s;
         PutRFCDateInBuffer(kMarch5, kPlus3, s);
         return s;
       },
       "Thu, 05 Mar 1998 14:07:09 +0300"},
      {"rfc west",
       [] {
         std::string s;
         // A shift of -5400 moves 11:07:09 back to 09:37:09 and prints -0130.
         PutRFCDateInBuffer(kMarch5, -5400, s);
         return s;
       },
       "Thu, 05 Mar 1998 09:37:09 -0130"},
      {"rfc appends",
       [] {
         std::string s = "x";
         PutRFCDateInBuffer(0, 0, s);
         return s;
       },
       "xThu, 01 Jan 1970 00:00:00 +0000"},
      {"uucp",
       [] {
         std::string s;
         // UUCP writes no zone, so the local seconds are passed in to print 14:07:09.
         PutUUCPDateInBuffer(kMarch5 + kPlus3, s);
         return s;
       },
       "Thu Mar 05 14:07:09 1998"},
      {"imap",
       [] {
         std::string s;
         PutIMAPDateInBuffer(kMarch5, kPlus3, s);
         return s;
       },
       "\"05-Mar-1998 14:07:09 +0300\""},
      {"date header", [] { return ComposeDateHeader(kMarch5, kPlus3); },
       "Date: Thu, 05 Mar 1998 14:07:09 +0300\r\n"},
      {"message id", [] { return ComposeMessageIDHeader(10001, "example.com"); },
       "Message-ID: <auto-000000010001@example.com>\r\n"},
      {"message id keeps 12 digits",
       [] { return ComposeMessageIDHeader(1234567890123456ULL, "d"); },
       "Message-ID: <auto-567890123456@d>\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.write(), c.expected) << c.name;
  }
}

TEST(VRFC822DatesTest, WritesTimeZones) {
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {0, "+0000"}, {3600, "+0100"}, {5400, "+0130"}, {-16200, "-0430"}, {-3599, "-0059"},
  };
  for (const auto& [seconds, expected] : cases) {
    std::string s;
    PutTimeZoneInBuffer(seconds, s);
    EXPECT_EQ(s, expected) << seconds;
  }
}

TEST(VRFC822DatesTest, ShortDateShowsTimeWithinADay) {
  // Adding 200000 seconds to kMarch5 reaches 18:40:29 on 7 Mar. One second outside either edge of
  // the day switches to the date form.
  const std::uint32_t now = kMarch5 + 200000;
  const struct {
    std::uint32_t when;
    std::string_view expected;
  } cases[] = {
      {now, "18:40:29"},          {now - 86400, "18:40:29"},  {now + 86400, "18:40:29"},
      {now - 86401, "06-Mar-98"}, {now + 86401, "08-Mar-98"}, {kMarch5, "05-Mar-98"},
  };
  for (const auto& c : cases) {
    std::string s;
    PutShortDateTimeInBuffer(c.when, 0, now, s);
    EXPECT_EQ(s, c.expected) << c.when;
  }
}

// What a writer produces, its reader must give back, for times spread over the whole range
// and shifts either side of GMT.
TEST(VRFC822DatesTest, WrittenDatesReadBack) {
  // The times include the last second of 29 Feb 2000, the second after it, and the last second of
  // 2069.
  const std::uint32_t times[] = {1, 86399, kMarch5, 951868799, 951868800, 2000000000, 3155759999};
  const std::int32_t shifts[] = {0, kPlus3, -5 * 3600, 5 * 3600 + 1800, -(9 * 3600 + 2700)};
  for (const std::uint32_t t : times) {
    for (const std::int32_t shift : shifts) {
      if ((t < 86400 && shift < 0) || (t > 3155700000U && shift > 0)) {
        continue;  // the local date would fall outside 1970 to 2069
      }
      std::string rfc;
      PutRFCDateInBuffer(t, shift, rfc);
      EXPECT_EQ(ReadRFCDateFromBuffer(rfc), t) << rfc;
      std::string imap;
      PutIMAPDateInBuffer(t, shift, imap);
      // The quotes are stripped, because the reader does not accept them.
      EXPECT_EQ(ReadIMAPDateFromBuffer(imap.substr(1, imap.size() - 2)), t) << imap;
    }
    std::string uucp;
    PutUUCPDateInBuffer(t, uucp);
    EXPECT_EQ(ReadUUCPDateFromBuffer(uucp), t) << uucp;
  }
}

TEST(VRFC822DatesTest, InKeysMatchesThreeLettersWithoutCase) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"Mar", 2}, {"dec 1998", 11}, {"JAN", 0}, {"Ma", 12}, {"", 12}, {"Xyz", 12},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(InKeys(text, kMonthNames), expected) << text;
  }
}

}  // namespace
