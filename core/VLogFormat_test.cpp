/*
 * Tests for FormatLogLine, FormatLogFileName and ParseLogFileName. A shared table of directive
 * cases is checked twice: first as whole messages after a fixed prefix, then with padding placed
 * in front so the line hits the limit at every point inside each directive's output. Other tests
 * cover the prefix defaults and the time wrap, overlong names, file name dates in local time,
 * which names are accepted, and format-then-parse round trips.
 */
#include "core/VLogFormat.h"

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 10:05:07.09, level 3, source "SMTP", line name "[1.2.3.4]".
constexpr std::int64_t kTenFiveSeven = 10 * 3600 + 5 * 60 + 7;
// The hundredths value 9 prints as ".09". The prefix is 30 bytes long, and the cut test relies on
// that length.
constexpr char kPrefix[] = "10:05:07.09 3 SMTP([1.2.3.4]) ";

// The vector turns into the span that FormatLogLine takes. Its VLogArgs hold views only, so texts
// must outlive the call.
std::string Format(std::string_view format, std::vector<VLogArg> args, const char* source = "SMTP",
                   const char* lineName = "[1.2.3.4]") {
  VLogLineBuffer buffer;
  const std::size_t length =
      FormatLogLine(buffer, kTenFiveSeven, 9, source, lineName, 3, format, args);
  return std::string(buffer.data(), length);
}

struct DirectiveCase {
  const char* format;
  std::vector<VLogArg> args;
  std::string expected;  // the message, without prefix and CR LF
};

const std::string kOwnedText = "from string";  // VLogArg keeps a view: the text must outlive it
// Each byte is escaped by itself: CR, LF and TAB use letters, while 7 and 200 become \007 and
// \200.
const unsigned char kBinary[] = {'a', '\r', '\n', '\t', 7, 200, 'z'};
const unsigned char kHexBytes[] = {0x00, 0xAB, 0x7F};

std::vector<DirectiveCase> DirectiveCases() {
  return {
      {"plain text", {}, "plain text"},
      {"%s!", {"abc"}, "abc!"},
      {"%s!", {static_cast<const char*>(nullptr)}, "!"},
      {"%s", {kOwnedText}, "from string"},
      {"<%S>", {"x"}, "<(x)>"},
      {"<%S>", {static_cast<const char*>(nullptr)}, "<>"},
      {"%p", {VLogBytes{kBinary, sizeof kBinary}}, "a\\r\\n\\t\\007\\200z"},
      {"%P", {VLogBytes{kHexBytes, sizeof kHexBytes}}, " 00 AB 7F"},
      {"%d", {-42}, "-42"},
      {"%d", {INT32_MIN}, "-2147483648"},
      {"%d", {std::uint16_t{65535}}, "65535"},
      {"%u", {4000000000u}, "4000000000"},
      {"%x", {255}, "ff"},
      {"%f", {42}, "[42]"},
      {"%c%c", {'A', '\t'}, "A\\t"},
      {"%e", {2}, "Error Code=2"},
      {"%E", {-1}, "Error Code=-1"},
      {"%i", {std::uint32_t{0x7F000001}}, "[127.0.0.1]"},
      {"%i", {std::uint32_t{0xC0A80AFF}}, "[192.168.10.255]"},
      {"%i", {"2001:db8::1"}, "[2001:db8::1]"},
      {"%i", {"\r"}, "[\\r]"},
      {"100%%", {}, "100%"},
      {"<%A%M%R%a%r>", {}, "<>"},
      {"%q%d", {5}, "?5"},
      {"line\nbreak\r", {}, "line\\nbreak\\r"},
      {"%d and %s", {}, " and "},
      {"%d", {"text"}, "?"},
      {"%s", {7}, "7"},
      {"end%", {}, "end?"},
  };
}

TEST(VLogFormatTest, DirectivesProduceTheirOutput) {
  for (const DirectiveCase& c : DirectiveCases()) {
    EXPECT_EQ(Format(c.format, c.args), kPrefix + c.expected + "\r\n") << "format: " << c.format;
  }
}

TEST(VLogFormatTest, PrefixDefaultsAndTimeOfDay) {
  struct Case {
    std::int64_t secondsIntoDay;
    int hundredths;
    const char* source;
    const char* lineName;
    int level;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, nullptr, nullptr, 0, "00:00:00.00 0 SYSTEM x\r\n"},
      {86399, 99, "POP", nullptr, 5, "23:59:59.99 5 POP x\r\n"},
      {86400 + 3600 + 61, 5, "IMAP-00012", "[10.0.0.1]", 4,
       "01:01:01.05 4 IMAP-00012([10.0.0.1]) x\r\n"},
      {-60, 0, nullptr, nullptr, 2, "23:59:00.00 2 SYSTEM x\r\n"},
      {0, 0, nullptr, "", 1, "00:00:00.00 1 SYSTEM() x\r\n"},
  };
  for (const Case& c : cases) {
    VLogLineBuffer buffer;
    const std::size_t length = FormatLogLine(buffer, c.secondsIntoDay, c.hundredths, c.source,
                                             c.lineName, c.level, "x", {});
    EXPECT_EQ(std::string(buffer.data(), length), c.expected) << "seconds " << c.secondsIntoDay;
  }
}

