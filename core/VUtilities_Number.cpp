/*
 * Decimal conversion of three kinds. A saturating reader advances a view past the number it reads,
 * and StringToNum wraps it for a whole text. Appenders keep an output string within a byte limit.
 */
#include "core/VUtilities_Number.h"

#include <limits>

std::string NumToString(std::int64_t value) {
  return std::to_string(value);
}

std::int64_t ReadNumberFromString(std::string_view& text) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Accumulate the magnitude as unsigned 64 bits and saturate: a setting such as
  // "99999999999999999999" must come out as something huge, never as a small wrapped value.
  constexpr std::uint64_t kMaxMagnitude =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1u;
  std::uint64_t magnitude = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // kMaxMagnitude is 2^63, the size of the most negative 64-bit value. This test keeps magnitude
    // * 10 + digit at or below it. Once reached, the value stays there, because kMaxMagnitude
    // always exceeds (kMaxMagnitude - digit) / 10.
    if (magnitude > (kMaxMagnitude - digit) / 10u) {
      magnitude = kMaxMagnitude;
    } else {
      magnitude = magnitude * 10u + digit;
    }
    ++pos;
  }
  // The blanks and the sign are consumed even when no digit follows, so "-" returns 0 and leaves
  // an empty view.
  text.remove_prefix(pos);
  if (negative) {
    // A magnitude of 2^63 cannot be negated as a signed value, so it maps straight to the minimum.
    // A positive 2^63 such as "9223372036854775808" becomes the maximum.
    return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude >= kMaxMagnitude ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(magnitude);
}

std::int64_t StringToNum(std::string_view text) {
  return ReadNumberFromString(text);
}

void PutStringIntoBuffer(std::string& out, std::string_view text, std::size_t limit) {
  // Without this early return, limit - out.size() would wrap around as unsigned and the whole text
  // would be appended.
  if (out.size() >= limit) {
    return;
  }
  out.append(text.substr(0, limit - out.size()));
}

void PutSymbolIntoBuffer(std::string& out, char symbol, std::size_t limit) {
  if (out.size() < limit) {
    out.push_back(symbol);
  }
}

void PutNumberIntoBuffer(std::string& out, std::uint32_t value, std::size_t limit) {
  PutStringIntoBuffer(out, std::to_string(value), limit);
}

void PutFixedNumberIntoBuffer(std::string& out, std::uint32_t value, std::size_t width) {
  std::string digits(width, '0');
  // Fills the digits from the right and stops once value reaches 0, so the leading zeros remain.
  // For example, 7 at width 3 gives "007", and width 0 appends nothing.
  for (std::size_t i = width; i > 0 && value != 0; --i) {
    digits[i - 1] = static_cast<char>('0' + value % 10u);
    value /= 10u;
  }
  out += digits;
}
