/*
 * Writes 32-bit GMT seconds as RFC 822, mailbox-separator (UUCP), IMAP and short date texts, and
 * reads the first three forms back. Writers shift the seconds through Broken, break them down, and
 * append the fields to the caller's buffer. Readers walk the text with a DateScanner, collect day,
 * month, year, time and zone, then hand them to Finish, which checks the values and converts local
 * time to GMT. Each reader returns 0 for any text it refuses, so the epoch itself never comes
 * back. The Date and Message-ID header builders write complete CRLF-ended lines.
 */
#include "queue/VRFC822.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/VUtilities_Number.h"
#include "core/VUtilities_Text.h"
#include "core/VUtilities_Time.h"

namespace {

// Time-zone names a peer may still send instead of a numeric offset, with their hours.
constexpr std::array<std::string_view, 12> kZoneNames = {"GMT", "MET", "MSK", "MDK", "EST", "CST",
                                                         "MST", "PST", "EDT", "CDT", "MDT", "PDT"};
// Parallel to kZoneNames and in hours east of GMT. For example, "EDT" is at index 8, so it gives
// -4, which zoneMinutes turns into -240.
constexpr std::array<int, 12> kZoneShifts = {0, 1, 3, 4, -5, -6, -7, -8, -4, -5, -6, -7};

// Kept in 64 bits so that a sum with a shift can be compared against it before any narrowing.
constexpr std::int64_t kMaxTime = std::numeric_limits<std::uint32_t>::max();

// The broken-down time of gmtSeconds + shift; a shift that would leave the 32-bit range
// (only possible within hours of its ends) stops at the range's end instead of wrapping.
dateTimeRecord Broken(std::uint32_t gmtSeconds, std::int32_t shift) {
  // Widened first so that a negative shift below zero, or a sum past the 32-bit maximum, is seen
  // rather than wrapped.
  std::int64_t t = static_cast<std::int64_t>(gmtSeconds) + shift;
  if (t < 0) {
    t = 0;
  } else if (t > kMaxTime) {
    t = kMaxTime;
  }
  dateTimeRecord record;
  DateToRec(static_cast<std::uint32_t>(t), record);
  return record;
}

void PutTwoDigits(std::string& buffer, int value) {
  // Zero-padded to two places; day 5 is written as "05" in the tests.
  PutFixedNumberIntoBuffer(buffer, static_cast<std::uint32_t>(value), 2);
}

std::string_view DayName(const dateTimeRecord& r) {
  // The modulo keeps an out-of-range weekday from reading past the table.
  return kDayNames[static_cast<std::size_t>(r.weekday) % kDayNames.size()];
}
std::string_view MonthName(const dateTimeRecord& r) {
  return kMonthNames[static_cast<std::size_t>(r.month) % kMonthNames.size()];
}

void PutTimeOfDay(std::string& buffer, const dateTimeRecord& r) {
  PutTwoDigits(buffer, r.hour);
  buffer.push_back(':');
  PutTwoDigits(buffer, r.minute);
  buffer.push_back(':');
  PutTwoDigits(buffer, r.second);
}

// A cursor over a date text. Every reader fails as a whole, so a step only reports whether
// it succeeded and the reader gives up at the first false.
class DateScanner {
 public:
  // Holds a view, so the scanned text must outlive the scanner. Each step shortens rest_ by what
  // it consumed.
  explicit DateScanner(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }
  void skipBlanks() {
    while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t')) {
      rest_.remove_prefix(1);
    }
  }
  bool expect(char c) {
    // Consumes the character only on a match, so a failed check leaves the cursor where it was.
    if (rest_.empty() || rest_.front() != c) {
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }
  bool peek(char c) const { return !rest_.empty() && rest_.front() == c; }
  // A three-letter name from `table`, consumed when found; table.size() when none.
  std::size_t name(std::span<const std::string_view> table) {
    // Only a match removes its three letters, so a miss lets the caller try another field at the
    // same place.
    const std::size_t index = InKeys(rest_, table);
    if (index < table.size()) {
      rest_.remove_prefix(3);
    }
    return index;
  }
  // A number after optional blanks and sign; false when it cannot be a date field.
  bool number(std::int64_t& value) {
    skipBlanks();
    // Bounded to the 16-bit range of the record's fields. An endless digit run such as
    // "99999999999999999999" therefore fails here instead of being cast.
    value = ReadNumberFromString(rest_);
    return value >= std::numeric_limits<std::int16_t>::min() &&
           value <= std::numeric_limits<std::int16_t>::max();
  }
  // hour ':' minute ':' second
  bool timeOfDay(dateTimeRecord& r) {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    // Short-circuits at the first failing step: "14:07" fails at the second colon. The range of
    // each field is left to RecToDate in Finish.
    if (!number(hour) || !expect(':') || !number(minute) || !expect(':') || !number(second)) {
      return false;
    }
    r.hour = static_cast<std::int16_t>(hour);
    r.minute = static_cast<std::int16_t>(minute);
    r.second = static_cast<std::int16_t>(second);
    return true;
  }
  // "+HHMM" / "-HHMM" in minutes east of GMT; with `names`, also a zone name. 0 otherwise.
  std::int64_t zoneMinutes(bool names) {
    skipBlanks();
    if (peek('+') || peek('-')) {
      // The sign is read before it is removed from the cursor.
      const bool west = peek('-');
      rest_.remove_prefix(1);
      const std::int64_t hhmm = ReadNumberFromString(rest_);
      // No zone has more than four digits; a longer number (or a second sign) counts as
      // GMT, like a missing zone, so that it cannot overflow the shift below.
      const std::int64_t magnitude = hhmm < 0 || hhmm > 9999 ? 0 : hhmm;
      // Minutes over 59 wrap. For example, "+0130" gives 130, which becomes 1*60 + 30 = 90, and
      // "-0500" gives -300.
      const std::int64_t minutes = magnitude / 100 * 60 + magnitude % 100 % 60;
      return west ? -minutes : minutes;
    }
    // IMAP reads pass false, so only numeric zones are accepted there.
    if (names) {
      const std::size_t index = name(kZoneNames);
      if (index < kZoneNames.size()) {
        return kZoneShifts[index] * 60;
      }
    }
    // No recognised zone counts as GMT.
    return 0;
  }

 private:
  std::string_view rest_;
};

// Two-digit years: below 50 is this century, the rest the last one.
std::int64_t FullYear(std::int64_t year) {
  // For example, 49 becomes 2049 and 70 becomes 1970, while 50 becomes 1950, which Finish then
  // refuses.
  if (year >= 0 && year < 50) {
    return year + 2000;
  }
  if (year >= 50 && year < 100) {
    return year + 1900;
  }
  return year;
}

// Checks and converts the fields; 0 for an invalid date or one outside the 32-bit range
// once the zone is taken off.
std::uint32_t Finish(dateTimeRecord r, std::int64_t day, std::size_t month, std::int64_t year,
                     std::int64_t zoneMinutes) {
  year = FullYear(year);
  // Only coarse bounds are checked here. Whether the day exists in that month, such as 29 Feb
  // 1998, is for RecToDate.
  if (day < 1 || day > 31 || month >= kMonthNames.size() || year < 1970 || year > 2069) {
    return 0;
  }
  // Days are held zero-based, and the writers add one back.
  r.day = static_cast<std::int16_t>(day - 1);
  r.month = static_cast<std::int16_t>(month);
  r.year = static_cast<std::int16_t>(year);
  std::uint32_t local = 0;
  if (!RecToDate(r, local)) {
    return 0;
  }
  // The local time is ahead by the zone, so it is subtracted. For example, 14:07:09 +0300 loses
  // 180*60 seconds and becomes 11:07:09 GMT.
  const std::int64_t gmt = static_cast<std::int64_t>(local) - zoneMinutes * 60;
  // Zero and below are refused, so 01 Jan 1970 00:00:00 +0100 gives 0, the same value as any other
  // refusal.
  return gmt > 0 && gmt <= kMaxTime ? static_cast<std::uint32_t>(gmt) : 0;
}

}  // namespace

