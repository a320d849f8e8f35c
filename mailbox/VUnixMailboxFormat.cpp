/*
 * Converts between message table entries and the text of separator lines: eight flag characters, a
 * 24-character GMT date, a 35-byte mod-sequence and keyword field, and the 48-byte tail ending in
 * a 12-digit UID. ComposeUnixSeparator writes these in order after the return path.
 * ReadSeparatorTail takes a line apart by counting back from its end and hands fixed slices to
 * ReadTextFlags, ReadUUCPDate and ReadSeparatorExt. Dates pass through a days-since-1970
 * conversion in each direction, and reading them uses a small cursor class over the text. The
 * functions keep no state between calls.
 */
#include "mailbox/VUnixMailboxFormat.h"

#include <algorithm>
#include <cstdio>

namespace {

// Sunday is index 0, so (days + 4) % 7 maps day 0 to index 4.
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the previous year, so a leap day falls at the
  // end of a counted year.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too; each era is 146097 days, which is 400 years with 97 leap
  // days.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from March 1. For 1998-03-05, month 3 gives (153*0+2)/5 = 0, plus day
  // 5 minus 1, which is 4.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // Traced for 1998-03-05: era 4, yearOfEra 398, dayOfEra 145370, and 4*146097 + 145370 - 719468 =
  // 10290. The date 1970-01-01 gives 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct VCivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil. For 10290: era 4, dayOfEra 145370, yearOfEra 398, dayOfYear 4, mp 0,
// giving 1998-03-05.
VCivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
  return {year, month, day};
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char LowerCase(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerCase(a[i]) != LowerCase(b[i])) {
      return false;
    }
  }
  return true;
}

