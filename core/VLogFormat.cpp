/*
 * Builds log lines and log file names from values the caller passes in. FormatLogLine writes the
 * time, level, source and line name through PutPrefix, then walks the format, escaping plain bytes
 * and handing each directive letter to PutDirective. PutDirective takes arguments one at a time
 * from a counter shared with FormatLogLine. Every byte goes through VLineWriter, which drops
 * anything past kLogLineLimit and then appends CR LF. FormatLogFileName and ParseLogFileName
 * convert between local seconds and "YYYY-MM-DD[_HH:MM]" through DateToRec and RecToDate.
 */
#include "core/VLogFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/VUtilities_Time.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
// %P writes three bytes per input byte and stops once the line holds more than this.
constexpr std::size_t kHexDumpStop = 196;
constexpr std::int64_t kSecondsPerDay = 86400;

// Appends to the line buffer, checking the room before every single byte: peer text can bring
// a line up to the limit right before a number or an address.
class VLineWriter {
 public:
  explicit VLineWriter(VLogLineBuffer& out) : out_(out) {}

  // Every put checks this, so size_ stays at or below kLogLineLimit until finish; the buffer's
  // three spare bytes then hold CR LF.
  bool room() const { return size_ < kLogLineLimit; }
  std::size_t size() const { return size_; }

  void put(char c) {
    if (room()) {
      out_[size_++] = c;
    }
  }
  void putRaw(std::string_view text) {
    for (char c : text) {
      put(c);
    }
  }
  // An escape sequence can be cut partway at the limit, for example only "\" of "\r", so a cut
  // line is always the first bytes of the uncut line. Examples: byte 7 gives "\007", byte 200
  // gives "\200".
  void putEscaped(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126) {
      put(c);
      return;
    }
    put('\\');
    switch (byte) {
      case '\r':
        put('r');
        break;
      case '\n':
        put('n');
        break;
      case '\t':
        put('t');
        break;
      default:
        put(static_cast<char>('0' + byte / 100));
        put(static_cast<char>('0' + byte / 10 % 10));
        put(static_cast<char>('0' + byte % 10));
        break;
    }
  }
  void putEscaped(std::string_view text) {
    for (char c : text) {
      if (!room()) {
        return;
      }
      putEscaped(c);
    }
  }
  // Digits are collected least significant first and then written in reverse; 24 slots hold the 20
  // decimal digits of the largest 64-bit value. Base 10 uses only "0" to "9", so either table
  // works. Example: 255 in base 16 with kHexLower gives "ff".
  void putUnsigned(std::uint64_t value, unsigned base = 10, const char* digits = kHexUpper) {
    char reversed[24];
    std::size_t count = 0;
    do {
      reversed[count++] = digits[value % base];
      value /= base;
    } while (value != 0);
    while (count > 0) {
      put(reversed[--count]);
    }
  }
  void putSigned(std::int64_t value) {
    if (value < 0) {
      put('-');
      // Negating in unsigned arithmetic keeps INT64_MIN from overflowing, and INT32_MIN still
      // prints as -2147483648.
      putUnsigned(0 - static_cast<std::uint64_t>(value));
    } else {
      putUnsigned(static_cast<std::uint64_t>(value));
    }
  }
  // Only the last two decimal digits are written, so 123 gives "23" and the time prefix keeps a
  // fixed width.
  void putTwoDigits(std::int64_t value) {
    put(static_cast<char>('0' + value / 10 % 10));
    put(static_cast<char>('0' + value % 10));
  }
  void putHexDump(std::string_view bytes) {
    for (char c : bytes) {
      // A group is started only while size_ is at most 196, so its three bytes end by 199 and are
      // never cut by the limit. A dump therefore always ends at a whole " XX" group.
      if (size_ > kHexDumpStop) {
        return;
      }
      const auto byte = static_cast<unsigned char>(c);
      put(' ');
      put(kHexUpper[byte >> 4]);
      put(kHexUpper[byte & 0x0F]);
    }
  }
  // Lets the CR LF go in after a full line.
  std::size_t finish() {
    // No room check here: size_ is at most kLogLineLimit, and the buffer has three more bytes.
    out_[size_++] = '\r';
    out_[size_++] = '\n';
    return size_;
  }

 private:
  VLogLineBuffer& out_;
  std::size_t size_ = 0;
};