// Case-insensitive on the first three characters only, so "dec 1998" matches. Text shorter than
// three characters, or no match, returns table.size().
std::size_t InKeys(std::string_view text, std::span<const std::string_view> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (text.size() >= 3 && table[i].size() == 3 && CmpStringsNoCase(text, table[i], 3)) {
      return i;
    }
  }
  return table.size();
}

void PutTimeZoneInBuffer(std::int32_t seconds, std::string& buffer) {
  // Computed in 64 bits so that negating the smallest int32 cannot overflow. Leftover seconds are
  // dropped, so -3599 gives "-0059".
  const std::int64_t magnitude = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  buffer.push_back(seconds < 0 ? '-' : '+');
  PutTwoDigits(buffer, static_cast<int>(magnitude / 3600 % 100));
  PutTwoDigits(buffer, static_cast<int>(magnitude / 60 % 60));
}

// Prints the local time, gmtSeconds plus shift, followed by the shift as a zone. The text is
// appended to whatever the buffer already holds.
void PutRFCDateInBuffer(std::uint32_t gmtSeconds, std::int32_t shift, std::string& buffer) {
  const dateTimeRecord r = Broken(gmtSeconds, shift);
  buffer.append(DayName(r)).append(", ");
  PutTwoDigits(buffer, r.day + 1);
  buffer.append(" ").append(MonthName(r)).append(" ");
  PutFixedNumberIntoBuffer(buffer, static_cast<std::uint32_t>(r.year), 4);
  buffer.push_back(' ');
  PutTimeOfDay(buffer, r);
  buffer.push_back(' ');
  PutTimeZoneInBuffer(shift, buffer);
}

