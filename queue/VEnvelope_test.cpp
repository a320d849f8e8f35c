/*
 * Checks the envelope functions against the layout the header documents: the exact bytes the
 * writer gives for each status letter and flag, its refusal of addresses that could not be read
 * back, the reader's check of each fixed field and of the date, round trips from writing to
 * reading, the in-place status update, and the option letters. Every line is written with a fixed
 * time, so the expected stamps are constant text, and any line handed to ReadTextEnvelope first
 * has its CR LF cut off because the reader takes a line without it.
 */
#include "queue/VEnvelope.h"

#include <time.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace {

// GMT seconds of a calendar time (day and month counted from 1).
std::uint32_t Gmt(int year, int month, int day, int hour, int minute, int second) {
  // The zero-initialised tm leaves no stray fields, and timegm reads the fields as GMT, unlike
  // mktime, so the result does not depend on the time zone of the machine running the tests.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::uint32_t>(timegm(&t));
}

// Prints as 05-03-1998 14:07:09, the same stamp ValidLine carries, so a line written with it and
// ValidLine's text agree byte for byte.
const std::uint32_t kAccepted = Gmt(1998, 3, 5, 14, 7, 9);

// A well-formed line without CR LF, to be broken by the table below.
std::string ValidLine(std::string_view address = "<user@example.com>") {
  // The fixed part is 39 bytes, so the address starts at kTextHeaderAddressBodyOffset and the
  // one-byte edits below land on the offsets the header lists: 2 the status, 6 and 9 the date
  // dashes, 12 a year digit, 23 a blank, 26 an attempts digit.
  return "R W 05-03-1998 14:07:09 0000 ____ DF__ " + std::string(address);
}

}  // namespace

TEST(VEnvelopeTest, RecipientLineHasTheDocumentedLayout) {
  // Only D and F are set, so the flags field reads "DF__".
  const addressOptions notify{true, true, false, false};  // NOTIFY=SUCCESS,FAILURE
  const auto line = FormTextEnvelope('R', 0, "<user@example.com>", notify, kAccepted);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "R W 05-03-1998 14:07:09 0000 ____ DF__ <user@example.com>\r\n");
  // 41 is the 39 bytes before the address plus CR LF: 18 + 41 = 59 here.
  EXPECT_EQ(line->size(), std::string("<user@example.com>").size() + 41);
}

TEST(VEnvelopeTest, ReturnPathAndEveryFlagAndStatusLetter) {
  struct Case {
    char marker;
    int status;
    addressOptions flags;
    std::string expected;
  };
  // Each row pins one letter of "WDTIE" by its index (3 gives 'I' for the return path) and one mix
  // of flags; 5 and -1 lie outside 0..4 and are both written as 'W'.
  const Case cases[] = {
      {'P', 3, {}, "P I 05-03-1998 14:07:09 0000 ____ ____ <>\r\n"},
      {'R', 1, {false, false, true, true}, "R D 05-03-1998 14:07:09 0000 ____ __YR <>\r\n"},
      {'R', 2, {true, false, false, false}, "R T 05-03-1998 14:07:09 0000 ____ D___ <>\r\n"},
      {'R', 4, {true, true, true, true}, "R E 05-03-1998 14:07:09 0000 ____ DFYR <>\r\n"},
      {'R', 5, {}, "R W 05-03-1998 14:07:09 0000 ____ ____ <>\r\n"},   // above 4: 'W'
      {'R', -1, {}, "R W 05-03-1998 14:07:09 0000 ____ ____ <>\r\n"},  // below 0: 'W'
  };
  for (const Case& c : cases) {
    const auto line = FormTextEnvelope(c.marker, c.status, "<>", c.flags, kAccepted);
    ASSERT_TRUE(line.has_value()) << c.expected;
    EXPECT_EQ(*line, c.expected);
  }
}

TEST(VEnvelopeTest, WriterRefusesWhatCannotBeReadBack) {
  const std::string longest(kEnvelopeAddressMax, 'a');
  EXPECT_TRUE(FormTextEnvelope('R', 0, longest, {}, kAccepted).has_value());
  // The refused texts are one byte over the limit, empty, and ones holding CR, LF or NUL; the NUL
  // case gets an explicit length of 5 because a string literal would stop at the NUL.
  const std::string refused[] = {
      std::string(kEnvelopeAddressMax + 1, 'a'),  // never cut to fit
      "",
      "<a@b>\r\nR W forged line",
      "<a@b>\n",
      std::string("<a\0b>", 5),
  };
  for (const std::string& address : refused) {
    EXPECT_FALSE(FormTextEnvelope('R', 0, address, {}, kAccepted).has_value()) << address;
  }
}