void PutTimeOfDay(VLineWriter& writer, std::int64_t secondsIntoDay, int hundredths) {
  if (secondsIntoDay < 0) {
    // A clock set back before the day start: show the time of day anyway.
    secondsIntoDay = secondsIntoDay % kSecondsPerDay + kSecondsPerDay;
  }
  std::int64_t hours = secondsIntoDay / 3600;
  // Only one day is removed: 86400 + 3661 gives hour 25, printed as 01.
  if (hours >= 24) {
    hours -= 24;
  }
  writer.putTwoDigits(hours);
  writer.put(':');
  writer.putTwoDigits(secondsIntoDay / 60 % 60);
  writer.put(':');
  writer.putTwoDigits(secondsIntoDay % 60);
  writer.put('.');
  writer.putTwoDigits(std::clamp(hundredths, 0, 99));
}

void PutPrefix(VLineWriter& writer, std::int64_t secondsIntoDay, int hundredths, const char* source,
               const char* lineName, int level) {
  PutTimeOfDay(writer, secondsIntoDay, hundredths);
  writer.put(' ');
  // Clamping to one digit keeps the level at column 12 of every line, since the time is always 11
  // characters; FilterLogLines reads the level there.
  writer.put(static_cast<char>('0' + std::clamp(level, 0, 9)));
  writer.put(' ');
  writer.putEscaped(source != nullptr ? std::string_view(source) : std::string_view("SYSTEM"));
  if (lineName != nullptr) {
    writer.put('(');
    writer.putEscaped(lineName);
    writer.put(')');
  }
  writer.put(' ');
}

// A null argument means the arguments have run out, and nothing is printed. A text argument prints
// "?" in place of a number.
void PutNumberOrMark(VLineWriter& writer, const VLogArg* arg) {
  if (arg == nullptr) {
    return;
  }
  if (arg->isNumber()) {
    writer.putSigned(arg->asSigned());
  } else {
    writer.put('?');
  }
}

// One directive (the letter after "%"); `next` hands out the arguments in order.
template <typename Next>
void PutDirective(VLineWriter& writer, char directive, Next next) {
  switch (directive) {
    case 's': {
      const VLogArg* arg = next();
      // A number given to %s prints as signed decimal instead of being rejected.
      if (arg != nullptr && arg->isNumber()) {
        writer.putSigned(arg->asSigned());
      } else if (arg != nullptr) {
        writer.putEscaped(arg->asText());
      }
      break;
    }
    case 'S': {
      const VLogArg* arg = next();
      // A null text prints nothing at all, including the parentheses; an empty non-null text
      // prints "()".
      if (arg != nullptr && !arg->isNumber() && !arg->isNull()) {
        writer.put('(');
        writer.putEscaped(arg->asText());
        writer.put(')');
      }
      break;
    }
    case 'p':
    case 'P': {
      const VLogArg* arg = next();
      if (arg == nullptr || arg->isNumber()) {
        break;
      }
      if (directive == 'p') {
        writer.putEscaped(arg->asText());
      } else {
        writer.putHexDump(arg->asText());
      }
      break;
    }
    case 'd':
      PutNumberOrMark(writer, next());
      break;
    case 'u':
    case 'x': {
      const VLogArg* arg = next();
      if (arg != nullptr && arg->isNumber()) {
        writer.putUnsigned(arg->asUnsigned(), directive == 'u' ? 10 : 16, kHexLower);
      } else if (arg != nullptr) {
        writer.put('?');
      }
      break;
    }
    case 'f':
      writer.put('[');
      PutNumberOrMark(writer, next());
      writer.put(']');
      break;
    case 'e':
    case 'E':
      writer.putRaw("Error Code=");
      PutNumberOrMark(writer, next());
      break;
    case 'c': {
      const VLogArg* arg = next();
      if (arg != nullptr && arg->isNumber()) {
        // A number gives its low byte, and a text gives its first byte. An empty text prints
        // nothing, but it still uses up its argument.
        writer.putEscaped(static_cast<char>(arg->asUnsigned() & 0xFF));
      } else if (arg != nullptr && !arg->asText().empty()) {
        writer.putEscaped(arg->asText().front());
      }
      break;
    }
    case 'i': {
      const VLogArg* arg = next();
      // A text argument is printed as given, inside brackets and escaped, so "\r" gives "[\r]".
      if (arg != nullptr && arg->kind() == VLogArg::Kind::kText) {
        // An address already in text form (either family, as VIPAddress::text() gives it).
        writer.put('[');
        writer.putEscaped(arg->asText());
        writer.put(']');
        break;
      }
      if (arg == nullptr || !arg->isNumber()) {
        break;
      }
      const auto address = static_cast<std::uint32_t>(arg->asUnsigned());
      writer.put('[');
      for (int shift = 24; shift >= 0; shift -= 8) {
        writer.putUnsigned((address >> shift) & 0xFF);
        if (shift != 0) {
          writer.put('.');
        }
      }
      writer.put(']');
      break;
    }
    case '%':
      writer.put('%');
      break;
    case 'A':
    case 'M':
    case 'R':
    case 'a':
    case 'r':
      break;
    default:
      // Unknown letters consume no argument, so "%q%d" with argument 5 gives "?5".
      writer.put('?');
      break;
  }
}

}  // namespace