// The seconds are printed with no zone, so a caller wanting local time passes it already shifted.
void PutUUCPDateInBuffer(std::uint32_t seconds, std::string& buffer) {
  const dateTimeRecord r = Broken(seconds, 0);
  buffer.append(DayName(r)).append(" ").append(MonthName(r)).append(" ");
  PutTwoDigits(buffer, r.day + 1);
  buffer.push_back(' ');
  PutTimeOfDay(buffer, r);
  buffer.push_back(' ');
  PutFixedNumberIntoBuffer(buffer, static_cast<std::uint32_t>(r.year), 4);
}

void PutIMAPDateInBuffer(std::uint32_t gmtSeconds, std::int32_t shift, std::string& buffer) {
  const dateTimeRecord r = Broken(gmtSeconds, shift);
  buffer.push_back('"');
  PutTwoDigits(buffer, r.day + 1);
  buffer.append("-").append(MonthName(r)).append("-");
  PutFixedNumberIntoBuffer(buffer, static_cast<std::uint32_t>(r.year), 4);
  buffer.push_back(' ');
  PutTimeOfDay(buffer, r);
  buffer.push_back(' ');
  PutTimeZoneInBuffer(shift, buffer);
  buffer.push_back('"');
}

// The one-day window is measured between unshifted GMT seconds and now. It is inclusive, so
// exactly 86400 seconds away still shows the time only.
void PutShortDateTimeInBuffer(std::uint32_t gmtSeconds, std::int32_t shift, std::uint32_t now,
                              std::string& buffer) {
  const dateTimeRecord r = Broken(gmtSeconds, shift);
  const std::int64_t distance = static_cast<std::int64_t>(gmtSeconds) - now;
  if (distance >= -86400 && distance <= 86400) {
    PutTimeOfDay(buffer, r);
    return;
  }
  PutTwoDigits(buffer, r.day + 1);
  buffer.append("-").append(MonthName(r)).append("-");
  // Only the last two digits of the year are kept, so 1998 gives "98".
  PutTwoDigits(buffer, r.year % 100);
}

