/*
 * Typed readers for a web stream's request parameters. Each fetches the raw text through
 * getParameterText, then converts and range-checks it before writing the caller's output.
 */
#include "core/VWebStream.h"

#include "core/VUtilities_Number.h"

namespace {

// Bytes of a numeric field that are read; a longer one is cut, as the fixed buffer was.
constexpr std::size_t kNumericFieldMax = 31;

}  // namespace

bool VWebStream::getStringParameter(std::string_view key, std::string& out,
                                    std::size_t size) const {
  // A size of 0 returns false without any lookup. Otherwise size - 1 is the bound handed to
  // getParameterText.
  if (size == 0) {
    return false;
  }
  std::optional<std::string> text = getParameterText(size - 1, key, 0);
  if (!text) {
    return false;
  }
  out = std::move(*text);
  return true;
}

bool VWebStream::getNumericParameter(std::string_view key, std::int32_t& out, std::int32_t minValue,
                                     std::int32_t maxValue) const {
  const std::optional<std::string> text = getParameterText(kNumericFieldMax, key, 0);
  if (!text) {
    return false;
  }
  // StringToNum reads the leading number and saturates, so "3abc" gives 3. An overlong value lands
  // far outside any 32-bit range and is refused instead of wrapping into it. On refusal, out is
  // left unchanged.
  const std::int64_t number = StringToNum(*text);
  if (number < minValue || number > maxValue) {
    return false;
  }
  out = static_cast<std::int32_t>(number);
  return true;
}

bool VWebStream::getBooleanParameter(std::string_view key, bool& out) const {
  std::int32_t value = 0;
  out = getNumericParameter(key, value, 0, 1);
  return true;
}

bool VWebStream::getLogParameter(std::int32_t& level, std::string_view key) const {
  // Log levels are accepted only from 0 to 5. Anything else, or a missing parameter, returns false
  // and leaves level as it was.
  return getNumericParameter(key, level, 0, 5);
}