std::size_t FormatLogLine(VLogLineBuffer& out, std::int64_t secondsIntoDay, int hundredths,
                          const char* source, const char* lineName, int level,
                          std::string_view format, std::span<const VLogArg> args) {
  VLineWriter writer(out);
  PutPrefix(writer, secondsIntoDay, hundredths, source, lineName, level);
  std::size_t argIndex = 0;
  // Once the arguments run out, this returns null, so extra directives print only their fixed
  // text. For example, "%d and %s" with no arguments gives " and ".
  auto next = [&args, &argIndex]() -> const VLogArg* {
    return argIndex < args.size() ? &args[argIndex++] : nullptr;
  };
  // The loop stops once the line is full, so the rest of the format is never parsed.
  for (std::size_t i = 0; i < format.size() && writer.room(); ++i) {
    if (format[i] != '%') {
      writer.putEscaped(format[i]);
      continue;
    }
    // This step skips the "%". A "%" at the very end of the format passes '\0', which prints "?",
    // so "end%" gives "end?". The loop's own ++i then skips the directive letter.
    ++i;
    PutDirective(writer, i < format.size() ? format[i] : '\0', next);
  }
  return writer.finish();
}

std::string FormatLogFileName(std::int64_t gmtSeconds, std::int32_t timeDelta, bool withTime) {
  // The local time is clamped to the uint32 range that DateToRec takes. The month and day are
  // zero-based in the record, which is why 1 is added to each.
  const std::int64_t local = std::clamp<std::int64_t>(gmtSeconds + timeDelta, 0, UINT32_MAX);
  dateTimeRecord record;
  DateToRec(static_cast<std::uint32_t>(local), record);
  char name[32];
  int length = std::snprintf(name, sizeof name, "%04d-%02d-%02d", record.year, record.month + 1,
                             record.day + 1);
  if (withTime) {
    length += std::snprintf(name + length, sizeof name - static_cast<std::size_t>(length),
                            "_%02d:%02d", record.hour, record.minute);
  }
  return std::string(name, static_cast<std::size_t>(length));
}

namespace {

// Optional leading blanks, then at least one digit; numbers of any length saturate.
std::optional<std::int64_t> ReadNamePart(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::int64_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    // Values saturate at one million, so a long run of digits cannot overflow. The range checks in
    // ParseLogFileName then reject such values.
    value = std::min<std::int64_t>(value * 10 + (text.front() - '0'), 1'000'000);
    text.remove_prefix(1);
  }
  return value;
}

bool Expect(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::int64_t> ParseLogFileName(std::string_view name) {
  std::optional<std::int64_t> year = ReadNamePart(name);
  if (!year || !Expect(name, '-')) {
    return std::nullopt;
  }
  std::optional<std::int64_t> month = ReadNamePart(name);
  if (!month || !Expect(name, '-')) {
    return std::nullopt;
  }
  std::optional<std::int64_t> day = ReadNamePart(name);
  if (!day) {
    return std::nullopt;
  }
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  // Anything after the day must be exactly "_" hour ":" minute, with nothing after it.
  // "1998-07-15_10" and "1998-07-15x" therefore fail.
  if (!name.empty()) {
    std::optional<std::int64_t> h;
    std::optional<std::int64_t> m;
    if (!Expect(name, '_') || !(h = ReadNamePart(name)) || !Expect(name, ':') ||
        !(m = ReadNamePart(name)) || !name.empty()) {
      return std::nullopt;
    }
    hour = *h;
    minute = *m;
  }
  // These bounds also keep the int16 casts below exact.
  if (*year < 1970 || *year > 2069 || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      hour >= 24 || minute >= 60) {
    return std::nullopt;
  }
  dateTimeRecord record;
  record.year = static_cast<std::int16_t>(*year);
  record.month = static_cast<std::int16_t>(*month - 1);
  record.day = static_cast<std::int16_t>(*day - 1);
  record.hour = static_cast<std::int16_t>(hour);
  record.minute = static_cast<std::int16_t>(minute);
  std::uint32_t seconds = 0;
  // Dates that pass the simple checks but do not exist, such as 1998-04-31 or 1998-02-29, are
  // rejected by RecToDate's failure, as the tests expect.
  if (!RecToDate(record, seconds)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}
