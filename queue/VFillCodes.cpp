/*
 * Replaces ^-digit codes in one pass: a code whose digit indexes a value is swapped for that value
 * and the digit skipped, any other byte is copied; a value may overshoot max, so the result is cut
 * afterwards.
 */
#include "queue/VFillCodes.h"

std::string FillCodes(std::string_view text, std::initializer_list<std::string_view> values,
                      std::size_t max) {
  std::string result;
  for (std::size_t i = 0; i < text.size() && result.size() < max; ++i) {
    if (text[i] == '^' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      const auto index = static_cast<std::size_t>(text[i + 1] - '0');
      if (index < values.size()) {
        result += values.begin()[index];
        ++i;
        continue;
      }
    }
    result += text[i];
  }
  if (result.size() > max) {
    result.resize(max);
  }
  return result;
}