// A small cursor over the date text.
class VDateScanner {
 public:
  explicit VDateScanner(std::string_view text) : text_(text) {}

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  std::string_view word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && ((text_[pos_] >= 'A' && text_[pos_] <= 'Z') ||
                                   (text_[pos_] >= 'a' && text_[pos_] <= 'z'))) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  // Reads at most maxDigits digits, so "1998" read with 2 gives 19 and leaves 98 for the next
  // call. Returns none, with the position unchanged, when no digit follows.
  std::optional<std::int64_t> number(std::size_t maxDigits) {
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size() && IsDigit(text_[pos_]) && digits < maxDigits) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    return value;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::size_t position() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<unsigned> MonthIndex(std::string_view name) {
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (SameLetters(name, kMonthNames[i])) {
      return static_cast<unsigned>(i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

// Position i of kBits pairs with flagMarkers[i], so kSeen lands at 0 as "S" and kDeleted at 4 as
// "1". Positions 5 to 7 stay "_", and any other bits are dropped.
std::array<char, kTextFlagsLength> SetTextFlags(messageFlags flags) {
  std::array<char, kTextFlagsLength> text{};
  text.fill('_');
  constexpr std::array<messageFlags, 5> kBits = {kSeen, kAnswered, kFlagged, kDraft, kDeleted};
  for (std::size_t i = 0; i < kBits.size(); ++i) {
    if ((flags & kBits[i]) != 0) {
      text[i] = flagMarkers[i];
    }
  }
  return text;
}

// A flag is set only when its own marker stands at its own position. Text shorter than five bytes
// reads only the positions it has.
messageFlags ReadTextFlags(std::string_view text) {
  constexpr std::array<messageFlags, 5> kBits = {kSeen, kAnswered, kFlagged, kDraft, kDeleted};
  messageFlags flags = 0;
  for (std::size_t i = 0; i < kBits.size() && i < text.size(); ++i) {
    if (text[i] == flagMarkers[i]) {
      flags = static_cast<messageFlags>(flags | kBits[i]);
    }
  }
  return flags;
}

// Example: 889106829 gives 10290 days and 50829 seconds. That is 1998-03-05, index (10290 + 4) % 7
// = 4 for Thu, and 14:07:09.
std::string FormatUUCPDate(std::uint32_t seconds) {
  const std::int64_t days = seconds / 86400;
  const std::uint32_t inDay = seconds % 86400;
  const VCivilDate date = CivilFromDays(days);
  // 1970-01-01 was a Thursday.
  const std::string_view dayName = kDayNames[static_cast<std::size_t>((days + 4) % 7)];
  const std::string_view monthName = kMonthNames[date.month - 1];
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3s %.3s %02u %02u:%02u:%02u %04u", dayName.data(),
                monthName.data(), date.day, inDay / 3600, inDay / 60 % 60, inDay % 60,
                static_cast<unsigned>(date.year));
  return std::string(buffer, kUUCPDateLength);
}

// Accepts blanks or tabs between fields, one-digit days and any letter case. Minutes and seconds
// may be left out.
std::uint32_t ReadUUCPDate(std::string_view text) {
  VDateScanner scan(text);
  scan.skipBlanks();
  // An optional day name comes first; a month name may follow it or stand alone.
  std::string_view name = scan.word();
  std::optional<unsigned> month = MonthIndex(name);
  // The first word was not a month, so it is taken as the day name, and the next word must be the
  // month.
  if (!month) {
    scan.skipBlanks();
    month = MonthIndex(scan.word());
  }
  if (!month) {
    return 0;
  }
  scan.skipBlanks();
  const std::optional<std::int64_t> day = scan.number(2);
  scan.skipBlanks();
  const std::optional<std::int64_t> hour = scan.number(2);
  // Minutes and seconds count as 0 unless a colon introduces them. A colon with no digits after it
  // leaves the value empty, and the date then reads as 0.
  std::optional<std::int64_t> minute = 0;
  std::optional<std::int64_t> second = 0;
  if (scan.take(':')) {
    minute = scan.number(2);
    if (scan.take(':')) {
      second = scan.number(2);
    }
  }
  scan.skipBlanks();
  const std::optional<std::int64_t> year = scan.number(4);
  // Only these ranges are checked: day 1 to 31, hour up to 23, minute up to 59, second up to 60,
  // and year from 1970.
  if (!day || !hour || !minute || !second || !year || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60 || *year < 1970) {
    return 0;
  }
  const std::int64_t total = DaysFromCivil(*year, *month, static_cast<unsigned>(*day)) * 86400 +
                             *hour * 3600 + *minute * 60 + *second;
  if (total < 0 || total > UINT32_MAX) {
    return 0;
  }
  return static_cast<std::uint32_t>(total);
}

// Order, as the readers count back through it: return path, a blank, the 35-byte extension field,
// then the 48-byte tail, whose first byte is the blank before the date.
std::string ComposeUnixSeparator(const messageElement& element, bool firstMessage,
                                 std::string_view returnPath) {
  std::string line;
  line.reserve(returnPath.size() + kSeparatorTailLength + 16);
  // The empty line goes in front of the separator, so the parser ends the previous message at the
  // start of that empty line.
  if (!firstMessage) {
    line += "\r\n";
  }
  line += tMessageSeparator;
  if (returnPath.empty()) {
    returnPath = tUnknownReturnPath;
  }
  for (const char c : returnPath) {
    line += (c == '\r' || c == '\n') ? ' ' : c;
  }
  line += ' ';
  line += FormatSeparatorExt(element.modSeq, element.keywords);
  line += ' ';
  line += FormatUUCPDate(element.internalDate);
  line += "; ";
  const std::array<char, kTextFlagsLength> flags = SetTextFlags(element.flags);
  line.append(flags.data(), flags.size());
  char uid[16];
  // A negative ID is written as 0. The parser then renumbers that message, because 0 is never
  // above its last UID.
  const std::int64_t value = element.theID < 0 ? 0 : element.theID;
  std::snprintf(uid, sizeof uid, " %012lld", static_cast<long long>(value));
  line += uid;
  line += "\r\n";
  return line;
}

std::optional<VSeparatorTail> ReadSeparatorTail(std::string_view lineEnd) {
  const std::size_t n = lineEnd.size();
  // Counting back from the end: a blank at n-48 before the date, ';' at n-23 and a blank at n-22
  // after it, and a blank at n-13 before the 12 UID bytes.
  if (n < kSeparatorTailLength || lineEnd[n - 48] != ' ' || lineEnd[n - 23] != ';' ||
      lineEnd[n - 22] != ' ' || lineEnd[n - 13] != ' ') {
    return std::nullopt;
  }
  VSeparatorTail tail;
  // The UID field: leading blanks and a sign allowed, then digits up to the line end.
  const std::string_view field = lineEnd.substr(n - 12);
  std::size_t pos = 0;
  while (pos < field.size() && field[pos] == ' ') {
    ++pos;
  }
  bool negative = false;
  if (pos < field.size() && (field[pos] == '+' || field[pos] == '-')) {
    negative = field[pos] == '-';
    ++pos;
  }
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; pos < field.size() && IsDigit(field[pos]); ++pos, ++digits) {
    value = value * 10 + (field[pos] - '0');
  }
  // A '-' sign, no digits, or a value above INT32_MAX such as 009999999999 leaves the UID empty.
  // The rest of the tail is still returned.
  if (digits > 0 && !negative && value <= INT32_MAX) {
    tail.uid = static_cast<std::int32_t>(value);
  }
  tail.flags = ReadTextFlags(lineEnd.substr(n - kFlagsBeforeLineEnd, 5));
  // The date is not checked for readability here: an unreadable date gives internalDate 0, and the
  // tail is still returned.
  tail.internalDate = ReadUUCPDate(lineEnd.substr(n - 47, kUUCPDateLength));
  // The field needs a blank in front: "From " and at least one character of return path.
  if (n > kExtBeforeLineEnd && lineEnd[n - kExtBeforeLineEnd - 1] == ' ') {
    tail.ext = ReadSeparatorExt(lineEnd.substr(n - kExtBeforeLineEnd, kSeparatorExtLength));
  }
  return tail;
}

// The mod-sequence is capped at 16 decimal digits, and 64-bit keywords always give 16 lowercase
// hex digits, so the field is always 35 bytes.
std::string FormatSeparatorExt(std::uint64_t modSeq, messageKeywords keywords) {
  char field[kSeparatorExtLength + 1];
  std::snprintf(field, sizeof field, "M%016llu K%016llx",
                static_cast<unsigned long long>(std::min(modSeq, kLargestStoredModSeq)),
                static_cast<unsigned long long>(keywords));
  return std::string(field, kSeparatorExtLength);
}

std::optional<VSeparatorExt> ReadSeparatorExt(std::string_view field) {
  if (field.size() != kSeparatorExtLength || field[0] != 'M' || field[17] != ' ' ||
      field[18] != 'K') {
    return std::nullopt;
  }
  VSeparatorExt ext;
  ext.modSeq = 0;
  for (std::size_t i = 1; i < 17; ++i) {
    if (!IsDigit(field[i])) {
      return std::nullopt;
    }
    ext.modSeq = ext.modSeq * 10 + static_cast<std::uint64_t>(field[i] - '0');
  }
  // Only lowercase hex is accepted, matching what FormatSeparatorExt writes. Sixteen 4-bit shifts
  // fill all 64 keyword bits.
  for (std::size_t i = 19; i < kSeparatorExtLength; ++i) {
    const char c = field[i];
    std::uint64_t digit = 0;
    if (IsDigit(c)) {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    ext.keywords = (ext.keywords << 4) | digit;
  }
  // 0 is no mod-sequence a message may have (UNCHANGEDSINCE 0 must always fail).
  ext.modSeq = std::max<std::uint64_t>(ext.modSeq, 1);
  return ext;
}
