#include "web/VWebStream.h"

#include "core/VUtilities_Number.h"

namespace {

// Bytes of a numeric field that are read; a longer one is cut, as the fixed buffer was.
constexpr std::size_t kNumericFieldMax = 31;

// A number as a form sends it: blanks, an optional sign, digits, blanks. Anything else (a
// word typed into a number field) is refused rather than read as 0.
bool IsNumberText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') {
    ++i;
  }
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    ++i;
  }
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    ++i;
  }
  if (i == digits) {
    return false;
  }
  while (i < text.size() && text[i] == ' ') {
    ++i;
  }
  return i == text.size();
}

}  // namespace

bool VWebStream::getStringParameter(std::string_view key, std::string& out,
                                    std::size_t size) const {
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
  if (!text || !IsNumberText(*text)) {
    return false;
  }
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
  return getNumericParameter(key, level, 0, 5);
}
