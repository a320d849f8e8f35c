/*
 * Fills letter codes in page data through one left-to-right pass in substituteText, which
 * substituteData and substituteNumber both reuse, and appends raw, numeric and quoted text.
 */
#include "web/VTemplate.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void VTemplate::substituteText(std::string_view text, char key) {
  // Fewer than two bytes cannot hold a caret and its key.
  if (bytes_.size() < 2) {
    return;
  }
  std::size_t pos = 0;
  while ((pos = bytes_.find('^', pos)) != std::string::npos) {
    if (pos + 1 >= bytes_.size() || bytes_[pos + 1] != key) {
      ++pos;  // "^^L": the second caret may start the code
      continue;
    }
    bytes_.replace(pos, 2, text);
    pos += text.size();  // inserted text is never scanned for codes
  }
}

void VTemplate::substituteData(const VTemplate* data, char key) {
  if (data != nullptr) {
    substituteText(data->bytes_, key);
  }
}

void VTemplate::substituteNumber(std::int32_t number, char key) {
  substituteText(std::to_string(number), key);
}

bool VTemplate::insertBytes(std::string_view bytes, std::size_t position, std::size_t oldLength) {
  // Checking position first keeps the subtraction from wrapping, and comparing with the room left
  // avoids overflowing position + oldLength.
  if (position > bytes_.size() || oldLength > bytes_.size() - position) {
    return false;
  }
  bytes_.replace(position, oldLength, bytes);
  return true;
}

void VTemplate::appendNumber(std::int32_t number) {
  bytes_.append(std::to_string(number));
}

void VTemplate::appendQuotedString(std::string_view text) {
  bytes_.push_back('"');
  // Escaping the text stops a quote inside it from closing the attribute value.
  bytes_.append(EscapeHTML(text));
  bytes_.push_back('"');
}
