/*
 * Parses and formats IPv4 address texts and checks host names, using ASCII-only character tests.
 * TextToIPAddress reads from a copy and writes it back only on success. StringToIPAddress adds the
 * rule that only blanks may follow. Both formatters share one dotted-quad helper, with or without
 * brackets.
 */
#include "core/VUtilities_Address.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr std::size_t kHostNameMax = 255;
constexpr std::size_t kHostLabelMax = 63;

// Letters and digits of ASCII only: a locale-aware test could let bytes above 127 through.
bool IsLetterOrDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsValidHostLabel(std::string_view label) {
  if (label.empty() || label.size() > kHostLabelMax || label.front() == '-' ||
      label.back() == '-') {
    return false;
  }
  for (const char c : label) {
    if (!IsLetterOrDigit(c) && c != '-') {
      return false;
    }
  }
  return true;
}

// Reads one octet at `pos` (blanks and TABs before it allowed); false when there is no digit
// or the value exceeds 255. Digits beyond three stop counting early so nothing overflows.
bool ReadOctet(std::string_view text, std::size_t& pos, std::uint32_t& octet) {
  while (pos < text.size() && IsBlank(text[pos])) {
    ++pos;
  }
  if (pos >= text.size() || !IsDigit(text[pos])) {
    return false;
  }
  // Leading zeros are accepted: "007" reads as 7.
  octet = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    octet = octet * 10u + static_cast<std::uint32_t>(text[pos] - '0');
    if (octet > 255) {
      return false;
    }
    ++pos;
  }
  return true;
}

std::string Dotted(std::uint32_t address) {
  // Shifts take octets from the most significant down, e.g. 0xC0A80001 gives 192.168.0.1.
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFFu) + '.' +
         std::to_string((address >> 8) & 0xFFu) + '.' + std::to_string(address & 0xFFu);
}

}  // namespace

char ScanSpaces(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  return text.empty() ? '\0' : text.front();
}

std::uint32_t TextToIPAddress(std::string_view& text) {
  std::string_view rest = text;
  const bool bracketed = ScanSpaces(rest) == '[';
  if (bracketed) {
    rest.remove_prefix(1);
  }
  std::size_t pos = 0;
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    // Each octet after the first needs optional blanks and then one dot, so "1..2.3.4" and "1.2.3"
    // fail.
    if (i > 0) {
      while (pos < rest.size() && IsBlank(rest[pos])) {
        ++pos;
      }
      if (pos >= rest.size() || rest[pos] != '.') {
        return 0;
      }
      ++pos;
    }
    std::uint32_t octet = 0;
    if (!ReadOctet(rest, pos, octet)) {
      return 0;
    }
    address = (address << 8) | octet;
  }
  // Without brackets, blanks after the fourth octet stay in the text for the caller to handle.
  rest.remove_prefix(pos);
  if (bracketed) {
    if (ScanSpaces(rest) != ']') {
      return 0;
    }
    rest.remove_prefix(1);
    ScanSpaces(rest);
  }
  text = rest;
  return address;
}

std::uint32_t StringToIPAddress(std::string_view text) {
  const std::uint32_t address = TextToIPAddress(text);
  if (address == 0 || ScanSpaces(text) != '\0') {
    return 0;
  }
  return address;
}

std::string IPAddressToString(std::uint32_t address) {
  return '[' + Dotted(address) + ']';
}

std::string IPAddressToDottedString(std::uint32_t address) {
  return Dotted(address);
}

bool IsValidHostName(std::string_view name) {
  if (name.ends_with('.')) {
    name.remove_suffix(1);  // the fully qualified form; a second dot leaves an empty label
  }
  if (name.empty() || name.size() > kHostNameMax) {
    return false;
  }
  // Each pass checks the text up to the next dot, and with no dot left the whole rest is the last
  // label. An empty label from "..", or from a leading dot, fails the label test.
  while (true) {
    const std::size_t dot = name.find('.');
    if (!IsValidHostLabel(name.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    name.remove_prefix(dot + 1);
  }
}
