// "VIPAddress (Literal)": mail address literals read by the grammar of RFC 5321 4.1.3, which
// is stricter than what the system's address parser takes in places (the "::" stands for at
// least two groups, at most six groups stand beside it) and looser in one (an octet may have
// leading zeros: Snum is 1*3DIGIT).

#include "core/VIPAddress.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr std::size_t kLiteralMax = 64;  // "[IPv6:" + the longest IPv6v4-full + "]" is 53
constexpr std::string_view kIPv6Tag = "IPv6:";

// Snum 3("." Snum): 1 to 3 digits each, at most 255.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4Literal(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) {
      return std::nullopt;
    }
    octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
    if (i + 1 < octets.size()) {
      if (text.empty() || text.front() != '.') {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return octets;
}

// IPv6-hex: 1 to 4 hexadecimal digits.
std::optional<std::uint16_t> ParseGroup(std::string_view text) {
  if (text.empty() || text.size() > 4) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(value);
}

// The ':'-separated fields of one side of "::" (none for an empty side); an empty field
// (a stray colon) makes it fail.
std::optional<std::vector<std::string_view>> SplitGroups(std::string_view text) {
  std::vector<std::string_view> fields;
  if (text.empty()) {
    return fields;
  }
  for (;;) {
    const std::size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (fields.back().empty()) {
      return std::nullopt;
    }
    if (colon == std::string_view::npos) {
      return fields;
    }
    text.remove_prefix(colon + 1);
  }
}

// IPv6-addr: IPv6-full / IPv6-comp / IPv6v4-full / IPv6v4-comp.
std::optional<VIPAddress::Bytes> ParseIPv6Literal(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const bool compressed = gap != std::string_view::npos;
  auto left = SplitGroups(compressed ? text.substr(0, gap) : text);
  auto right = SplitGroups(compressed ? text.substr(gap + 2) : std::string_view());
  if (!left || !right) {
    return std::nullopt;
  }
  // An IPv4 tail ends the last side; it stands for two groups.
  std::vector<std::string_view>& last = compressed ? *right : *left;
  std::optional<std::array<std::uint8_t, 4>> tail;
  if (!last.empty() && last.back().find('.') != std::string_view::npos) {
    tail = ParseIPv4Literal(last.back());
    if (!tail) {
      return std::nullopt;
    }
    last.pop_back();
  }
  const std::size_t groups = left->size() + right->size();
  const std::size_t limit = tail ? 6 : 8;
  if (compressed ? groups > limit - 2 : groups != limit) {
    return std::nullopt;
  }
  VIPAddress::Bytes bytes{};
  auto put = [&bytes](std::size_t groupIndex, std::string_view field) {
    const std::optional<std::uint16_t> value = ParseGroup(field);
    if (value) {
      bytes[2 * groupIndex] = static_cast<std::uint8_t>(*value >> 8);
      bytes[2 * groupIndex + 1] = static_cast<std::uint8_t>(*value & 0xff);
    }
    return value.has_value();
  };
  for (std::size_t i = 0; i < left->size(); ++i) {
    if (!put(i, (*left)[i])) {
      return std::nullopt;
    }
  }
  const std::size_t rightStart = limit - right->size();
  for (std::size_t i = 0; i < right->size(); ++i) {
    if (!put(rightStart + i, (*right)[i])) {
      return std::nullopt;
    }
  }
  if (tail) {
    std::copy(tail->begin(), tail->end(), bytes.begin() + 12);
  }
  return bytes;
}

bool StartsWithTag(std::string_view text, std::string_view tag) {
  if (text.size() < tag.size()) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(tag[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<VIPAddress> VIPAddress::ParseLiteral(std::string_view literal) {
  if (literal.size() < 3 || literal.size() > kLiteralMax || literal.front() != '[' ||
      literal.back() != ']') {
    return std::nullopt;
  }
  const std::string_view inside = literal.substr(1, literal.size() - 2);
  if (StartsWithTag(inside, kIPv6Tag)) {
    const std::optional<Bytes> bytes = ParseIPv6Literal(inside.substr(kIPv6Tag.size()));
    return bytes ? std::optional<VIPAddress>(FromIPv6(*bytes)) : std::nullopt;
  }
  const std::optional<std::array<std::uint8_t, 4>> octets = ParseIPv4Literal(inside);
  if (!octets) {
    return std::nullopt;  // a General-address-literal, or no address at all
  }
  VIPAddress result;
  std::copy(octets->begin(), octets->end(), result.bytes_.begin());
  return result;
}