// A line brought near the limit by earlier text must be cut exactly at the limit, whatever
// directive comes next: the cut line is the uncut line's first kLogLineLimit bytes.
TEST(VLogFormatTest, EveryDirectiveIsCutAtTheLimit) {
  const std::string prefix = kPrefix;
  for (const DirectiveCase& c : DirectiveCases()) {
    // With a 30-byte prefix, the padding runs from 145 to 172. The first value leaves 25 bytes of
    // room, and the last overfills the line by 2 bytes before the directive even starts.
    for (std::size_t padding = kLogLineLimit - prefix.size() - 25;
         padding <= kLogLineLimit - prefix.size() + 2; ++padding) {
      const std::string pad(padding, 'x');
      // The leading "%s" in the format consumes the padding, so the case's own arguments follow in
      // their usual order.
      std::vector<VLogArg> args{VLogArg(pad)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const std::string line = Format(std::string("%s") + c.format, args);
      const std::string full = prefix + pad + c.expected;

      SCOPED_TRACE(std::string("format: ") + c.format + ", padding " + std::to_string(padding));
      ASSERT_GE(line.size(), 2u);
      EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
      const std::string body = line.substr(0, line.size() - 2);
      EXPECT_LE(body.size(), kLogLineLimit);
      // The body must be the start of the uncut line, which also checks that partly written
      // escapes and numbers are correct as far as they go.
      EXPECT_EQ(full.compare(0, body.size(), body), 0) << body;
      if (std::string_view(c.format) == "%P") {
        // The hex dump stops early, but only at a whole " XX" group.
        const std::size_t start = prefix.size() + pad.size();
        EXPECT_EQ((body.size() > start ? body.size() - start : 0) % 3, 0u);
      } else {
        // Every other directive writes until the limit exactly, so the only lengths allowed are
        // the full line or kLogLineLimit bytes.
        EXPECT_EQ(body.size(), std::min(full.size(), kLogLineLimit));
      }
    }
  }
}

TEST(VLogFormatTest, OverlongSourceAndLineNameAreCutToo) {
  const std::string longName(300, 'n');
  const std::array<VLogArg, 1> args{VLogArg(5)};
  for (bool inSource : {true, false}) {
    VLogLineBuffer buffer;
    const std::size_t length =
        FormatLogLine(buffer, 0, 0, inSource ? longName.c_str() : "SMTP",
                      inSource ? nullptr : longName.c_str(), 1, "message %d", args);
    const std::string line(buffer.data(), length);
    EXPECT_EQ(line.size(), kLogLineLimit + 2) << (inSource ? "source" : "line name");
    EXPECT_EQ(line.substr(kLogLineLimit), "\r\n");
    EXPECT_EQ(line.find("message"), std::string::npos);
  }
}

TEST(VLogFormatTest, FileNamesUseTheLocalDateAndOptionalTime) {
  struct Case {
    std::int64_t gmtSeconds;
    std::int32_t timeDelta;
    bool withTime;
    std::string expected;
  };
  const std::int64_t july15at10 = 900496800;  // 1998-07-15 10:00:00 GMT
  const Case cases[] = {
      {july15at10, 0, false, "1998-07-15"},
      {july15at10, 0, true, "1998-07-15_10:00"},
      {july15at10 + 59, 7200, true, "1998-07-15_12:00"},
      {july15at10, -36001, true, "1998-07-14_23:59"},
      {915148740, 60, false, "1999-01-01"},  // 1998-12-31 23:59 GMT
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogFileName(c.gmtSeconds, c.timeDelta, c.withTime), c.expected)
        << c.gmtSeconds << " delta " << c.timeDelta;
  }
}

TEST(VLogFormatTest, ParsesValidLogFileNamesOnly) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"1998-07-15", true},
      {"1998-07-15_10:00", true},
      {" 1998- 7- 5", true},
      {"2000-02-29", true},
      {"2069-12-31_23:59", true},
      {"1970-01-01", true},
      {"1998-02-29", false},
      {"1969-12-31", false},
      {"2070-01-01", false},
      {"1998-13-01", false},
      {"1998-04-31", false},
      {"1998-07-00", false},
      {"1998-07-15_24:00", false},
      {"1998-07-15_10:60", false},
      {"1998-07-15_", false},
      {"1998-07-15_10", false},
      {"1998-07-15x", false},
      {"1998-07", false},
      {"", false},
      {"notes", false},
      {"-1998-07-15", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLogFileName(c.name).has_value(), c.valid) << "name: \"" << c.name << '"';
  }
}

TEST(VLogFormatTest, ParsedNameGivesTheStartOfItsMinute) {
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{900496800 + 3599},
                         std::int64_t{951782400 + 86399}, std::int64_t{3155759999}}) {
    for (bool withTime : {false, true}) {
      const std::optional<std::int64_t> parsed =
          ParseLogFileName(FormatLogFileName(t, 0, withTime));
      ASSERT_TRUE(parsed.has_value()) << t;
      // The delta is 0, so local time is GMT. With a time, the parsed value is the start of the
      // minute; without one, it is the start of the day.
      EXPECT_EQ(*parsed, withTime ? t - t % 60 : t - t % 86400) << t;
    }
  }
}

}  // namespace