TEST(VEnvelopeTest, WriterNeedsRoomForTheWholeLine) {
  const std::string address = "<x@y>";
  std::array<char, 64> buffer{};
  // For "<x@y>" that is 5 + 41 = 46 bytes; a span one byte short must give 0, not a shortened
  // line.
  const std::size_t needed = address.size() + 41;
  EXPECT_EQ(
      FormTextEnvelope(std::span<char>(buffer.data(), needed - 1), 'R', 0, address, {}, kAccepted),
      0u);
  EXPECT_EQ(
      FormTextEnvelope(std::span<char>(buffer.data(), needed), 'R', 0, address, {}, kAccepted),
      needed);
}

TEST(VEnvelopeTest, ReadingChecksEveryFixedField) {
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  // Each copy of the valid line has one byte changed, so a refusal can come only from that byte.
  std::string tab = ValidLine();
  tab[23] = '\t';
  std::string slashes = ValidLine();
  slashes[6] = '/';
  slashes[9] = '/';
  std::string badStatus = ValidLine();
  badStatus[2] = 'X';
  std::string lowerStatus = ValidLine();
  lowerStatus[2] = 'w';
  std::string letterInYear = ValidLine();
  letterInYear[12] = 'O';
  std::string badAttempts = ValidLine();
  badAttempts[26] = '-';
  // Slashes are accepted because the separators are not checked, while 31 February, day 00 and
  // 1969 are refused by the date check; 29-02-2000 passes since 2000 is a leap year.
  const Case cases[] = {
      {"valid", ValidLine(), true},
      {"tab instead of blank at 23", tab, false},
      {"slashes as date separators", slashes, true},
      {"status letter outside WDTIE", badStatus, false},
      {"lower-case status letter", lowerStatus, false},
      {"letter inside the year", letterInYear, false},
      {"attempts not digits", badAttempts, false},
      {"31 February", "R W 31-02-1998 14:07:09 0000 ____ DF__ <a>", false},
      {"day 00", "R W 00-03-1998 14:07:09 0000 ____ DF__ <a>", false},
      {"month 13", "R W 05-13-1998 14:07:09 0000 ____ DF__ <a>", false},
      {"hour 24", "R W 05-03-1998 24:07:09 0000 ____ DF__ <a>", false},
      {"year 1969", "R W 31-12-1969 23:59:59 0000 ____ DF__ <a>", false},
      {"29 February of a leap year", "R W 29-02-2000 00:00:00 0000 ____ DF__ <a>", true},
      {"no address (39 bytes)", "R W 05-03-1998 14:07:09 0000 ____ DF__ ", false},
      {"one-byte address", "R W 05-03-1998 14:07:09 0000 ____ DF__ a", true},
      {"254-byte address", ValidLine(std::string(254, 'a')), true},
      {"255-byte address", ValidLine(std::string(255, 'a')), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadTextEnvelope(c.line).has_value(), c.accepted) << c.name << ": " << c.line;
  }
  // These are the six fixed blanks of the layout; an 'x' in any of them must make the whole line
  // unreadable.
  for (std::size_t offset : {1u, 3u, 23u, 28u, 33u, 38u}) {
    std::string line = ValidLine();
    line[offset] = 'x';
    EXPECT_FALSE(ReadTextEnvelope(line).has_value()) << "no blank at " << offset;
  }
}

TEST(VEnvelopeTest, ReadingGivesBackWhatWasWritten) {
  struct Case {
    char marker;
    VAddressStatus status;
    addressOptions flags;
    std::string address;
    std::uint32_t time;
  };
  // The times cover both ends of the readable range, 1970-01-01 and 2069-12-31 23:59:59, plus a
  // leap day, and the 254-byte address checks that the longest storable text comes back whole.
  const Case cases[] = {
      {'R', VAddressStatus::kWaiting, {true, true, false, false}, "<a@b.c>", kAccepted},
      {'P', VAddressStatus::kInactive, {}, "<>", Gmt(1970, 1, 1, 0, 0, 0)},
      {'R',
       VAddressStatus::kFailed,
       {false, false, true, true},
       "plain@host",
       Gmt(2069, 12, 31, 23, 59, 59)},
      {'R',
       VAddressStatus::kRelayed,
       {true, false, true, false},
       std::string(254, 'z'),
       Gmt(2024, 2, 29, 12, 0, 1)},
  };
  for (const Case& c : cases) {
    const auto line =
        FormTextEnvelope(c.marker, static_cast<int>(c.status), c.address, c.flags, c.time);
    ASSERT_TRUE(line.has_value()) << c.address;
    const auto read = ReadTextEnvelope(std::string_view(*line).substr(0, line->size() - 2));
    ASSERT_TRUE(read.has_value()) << *line;
    EXPECT_EQ(read->marker, c.marker);
    EXPECT_EQ(read->status, c.status);
    EXPECT_EQ(read->flags, c.flags);
    EXPECT_EQ(read->address, c.address);
    EXPECT_EQ(read->time, c.time);
    // FormTextEnvelope always writes "0000", so every fresh line reads back zero attempts.
    EXPECT_EQ(read->attempts, 0u);
  }
}

