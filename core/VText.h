#pragma once
// Texts with the limits of the fixed buffers the server's formats were designed around.
// A limit is named by the number of characters it keeps.

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kTextStringMax = 63;      // textString: 64 bytes with terminator
inline constexpr std::size_t kAddressStringMax = 254;  // addressString: 255 bytes
inline constexpr std::size_t kNumericStringMax = 19;   // numericString: 20 bytes

// Copies at most `max` bytes of `src` into `dst`; returns false when something was cut.
bool AssignLimited(std::string& dst, std::string_view src, std::size_t max);
