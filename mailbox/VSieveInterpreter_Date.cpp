// "VSieveInterpreter (Date)": the date and currentdate tests of the "date" extension (RFC 5260
// sections 4 and 5) and the date parts of section 4.2. currentdate's moment is the run's clock
// (VSieveEnvironment::now), as for vacation, so tests move it freely; date's is the header
// field's. The zone is :zone's, the field's own with :originalzone, or the environment's.

#include "mailbox/VSieveInterpreter.h"

#include <time.h>

#include "mailbox/VSieveAddress.h"
#include "mailbox/VSieveMessage.h"
#include "queue/VRFC822.h"

namespace {

constexpr std::int64_t kDaySeconds = 86400;
// Days from the start of the Modified Julian Day count (1858-11-17) to 1970-01-01.
constexpr std::int64_t kModifiedJulianEpoch = 40587;
constexpr std::string_view kParts[] = {"year",  "month",  "day",    "date", "julian",
                                       "hour",  "minute", "second", "time", "iso8601",
                                       "std11", "zone",   "weekday"};

struct VCivil {
  std::int64_t days = 0;  // since 1970-01-01
  std::int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0, minute = 0, second = 0;
  int weekday = 0;  // 0 is Sunday
};

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The proleptic Gregorian date of a day count (H. Hinnant's civil_from_days).
VCivil CivilOf(std::int64_t seconds) {
  VCivil c;
  c.days = FloorDiv(seconds, kDaySeconds);
  const std::int64_t inDay = seconds - c.days * kDaySeconds;
  c.hour = static_cast<int>(inDay / 3600);
  c.minute = static_cast<int>(inDay / 60 % 60);
  c.second = static_cast<int>(inDay % 60);
  c.weekday = static_cast<int>(((c.days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  const std::int64_t z = c.days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shifted = (5 * dayOfYear + 2) / 153;
  c.day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  c.month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  c.year = yearOfEra + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

// `value` in decimal, with zeros in front up to `width` digits.
std::string Digits(std::int64_t value, std::size_t width) {
  std::string text = std::to_string(value < 0 ? -value : value);
  if (text.size() < width) {
    text.insert(0, width - text.size(), '0');
  }
  return value < 0 ? "-" + text : text;
}

std::string ZoneText(int zoneMinutes, bool withColon) {
  const int size = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
  return (zoneMinutes < 0 ? "-" : "+") + Digits(size / 60, 2) + (withColon ? ":" : "") +
         Digits(size % 60, 2);
}

// This machine's offset from UTC at `seconds`, in minutes east.
int LocalZoneMinutes(std::int64_t seconds) {
  const time_t moment = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&moment, &local) == nullptr) {
    return 0;
  }
  return static_cast<int>(local.tm_gmtoff / 60);
}

}  // namespace

bool IsSieveDatePart(std::string_view part) {
  const std::string lower = SieveLower(std::string(part));
  for (std::string_view known : kParts) {
    if (lower == known) {
      return true;
    }
  }
  return false;
}

std::optional<int> ParseSieveZone(std::string_view zone) {
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) {
    return std::nullopt;
  }
  for (char c : zone.substr(1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  // RFC 5322's zone: at most 99 hours in theory, but minutes stop at 59.
  if (minutes > 59) {
    return std::nullopt;
  }
  const int total = hours * 60 + minutes;
  return zone[0] == '-' ? -total : total;
}

std::optional<std::string> SieveDatePart(std::int64_t seconds, int zoneMinutes,
                                         std::string_view part) {
  const VCivil c = CivilOf(seconds + static_cast<std::int64_t>(zoneMinutes) * 60);
  const std::string date = Digits(c.year, 4) + "-" + Digits(c.month, 2) + "-" + Digits(c.day, 2);
  const std::string time =
      Digits(c.hour, 2) + ":" + Digits(c.minute, 2) + ":" + Digits(c.second, 2);
  const std::string lower = SieveLower(std::string(part));
  if (lower == "year") {
    return Digits(c.year, 4);
  }
  if (lower == "month") {
    return Digits(c.month, 2);
  }
  if (lower == "day") {
    return Digits(c.day, 2);
  }
  if (lower == "date") {
    return date;
  }
  if (lower == "julian") {
    return std::to_string(c.days + kModifiedJulianEpoch);
  }
  if (lower == "hour") {
    return Digits(c.hour, 2);
  }
  if (lower == "minute") {
    return Digits(c.minute, 2);
  }
  if (lower == "second") {
    return Digits(c.second, 2);
  }
  if (lower == "time") {
    return time;
  }
  if (lower == "iso8601") {
    return date + "T" + time + ZoneText(zoneMinutes, true);
  }
  if (lower == "std11") {
    return std::string(kDayNames[static_cast<std::size_t>(c.weekday)]) + ", " + Digits(c.day, 2) +
           " " + std::string(kMonthNames[static_cast<std::size_t>(c.month - 1)]) + " " +
           Digits(c.year, 4) + " " + time + " " + ZoneText(zoneMinutes, false);
  }
  if (lower == "zone") {
    return ZoneText(zoneMinutes, false);
  }
  if (lower == "weekday") {
    return std::to_string(c.weekday);
  }
  return std::nullopt;
}

std::optional<int> VSieveInterpreter::dateZone(const VSieveArguments& arguments,
                                               std::int64_t moment) {
  if (const VSieveArgument* given = arguments.value(":zone")) {
    // A zone made by variables that is none makes the test false.
    return ParseSieveZone(expand(given->strings.front()));
  }
  return environment_.zoneMinutes ? *environment_.zoneMinutes : LocalZoneMinutes(moment);
}

std::vector<std::string> VSieveInterpreter::currentDateValues(const VSieveArguments& arguments) {
  const std::optional<int> zone = dateZone(arguments, environment_.now);
  const std::string part = expand(arguments.positionals.front()->strings.front());
  std::optional<std::string> value;
  if (zone) {
    value = SieveDatePart(environment_.now, *zone, part);
  }
  if (!value) {
    return {};
  }
  return {std::move(*value)};
}

std::vector<std::string> VSieveInterpreter::headerDateValues(const VSieveArguments& arguments,
                                                             int line) {
  const std::string name = expand(arguments.positionals[0]->strings.front());
  const std::string part = expand(arguments.positionals[1]->strings.front());
  std::vector<std::string> values;
  for (const std::string& field : fieldValues(name, line)) {
    // A field that ends in a date after other text, such as "Received:", has it after the
    // last semicolon.
    const std::size_t semicolon = field.rfind(';');
    const std::string_view text = semicolon == std::string::npos
                                      ? std::string_view(field)
                                      : std::string_view(field).substr(semicolon + 1);
    std::int32_t writtenZone = 0;
    const std::uint32_t moment = ReadRFCDateAndZone(text, writtenZone);
    if (moment == 0) {
      continue;  // no date in this field: nothing to compare, as RFC 5260 asks
    }
    const std::optional<int> zone = arguments.has(":originalzone") ? std::optional<int>(writtenZone)
                                                                   : dateZone(arguments, moment);
    if (!zone) {
      continue;
    }
    if (std::optional<std::string> value = SieveDatePart(moment, *zone, part)) {
      values.push_back(std::move(*value));
    }
  }
  return values;
}
