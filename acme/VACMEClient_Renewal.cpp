// The CA's renewal information (ARI, RFC 9773): a window in which to renew a certificate,
// which may come earlier than the client's own rule (a revocation ahead, say).

#include "acme/VACMEClient.h"

#include <charconv>

#include "acme/VACMEClient_private.h"
#include "net/VHTTPClient.h"

namespace {

// Reads count decimal digits starting at at. Gives nullopt when the text is too short or any
// character is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size())
    return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// The fields sit at fixed offsets, any fraction of a second is skipped, and the offset is
// subtracted from the reading. A text ending "04:00:00+02:00" gives 02:00 UTC of its day.
std::optional<std::time_t> ParseRFC3339(std::string_view text) {
  // 2025-01-02T04:00:00[.fraction](Z|+hh:mm|-hh:mm)
  const auto year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const auto hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // All six fields passed, so the text has at least 19 characters and these index checks stay in
  // range. The day is checked only against 31, and a second of 60 is accepted.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || *month < 1 ||
      *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  // A dot must be followed by at least one digit.
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
      ++at;
    if (at == digits)
      return std::nullopt;
  }
  long offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto offsetHours = Digits(text, at + 1, 2), offsetMinutes = Digits(text, at + 4, 2);
    if (!offsetHours || !offsetMinutes || text[at + 3] != ':')
      return std::nullopt;
    // Example: "-05:30" gives -(5*3600 + 30*60) = -19800, and subtracting it adds the 19800
    // seconds back to reach UTC.
    offset = (text[at] == '+' ? 1 : -1) * (*offsetHours * 3600L + *offsetMinutes * 60L);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Any trailing character refuses the whole text.
  if (at != text.size())
    return std::nullopt;
  struct tm parts {};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  return timegm(&parts) - offset;
}

VResult<std::optional<VACMERenewalWindow>> VACMEClient::renewalWindow(
    const std::string& renewalID) {
  if (VStatus loaded = loadDirectory(); !loaded.ok())
    return loaded;
  const std::string base = directoryEntry("renewalInfo");
  // Gives nullopt, not an error, only when the directory has no renewalInfo entry or the ID is
  // empty.
  if (base.empty() || renewalID.empty())
    return std::optional<VACMERenewalWindow>();
  // Joins base and ID with exactly one slash when the base lacks a trailing one.
  const std::string url = base + (base.ends_with('/') ? "" : "/") + renewalID;
  // A plain unsigned GET, unlike the order calls, so no nonce is used or consumed.
  VResult<VHTTPClientResponse> response = http_.request("GET", url, {}, {}, "application/json");
  if (!response.ok())
    return VStatus::Error("renewalInfo: " + response.status().text());
  const nlohmann::json body = nlohmann::json::parse(response.value().body, nullptr, false);
  // Any status but 200, a 404 included, is an error here.
  if (response.value().status != 200 || !body.is_object() || !body.contains("suggestedWindow") ||
      !body["suggestedWindow"].is_object())
    return VStatus::Error("renewalInfo: HTTP " + std::to_string(response.value().status) +
                          ", no suggested window");
  const nlohmann::json& window = body["suggestedWindow"];
  const auto text = [&](const char* name) {
    return window.contains(name) && window[name].is_string() ? window[name].get<std::string>()
                                                             : std::string();
  };
  const std::optional<std::time_t> start = ParseRFC3339(text("start"));
  const std::optional<std::time_t> end = ParseRFC3339(text("end"));
  // A window whose end is not after its start is refused, just like an unparsable one.
  if (!start || !end || *end <= *start)
    return VStatus::Error("renewalInfo: a window without a valid start and end");
  return std::optional<VACMERenewalWindow>(VACMERenewalWindow{
      *start, *end, ParseRetryAfter(response.value().field("retry-after").value_or(""))});
}
