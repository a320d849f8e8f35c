#include "mailbox/VUnixMailboxFormat.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(VUnixMailboxFormatTest, FlagCharactersForEachStoredFlag) {
  struct Case {
    messageFlags flags;
    std::string text;
  };
  const Case cases[] = {
      {0, "________"},
      {kSeen, "S_______"},
      {kAnswered, "_A______"},
      {kFlagged, "__F_____"},
      {kDraft, "___D____"},
      {kDeleted, "____1___"},
      {kStoredFlags, "SAFD1___"},
      // View-only and reserved bits never reach the file.
      {static_cast<messageFlags>(kMarkedDeleted | kMarkedRecent | 0x007c | kSeen), "S_______"},
  };
  for (const Case& c : cases) {
    const auto text = SetTextFlags(c.flags);
    EXPECT_EQ(std::string(text.data(), text.size()), c.text) << "flags " << c.flags;
    EXPECT_EQ(ReadTextFlags(c.text), c.flags & kStoredFlags) << c.text;
  }
  // Only the first five positions count, and only with their own letter.
  EXPECT_EQ(ReadTextFlags("ASDF1234"), kDeleted);
  EXPECT_EQ(ReadTextFlags("ASDF_1__"), 0);
  EXPECT_EQ(ReadTextFlags("S_F_SAFD"), kSeen | kFlagged);
}

TEST(VUnixMailboxFormatTest, UUCPDatesOfKnownTimes) {
  struct Case {
    std::uint32_t seconds;
    std::string text;
  };
  // Reference texts as any C library's strftime("%a %b %d %H:%M:%S %Y") gives them in GMT.
  const Case cases[] = {
      {0, "Thu Jan 01 00:00:00 1970"},           {889106829, "Thu Mar 05 14:07:09 1998"},
      {951782400, "Tue Feb 29 00:00:00 2000"},   {1709210096, "Thu Feb 29 12:34:56 2024"},
      {4294967295u, "Sun Feb 07 06:28:15 2106"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatUUCPDate(c.seconds), c.text) << c.seconds;
    if (c.seconds != 0) {
      EXPECT_EQ(ReadUUCPDate(c.text), c.seconds) << c.text;
    }
  }
}

TEST(VUnixMailboxFormatTest, UUCPDatesRoundTripAcrossYears) {
  // Steps of a prime number of seconds reach every month, weekday and leap day over time.
  for (std::uint64_t seconds = 1; seconds <= UINT32_MAX; seconds += 7919 * 3607) {
    const std::string text = FormatUUCPDate(static_cast<std::uint32_t>(seconds));
    ASSERT_EQ(text.size(), kUUCPDateLength) << seconds;
    EXPECT_EQ(ReadUUCPDate(text), seconds) << text;
  }
}

TEST(VUnixMailboxFormatTest, ReadingLenientAndBrokenDates) {
  struct Case {
    std::string text;
    std::uint32_t seconds;
  };
  const Case cases[] = {
      {"Mar 05 14:07:09 1998", 889106829},               // no day name
      {"  Thu   Mar  5 14:07:09   1998", 889106829},     // extra blanks, one-digit day
      {"thu mar 05 14:07:09 1998", 889106829},           // any letter case
      {"Thu Mar 05 14 1998", 889106829 - (7 * 60 + 9)},  // hour only
      {"Thu Xyz 05 14:07:09 1998", 0},
      {"Thu Mar 05 14:07:09", 0},  // no year
      {"Thu Mar 32 14:07:09 1998", 0},
      {"Thu Mar 05 25:07:09 1998", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadUUCPDate(c.text), c.seconds) << "\"" << c.text << "\"";
  }
}

