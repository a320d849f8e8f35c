#pragma once
// Decimal number reading and writing. Readers accumulate in 64 bits and saturate, so callers
// range-check a value that cannot have wrapped. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decimal text, "-" for negatives.
std::string NumToString(std::int64_t value);

// Skips blanks (only " "), an optional "+" or "-", then reads decimal digits; `text` is
// advanced past the last digit (or past the sign and blanks when there is none). No digits
// give 0. Values beyond the 64-bit range saturate at its ends.
std::int64_t ReadNumberFromString(std::string_view& text);
std::int64_t StringToNum(std::string_view text);  // the same on a whole text

// Appenders for texts with a fixed capacity: `limit` is the most bytes `out` may hold, and
// what does not fit is dropped.
void PutStringIntoBuffer(std::string& out, std::string_view text, std::size_t limit);
void PutSymbolIntoBuffer(std::string& out, char symbol, std::size_t limit);
void PutNumberIntoBuffer(std::string& out, std::uint32_t value, std::size_t limit);
// Exactly `width` digits with leading zeros; higher digits are dropped (1998, 2 -> "98").
void PutFixedNumberIntoBuffer(std::string& out, std::uint32_t value, std::size_t width);
