#pragma once
// Fills the ^-digit codes of a text shown to people (a routing test result, a line of a
// delivery report) in one left-to-right pass. What is put in is never scanned again, so an
// address or a remote server's reply holding "^1" cannot change the rest of the text. Pure.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// `text` with every "^n" (n a digit below the number of values) replaced by values[n]; other
// codes stay as they are. The result is cut to `max` bytes.
std::string FillCodes(std::string_view text, std::initializer_list<std::string_view> values,
                      std::size_t max);
