/*
 * Checks the mailbox text format against fixed expected texts and by round trips: flag characters,
 * UUCP dates written and read, whole separator lines, and separator tails that are damaged or
 * carry the extension field. Dates are tested as fixed pairs of seconds and text, plus a sweep
 * across the 32-bit range that writes and rereads each date. Separator tests build lines with
 * ComposeUnixSeparator, cut off the CR LF and read them back with ReadSeparatorTail.
 */
#include "mailbox/VUnixMailboxFormat.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each case checks the written text, and that reading it back gives only the stored bits of the
// flags.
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
  // Position 4 holds '_', and the '1' at position 5 is never read, so nothing is set.
  EXPECT_EQ(ReadTextFlags("ASDF_1__"), 0);
  // Position 4 holds 'S' rather than '1', and the letters at positions 5 to 7 are never read.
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
      // ReadUUCPDate also returns 0 on failure, so the epoch case is checked only for writing.
      EXPECT_EQ(ReadUUCPDate(c.text), c.seconds) << c.text;
    }
  }
}

TEST(VUnixMailboxFormatTest, UUCPDatesRoundTripAcrossYears) {
  // Steps of a prime number of seconds reach every month, weekday and leap day over time.
  for (std::uint64_t seconds = 1; seconds <= UINT32_MAX; seconds += 7919 * 3607) {
    // The step is 28563833 seconds, about 330 days, giving about 151 dates. The 64-bit counter
    // lets the loop pass UINT32_MAX without wrapping.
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
  // In the hour-only case, minutes and seconds count as 0, so the result is 429 seconds before
  // 14:07:09. The empty text finds no month and reads as 0.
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

// For a default element, the expected text has mod-sequence 1 and keywords 0 in the extension
// field.
TEST(VUnixMailboxFormatTest, SeparatorLineLayout) {
  messageElement element;
  element.theID = 42;
  element.flags = kSeen | kDraft;
  element.internalDate = 889106829;
  const std::string first = ComposeUnixSeparator(element, true, "<a@b.example>");
  EXPECT_EQ(first,
            "From <a@b.example> M0000000000000001 K0000000000000000 Thu Mar 05 14:07:09 1998; "
            "S__D____ 000000000042\r\n");
  const std::string later = ComposeUnixSeparator(element, false, "<a@b.example>");
  EXPECT_EQ(later, "\r\n" + first);
  // A blank, the extension field and the tail follow the return path.
  EXPECT_EQ(first.size(), std::string("From <a@b.example> ").size() + kExtBeforeLineEnd + 2);
  element.modSeq = 917162500;
  // The top keyword bit shows up as the leading hex digit 8.
  element.keywords = 0x8000000000000005;
  EXPECT_EQ(ComposeUnixSeparator(element, true, "<>"),
            "From <> M0000000917162500 K8000000000000005 Thu Mar 05 14:07:09 1998; "
            "S__D____ 000000000042\r\n");
}

TEST(VUnixMailboxFormatTest, SeparatorReturnPathCannotBreakTheLine) {
  messageElement element;
  element.theID = 1;
  const std::string line = ComposeUnixSeparator(element, true, "<a\r\nFrom x@y>");
  // The CR and LF inside the return path became blanks, so the only ones left end the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), line.size() - 2);
  EXPECT_TRUE(ComposeUnixSeparator(element, true, "").starts_with("From <Unknown> "));
}

// The second case uses the largest UID and date, and a return path with blanks, which the tail
// reader skips by counting back from the end.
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
    // The flags must stand at the offset the parser records for rewriting them in place.
    EXPECT_EQ(line.substr(line.size() - kFlagsBeforeLineEnd, 8),
              std::string(SetTextFlags(c.flags).data(), 8));
  }
}

// These lines carry no extension field. The UID may be padded with blanks or carry '+', but a
// changed fixed character makes the whole tail unreadable.
TEST(VUnixMailboxFormatTest, DamagedOrOddSeparatorTails) {
  const std::string good = "From x Thu Mar 05 14:07:09 1998; S_______ 000000000042";
  struct Case {
    std::string line;
    bool readable;
    std::optional<std::int32_t> uid;
  };
  // In "From xThu" the date begins one byte early, so the byte 48 from the end holds 'T' instead
  // of a blank. The last line is 49 bytes long and has 'r' there.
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

TEST(VUnixMailboxFormatTest, ExtensionFieldBeforeTheTail) {
  // The field is found only whole and directly before the tail; anything else is part of
  // the return path, which is how versions before the field read every line.
  const std::string tail = " Thu Mar 05 14:07:09 1998; S_______ 000000000042";
  struct Case {
    std::string head;
    std::optional<std::uint64_t> modSeq;
    messageKeywords keywords;
  };
  // In the third case, mod-sequence 0 reads as 1. In the later cases, a short field, uppercase
  // hex, a missing blank or trailing text misaligns or breaks the field, which leaves ext empty.
  const Case cases[] = {
      {"From <a@b> M0000000000000007 K0000000000000003", 7, 3},
      {"From <a b> M9999999999999999 Kffffffffffffffff", 9999999999999999, ~messageKeywords{0}},
      {"From x M0000000000000000 K0000000000000000", 1, 0},  // 0 reads as 1
      {"From <a@b>", std::nullopt, 0},
      {"From <a@b> M000000000000007 K0000000000000003", std::nullopt, 0},  // a digit short
      {"From <a@b> M0000000000000007 K000000000000000G", std::nullopt, 0},
      {"From <a@b> M0000000000000007 K000000000000000F", std::nullopt, 0},  // upper case
      {"From <a@b>M0000000000000007 K0000000000000003", std::nullopt, 0},   // no blank before
      {"From <a@b> M0000000000000007 K0000000000000003 x", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::string line = c.head + tail;
    const std::optional<VSeparatorTail> read = ReadSeparatorTail(line);
    ASSERT_TRUE(read.has_value()) << line;
    // The tail reads the same with or without the field.
    EXPECT_EQ(read->uid, 42) << line;
    EXPECT_EQ(read->flags, kSeen) << line;
    EXPECT_EQ(read->internalDate, 889106829u) << line;
    ASSERT_EQ(read->ext.has_value(), c.modSeq.has_value()) << line;
    if (c.modSeq) {
      EXPECT_EQ(read->ext->modSeq, *c.modSeq) << line;
      EXPECT_EQ(read->ext->keywords, c.keywords) << line;
    }
  }
  // A mod-sequence past the cap is written as sixteen nines, so the field never grows.
  EXPECT_EQ(FormatSeparatorExt(kLargestStoredModSeq + 5, 0).substr(0, 17), "M9999999999999999");
}