TEST(VUnixMailboxFormatTest, SeparatorLineLayout) {
  messageElement element;
  element.theID = 42;
  element.flags = kSeen | kDraft;
  element.internalDate = 889106829;
  const std::string first = ComposeUnixSeparator(element, true, "<a@b.example>");
  EXPECT_EQ(first, "From <a@b.example> Thu Mar 05 14:07:09 1998; S__D____ 000000000042\r\n");
  const std::string later = ComposeUnixSeparator(element, false, "<a@b.example>");
  EXPECT_EQ(later, "\r\n" + first);
  // The tail is 48 bytes between the return path and the line end.
  EXPECT_EQ(first.size(), std::string("From <a@b.example>").size() + kSeparatorTailLength + 2);
}

TEST(VUnixMailboxFormatTest, SeparatorReturnPathCannotBreakTheLine) {
  messageElement element;
  element.theID = 1;
  const std::string line = ComposeUnixSeparator(element, true, "<a\r\nFrom x@y>");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), line.size() - 2);
  EXPECT_TRUE(ComposeUnixSeparator(element, true, "").starts_with("From <Unknown> "));
}

TEST(VUnixMailboxFormatTest, SeparatorTailRoundTrip) {
  struct Case {
    std::int32_t uid;
    messageFlags flags;
    std::uint32_t date;
    std::string returnPath;
  };
  const Case cases[] = {
      {1, 0, 0, "<>"},
      {2147483647, kStoredFlags, 4294967295u, "<with blanks in it@x>"},
      {999, kAnswered | kFlagged, 1709210096, "<Unknown>"},
  };
  for (const Case& c : cases) {
    messageElement element;
    element.theID = c.uid;
    element.flags = c.flags;
    element.internalDate = c.date;
    std::string line = ComposeUnixSeparator(element, true, c.returnPath);
    line.resize(line.size() - 2);  // without CR LF
    const std::optional<VSeparatorTail> tail = ReadSeparatorTail(line);
    ASSERT_TRUE(tail.has_value()) << line;
    EXPECT_EQ(tail->uid, c.uid) << line;
    EXPECT_EQ(tail->flags, c.flags) << line;
    EXPECT_EQ(tail->internalDate, c.date) << line;
    EXPECT_EQ(line.substr(line.size() - kFlagsBeforeLineEnd, 8),
              std::string(SetTextFlags(c.flags).data(), 8));
  }
}

TEST(VUnixMailboxFormatTest, DamagedOrOddSeparatorTails) {
  const std::string good = "From x Thu Mar 05 14:07:09 1998; S_______ 000000000042";
  struct Case {
    std::string line;
    bool readable;
    std::optional<std::int32_t> uid;
  };
  const Case cases[] = {
      {good, true, 42},
      {"From x Thu Mar 05 14:07:09 1998; S_______           42", true, 42},
      {"From x Thu Mar 05 14:07:09 1998; S_______ +00000000042", true, 42},
      {"From x Thu Mar 05 14:07:09 1998; S_______ -00000000042", true, std::nullopt},
      {"From x Thu Mar 05 14:07:09 1998; S_______ 009999999999", true, std::nullopt},
      {"From x Thu Mar 05 14:07:09 1998; S_______ xxxxxxxxxxxx", true, std::nullopt},
      {"From x Thu Mar 05 14:07:09 1998: S_______ 000000000042", false, std::nullopt},
      {"From x Thu Mar 05 14:07:09 1998;_S_______ 000000000042", false, std::nullopt},
      {"From x Thu Mar 05 14:07:09 1998; S_______-000000000042", false, std::nullopt},
      {"From xThu Mar 05 14:07:09 1998; S_______ 000000000042", false, std::nullopt},
      {good.substr(good.size() - 47), false, std::nullopt},  // shorter than the tail
      {"From someone@example.com Thu Mar 05 14:07:09 1998", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<VSeparatorTail> tail = ReadSeparatorTail(c.line);
    ASSERT_EQ(tail.has_value(), c.readable) << c.line;
    if (tail) {
      EXPECT_EQ(tail->uid, c.uid) << c.line;
    }
  }
}

}  // namespace