TEST(VEnvelopeTest, AnyFlagCharacterButUnderscoreCountsAsSet) {
  std::string line = ValidLine();
  // Bytes 34..37 are the flags; 'x' and '?' are neither a flag letter nor '_', yet they read as
  // set.
  line.replace(34, 4, "x_?_");
  const auto read = ReadTextEnvelope(line);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->flags, (addressOptions{true, false, true, false}));
}

TEST(VEnvelopeTest, EveryPrefixOfALineIsRefusedUntilItHoldsAnAddress) {
  const std::string line = ValidLine();
  for (std::size_t length = 0; length <= line.size(); ++length) {
    // A prefix is accepted only once it holds at least one address byte: length 39 is refused, 40
    // accepted.
    const bool expected = length > kTextHeaderAddressBodyOffset;
    EXPECT_EQ(ReadTextEnvelope(std::string_view(line).substr(0, length)).has_value(), expected)
        << "length " << length;
  }
}

TEST(VEnvelopeTest, InPlaceUpdateRewritesOnlyStatusAndTimeStamp) {
  struct Case {
    VAddressStatus status;
    std::uint32_t time;
    std::string expectedPrefix;
  };
  // The third case writes 'W' with the original time, which is what giving an address back
  // produces.
  const Case cases[] = {
      {VAddressStatus::kDelivered, Gmt(1998, 3, 6, 1, 2, 3), "R D 06-03-1998 01:02:03 0000 ____"},
      {VAddressStatus::kFailed, Gmt(1999, 12, 31, 23, 59, 58), "R E 31-12-1999 23:59:58 0000 ____"},
      {VAddressStatus::kWaiting, kAccepted, "R W 05-03-1998 14:07:09 0000 ____"},  // given back
  };
  // All four flags are set so that a rewrite reaching the blank at 33 or the flags would show in
  // the suffix comparison below.
  const std::string original =
      *FormTextEnvelope('R', 0, "<keep@me>", {true, true, true, true}, kAccepted);
  for (const Case& c : cases) {
    // The buffer is larger than needed because FormUpdatedEnvelope wants room for 34 bytes even
    // though it reports 33.
    std::array<char, 50> prefix{};
    const std::size_t length = FormUpdatedEnvelope(prefix, static_cast<int>(c.status), c.time);
    ASSERT_EQ(length, kUpdatedEnvelopeLength);
    std::string updated = original;
    updated.replace(0, length, prefix.data(), length);
    EXPECT_EQ(updated.substr(0, length), c.expectedPrefix);
    // Everything from the blank at offset 33 on, flags and address included, must be unchanged.
    EXPECT_EQ(updated.substr(length), original.substr(length)) << c.expectedPrefix;
    const auto read = ReadTextEnvelope(std::string_view(updated).substr(0, updated.size() - 2));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status, c.status);
    EXPECT_EQ(read->time, c.time);
    EXPECT_EQ(read->address, "<keep@me>");
  }
}

TEST(VEnvelopeTest, InPlaceUpdateNeedsThirtyFourBytes) {
  std::array<char, 34> buffer{};
  // A 33-byte span is refused although only 33 bytes count: the function needs a 34th byte of
  // room.
  EXPECT_EQ(FormUpdatedEnvelope(std::span<char>(buffer.data(), 33), 1, kAccepted), 0u);
  EXPECT_EQ(FormUpdatedEnvelope(buffer, 1, kAccepted), kUpdatedEnvelopeLength);
}

TEST(VEnvelopeTest, OptionLettersApplyInOrder) {
  struct Case {
    std::string letters;
    bool entire;
    bool trusted;
  };
  // Letters apply left to right, so "FH" ends cleared and "HF" set; 'x', 'Z' and '?' change
  // nothing.
  const Case cases[] = {
      {"", false, false},   {"H", false, false}, {"F", true, false}, {"FT", true, true},
      {"FH", false, false}, {"HF", true, false}, {"T", false, true}, {"xZ?T", false, true},
  };
  for (const Case& c : cases) {
    VEnvelopeOptions options;
    ReadOptionLetters(c.letters, options);
    EXPECT_EQ(options.onFaultReturnEntireMessage, c.entire) << c.letters;
    EXPECT_EQ(options.isTrusted, c.trusted) << c.letters;
  }
  // When the return choice is given, its letter comes before 'T'; with nullopt only 'T' is
  // written.
  EXPECT_EQ(FormOptionsLine(false, true), "O HT\r\n");
  EXPECT_EQ(FormOptionsLine(true, false), "O F\r\n");
  EXPECT_EQ(FormOptionsLine(std::nullopt, true), "O T\r\n");
}