std::uint32_t ReadRFCDateFromBuffer(std::string_view text) {
  std::int32_t zoneMinutes = 0;
  // The zone is read but discarded here.
  return ReadRFCDateAndZone(text, zoneMinutes);
}

std::uint32_t ReadRFCDateAndZone(std::string_view text, std::int32_t& zoneMinutes) {
  DateScanner scan(text);
  scan.skipBlanks();
  // The day name is optional, and so is the comma after it, because the result of expect is
  // ignored.
  if (scan.name(kDayNames) < kDayNames.size()) {
    scan.skipBlanks();
    scan.expect(',');
    scan.skipBlanks();
  }
  std::int64_t day = 0;
  std::int64_t year = 0;
  dateTimeRecord r;
  if (!scan.number(day)) {
    return 0;
  }
  scan.skipBlanks();
  const std::size_t month = scan.name(kMonthNames);
  if (month >= kMonthNames.size() || !scan.number(year) || !scan.timeOfDay(r)) {
    return 0;
  }
  // The value fits in 32 bits, because zoneMinutes caps it at 9999 as HHMM.
  zoneMinutes = static_cast<std::int32_t>(scan.zoneMinutes(true));
  return Finish(r, day, month, year, zoneMinutes);
}

std::uint32_t ReadUUCPDateFromBuffer(std::string_view text) {
  DateScanner scan(text);
  scan.skipBlanks();
  if (scan.name(kDayNames) < kDayNames.size()) {
    scan.skipBlanks();
  }
  const std::size_t month = scan.name(kMonthNames);
  std::int64_t day = 0;
  std::int64_t year = 0;
  dateTimeRecord r;
  // This order is month, day, time of day, then year, matching what PutUUCPDateInBuffer writes.
  if (month >= kMonthNames.size() || !scan.number(day) || !scan.timeOfDay(r) ||
      !scan.number(year)) {
    return 0;
  }
  return Finish(r, day, month, year, 0);
}

std::uint32_t ReadIMAPDateFromBuffer(std::string_view text) {
  DateScanner scan(text);
  scan.skipBlanks();
  std::int64_t day = 0;
  if (!scan.number(day) || !scan.expect('-')) {
    return 0;
  }
  // A month number 1 to 12 is also accepted, so "05-3-1998" gives index 2.
  std::size_t month = scan.name(kMonthNames);
  if (month >= kMonthNames.size()) {
    std::int64_t monthNumber = 0;
    if (!scan.number(monthNumber) || monthNumber < 1 || monthNumber > 12) {
      return 0;
    }
    month = static_cast<std::size_t>(monthNumber - 1);
  }
  std::int64_t year = 0;
  if (!scan.expect('-') || !scan.number(year)) {
    return 0;
  }
  scan.skipBlanks();
  dateTimeRecord r;  // midnight when the text ends with the date
  std::int64_t zone = 0;
  // After the date, the text either ends or holds a full time. "05-Mar-1998 x" is refused.
  if (!scan.atEnd()) {
    if (!scan.timeOfDay(r)) {
      return 0;
    }
    zone = scan.zoneMinutes(false);
  }
  return Finish(r, day, month, year, zone);
}

std::string ComposeDateHeader(std::uint32_t gmtSeconds, std::int32_t shift) {
  std::string header = "Date: ";
  PutRFCDateInBuffer(gmtSeconds, shift, header);
  header.append("\r\n");
  return header;
}

std::string ComposeMessageIDHeader(std::uint64_t number, std::string_view domain) {
  constexpr std::size_t kDigits = 12;
  // Keeps the low twelve digits and left-pads them with zeros. For example, 10001 gives
  // 000000010001, and 1234567890123456 gives 567890123456.
  const std::string digits = std::to_string(number % 1000000000000ULL);
  std::string header = "Message-ID: <auto-";
  header.append(kDigits - digits.size(), '0').append(digits);
  header.append("@").append(domain).append(">\r\n");
  return header;
}
