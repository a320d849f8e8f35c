// "VSieveInterpreter (Date)": the currentdate test of the "date" extension (RFC 5260 section
// 5) and the date parts of section 4.2. The moment is the run's clock (VSieveEnvironment::now),
// as for vacation, so tests move it freely; the zone is :zone's, or the environment's.

#include "mailbox/VSieveInterpreter.h"

#include <time.h>

#include "mailbox/VSieveAddress.h"

namespace {

constexpr std::int64_t kDaySeconds = 86400;
// Days from the start of the Modified Julian Day count (1858-11-17) to 1970-01-01.
constexpr std::int64_t kModifiedJulianEpoch = 40587;
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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
    return std::string(kDayNames[c.weekday]) + ", " + Digits(c.day, 2) + " " +
           kMonthNames[c.month - 1] + " " + Digits(c.year, 4) + " " + time + " " +
           ZoneText(zoneMinutes, false);
  }
  if (lower == "zone") {
    return ZoneText(zoneMinutes, false);
  }
  if (lower == "weekday") {
    return std::to_string(c.weekday);
  }
  return std::nullopt;
}

std::vector<std::string> VSieveInterpreter::currentDateValues(const VSieveArguments& arguments) {
  int zone =
      environment_.zoneMinutes ? *environment_.zoneMinutes : LocalZoneMinutes(environment_.now);
  if (const VSieveArgument* given = arguments.value(":zone")) {
    const std::optional<int> parsed = ParseSieveZone(expand(given->strings.front()));
    if (!parsed) {
      return {};  // a zone made by variables that is none: the test is false
    }
    zone = *parsed;
  }
  const std::string part = expand(arguments.positionals.front()->strings.front());
  std::optional<std::string> value = SieveDatePart(environment_.now, zone, part);
  if (!value) {
    return {};
  }
  return {std::move(*value)};
}
